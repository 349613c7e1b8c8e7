/*
 * Drives MenuBarMixerController through fakes: a hotkey backend that records registrations and can
 * refuse one combination, a status item that records every rendered appearance and its removal,
 * and a fake popover, all on a simulated mixer world whose loop the tests advance by hand. Each
 * test first calls make(), which starts the world, hands the status item to the controller and
 * routes the view model's change notices into it. The tests then fire status item events, press
 * hotkeys or change settings, settle the world, and check the popover, the menu, the tooltip and
 * the registered shortcuts.
 */
#include "app/shell/MenuBarMixerController.h"
#include "app/shell/ShellTestEnvironment.h"
#include "viewmodel/ViewModelSimulatedWorld.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quon {
namespace {

using test::FakePopover;

// Accepts every combination once, except one that another program holds.
class AcceptingHotkeyBackend final : public QuonHotkeyBackend {
public:
    [[nodiscard]] std::string name() const override { return "accepting"; }
    [[nodiscard]] std::optional<std::string> unavailableReason() const override { return std::nullopt; }
    // A combination equal to heldElsewhere is refused with "BadAccess" and not recorded; any other
    // one is stored under its id, so registering an id again replaces its combination.
    Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor& d, QuonHotKeyID id) override {
        if (heldElsewhere == d) return fail(std::string("BadAccess"));
        held[id] = d;
        return {};
    }
    void unregisterHotKey(QuonHotKeyID id) override { held.erase(id); }
    void setPressHandler(PressHandler h) override { handler = std::move(h); }
    // Calls the handler once for every id whose combination matches, as a real backend would
    // report a press.
    void press(const QuonHotkeyDescriptor& d) {
        for (const auto& [id, descriptor] : held)
            if (descriptor == d) handler(id);
    }
    // Id to combination for everything registered now; tests read its size to count the live
    // registrations.
    std::map<QuonHotKeyID, QuonHotkeyDescriptor> held;
    std::optional<QuonHotkeyDescriptor> heldElsewhere;
    PressHandler handler;
};

// Records what the controller shows.
class RecordingStatusItem final : public StatusItem {
public:
    // The flag is owned by the fixture, because the controller owns the item and may destroy it.
    explicit RecordingStatusItem(bool* removed) : removed_(removed) {}
    void setEvents(StatusItemEvents e) override { events = std::move(e); }
    // Every call is appended, so tests can read the latest appearance and count how many renders a
    // change caused.
    void render(const StatusItemAppearance& appearance) override { rendered.push_back(appearance); }
    void menuChanged() override {}
    void remove() override { *removed_ = true; }
    [[nodiscard]] std::string kind() const override { return "recording"; }
    StatusItemEvents events;
    std::vector<StatusItemAppearance> rendered;

private:
    bool* removed_;
};

class MenuBarMixerControllerTest : public ::testing::Test {
protected:
    // world.start must come first, because the controller is built on world.vm; the item keeps
    // only a raw pointer once ownership passes to the controller.
    MenuBarMixerController& make(QuonLanguage language = QuonLanguage::en) {
        world.start(language);
        auto recording = std::make_unique<RecordingStatusItem>(&itemRemoved);
        item = recording.get();
        MenuBarMixerActions actions;
        actions.togglePanicMuteAll = [this] { ++panicToggles; };
        actions.toggleMicMute = [this] { ++micToggles; };
        // These two answers come from fixture flags and not from the world, so a test that mutes
        // something must also set anyMuted itself.
        actions.hasAnyUnmutedAudio = [this] { return anyUnmuted; };
        actions.hasAnyMutedAudio = [this] { return anyMuted; };
        controller = std::make_unique<MenuBarMixerController>(*world.vm, popover, std::move(recording), hotkeys,
                                                              world.loop, actions);
        // The world tears its view model down after the controller is gone, and that teardown
        // announces its last changes: they have no one to reach.
        world.onChange = [this](MixerProperty p) {
            if (controller) controller->viewModelChanged(p);
        };
        return *controller;
    }
    // The point is the anchor the popover is expected to open at, as the first test checks through
    // lastAnchor.
    void click() { item->events.activate(QPoint(1200, 10), true); }
    [[nodiscard]] std::vector<MenuBarMenuItem> menu() { return controller->contextMenuItems(); }
    // Returns nullptr for an id the menu lacks, so a test can assert that an item is absent.
    static const MenuBarMenuItem* find(const std::vector<MenuBarMenuItem>& items, int id) {
        const auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
        return it == items.end() ? nullptr : &*it;
    }

    test::ViewModelSimulatedWorld world;
    FakePopover popover;
    std::shared_ptr<AcceptingHotkeyBackend> hotkeys = std::make_shared<AcceptingHotkeyBackend>();
    RecordingStatusItem* item = nullptr;
    bool itemRemoved = false;
    int panicToggles = 0;
    int micToggles = 0;
    bool anyUnmuted = false;
    bool anyMuted = false;
    // Declared last so it is destroyed first, before the item flag, the popover and the world it
    // refers to.
    std::unique_ptr<MenuBarMixerController> controller;
};

TEST_F(MenuBarMixerControllerTest, ClickRightAfterAFocusLossCloseDoesNotReopen) {
    make();
    click();
    ASSERT_TRUE(popover.visible);
    EXPECT_EQ(popover.lastAnchor, QPoint(1200, 10));
    EXPECT_TRUE(world.vm->isMenuBarPopoverVisible());

    // Clicking the icon takes the focus from the popover first, then the click arrives.
    popover.loseFocus();
    EXPECT_FALSE(world.vm->isMenuBarPopoverVisible());
    // 0.1 s after the focus-loss close lies inside the 0.18 s window, so this click is swallowed;
    // the next click, 0.2 s after the close, opens the popover, so the ignored click does not
    // restart the window.
    world.loop.advance(secondsDuration(0.1));
    click();
    EXPECT_FALSE(popover.visible) << "within 0.18 s of the close";
    world.loop.advance(secondsDuration(0.1));
    click();
    EXPECT_TRUE(popover.visible) << "the next click opens it";
    click();
    EXPECT_FALSE(popover.visible) << "a click on the shown popover closes it";
}

TEST_F(MenuBarMixerControllerTest, MiddleClickTogglesPanicWithoutTouchingThePopover) {
    make();
    // A middle click toggles panic mute and must leave the popover shown zero times.
    item->events.secondaryActivate({}, false);
    EXPECT_EQ(panicToggles, 1);
    EXPECT_EQ(popover.shows, 0);
    // Shown directly on the fake, so the right click below is what has to hide it.
    popover.visible = true;
    item->events.contextMenu(QPoint(5, 5), true);
    EXPECT_FALSE(popover.visible) << "a right click closes the popover before the menu opens";
}

TEST_F(MenuBarMixerControllerTest, WheelStepsTheMasterVolumeVerticallyOnly) {
    make();
    const double start = world.vm->masterVolume();
    struct Case {
        int delta;
        bool vertical;
        double change;
    };
    // Any positive or negative vertical delta moves one 0.03 step whatever its size (120 and 3
    // both give +0.03), zero does nothing, and horizontal scrolling is ignored; the five cases add
    // up to +0.03 overall.
    const Case cases[] = {{120, true, 0.03}, {-120, true, -0.03}, {3, true, 0.03}, {0, true, 0}, {120, false, 0}};
    for (const auto& c : cases) {
        const double before = world.vm->masterVolume();
        item->events.scroll(c.delta, c.vertical);
        world.settle();
        EXPECT_NEAR(world.vm->masterVolume() - before, c.change, 1e-9) << c.delta << (c.vertical ? " v" : " h");
    }
    EXPECT_NEAR(world.vm->masterVolume(), start + 0.03, 1e-9);
}

TEST_F(MenuBarMixerControllerTest, MenuFollowsTheMixerState) {
    make();
    auto items = menu();
    EXPECT_EQ(find(items, MenuBarMixerController::resetAllItem), nullptr) << "missing while nothing is tapped";
    EXPECT_FALSE(find(items, MenuBarMixerController::unmuteAllItem)->enabled) << "greyed while nothing is muted";
    EXPECT_FALSE(find(items, MenuBarMixerController::panicItem)->enabled);
    EXPECT_EQ(find(items, MenuBarMixerController::micItem)->label, "Mute Microphone (Ctrl+Alt+Super+K)");
    EXPECT_EQ(items.front().label, "Open QuonMixer");
    EXPECT_EQ(items.back().label, "Quit QuonMixer");

    // A muted application is tapped and muted.
    world.addApp(100, "com.example.player", "Player");
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    // Muting the new application's channel gives the menu a tapped channel and a muted one.
    world.vm->toggleChannelMute(world.channel("com.example.player"));
    world.settle();
    anyMuted = true;
    items = menu();
    ASSERT_NE(find(items, MenuBarMixerController::resetAllItem), nullptr);
    EXPECT_TRUE(find(items, MenuBarMixerController::unmuteAllItem)->enabled);
    EXPECT_TRUE(find(items, MenuBarMixerController::panicItem)->enabled);

    // Menu actions are called directly, as the status item would on a choice.
    find(items, MenuBarMixerController::panicItem)->action();
    EXPECT_EQ(panicToggles, 1);
    find(items, MenuBarMixerController::openItem)->action();
    EXPECT_TRUE(popover.visible);
}

TEST_F(MenuBarMixerControllerTest, TurkishMenuAndTooltip) {
    make(QuonLanguage::tr);
    const auto items = menu();
    EXPECT_EQ(items.front().label, "QuonMixer'ı Aç");
    EXPECT_EQ(find(items, MenuBarMixerController::micItem)->label, "Mikrofonu Sustur (Ctrl+Alt+Super+K)");
    EXPECT_EQ(find(items, MenuBarMixerController::panicItem)->label, "Acil Sustur / Geri Aç (Orta Tık)");
    // The tooltip is checked for its Turkish hints only, since the rest of it depends on the
    // output device and volume.
    EXPECT_NE(controller->appearance().tooltip.find("Kaydır: Ses · Orta Tık: Sustur"), std::string::npos);
}

TEST_F(MenuBarMixerControllerTest, TooltipAndColourFollowTheMixerWithoutReopening) {
    make();
    ASSERT_FALSE(item->rendered.empty());
    EXPECT_EQ(item->rendered.back().tooltip, "QuonMixer · Speakers (50%) · Scroll: Volume · Middle Click: Mute");
    EXPECT_FALSE(item->rendered.back().active);

    // 0.734 is shown as 73% in the tooltip.
    world.vm->setMasterVolume(0.734);
    world.settle();
    EXPECT_EQ(item->rendered.back().tooltip, "QuonMixer · Speakers (73%) · Scroll: Volume · Middle Click: Mute");

    world.vm->setMonoOutputEnabled(true);
    world.settle();
    EXPECT_TRUE(item->rendered.back().active) << "mono output counts as active";

    // A notice for an unchanged value renders nothing new.
    const auto renders = item->rendered.size();
    // The volume is unchanged since the last render, so the controller must compare and skip
    // drawing again.
    controller->viewModelChanged(MixerProperty::masterVolume);
    EXPECT_EQ(item->rendered.size(), renders);
}

TEST_F(MenuBarMixerControllerTest, ShortcutsFollowTheSettingAndTeardown) {
    make();
    // Three shortcuts: panic, microphone and popover.
    EXPECT_EQ(controller->registeredShortcutCount(), 3u);
    hotkeys->press(MenuBarMixerController::panicShortcut);
    hotkeys->press(MenuBarMixerController::micShortcut);
    hotkeys->press(MenuBarMixerController::popoverShortcut);
    world.settle();
    EXPECT_EQ(panicToggles, 1);
    EXPECT_EQ(micToggles, 1);
    EXPECT_TRUE(popover.visible);

    // A change of the setting re-registers from scratch: still three, no duplicates.
    world.vm->onGlobalShortcutsChanged(true);
    EXPECT_EQ(hotkeys->held.size(), 3u);

    // Teardown unregisters every hotkey, removes the status item, hides the popover and clears the
    // callback, so the view model no longer reaches the controller.
    controller->tearDown();
    EXPECT_TRUE(hotkeys->held.empty());
    EXPECT_TRUE(itemRemoved);
    EXPECT_FALSE(popover.visible);
    EXPECT_FALSE(world.vm->onGlobalShortcutsChanged);
}

// A shortcut that another program holds is named for the settings tab, after every registration;
// with the shortcuts off nothing is refused.
TEST_F(MenuBarMixerControllerTest, AShortcutHeldByAnotherProgramIsNamed) {
    // Set before make, so the controller's first registration already meets the refusal.
    hotkeys->heldElsewhere = MenuBarMixerController::panicShortcut;
    make();
    EXPECT_EQ(controller->registeredShortcutCount(), 2u);
    const std::vector<std::string> panic{MenuBarMixerController::panicShortcut.displayText()};
    EXPECT_EQ(controller->refusedShortcuts(), panic);
    std::vector<std::vector<std::string>> announced;
    controller->onRefusedShortcutsChanged = [&](const std::vector<std::string>& refused) {
        announced.push_back(refused);
    };
    // Turning the shortcuts off announces an empty refused list; turning them on again registers
    // the set anew and names the panic combination again.
    world.vm->setGlobalShortcutsEnabled(false);
    world.vm->setGlobalShortcutsEnabled(true);
    EXPECT_EQ(announced, (std::vector<std::vector<std::string>>{{}, panic}));
}

// A scene's shortcut is registered beside the mixer's own three and recalls the scene with its
// on-screen confirmation; the mixer's own combinations are not the scenes' to take; one another
// program holds is said once, not again at every registration; none outlives the teardown.
TEST_F(MenuBarMixerControllerTest, SceneShortcutsRecallTheirScene) {
    make();
    world.vm->saveScene("Quiet");
    const std::string id = world.vm->settings().scenes.front().id;
    const QuonHotkeyDescriptor ctrlF5{96, QuonHotkeyDescriptor::controlFlag};
    const QuonHotkeyDescriptor ctrlF6{97, QuonHotkeyDescriptor::controlFlag};
    // Each of the mixer's own combinations is refused for a scene.
    for (const auto& own : {MenuBarMixerController::popoverShortcut, MenuBarMixerController::panicShortcut,
                            MenuBarMixerController::micShortcut})
        EXPECT_FALSE(world.vm->setSceneShortcut(id, own)) << own.displayText();
    ASSERT_TRUE(world.vm->setSceneShortcut(id, ctrlF5));
    // The scene's shortcut is registered beside the mixer's three.
    EXPECT_EQ(controller->registeredShortcutCount(), 4u);

    // Moving the volume away from the saved scene and letting the toast time pass makes the
    // confirmation checked after the press come from the recall.
    world.vm->setMasterVolume(0.2);
    world.loop.advance(MixerViewModel::toastDuration);
    hotkeys->press(ctrlF5);
    world.settle();
    ASSERT_TRUE(world.vm->onScreenConfirmation().has_value()) << "the scene was not recalled";
    EXPECT_EQ(world.vm->onScreenConfirmation()->text, "Scene active: Quiet");

    hotkeys->heldElsewhere = ctrlF6;
    // The scene setting itself succeeds; only the registration is refused, which replaces the
    // earlier scene shortcut, so the count drops back to the mixer's three.
    ASSERT_TRUE(world.vm->setSceneShortcut(id, ctrlF6));
    EXPECT_EQ(controller->registeredShortcutCount(), 3u);
    ASSERT_TRUE(world.vm->toastMessage().has_value());
    EXPECT_EQ(*world.vm->toastMessage(), "Ctrl+F6 is taken by another program; Quiet has no shortcut for now");
    world.loop.advance(MixerViewModel::toastDuration + secondsDuration(0.1));
    ASSERT_FALSE(world.vm->toastMessage().has_value());
    // Once the toast has expired, a registration of the whole set must not repeat it.
    world.vm->onGlobalShortcutsChanged(true);
    EXPECT_FALSE(world.vm->toastMessage().has_value()) << "said again at a registration of the whole set";

    // Removing it leaves the mixer's own three.
    hotkeys->heldElsewhere.reset();
    ASSERT_TRUE(world.vm->setSceneShortcut(id, ctrlF5));
    EXPECT_EQ(controller->registeredShortcutCount(), 4u);
    // Clearing the scene's shortcut unregisters it.
    ASSERT_TRUE(world.vm->setSceneShortcut(id, std::nullopt));
    EXPECT_EQ(controller->registeredShortcutCount(), 3u);
    controller->tearDown();
    // Teardown also clears the scene shortcut callback.
    EXPECT_FALSE(world.vm->onSceneShortcutsChanged);
}

TEST_F(MenuBarMixerControllerTest, ShortcutsOffInTheSettingsRegisterNone) {
    // Written before make, so the view model loads the setting off and the controller registers
    // nothing at start.
    test::writeFile(world.dir / "quonmixer-settings.json", R"({"globalShortcutsEnabled": false})");
    make();
    ASSERT_FALSE(world.vm->settings().globalShortcutsEnabled);
    EXPECT_EQ(controller->registeredShortcutCount(), 0u);
    EXPECT_TRUE(hotkeys->held.empty());
}

} // namespace
} // namespace quon
