/*
 * Exposes a StatusItem as a D-Bus object. The marshalling operators give the icon and tooltip
 * structs their bus signatures. publish() claims the object paths and a per-process name and asks
 * the watcher to register the item. The exported slots turn the host's clicks and scrolls into the
 * StatusItemEvents callbacks. render() only stores the appearance and emits NewIcon or NewToolTip;
 * the host then reads IconName, IconPixmap and ToolTip back through the getters. published_ and
 * registeredWithWatcher_ record the two stages, so remove() undoes only what was done.
 */
#include "app/shell/StatusNotifierItem.h"

#include "app/shell/StatusIcon.h"

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMenu>
#include <QtEndian>

#include <atomic>
#include <unistd.h>

namespace quon {

// Writes width, height and bytes in the (iiay) order; the reader below must keep the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const SniIconPixmap& icon) {
    argument.beginStructure();
    argument << icon.width << icon.height << icon.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniIconPixmap& icon) {
    argument.beginStructure();
    argument >> icon.width >> icon.height >> icon.bytes;
    argument.endStructure();
    return argument;
}

// Field order follows the (sa(iiay)ss) signature.
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

// The static's initialiser runs once, so every constructor can call this without registering the
// types again.
void registerStatusNotifierTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniIconPixmap>();
        qDBusRegisterMetaType<SniIconPixmapList>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
}

namespace {

// Converts to ARGB32 and writes each 32-bit pixel big-endian, the network byte order the pixmap
// format asks for; a 16×16 image gives 1024 bytes.
SniIconPixmap toPixmap(const QImage& drawn) {
    const QImage image = drawn.convertToFormat(QImage::Format_ARGB32);
    SniIconPixmap icon{image.width(), image.height(), QByteArray(image.width() * image.height() * 4, '\0')};
    auto* out = reinterpret_cast<quint32*>(icon.bytes.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            *out++ = qToBigEndian(line[x]);
    }
    return icon;
}

} // namespace

bool StatusNotifierItem::hostAvailable(const QDBusConnection& bus) {
    // Two checks: some process owns the watcher name, then that watcher reports a registered host.
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(watcherService)).value()) return false;
    QDBusMessage get =
        QDBusMessage::createMethodCall(QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    // Events keep flowing while waiting: a watcher may live in this very process (tests do that).
    const QDBusMessage reply = bus.call(get, QDBus::BlockWithGui, 5000);
    // An error reply, a timeout or an empty answer all count as no host.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Properties.Get wraps the value in a variant, hence the unwrapping before toBool().
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), menu_(this) {
    registerStatusNotifierTypes();
    // The process id plus a per-process counter keep names apart between items and processes; the
    // second item gets the suffix -<pid>-2.
    static std::atomic<int> counter{0};
    serviceName_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++counter);
    watcherWatcher_.setConnection(bus_);
    watcherWatcher_.addWatchedService(QString::fromLatin1(watcherService));
    watcherWatcher_.setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    // A watcher that appears while the item is published (a restarted panel) gets the item again;
    // before publish() or after remove() nothing is sent.
    connect(&watcherWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (published_) registerWithWatcher();
    });
}

StatusNotifierItem::~StatusNotifierItem() { remove(); }

bool StatusNotifierItem::publish(QString* error) {
    // Every failure goes through remove(), which undoes only what published_ says was done.
    const auto failWith = [&](const QString& reason) {
        if (error) *error = reason;
        remove();
        return false;
    };
    if (!bus_.isConnected()) return failWith(QStringLiteral("no session bus"));
    if (!bus_.registerObject(QString::fromLatin1(objectPath), this,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                 QDBusConnection::ExportAllProperties))
        return failWith(QStringLiteral("the object path %1 is taken").arg(QString::fromLatin1(objectPath)));
    // Set before the menu export and the name request, so a failure at either makes remove()
    // unregister the object already registered.
    published_ = true;
    if (!menu_.exportOn(bus_, QString::fromLatin1(menuPath)))
        return failWith(QStringLiteral("the object path %1 is taken").arg(QString::fromLatin1(menuPath)));
    if (!bus_.registerService(serviceName_))
        return failWith(QStringLiteral("the bus refused the name %1").arg(serviceName_));
    registerWithWatcher();
    // True means the bus took the name and the paths; the watcher's answer arrives later through
    // registeredWithWatcherChanged.
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    // The pending watcher is parented to the item and deleted after its answer, so it never
    // outlives the item.
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const bool ok = !done->isError();
        // Emits only on a change; a failed re-registration after a success reports false.
        if (ok != registeredWithWatcher_) {
            registeredWithWatcher_ = ok;
            emit registeredWithWatcherChanged(ok);
        }
    });
}

void StatusNotifierItem::remove() {
    // Repeated calls do nothing; the destructor and publish()'s failures both call it.
    if (!published_) return;
    published_ = false;
    menu_.unexport();
    bus_.unregisterObject(QString::fromLatin1(objectPath));
    bus_.unregisterService(serviceName_);
    if (registeredWithWatcher_) {
        registeredWithWatcher_ = false;
        emit registeredWithWatcherChanged(false);
    }
}

void StatusNotifierItem::setEvents(StatusItemEvents events) {
    events_ = std::move(events);
    menu_.setProvider(events_.menuItems);
}

void StatusNotifierItem::render(const StatusItemAppearance& appearance) {
    // Both flags are taken before the store; the icon depends only on the active flag.
    const bool iconChanged = appearance.active != appearance_.active;
    const bool tipChanged = appearance.tooltip != appearance_.tooltip;
    appearance_ = appearance;
    if (iconChanged) emit NewIcon();
    if (tipChanged) emit NewToolTip();
}

QString StatusNotifierItem::iconName() const {
    // Active has no theme icon: the host must draw our coloured pixmaps.
    return appearance_.active ? QString() : QString::fromLatin1(StatusIcon::idleThemeIconName);
}

SniIconPixmapList StatusNotifierItem::iconPixmap() const {
    // The idle colour is sent too, for hosts that ignore the theme icon name.
    const QColor color = appearance_.active ? StatusIcon::activeColor() : StatusIcon::idleColor();
    SniIconPixmapList list;
    for (const int size : {16, 22, 32, 48})
        list.append(toPixmap(StatusIcon::draw(size, color)));
    return list;
}

SniToolTip StatusNotifierItem::toolTip() const {
    // The tooltip reuses the item's icon name, so an active item's tooltip names no icon; pixmaps
    // and description stay empty.
    return {iconName(), {}, QString::fromStdString(appearance_.tooltip), QString()};
}

void StatusNotifierItem::Activate(int x, int y) {
    // A host that sends (0, 0) is taken as giving no position; a click at the real screen origin
    // also reads as unknown.
    if (events_.activate) events_.activate(QPoint(x, y), x != 0 || y != 0);
}

void StatusNotifierItem::SecondaryActivate(int x, int y) {
    if (events_.secondaryActivate) events_.secondaryActivate(QPoint(x, y), x != 0 || y != 0);
}

void StatusNotifierItem::ContextMenu(int x, int y) {
    if (events_.contextMenu) events_.contextMenu(QPoint(x, y), x != 0 || y != 0);
    // The callback runs first, then the item's own menu; showOwnMenu() returns early outside a
    // widget application.
    showOwnMenu(QPoint(x, y));
}

void StatusNotifierItem::Scroll(int delta, const QString& orientation) {
    if (events_.scroll)
        events_.scroll(delta, orientation.compare(QLatin1String("horizontal"), Qt::CaseInsensitive) != 0);
}

void StatusNotifierItem::showOwnMenu(QPoint position) {
    // Hosts that read the Menu property show the menu themselves; this is for those that ask the
    // item to show one. Qt's menus need a widget application.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr || !events_.menuItems) return;
    // Built fresh from the provider on each request; the menu has no parent and deletes itself
    // once closed.
    auto* popup = new QMenu();
    popup->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : events_.menuItems()) {
        if (item.isSeparator) {
            popup->addSeparator();
            continue;
        }
        QAction* action = popup->addAction(QString::fromStdString(item.label));
        action->setEnabled(item.enabled);
        // The action's lambda copies the item's function and lives only as long as the popup.
        if (item.action) connect(action, &QAction::triggered, popup, [run = item.action] { run(); });
    }
    popup->popup(position);
}

} // namespace quon
