/*
 * Builds the one test world every tray test runs in, then offers two helpers for the tests. A
 * gtest global environment first checks that the shared Xvfb display and private session bus came
 * up. It then points DISPLAY, the Qt platform and XDG_RUNTIME_DIR at them and creates the single
 * QApplication, which TearDown destroys. pumpUntil drives that application's event loop until a
 * condition holds. FakeStatusNotifierWatcher exports a watcher object and claims the watcher
 * service name on a bus connection of its own, recording each item that registers.
 */
#include "app/shell/ShellTestEnvironment.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace quon::test {

// A function-local static is constructed on the first call and lives until exit, so every caller
// gets the same display, runtime directory and bus.
ShellTestWorld& ShellTestWorld::shared() {
    static ShellTestWorld world;
    return world;
}

namespace {

class ShellEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        auto& world = ShellTestWorld::shared();
        // An empty display or bus address means that part did not start. The assertion then stops
        // SetUp before any environment variable or the QApplication is touched, and the streamed
        // error text appears only on failure.
        ASSERT_FALSE(world.xvfb.display().empty()) << world.xvfb.error();
        ASSERT_FALSE(world.bus.address().empty()) << world.bus.error();
        ::setenv("DISPLAY", world.xvfb.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("XDG_RUNTIME_DIR", world.runtimeDir.path().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // QApplication keeps references to argc and argv for its whole life, so they are statics
        // rather than locals of SetUp. The name is a writable array because argv holds char*.
        static int argc = 1;
        static char name[] = "quonmixer-shell-tests";
        static char* argv[] = {name, nullptr};
        // The application is created only after the variables above are set, because Qt reads
        // DISPLAY and QT_QPA_PLATFORM when the application is constructed.
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// gtest takes ownership of the environment, and running this at static initialisation registers it
// before the tests start.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

} // namespace

// done is checked before every round. Each round processes events for up to 20 ms, runs step if
// given, and sleeps 2 ms only while done is still false. The result is true as soon as done holds,
// even on entry without processing events, and false once more than 30 000 ms have passed.
bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30'000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (step) step();
        if (!done()) QThread::msleep(2);
    }
    return true;
}

// The connection name embeds this object's address, so watchers alive at the same time get
// distinct connections.
FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(bool withHost)
    : connection_(QDBusConnection::connectToBus(
          QDBusConnection::SessionBus, QStringLiteral("fake-watcher-%1").arg(reinterpret_cast<quintptr>(this)))),
      withHost_(withHost) {
    // running_ is true only if the object export and the service-name claim both succeed. Because
    // && short-circuits, the name is not requested when the export fails.
    running_ = connection_.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                              QDBusConnection::ExportAllProperties) &&
               connection_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

// The service name and object are released before disconnecting, so a watcher created afterwards
// can claim the same name.
FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    connection_.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    connection_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    QDBusConnection::disconnectFromBus(connection_.name());
}

// Each call appends, so a service registering twice appears twice, in the order of registration.
void FakeStatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
    items_.append(service);
    emit StatusNotifierItemRegistered(service);
}

} // namespace quon::test
