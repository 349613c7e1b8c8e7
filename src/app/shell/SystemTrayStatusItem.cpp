/*
 * Provides the StatusItem fallback on QSystemTrayIcon. A QMenu attached as the context menu is
 * rebuilt from the menuItems callback, and Qt's activation reasons become activate or
 * secondaryActivate, anchored at the icon's geometry. render() sets the icon only when needed and
 * shows it on the first call; remove() hides it.
 */
#include "app/shell/SystemTrayStatusItem.h"

#include "app/shell/StatusIcon.h"

#include <QCursor>

namespace quon {

SystemTrayStatusItem::SystemTrayStatusItem(QObject* parent) : QObject(parent) {
    icon_.setContextMenu(&menu_);
    connect(&menu_, &QMenu::aboutToShow, this, [this] {
        // A right click opens the attached menu; the callback gets the cursor as a known anchor,
        // and the menu is rebuilt just before it shows, so it matches the current state.
        if (events_.contextMenu) events_.contextMenu(QCursor::pos(), true);
        rebuildMenu();
    });
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        const QRect where = icon_.geometry();
        // When the platform gives no valid geometry, the anchor is (0, 0) and marked unknown.
        const bool known = where.isValid();
        const QPoint anchor = known ? where.center() : QPoint();
        if (reason == QSystemTrayIcon::Trigger && events_.activate) events_.activate(anchor, known);
        if (reason == QSystemTrayIcon::MiddleClick && events_.secondaryActivate)
            events_.secondaryActivate(anchor, known);
    });
}

SystemTrayStatusItem::~SystemTrayStatusItem() { remove(); }

void SystemTrayStatusItem::setEvents(StatusItemEvents events) {
    events_ = std::move(events);
    rebuildMenu();
}

void SystemTrayStatusItem::render(const StatusItemAppearance& appearance) {
    // The first call always sets the icon; later calls only when the active flag changes.
    if (!renderedOnce_ || appearance.active != active_) {
        active_ = appearance.active;
        // Idle asks the theme for its icon and falls back to the drawn one in the idle colour.
        icon_.setIcon(active_ ? StatusIcon::icon(StatusIcon::activeColor())
                              : QIcon::fromTheme(QString::fromLatin1(StatusIcon::idleThemeIconName),
                                                 StatusIcon::icon(StatusIcon::idleColor())));
    }
    icon_.setToolTip(QString::fromStdString(appearance.tooltip));
    // Shown once, on the first render; remove() hides it.
    if (!renderedOnce_) icon_.show();
    renderedOnce_ = true;
}

void SystemTrayStatusItem::menuChanged() {
    // An open menu is not rebuilt under the user; it is rebuilt anyway on its next opening.
    if (!menu_.isVisible()) rebuildMenu();
}

void SystemTrayStatusItem::rebuildMenu() {
    menu_.clear();
    if (!events_.menuItems) return;
    for (const auto& item : events_.menuItems()) {
        if (item.isSeparator) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(QString::fromStdString(item.label));
        action->setEnabled(item.enabled);
        if (item.action) connect(action, &QAction::triggered, this, [run = item.action] { run(); });
    }
}

void SystemTrayStatusItem::remove() { icon_.hide(); }

} // namespace quon
