/*
 * Tests MixerAdapter, the Qt layer between the view model and QML, over a simulated audio world in
 * virtual time. The fixture adds two playing applications, starts the world and builds the
 * adapter; each test then drives the view model or the adapter and calls settle() before it checks
 * anything. The checks are exactly one NOTIFY per real change and none for a repeat, list models
 * that change row by row without resets, the on-screen confirmation's properties, key presses
 * turned into hotkeys, the reopen hint, and browser tab models fed through the tab bridge's HTTP
 * endpoint.
 */
#include "MixerAdapter.h"
#include "viewmodel/ViewModelSimulatedWorld.h"

#include "platform/linux/XdgUserDefaults.h"
#include "support/BridgeTestClient.h"
#include "viewmodel/AudioLevelMeterStore.h"

#include <nlohmann/json.hpp>

#include <QAbstractItemModelTester>
#include <QKeySequence>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace quon {
namespace {

using test::ViewModelSimulatedWorld;

// The view model on the simulated world in virtual time, two playing applications, and the
// adapter over it.
struct MixerAdapterTest : ::testing::Test {
    // Both applications exist before the world starts, so later tests can count on two channel
    // rows and a Talk channel from the outset.
    MixerAdapterTest() {
        world.addApp(612, "org.example.Music", "Music");
        world.addApp(905, "org.example.Talk", "Talk");
        world.start();
        adapter = std::make_unique<MixerAdapter>(world.vm, MixerAdapter::Options{});
    }
    // The adapter is detached from the view model before it is destroyed.
    ~MixerAdapterTest() override {
        adapter->detach();
        adapter.reset();
    }

    // A spy on every NOTIFY signal of the adapter, by property name.
    std::map<QString, std::unique_ptr<QSignalSpy>> spyOnEveryProperty() {
        // Only the properties the adapter's own class declares, from propertyOffset on, are spied;
        // inherited ones such as objectName are left out.
        std::map<QString, std::unique_ptr<QSignalSpy>> spies;
        const QMetaObject* meta = adapter->metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            // A property without a NOTIFY signal has nothing to spy on and is skipped.
            if (p.hasNotifySignal())
                spies[QString::fromLatin1(p.name())] = std::make_unique<QSignalSpy>(adapter.get(), p.notifySignal());
        }
        return spies;
    }

    ViewModelSimulatedWorld world;
    std::unique_ptr<MixerAdapter> adapter;
};

TEST_F(MixerAdapterTest, OneNotifyPerRealChangeAndNoneForARepeat) {
    struct Case {
        const char* name;
        std::function<void(MixerViewModel&, MixerAdapter&)> action;
        QStringList mustNotify; // exactly once each
    };
    // Each case lists the properties it must announce exactly once; others are not checked on the
    // first run, but on the repeat every property must stay silent. Choosing an unknown language
    // must announce nothing at all, not even the first time.
    const std::vector<Case> cases = {
        {"master volume", [](MixerViewModel& vm, MixerAdapter&) { vm.setMasterVolume(0.3); }, {"masterVolume"}},
        {"tab", [](MixerViewModel&, MixerAdapter& a) { a.setSelectedTab(1); }, {"selectedTab"}},
        {"mono", [](MixerViewModel& vm, MixerAdapter&) { vm.setMonoOutputEnabled(true); }, {"monoOutputEnabled"}},
        {"equaliser preset",
         [](MixerViewModel& vm, MixerAdapter&) { vm.applyEQPreset(EQPreset::bassBoost, true); },
         {"activePreset", "eqBands", "hasNonFlatEQ"}},
        {"scene", [](MixerViewModel& vm, MixerAdapter&) { vm.saveScene("Evening"); }, {"hasAnyScene"}},
        {"safe boost",
         [](MixerViewModel&, MixerAdapter& a) { a.setSafeBoostEnabled(true); },
         {"safeBoostEnabled", "channelVolumeCeiling"}},
        {"language picked",
         [](MixerViewModel&, MixerAdapter& a) { a.chooseLanguage(QStringLiteral("tr")); },
         {"language", "languageChoices", "languageSelection"}},
        {"unknown language", [](MixerViewModel&, MixerAdapter& a) { a.chooseLanguage(QStringLiteral("xx")); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New spies for each case, so counts from earlier cases do not leak in.
        auto spies = spyOnEveryProperty();
        c.action(*world.vm, *adapter);
        // Counting happens only after settle(), so notifications the change sets off on the
        // world's loop are included.
        world.settle();
        for (const QString& name : c.mustNotify)
            EXPECT_EQ(spies.at(name)->count(), 1) << name.toStdString();
        for (auto& [name, spy] : spies)
            spy->clear();
        if (std::string_view(c.name) != "scene") { // a second scene of the same name is a new scene
            c.action(*world.vm, *adapter);
            world.settle();
            for (auto& [name, spy] : spies)
                EXPECT_EQ(spy->count(), 0) << "repeat notified " << name.toStdString();
        }
    }
    adapter->chooseLanguage(QStringLiteral("system")); // the language settings are process-wide
}

// The confirmation reaches QML through its properties, each announced once: a master volume step
// with its level; when the view model clears it after its time only the visibility changes (the
// window keeps its last text while it goes); a panic mute has no level; with the switch off nothing
// is confirmed and a confirmation on screen goes at once.
TEST_F(MixerAdapterTest, TheOnScreenConfirmationIsPublishedAndCleared) {
    // The volume starts at 0.5, so the step of 0.1 below lands on 0.6, which the text shows as
    // 60%.
    world.vm->setMasterVolume(0.5);
    world.settle();
    // The spies are made after the first settle, so the setup's own notifications are not counted.
    auto spies = spyOnEveryProperty();
    const QStringList content{"confirmationSymbol", "confirmationText", "confirmationLevel", "confirmationSerial"};
    world.vm->stepMasterVolume(0.1);
    world.settle();
    // A first confirmation changes each of the four content properties and the visibility, once
    // each.
    for (const QString& name : content + QStringList{"confirmationVisible"})
        EXPECT_EQ(spies.at(name)->count(), 1) << name.toStdString();
    EXPECT_TRUE(adapter->confirmationVisible());
    EXPECT_EQ(adapter->confirmationText(), QStringLiteral("Volume 60%"));
    EXPECT_NEAR(adapter->confirmationLevel(), 0.6, 1e-9);

    for (auto& [name, spy] : spies)
        spy->clear();
    // Advancing virtual time by exactly the confirmation's duration is enough for the view model
    // to clear it.
    world.loop.advance(MixerViewModel::onScreenConfirmationDuration);
    world.settle();
    EXPECT_FALSE(adapter->confirmationVisible());
    EXPECT_EQ(spies.at("confirmationVisible")->count(), 1);
    for (const QString& name : content)
        EXPECT_EQ(spies.at(name)->count(), 0) << name.toStdString();
    EXPECT_EQ(adapter->confirmationText(), QStringLiteral("Volume 60%"));

    adapter->togglePanicMuteAll();
    world.settle();
    EXPECT_TRUE(adapter->confirmationVisible());
    EXPECT_EQ(adapter->confirmationSymbol(), QStringLiteral("speaker.slash.fill"));
    // A confirmation without a level bar reaches QML as a negative level, not as a missing value.
    EXPECT_LT(adapter->confirmationLevel(), 0) << "no level bar";

    adapter->setOnScreenConfirmationsEnabled(false);
    EXPECT_FALSE(adapter->onScreenConfirmationsEnabled());
    // No settle() runs before this check: switching the confirmations off must hide the current
    // one within the setter call.
    EXPECT_FALSE(adapter->confirmationVisible()) << "still on screen after the switch went off";
    adapter->togglePanicMuteAll();
    world.settle();
    EXPECT_FALSE(adapter->confirmationVisible());
}

// A key press recorded for a scene becomes the combination the global shortcut backends grab.
TEST_F(MixerAdapterTest, AKeyPressBecomesAHotkey) {
    using D = QuonHotkeyDescriptor;
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<QuonHotkeyDescriptor> expected;
    };
    // The expected descriptors show Alt becoming the option flag and Meta the command flag, with
    // the keypad modifier adding no flag; Print and F13 with Control give no hotkey at all.
    const Case cases[] = {
        {Qt::Key_F, Qt::ControlModifier | Qt::AltModifier, D{3, D::controlFlag | D::optionFlag}},
        {Qt::Key_M, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, D{46, 0x1900}},
        {Qt::Key_5, Qt::MetaModifier | Qt::KeypadModifier, D{23, D::commandFlag}},
        // Shift turns the digit key into its symbol; the key is still the digit's.
        {Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, D{18, D::controlFlag | D::shiftFlag}},
        {Qt::Key_F5, Qt::NoModifier, D{96, 0}},
        {Qt::Key_PageDown, Qt::AltModifier, D{121, D::optionFlag}},
        {Qt::Key_Print, Qt::ControlModifier, std::nullopt},
        {Qt::Key_F13, Qt::ControlModifier, std::nullopt},
    };
    for (const auto& c : cases) {
        // The failure message shows the key and what came back, so a failing case is easy to tell
        // apart.
        const auto got = MixerAdapter::hotkeyFromKeyPress(c.key, c.modifiers);
        EXPECT_EQ(got, c.expected) << QKeySequence(c.key).toString().toStdString() << " → "
                                   << (got ? got->displayText() : std::string("none"));
    }
}

// Without a tray item the footer says how to open the mixer again, naming the global shortcut only
// while it works, until the user dismisses the line; the dismissal outlives the run.
TEST_F(MixerAdapterTest, TheReopenHintShowsOnlyWithoutATrayAndUntilDismissed) {
    // A real defaults file in a temporary directory, so that a new XdgUserDefaults on it reads
    // what the earlier one wrote.
    test::TempDir config{"quon-reopen-hint"};
    const auto defaultsFile = config / "user-defaults.json";
    // Rebuilds the adapter on a newly read defaults store, as a restart would, and gives it the
    // shortcut text it names in the line.
    auto withDefaults = [&] {
        adapter->detach();
        MixerAdapter::Options options;
        options.userDefaults = std::make_shared<XdgUserDefaults>(defaultsFile); // read anew: a restart
        adapter = std::make_unique<MixerAdapter>(world.vm, options);
        adapter->setPopoverShortcutText(QStringLiteral("Ctrl+Alt+Super+M"));
    };
    withDefaults();
    const QString full = QStringLiteral("Open again: Ctrl+Alt+Super+M or quonmixer --toggle");
    const QString commandOnly = QStringLiteral("Open again: quonmixer --toggle");
    EXPECT_EQ(adapter->reopenHint(), QString()); // a tray item until the tray side says otherwise

    QSignalSpy changes(adapter.get(), &MixerAdapter::reopenHintChanged);
    // Losing the tray brings the full line, since the shortcut text is set and global shortcuts
    // are on.
    adapter->setTrayAvailable(false);
    EXPECT_EQ(adapter->reopenHint(), full);
    // Switching global shortcuts off in the view model drops the shortcut from the line, leaving
    // only the command.
    world.vm->setGlobalShortcutsEnabled(false);
    world.settle();
    EXPECT_EQ(adapter->reopenHint(), commandOnly);
    world.vm->setGlobalShortcutsEnabled(true);
    world.settle();
    adapter->setGlobalShortcutsAvailable(false); // a desktop that offers no global shortcuts
    EXPECT_EQ(adapter->reopenHint(), commandOnly);
    adapter->setGlobalShortcutsAvailable(true);
    // Turkish set in the view model changes the line's language; choosing en through the adapter
    // below brings the English back.
    world.vm->setLanguage(QuonLanguage::tr);
    world.settle();
    EXPECT_EQ(adapter->reopenHint(), QStringLiteral("Tekrar aç: Ctrl+Alt+Super+M veya quonmixer --toggle"));
    adapter->chooseLanguage(QStringLiteral("en"));
    world.settle();
    EXPECT_EQ(adapter->reopenHint(), full);
    adapter->setTrayAvailable(true);
    EXPECT_EQ(adapter->reopenHint(), QString());
    // The eight are: tray lost, shortcuts off, shortcuts on, desktop without shortcuts, desktop
    // with them, Turkish, English, tray back.
    EXPECT_EQ(changes.count(), 8); // once per change above

    // The tray is lost again before the spy is cleared, so only the dismissal's own change is
    // counted.
    adapter->setTrayAvailable(false);
    changes.clear();
    adapter->dismissReopenHint();
    EXPECT_EQ(adapter->reopenHint(), QString());
    EXPECT_EQ(changes.count(), 1);
    // After the simulated restart the stored dismissal keeps the line away even without a tray,
    // and the file holds the key as "true".
    withDefaults();
    adapter->setTrayAvailable(false);
    EXPECT_EQ(adapter->reopenHint(), QString());
    EXPECT_EQ(XdgUserDefaults(defaultsFile).string(ReopenHint::dismissedKey), "true");
    adapter->chooseLanguage(QStringLiteral("system")); // the language settings are process-wide
}

TEST_F(MixerAdapterTest, ARefreshThatChangesNothingNotifiesNothing) {
    // The spies on every property and on the channel rows exist before the refresh, so
    // re-publishing equal values would be caught.
    auto spies = spyOnEveryProperty();
    QSignalSpy rows(adapter->channels(), &QAbstractItemModel::dataChanged);
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    for (auto& [name, spy] : spies)
        EXPECT_EQ(spy->count(), 0) << name.toStdString();
    EXPECT_EQ(rows.count(), 0);
}

TEST_F(MixerAdapterTest, EveryListModelStaysConsistentThroughChanges) {
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    // Every list model the adapter offers, the tab model under Music's channel key among them,
    // gets a model tester that stops the test at the first inconsistent signal.
    for (QAbstractItemModel* model : std::initializer_list<QAbstractItemModel*>{
             adapter->channels(), adapter->outputDevices(), adapter->inputDevices(), adapter->scenes(),
             adapter->presets(), adapter->customPresets(), adapter->browserGroups(),
             adapter->tabsFor(QStringLiteral("org.example.Music"))})
        testers.push_back(
            std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    QSignalSpy channelResets(adapter->channels(), &QAbstractItemModel::modelReset);

    ASSERT_EQ(adapter->channels()->rowCount(), 2);
    world.addApp(700, "org.example.Video", "Video");
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    EXPECT_EQ(adapter->channels()->rowCount(), 3);
    world.hw.plugDevice(test::outputDevice("dock"));
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    EXPECT_EQ(adapter->outputDevices()->rowCount(), 3);
    world.vm->saveScene("Focus");
    world.vm->saveCustomEQPreset("Warm");
    world.settle();
    EXPECT_EQ(adapter->scenes()->rowCount(), 1);
    EXPECT_EQ(adapter->customPresets()->rowCount(), 1);
    // Scenes and custom presets are deleted by the id read back from the view model's settings.
    world.vm->deleteScene(world.vm->settings().scenes.front().id);
    world.vm->deleteCustomEQPreset(world.vm->settings().customEQPresets.front().id);
    // Ending Music takes two steps in the simulated world: the process is terminated and each of
    // the channel's process objects is removed from the hardware; the refresh after that drops the
    // channel.
    world.workspace->terminate(612);
    for (const auto& c : world.vm->channels())
        if (c.id == "org.example.Music")
            for (auto object : c.processObjectIDs)
                world.hw.removeProcess(object);
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    EXPECT_EQ(adapter->scenes()->rowCount(), 0);
    EXPECT_EQ(adapter->customPresets()->rowCount(), 0);
    EXPECT_EQ(adapter->channels()->rowCount(), 2);
    // All these insertions and removals reached the channel model without a single reset.
    EXPECT_EQ(channelResets.count(), 0);
}

TEST_F(MixerAdapterTest, AChannelEditChangesThatRowAndItsRolesOnly) {
    KeyedListModel& channels = *adapter->channels();
    const int talkRow = channels.indexOfKey(QStringLiteral("org.example.Talk"));
    QSignalSpy changes(&channels, &QAbstractItemModel::dataChanged);
    const AudioAppChannel talk = world.channel("org.example.Talk");
    world.vm->setChannelVolume(talk, 0.5);
    world.settle();
    // Several dataChanged signals are allowed, but each must name only the Talk row; the volume
    // role must be among the roles, and the roles listed below must not be.
    ASSERT_GE(changes.count(), 1);
    QSet<int> roles;
    for (const auto& args : changes) {
        EXPECT_EQ(args[0].toModelIndex().row(), talkRow);
        EXPECT_EQ(args[1].toModelIndex().row(), talkRow);
        for (int role : args[2].value<QList<int>>())
            roles.insert(role);
    }
    EXPECT_TRUE(roles.contains(channels.role("volume")));
    for (const char* untouched : {"appName", "pan", "isMuted", "iconName", "channelId"})
        EXPECT_FALSE(roles.contains(channels.role(untouched))) << untouched;
    EXPECT_DOUBLE_EQ(channels.valueOf(QStringLiteral("org.example.Talk"), QStringLiteral("volume")).toDouble(), 0.5);
}

TEST_F(MixerAdapterTest, AMeterTickChangesOnlyTheLevelRoles) {
    KeyedListModel& channels = *adapter->channels();
    world.vm->setMenuBarPopoverVisible(true);
    world.vm->setChannelVolume(world.channel("org.example.Talk"), 0.5);
    world.settle();
    // Audio is rendered through the simulated speakers so that the next meter tick has a level to
    // show.
    test::renderAndMeasure(world.hw, world.speakers, 0, 16);
    // The spy is made after the popover was shown and Talk's volume set, so only the meter tick's
    // changes are recorded.
    QSignalSpy changes(&channels, &QAbstractItemModel::dataChanged);
    const QSet<int> levelRoles = {channels.role("level"), channels.role("levelProgress"), channels.role("levelText"),
                                  channels.role("inputLevel")};
    // One meter interval of virtual time brings at least one tick.
    world.loop.advance(MixerViewModel::meterInterval);
    world.settle();
    ASSERT_GE(changes.count(), 1) << "the tick should show the rendered level";
    for (const auto& args : changes)
        for (int role : args[2].value<QList<int>>())
            EXPECT_TRUE(levelRoles.contains(role)) << channels.roleNames().value(role).toStdString();
    EXPECT_GT(channels.valueOf(QStringLiteral("org.example.Talk"), QStringLiteral("levelProgress")).toDouble(), 0.0);
}

// A browser's tabs as the extensions report them: under the browser's channel while it has one,
// in an unmatched group otherwise, changing row by row.
TEST_F(MixerAdapterTest, BrowserTabModelsFollowTheReportsWithoutResets) {
    using nlohmann::json;
    // Posts a tab sync for one extension client to the view model's tab bridge over HTTP, as a
    // browser extension would, and settles so that the models see it.
    const auto report = [&](json tabs) {
        const json body{{"clientId", "c1"},
                        {"browserFamily", "chrome"},
                        {"browserName", "Google Chrome"},
                        {"extensionVersion", "1"},
                        {"tabs", std::move(tabs)}};
        const auto r = quon::testing::httpExchange(world.vm->tabBridgePort(),
                                                   quon::testing::postRequest("/api/v1/tabs/sync", body.dump()));
        ASSERT_EQ(r.status, 200) << r.raw;
        world.settle();
    };
    const auto tab = [](int id, const std::string& title, double volume) {
        return json{{"tabId", id},     {"windowId", 1},  {"title", title},  {"url", "https://" + title + ".example/"},
                    {"audible", true}, {"muted", false}, {"volume", volume}};
    };
    // Before the browser has a channel, its tabs are in a group keyed by browser family and name;
    // the nested model is fetched now by the channel key the browser gets later.
    const QString group = QStringLiteral("browser-group-chrome-Google Chrome");
    KeyedListModel* grouped = adapter->tabsFor(group);
    KeyedListModel* nested = adapter->tabsFor(QStringLiteral("google-chrome"));
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    for (QAbstractItemModel* model :
         std::initializer_list<QAbstractItemModel*>{grouped, nested, adapter->browserGroups()})
        testers.push_back(
            std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Fatal));
    // Only the grouped model's resets are counted: it is the one that fills first and empties
    // later.
    QSignalSpy resets(grouped, &QAbstractItemModel::modelReset);

    // No Chrome channel yet: the tabs form a group of their own.
    report(json::array({tab(1, "radio", 1.0), tab(2, "news", 0.4)}));
    ASSERT_EQ(adapter->browserGroups()->rowCount(), 1);
    EXPECT_EQ(adapter->browserGroups()->valueOf(group, QStringLiteral("tabCount")).toInt(), 2);
    ASSERT_EQ(grouped->rowCount(), 2);
    // Tab rows are keyed by client id and tab id joined with a colon.
    EXPECT_EQ(grouped->valueOf(QStringLiteral("c1:2"), QStringLiteral("title")).toString(), QStringLiteral("news"));
    EXPECT_DOUBLE_EQ(grouped->valueOf(QStringLiteral("c1:2"), QStringLiteral("volume")).toDouble(), 0.4);
    // A tab at volume 0.4 shows as modified.
    EXPECT_TRUE(grouped->valueOf(QStringLiteral("c1:2"), QStringLiteral("isModified")).toBool());

    // A volume change from the browser changes that row's volume roles only.
    QSignalSpy changes(grouped, &QAbstractItemModel::dataChanged);
    report(json::array({tab(1, "radio", 1.0), tab(2, "news", 0.8)}));
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes[0][0].toModelIndex().row(), grouped->indexOfKey(QStringLiteral("c1:2")));
    // isModified may be named beside volume, although it stays true here.
    for (int role : changes[0][2].value<QList<int>>())
        EXPECT_TRUE(role == grouped->role("volume") || role == grouped->role("isModified"))
            << grouped->roleNames().value(role).toStdString();

    // An edit from the popover lands in the row at once.
    adapter->setBrowserTabVolume(QStringLiteral("c1:1"), 0.25);
    world.settle();
    EXPECT_DOUBLE_EQ(grouped->valueOf(QStringLiteral("c1:1"), QStringLiteral("volume")).toDouble(), 0.25);
    adapter->setBrowserTabVolume(QStringLiteral("no-such:tab"), 0.5); // changes nothing

    // Chrome starts playing: its tabs move under its channel and the group goes.
    world.addApp(300, "google-chrome", "Google Chrome");
    world.vm->refreshHardwareAndProcesses();
    world.settle();
    EXPECT_EQ(adapter->browserGroups()->rowCount(), 0);
    EXPECT_EQ(grouped->rowCount(), 0);
    ASSERT_EQ(nested->rowCount(), 2);
    // Once its tabs are nested under it, the channel row itself carries their count.
    EXPECT_EQ(adapter->channels()->valueOf(QStringLiteral("google-chrome"), QStringLiteral("tabCount")).toInt(), 2);
    // The group emptied row by row as well, not through a reset.
    EXPECT_EQ(resets.count(), 0);
}

} // namespace
} // namespace quon
