/*
 * Serves a flat menu of MenuBarMenuItem values over D-Bus. exportOn registers the object and
 * setProvider installs the function that builds the items. refresh stores the result in items_,
 * and it bumps revision_ and emits LayoutUpdated only when ids, labels, enabled flags or separator
 * flags differ. GetLayout, AboutToShow and AboutToShowGroup refresh before answering, while the
 * property and event methods look ids up in the last stored list. Clicks reach activate, which
 * queues the item's action on the event loop instead of running it inside the call.
 */
#include "app/shell/DBusMenuExporter.h"

#include <QDBusMessage>
#include <QTimer>

namespace quon {

namespace {

// '_' marks a mnemonic in dbusmenu labels; a literal one is doubled.
QString menuLabel(const std::string& text) { return QString::fromStdString(text).replace('_', QStringLiteral("__")); }

// Compares element by element, in order. Actions are not compared, so a list that differs only in
// its callbacks counts as the same menu and keeps its revision.
bool sameMenu(const std::vector<MenuBarMenuItem>& a, const std::vector<MenuBarMenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].label != b[i].label || a[i].enabled != b[i].enabled ||
            a[i].isSeparator != b[i].isSeparator)
            return false;
    return true;
}

} // namespace

DBusMenuExporter::DBusMenuExporter(QObject* parent) : QObject(parent) { registerDBusMenuTypes(); }

bool DBusMenuExporter::exportOn(QDBusConnection connection, const QString& path) {
    if (!connection.registerObject(path, this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                       QDBusConnection::ExportAllProperties))
        return false;
    connection_ = connection;
    path_ = path;
    return true;
}

void DBusMenuExporter::unexport() {
    // Clearing the path makes a second call, or a call before exportOn, do nothing.
    if (!path_.isEmpty()) connection_.unregisterObject(path_);
    path_.clear();
}

void DBusMenuExporter::setProvider(Provider provider) {
    provider_ = std::move(provider);
    refresh();
}

void DBusMenuExporter::refresh() {
    // With no provider the menu becomes empty, which still counts as a change if items were
    // present.
    auto items = provider_ ? provider_() : std::vector<MenuBarMenuItem>{};
    const bool changed = !sameMenu(items, items_);
    items_ = std::move(items);
    if (changed) {
        // revision_ starts at 1, so the first change announces 2. Parent 0 names the root, which
        // is the only layout this menu has.
        ++revision_;
        emit LayoutUpdated(revision_, 0);
    }
}

const MenuBarMenuItem* DBusMenuExporter::find(int id) const {
    for (const auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

QVariantMap DBusMenuExporter::properties(const MenuBarMenuItem& item, const QStringList& names) {
    QVariantMap all;
    if (item.isSeparator) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        all.insert(QStringLiteral("label"), menuLabel(item.label));
        all.insert(QStringLiteral("enabled"), item.enabled);
    }
    all.insert(QStringLiteral("visible"), true);
    // An empty name list means every property. Otherwise unknown names are dropped, so asking for
    // label and icon-name on a normal item returns only label.
    if (names.isEmpty()) return all;
    QVariantMap chosen;
    for (const auto& name : names)
        if (all.contains(name)) chosen.insert(name, all.value(name));
    return chosen;
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                 DBusMenuLayoutItem& layout) {
    // Refreshing first makes the reply and its revision describe the current provider output. A
    // change found here emits LayoutUpdated before the layout is returned.
    refresh();
    layout = {};
    if (parentId == 0) {
        layout.id = 0;
        layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        // Any nonzero depth, including -1, lists the items one level deep with empty child lists,
        // because the menu has no submenus.
        if (recursionDepth != 0)
            for (const auto& item : items_)
                layout.children.append({item.id, properties(item, propertyNames), {}});
    } else if (const auto* item = find(parentId)) {
        layout = {item->id, properties(*item, propertyNames), {}};
    } else if (calledFromDBus()) {
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(parentId));
    }
    return revision_;
}

DBusMenuItemPropertiesList DBusMenuExporter::GetGroupProperties(const QList<int>& ids,
                                                                const QStringList& propertyNames) {
    DBusMenuItemPropertiesList result;
    for (const int id : ids) {
        // The root is answered without looking at propertyNames. Ids not in the list are left out
        // of the result without an error.
        if (id == 0) {
            result.append({0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
        } else if (const auto* item = find(id)) {
            result.append({id, properties(*item, propertyNames)});
        }
    }
    return result;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString& name) {
    if (const auto* item = find(id)) {
        const auto all = properties(*item, {});
        if (all.contains(name)) return QDBusVariant(all.value(name));
    }
    // Id 0 is found only if an item uses it, so asking for a root property takes this error path.
    if (calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("no property %1 on menu item %2").arg(name).arg(id));
    return QDBusVariant(QVariant(0));
}

bool DBusMenuExporter::activate(int id) {
    const auto* item = find(id);
    // A missing, separator, disabled or action-less item is refused with false, which Event and
    // EventGroup ignore. The action is copied into the lambda because a refresh before the timer
    // fires replaces items_ and leaves item dangling.
    if (item == nullptr || item->isSeparator || !item->enabled || !item->action) return false;
    // After the reply: an action may quit the application or rebuild this very menu.
    QTimer::singleShot(0, this, [action = item->action] { action(); });
    return true;
}

void DBusMenuExporter::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    if (eventId == QLatin1String("clicked")) activate(id);
}

QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList& events) {
    QList<int> idErrors;
    for (const auto& event : events) {
        // Ids are checked against the current list without refreshing. Unknown ids are returned as
        // errors, and events other than clicked are ignored.
        if (find(event.id) == nullptr) {
            idErrors.append(event.id);
        } else if (event.eventId == QLatin1String("clicked")) {
            activate(event.id);
        }
    }
    return idErrors;
}

bool DBusMenuExporter::AboutToShow(int) {
    const uint before = revision_;
    refresh();
    return revision_ != before;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    const uint before = revision_;
    refresh();
    idErrors.clear();
    for (const int id : ids)
        if (id != 0 && find(id) == nullptr) idErrors.append(id);
    // Only the root is ever reported as needing an update, because the whole flat menu is one
    // layout.
    return revision_ != before ? QList<int>{0} : QList<int>{};
}

QString DBusMenuExporter::textDirection() const {
    return direction_ == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

} // namespace quon
