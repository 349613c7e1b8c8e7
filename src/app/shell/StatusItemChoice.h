#pragma once

#include "app/shell/StatusItem.h"
#include "runtime/Result.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

#include <functional>
#include <memory>
#include <string>

namespace quon {

// Which tray item this desktop can show: a StatusNotifierItem when a host is registered with a
// watcher on the session bus, else Qt's tray icon when the desktop has a tray, else none — then
// the application shows the popover as a normal window at start (unless started hidden), and the
// window's footer says how to open it again.
struct StatusItemChoice {
    enum class Kind { statusNotifierItem, systemTrayIcon, none };
    Kind kind = Kind::none;
    std::unique_ptr<StatusItem> item;
    // Why the first choice was not taken (empty for a StatusNotifierItem); for the log.
    std::string reason;
    [[nodiscard]] bool showPopoverAtStart() const { return kind == Kind::none; }
};

// Publishes the chosen item. Qt's tray icon is only considered in a QApplication.
StatusItemChoice chooseStatusItem(const QDBusConnection& bus);

class StatusNotifierItem;

// For a start without a StatusNotifierItem: at login the panel often starts after the mixer. As
// soon as an org.kde.StatusNotifierWatcher appears on `bus`, a StatusNotifierItem is published and
// handed over, once; from then on the item itself registers again with every later watcher (a
// panel restart). A failed publication is handed over as an error and the wait goes on. Costs
// nothing while waiting: the bus reports the name. The handover must not destroy the wait (it runs
// inside the bus watcher's signal). Main thread only.
class StatusNotifierWatcherWait {
public:
    using Handover = std::function<void(Result<std::unique_ptr<StatusNotifierItem>, std::string>)>;
    StatusNotifierWatcherWait(const QDBusConnection& bus, Handover handover);
    StatusNotifierWatcherWait(const StatusNotifierWatcherWait&) = delete;
    StatusNotifierWatcherWait& operator=(const StatusNotifierWatcherWait&) = delete;
    [[nodiscard]] bool isWaiting() const { return handover_ != nullptr; }

private:
    void watcherAppeared();

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    Handover handover_; // null once the item is handed over
};

} // namespace quon
