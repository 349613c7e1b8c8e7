#pragma once

#include "app/shell/DBusMenuExporter.h"
#include "app/shell/StatusItem.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace quon {

// a(iiay): an icon as ARGB32 pixels in network byte order, one entry per size.
struct SniIconPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniIconPixmapList = QList<SniIconPixmap>;

// (sa(iiay)ss): icon name, icon pixmaps, title, description.
struct SniToolTip {
    QString iconName;
    SniIconPixmapList pixmaps;
    QString title;
    QString description;
};

QDBusArgument& operator<<(QDBusArgument& argument, const SniIconPixmap& icon);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniIconPixmap& icon);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip);

// The tray item as an org.kde.StatusNotifierItem on the session bus, the item panels of current
// Linux desktops show (GNOME through its AppIndicator extension). Exported at /StatusNotifierItem
// under the name org.kde.StatusNotifierItem-<pid>-<n>, with its menu at /MenuBar, and registered
// with the org.kde.StatusNotifierWatcher — again whenever a new watcher appears (a panel restart).
//
// Idle, the item names a theme icon so that it looks like the panel's other icons; active, it
// names none and carries pixmaps in the accent colour. Main thread only.
class StatusNotifierItem : public QObject, public StatusItem {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(quon::SniIconPixmapList IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyName)
    Q_PROPERTY(quon::SniIconPixmapList OverlayIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionIconName READ emptyName)
    Q_PROPERTY(quon::SniIconPixmapList AttentionIconPixmap READ noPixmap)
    Q_PROPERTY(QString AttentionMovieName READ emptyName)
    Q_PROPERTY(quon::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* watcherPath = "/StatusNotifierWatcher";
    static constexpr const char* objectPath = "/StatusNotifierItem";
    static constexpr const char* menuPath = "/MenuBar";

    // Whether a tray host is there to show such an item: a watcher owns its name on `bus` and
    // reports a registered host.
    static bool hostAvailable(const QDBusConnection& bus);

    explicit StatusNotifierItem(QDBusConnection bus, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Takes the bus name and the object paths and registers with the watcher (asynchronously).
    // False with a reason when the bus refuses the name or the paths.
    bool publish(QString* error = nullptr);
    [[nodiscard]] QString serviceName() const { return serviceName_; }
    [[nodiscard]] bool isRegisteredWithWatcher() const { return registeredWithWatcher_; }
    [[nodiscard]] DBusMenuExporter& menuExporter() { return menu_; }

    // StatusItem
    void setEvents(StatusItemEvents events) override;
    void render(const StatusItemAppearance& appearance) override;
    void menuChanged() override { menu_.refresh(); }
    void remove() override;
    [[nodiscard]] std::string kind() const override { return "StatusNotifierItem"; }

    // Properties as on the bus.
    [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
    [[nodiscard]] QString id() const { return QStringLiteral("quonmixer"); }
    [[nodiscard]] QString title() const { return QStringLiteral("QuonMixer"); }
    [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
    [[nodiscard]] int windowId() const { return 0; }
    [[nodiscard]] QString iconThemePath() const { return {}; }
    [[nodiscard]] QString iconName() const;
    [[nodiscard]] SniIconPixmapList iconPixmap() const;
    [[nodiscard]] QString emptyName() const { return {}; }
    [[nodiscard]] SniIconPixmapList noPixmap() const { return {}; }
    [[nodiscard]] SniToolTip toolTip() const;
    [[nodiscard]] bool itemIsMenu() const { return false; }
    [[nodiscard]] QDBusObjectPath menu() const { return QDBusObjectPath(menuPath); }

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
    // Not on the bus: the watcher accepted the item (the moment it can be shown).
    void registeredWithWatcherChanged(bool registered);

private:
    void registerWithWatcher();
    void showOwnMenu(QPoint position);

    QDBusConnection bus_;
    QString serviceName_;
    DBusMenuExporter menu_;
    QDBusServiceWatcher watcherWatcher_;
    StatusItemEvents events_;
    StatusItemAppearance appearance_;
    bool published_ = false;
    bool registeredWithWatcher_ = false;
};

void registerStatusNotifierTypes();

} // namespace quon

Q_DECLARE_METATYPE(quon::SniIconPixmap)
Q_DECLARE_METATYPE(quon::SniToolTip)
