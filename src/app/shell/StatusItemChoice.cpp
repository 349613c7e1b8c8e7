#include "app/shell/StatusItemChoice.h"

#include "app/shell/StatusNotifierItem.h"
#include "app/shell/SystemTrayStatusItem.h"

#include <QApplication>
#include <QSystemTrayIcon>

namespace quon {

StatusItemChoice chooseStatusItem(const QDBusConnection& bus) {
    StatusItemChoice choice;
    if (!bus.isConnected()) {
        choice.reason = "no session bus";
    } else if (!StatusNotifierItem::hostAvailable(bus)) {
        choice.reason = "no StatusNotifierItem host on the session bus";
    } else {
        auto item = std::make_unique<StatusNotifierItem>(bus);
        QString error;
        if (item->publish(&error)) {
            choice.kind = StatusItemChoice::Kind::statusNotifierItem;
            choice.item = std::move(item);
            return choice;
        }
        choice.reason = "cannot publish the StatusNotifierItem: " + error.toStdString();
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        choice.kind = StatusItemChoice::Kind::systemTrayIcon;
        choice.item = std::make_unique<SystemTrayStatusItem>();
        return choice;
    }
    choice.reason += "; no system tray either";
    return choice;
}

} // namespace quon
