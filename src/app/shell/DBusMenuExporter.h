#pragma once

#include "app/shell/DBusMenuTypes.h"
#include "app/shell/StatusItem.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <functional>
#include <vector>

namespace quon {

// Publishes the tray item's menu on the session bus with the com.canonical.dbusmenu interface, the
// one StatusNotifierItem hosts read through the item's Menu property. The menu is flat: a root
// (id 0) and its items. Items are re-read from the provider whenever a host is about to show the
// menu or asks for its layout; a changed menu gets a new revision and a LayoutUpdated signal.
// A "clicked" event runs the item's action from the event loop, after the reply has gone out.
// Main thread only.
class DBusMenuExporter : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    using Provider = std::function<std::vector<MenuBarMenuItem>()>;

    explicit DBusMenuExporter(QObject* parent = nullptr);
    // Registers the object at `path`; false when the path is taken.
    bool exportOn(QDBusConnection connection, const QString& path);
    void unexport();
    void setProvider(Provider provider);
    // Re-reads the items; announces a new revision when they changed.
    void refresh();

    [[nodiscard]] uint revision() const { return revision_; }
    [[nodiscard]] Qt::LayoutDirection direction() const { return direction_; }
    void setDirection(Qt::LayoutDirection direction) { direction_ = direction; }

    [[nodiscard]] uint version() const { return 3; }
    [[nodiscard]] QString textDirection() const;
    [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
    [[nodiscard]] QStringList iconThemePath() const { return {}; }

public slots:
    // The interface's calls, named as on the bus.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   quon::DBusMenuLayoutItem& layout);
    quon::DBusMenuItemPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const quon::DBusMenuEventList& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const quon::DBusMenuItemPropertiesList& updated,
                                const quon::DBusMenuItemKeysList& removed);
    void ItemActivationRequested(int id, uint timestamp);

private:
    [[nodiscard]] const MenuBarMenuItem* find(int id) const;
    [[nodiscard]] static QVariantMap properties(const MenuBarMenuItem& item, const QStringList& names);
    bool activate(int id);

    Provider provider_;
    std::vector<MenuBarMenuItem> items_;
    uint revision_ = 1;
    Qt::LayoutDirection direction_ = Qt::LeftToRight;
    QDBusConnection connection_{QString()};
    QString path_;
};

} // namespace quon
