#pragma once

// What every tray test runs in: an Xvfb display and a D-Bus session bus of the test program's own,
// and one QApplication on them. Created once before the first test (gtest global environment).

#include "app/shell/PopoverHost.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"
#include "support/XvfbDisplay.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace quon::test {

struct ShellTestWorld {
    XvfbDisplay xvfb;
    TempDir runtimeDir{"quon-shell-runtime"};
    PrivateSessionBus bus;
    static ShellTestWorld& shared();
};

// Runs the Qt event loop and `step` until `done` holds or 30 s pass (generous for a loaded
// machine); no fixed sleeps.
bool pumpUntil(const std::function<bool()>& done, const std::function<void()>& step = {});

// The org.kde.StatusNotifierWatcher a panel would run, on a bus connection of its own.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit FakeStatusNotifierWatcher(bool withHost = true);
    ~FakeStatusNotifierWatcher() override;
    [[nodiscard]] bool hostRegistered() const { return withHost_; }
    [[nodiscard]] QStringList items() const { return items_; }
    [[nodiscard]] int protocolVersion() const { return 0; }
    [[nodiscard]] QDBusConnection& connection() { return connection_; }
    [[nodiscard]] bool isRunning() const { return running_; }

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);

private:
    QDBusConnection connection_;
    bool withHost_;
    bool running_ = false;
    QStringList items_;
};

// A popover that only records what it was told.
class FakePopover final : public PopoverHost {
public:
    void showAt(QPoint anchor, bool anchorKnown) override {
        visible = true;
        ++shows;
        lastAnchor = anchor;
        lastAnchorKnown = anchorKnown;
    }
    void hide() override {
        if (!visible) return;
        visible = false;
        if (hidden) hidden();
    }
    [[nodiscard]] bool isVisible() const override { return visible; }
    void setHiddenCallback(std::function<void()> callback) override { hidden = std::move(callback); }
    // Focus went elsewhere: the window hides itself.
    void loseFocus() { hide(); }

    bool visible = false;
    int shows = 0;
    QPoint lastAnchor;
    bool lastAnchorKnown = false;
    std::function<void()> hidden;
};

} // namespace quon::test
