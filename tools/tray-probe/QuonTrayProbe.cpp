// Stands in for a desktop panel when measuring the application: owns
// org.kde.StatusNotifierWatcher on the session bus, prints the wall-clock time (ms since the epoch)
// at which a tray item registers, then clicks it (Activate) after a pause and prints when it did.
//
//   quon-tray-probe [--activate-after SECONDS] [--timeout SECONDS]
//
// Output lines: "registered <ms> <service>", "activated <ms>"; exits 0 after the click, 1 when no
// item registered within the timeout, 2 when the watcher name is taken.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDateTime>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

class ProbeWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit ProbeWatcher(int activateAfterMs) : activateAfterMs_(activateAfterMs) {}
    [[nodiscard]] bool hostRegistered() const { return true; }
    [[nodiscard]] QStringList items() const { return items_; }
    [[nodiscard]] int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // Items may send their object path instead of a bus name; the sender is the bus name then.
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? message().service() : serviceOrPath;
        const QString path =
            serviceOrPath.startsWith(QLatin1Char('/')) ? serviceOrPath : QStringLiteral("/StatusNotifierItem");
        std::printf("registered %lld %s\n", static_cast<long long>(nowMs()), qPrintable(service));
        std::fflush(stdout);
        items_ << service;
        QTimer::singleShot(activateAfterMs_, this, [service, path] {
            auto call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.kde.StatusNotifierItem"),
                                                       QStringLiteral("Activate"));
            call << 0 << 0;
            std::printf("activated %lld\n", static_cast<long long>(nowMs()));
            std::fflush(stdout);
            QDBusConnection::sessionBus().call(call, QDBus::BlockWithGui, 5000);
            QCoreApplication::exit(0);
        });
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    int activateAfterMs_;
    QStringList items_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    int activateAfter = 2;
    int timeout = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--activate-after") == 0)
            activateAfter = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--timeout") == 0)
            timeout = std::atoi(argv[i + 1]);
    }
    auto bus = QDBusConnection::sessionBus();
    ProbeWatcher watcher(activateAfter * 1000);
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fputs("quon-tray-probe: cannot own org.kde.StatusNotifierWatcher on the session bus\n", stderr);
        return 2;
    }
    QTimer::singleShot(timeout * 1000, &application, [] {
        std::fputs("quon-tray-probe: no tray item registered in time\n", stderr);
        QCoreApplication::exit(1);
    });
    return QCoreApplication::exec();
}

#include "QuonTrayProbe.moc"
