#pragma once

#include "app/shell/StatusItem.h"

#include <QDBusConnection>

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

} // namespace quon
