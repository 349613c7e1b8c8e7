/*
 * Picks and publishes the tray item at start: a StatusNotifierItem first, then Qt's tray icon,
 * collecting why each earlier choice failed. The watcher wait later publishes a StatusNotifierItem
 * when a watcher registers on the bus and hands it to its callback.
 */
#include "app/shell/StatusItemChoice.h"

#include "app/shell/StatusNotifierItem.h"
#include "app/shell/SystemTrayStatusItem.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <utility>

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
            // Returning here leaves the reason empty.
            return choice;
        }
        choice.reason = "cannot publish the StatusNotifierItem: " + error.toStdString();
    }
    // The reason from the failed StatusNotifierItem attempt is kept, so the log still says why it
    // was not taken even when the fallback succeeds.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        choice.kind = StatusItemChoice::Kind::systemTrayIcon;
        choice.item = std::make_unique<SystemTrayStatusItem>();
        return choice;
    }
    // For example "no session bus; no system tray either".
    choice.reason += "; no system tray either";
    return choice;
}

StatusNotifierWatcherWait::StatusNotifierWatcherWait(const QDBusConnection& bus, Handover handover)
    : bus_(bus), handover_(std::move(handover)) {
    watcher_.setConnection(bus_);
    watcher_.addWatchedService(QString::fromLatin1(StatusNotifierItem::watcherService));
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    // The connection's context is the member watcher, so the lambda cannot run once the wait
    // object is gone.
    QObject::connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, &watcher_, [this] { watcherAppeared(); });
}

void StatusNotifierWatcherWait::watcherAppeared() {
    // Null after a successful handover, so later watcher registrations are left to the item
    // itself.
    if (!handover_) return;
    auto item = std::make_unique<StatusNotifierItem>(bus_);
    QString error;
    if (!item->publish(&error)) {
        // handover_ stays set here, so the next registration of the watcher name tries again.
        handover_(fail("cannot publish the StatusNotifierItem: " + error.toStdString()));
        return;
    }
    watcher_.setWatchedServices({});
    // std::exchange nulls handover_ before the call, so isWaiting() is already false inside it and
    // a nested signal returns early.
    std::exchange(handover_, nullptr)(std::move(item));
}

} // namespace quon
