/*
 * Tests the tray integration end to end over the private session bus. A fake watcher stands in for
 * the panel's watcher, and HostClient plays the tray host, calling on its own connection. A
 * simulated view-model world feeds MenuBarMixerController. The fixture's start() chooses the
 * status item the way the application does, wires actions that count calls, and waits until the
 * item has registered with the watcher. Tests then call item methods, read its properties and
 * drive the dbusmenu interface, checking the popover fake and the counters. Separate tests cover a
 * bus with no host and a watcher that appears later or restarts.
 */
#include "app/shell/StatusNotifierItem.h"
#include "app/shell/DBusMenuTypes.h"
#include "app/shell/MenuBarMixerController.h"
#include "app/shell/ShellTestEnvironment.h"
#include "app/shell/StatusItemChoice.h"
#include "platform/linux/X11HotkeyBackend.h"
#include "viewmodel/ViewModelSimulatedWorld.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

namespace quon {
namespace {

using test::FakePopover;
using test::FakeStatusNotifierWatcher;
using test::pumpUntil;

// A tray host's side of the conversation: calls on a bus connection of its own, so that every call
// really crosses the bus.
class HostClient {
public:
    // The connection has a fixed name, and the destructor disconnects it by that same name.
    HostClient()
        : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("host-client"))) {}
    ~HostClient() { QDBusConnection::disconnectFromBus(QStringLiteral("host-client")); }

    // The call is sent asynchronously and pumpUntil keeps the Qt event loop and step running while
    // the reply is pending, so the item served in this same process can answer. On timeout the
    // expectation fails and reports the method name.
    QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QVariantList& args, const std::function<void()>& step = {}) {
        auto message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        QDBusPendingCall pending = connection_.asyncCall(message);
        EXPECT_TRUE(pumpUntil([&] { return pending.isFinished(); }, step)) << method.toStdString();
        return pending.reply();
    }
    QVariant property(const QString& service, const QString& path, const QString& interface, const QString& name) {
        // Properties.Get takes (interface, name), and the reply's first argument is a variant
        // wrapping the value. It is unwrapped twice, first to QDBusVariant and then to its
        // QVariant; value(0) yields an empty QVariant when the reply carries no arguments.
        const auto reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                {interface, name});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

private:
    QDBusConnection connection_;
};

class StatusNotifierItemTest : public ::testing::Test {
protected:
    void SetUp() override { test::ShellTestWorld::shared(); }

    // The controller on a StatusNotifierItem chosen the way the application chooses it.
    void start(std::shared_ptr<QuonHotkeyBackend> backend = nullptr) {
        // The simulated world starts first so that the view model exists before the controller
        // takes a reference to it.
        world.start();
        QElapsedTimer sinceStart;
        sinceStart.start();
        auto choice = chooseStatusItem(QDBusConnection::sessionBus());
        // Asserting the kind stops the test with the chooser's reason when it picked no
        // StatusNotifierItem, which would make the cast below invalid.
        ASSERT_EQ(choice.kind, StatusItemChoice::Kind::statusNotifierItem) << choice.reason;
        // The raw pointer is taken before the item is moved into the controller, which then owns
        // it. The pointer stays usable only while the controller lives.
        item = static_cast<StatusNotifierItem*>(choice.item.get());
        MenuBarMixerActions actions;
        actions.togglePanicMuteAll = [this] { ++panicToggles; };
        // hasAnyUnmutedAudio and hasAnyMutedAudio give fixed answers, so every test that uses
        // start() sees the same audio state.
        actions.hasAnyUnmutedAudio = [] { return true; };
        actions.hasAnyMutedAudio = [] { return false; };
        actions.quit = [this] { ++quits; };
        // Without a backend from the test, the controller gets one that reports shortcuts as
        // unavailable, with a reason.
        if (!backend) backend = std::make_shared<QuonUnavailableHotkeyBackend>("not in this test");
        controller = std::make_unique<MenuBarMixerController>(*world.vm, popover, std::move(choice.item), backend,
                                                              world.loop, actions);
        // The world tears its view model down after the controller is gone, and that teardown
        // announces its last changes: they have no one to reach.
        world.onChange = [this](MixerProperty p) {
            // The controller check lets late changes from the world's teardown pass without being
            // forwarded.
            if (controller) controller->viewModelChanged(p);
        };
        // The first wait is for the watcher to list the item's service name. The next line only
        // pumps when the item has not yet noticed its own registration, thanks to
        // short-circuiting.
        ASSERT_TRUE(pumpUntil([&] { return watcher.items().contains(item->serviceName()); }));
        EXPECT_TRUE(item->isRegisteredWithWatcher() || pumpUntil([&] { return item->isRegisteredWithWatcher(); }));
        // The elapsed time is printed for information and not asserted.
        std::cout << "[ figure ] controller created to item registered with the watcher: " << sinceStart.elapsed()
                  << " ms\n";
    }
    QDBusMessage callItem(const char* method, const QVariantList& args) {
        return host.call(item->serviceName(), QStringLiteral("/StatusNotifierItem"),
                         QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(method), args,
                         [this] { world.settle(); });
    }
    QVariant itemProperty(const char* name) {
        return host.property(item->serviceName(), QStringLiteral("/StatusNotifierItem"),
                             QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(name));
    }
    QDBusMessage callMenu(const char* method, const QVariantList& args) {
        // Menu calls pump with no step, so tests that need the effects wait for them afterwards
        // with pumpUntil.
        return host.call(item->serviceName(), QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"),
                         QString::fromLatin1(method), args);
    }

    // Members are destroyed in reverse order, so the controller goes before the popover and world
    // it references, and the host and watcher go last.
    FakeStatusNotifierWatcher watcher;
    HostClient host;
    test::ViewModelSimulatedWorld world;
    FakePopover popover;
    StatusNotifierItem* item = nullptr;
    std::unique_ptr<MenuBarMixerController> controller;
    int panicToggles = 0;
    int quits = 0;
};

TEST_F(StatusNotifierItemTest, RegistersAndAnswersClickScrollAndMiddleClick) {
    ASSERT_TRUE(watcher.isRunning());
    start();

    // Activate carries the click position, here x = 640 and y = 12. It must reach the popover as a
    // known anchor.
    callItem("Activate", {640, 12});
    EXPECT_TRUE(popover.visible);
    EXPECT_EQ(popover.lastAnchor, QPoint(640, 12));
    EXPECT_TRUE(popover.lastAnchorKnown);

    const double before = world.vm->masterVolume();
    // One vertical wheel step of 120 must raise master volume by exactly 0.03, so a start of 0.50
    // would end at 0.53. The tooltip read later expects 53%.
    callItem("Scroll", {120, QStringLiteral("vertical")});
    ASSERT_TRUE(pumpUntil([&] { return world.vm->masterVolume() > before; }, [&] { world.settle(); }));
    EXPECT_NEAR(world.vm->masterVolume(), before + 0.03, 1e-9);

    // SecondaryActivate is the middle click. It toggles panic mute once and must not hide the
    // popover opened above.
    callItem("SecondaryActivate", {0, 0});
    EXPECT_EQ(panicToggles, 1);
    EXPECT_TRUE(popover.visible) << "middle click leaves the popover alone";

    EXPECT_EQ(itemProperty("IconName").toString(), QStringLiteral("multimedia-volume-control"));
    EXPECT_EQ(itemProperty("Menu").value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));
    // ToolTip arrives as a D-Bus struct, wrapped in a QDBusArgument, and qdbus_cast demarshals it
    // into SniToolTip.
    const auto tip = qdbus_cast<SniToolTip>(itemProperty("ToolTip").value<QDBusArgument>());
    EXPECT_EQ(tip.title, QStringLiteral("QuonMixer · Speakers (53%) · Scroll: Volume · Middle Click: Mute"));
}

TEST_F(StatusNotifierItemTest, ActiveItemShowsAccentPixmapsInsteadOfTheThemeIcon) {
    start();
    // After mono output is switched on and the world settles, the theme icon name must be empty
    // and pixmaps must be offered instead.
    world.vm->setMonoOutputEnabled(true);
    world.settle();
    EXPECT_EQ(itemProperty("IconName").toString(), QString());
    const auto pixmaps = qdbus_cast<SniIconPixmapList>(itemProperty("IconPixmap").value<QDBusArgument>());
    ASSERT_FALSE(pixmaps.isEmpty());
    // Network byte order ARGB: an opaque pixel of the accent colour (255, 115, 97) is in there.
    bool found = false;
    for (const auto& pixmap : pixmaps) {
        EXPECT_EQ(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        const auto* b = reinterpret_cast<const unsigned char*>(pixmap.bytes.constData());
        // The loop steps through 4-byte pixels in A, R, G, B order, looking for alpha 255, red
        // 255, and green and blue within 1 of 115 and 97 to allow for rounding. The i + 3 bound
        // keeps a trailing partial pixel from being read.
        for (int i = 0; i + 3 < pixmap.bytes.size(); i += 4)
            found = found ||
                    (b[i] == 255 && b[i + 1] == 255 && std::abs(b[i + 2] - 115) <= 1 && std::abs(b[i + 3] - 97) <= 1);
    }
    EXPECT_TRUE(found);
}

TEST_F(StatusNotifierItemTest, MenuIsListedAndItsItemsTriggerOverDBus) {
    start();
    // The arguments are parent 0 (the root), depth -1 (the whole tree) and no property filter. The
    // reply is (revision, layout), so the layout is argument 1.
    const auto reply = callMenu("GetLayout", {0, -1, QStringList()});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const auto layout = qdbus_cast<DBusMenuLayoutItem>(reply.arguments().at(1).value<QDBusArgument>());
    QStringList labels;
    QList<int> ids;
    for (const auto& child : layout.children) {
        labels << child.properties.value(QStringLiteral("label")).toString();
        ids << child.id;
    }
    // Empty labels are the two separators, at child indices 1 and 6.
    EXPECT_EQ(labels, (QStringList{"Open QuonMixer", "", "Panic Mute / Unmute All (Middle Click)",
                                   "Mute Microphone (Ctrl+Alt+Super+K)", "Unmute All Apps", "Scan Audio Apps", "",
                                   "Quit QuonMixer"}));
    EXPECT_EQ(layout.children.at(1).properties.value(QStringLiteral("type")).toString(), QStringLiteral("separator"));
    // start() makes hasAnyMutedAudio answer false, and the entry at index 4, Unmute All Apps, is
    // expected to be disabled.
    EXPECT_FALSE(layout.children.at(4).properties.value(QStringLiteral("enabled")).toBool());

    const auto click = [&](int id) {
        // Event takes an id, an event name, a variant of data and an unsigned timestamp, hence the
        // 0u.
        callMenu("Event", {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    click(MenuBarMixerController::panicItem);
    EXPECT_TRUE(pumpUntil([&] { return panicToggles == 1; }));
    click(MenuBarMixerController::quitItem);
    EXPECT_TRUE(pumpUntil([&] { return quits == 1; }));
    click(MenuBarMixerController::openItem);
    EXPECT_TRUE(pumpUntil([&] { return popover.visible; }));

    // A disabled item and an unknown id do nothing; an unknown parent is an error.
    click(MenuBarMixerController::unmuteAllItem);
    // 4711 is an id absent from the layout above.
    click(4711);
    EXPECT_EQ(callMenu("GetLayout", {4711, -1, QStringList()}).type(), QDBusMessage::ErrorMessage);
    // The counters must still show one panic toggle and one quit after the disabled and unknown
    // clicks.
    EXPECT_EQ(panicToggles, 1);
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusNotifierItemTest, XdotoolShortcutTogglesPanicMuteThroughTheX11Backend) {
    auto backend = X11HotkeyBackend::connect(test::ShellTestWorld::shared().xvfb.display());
    // The backend connects to the same Xvfb display that the key presses below are sent to.
    ASSERT_TRUE(backend.ok()) << backend.error();
    start(backend.value());
    ASSERT_TRUE(controller->globalShortcutsAvailable());
    // Exactly three shortcuts must be registered before any key is pressed.
    ASSERT_EQ(controller->registeredShortcutCount(), 3u);
    ASSERT_TRUE(test::ShellTestWorld::shared().xvfb.key("ctrl+alt+super+0"));
    // Each round runs the simulated loop until idle, so work the controller posts there after the
    // key press gets done.
    EXPECT_TRUE(pumpUntil([&] { return panicToggles == 1; }, [&] { world.loop.runUntilIdle(); }));
    ASSERT_TRUE(test::ShellTestWorld::shared().xvfb.key("ctrl+alt+super+m"));
    EXPECT_TRUE(pumpUntil([&] { return popover.visible; }, [&] { world.loop.runUntilIdle(); }));
}

// No watcher is created until later in this test, so the first choice must report none, give a
// reason naming the missing host, and ask for the popover at start.
TEST(StatusItemChoiceTest, WithoutAHostTheresNoTrayAndThePopoverShowsAtStart) {
    test::ShellTestWorld::shared();
    {
        auto none = chooseStatusItem(QDBusConnection::sessionBus());
        EXPECT_EQ(none.kind, StatusItemChoice::Kind::none);
        EXPECT_TRUE(none.showPopoverAtStart());
        EXPECT_NE(none.reason.find("no StatusNotifierItem host"), std::string::npos) << none.reason;
    }
    // A watcher that no panel registered with shows nothing either.
    FakeStatusNotifierWatcher hostless(false);
    ASSERT_TRUE(hostless.isRunning());
    EXPECT_EQ(chooseStatusItem(QDBusConnection::sessionBus()).kind, StatusItemChoice::Kind::none);
}

// At login the panel often starts after the mixer: the item appears as soon as a watcher does,
// answers clicks, and registers again with the watcher of a restarted panel.
TEST(StatusItemChoiceTest, APanelThatStartsLaterGetsTheItemAndKeepsItAcrossRestarts) {
    test::ShellTestWorld::shared();
    test::ViewModelSimulatedWorld world;
    world.start();
    FakePopover popover;
    auto choice = chooseStatusItem(QDBusConnection::sessionBus());
    // With no watcher yet, the choice is none, and the controller is built without a status item
    // and with default actions.
    ASSERT_EQ(choice.kind, StatusItemChoice::Kind::none);
    MenuBarMixerController controller(*world.vm, popover, std::move(choice.item),
                                      std::make_shared<QuonUnavailableHotkeyBackend>("not in this test"), world.loop,
                                      {});
    StatusNotifierItem* item = nullptr;
    int handedOver = 0;
    // The callback runs when a watcher appears and an item has been published. It counts the
    // hand-over, records the raw pointer and gives ownership to the controller.
    StatusNotifierWatcherWait wait(QDBusConnection::sessionBus(), [&](auto published) {
        ++handedOver;
        ASSERT_TRUE(published.ok()) << published.error();
        item = published.value().get();
        controller.adoptStatusItem(std::move(published).value());
    });
    EXPECT_FALSE(controller.hasStatusItem());

    auto watcher = std::make_unique<FakeStatusNotifierWatcher>();
    ASSERT_TRUE(watcher->isRunning());
    // The wait covers both the hand-over and the new watcher listing the item's service name.
    ASSERT_TRUE(pumpUntil([&] { return item != nullptr && watcher->items().contains(item->serviceName()); }));
    EXPECT_TRUE(controller.hasStatusItem());
    HostClient host;
    host.call(item->serviceName(), QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
              QStringLiteral("Activate"), {10, 10}, [&] { world.settle(); });
    EXPECT_TRUE(popover.visible);

    // Each pass drops the watcher, which releases its name, and starts a new one, which must list
    // the same item again. handedOver staying at 1 shows the existing item re-registered rather
    // than a new one being handed over.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        watcher.reset();
        watcher = std::make_unique<FakeStatusNotifierWatcher>();
        ASSERT_TRUE(watcher->isRunning());
        EXPECT_TRUE(pumpUntil([&] { return watcher->items().contains(item->serviceName()); }));
    }
    EXPECT_EQ(handedOver, 1);
}

} // namespace
} // namespace quon
