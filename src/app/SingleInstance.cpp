/*
 * Keeps one mixer per user through a local socket. claim first tries to connect as a client; if it
 * connects, it writes a one-line command and reports secondary. Otherwise it removes any leftover
 * socket file, listens itself and reports primary, or failed if it cannot listen. The listening
 * side turns each received command into showRequested or toggleRequested.
 */
#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace quon {

namespace {
// Each command ends in a newline and is matched as a prefix of what one read returns.
const QByteArray showCommand = QByteArrayLiteral("show\n");
const QByteArray toggleCommand = QByteArrayLiteral("toggle\n");
} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("quonmixer.socket"));
    // The user id keeps users who share the temporary directory apart, for example
    // quonmixer-1000.socket for uid 1000.
    return QDir::temp().filePath(QStringLiteral("quonmixer-%1.socket").arg(getuid()));
}

SingleInstance::Role SingleInstance::claim(Request request) {
    QLocalSocket probe;
    probe.connectToServer(socketPath_);
    // Waits up to 500 ms to connect and up to 500 ms more for the write.
    if (probe.waitForConnected(500)) {
        probe.write(request == Request::toggle ? toggleCommand : showCommand);
        probe.waitForBytesWritten(500);
        probe.disconnectFromServer();
        return Role::secondary;
    }
    // Nobody answers: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    // UserAccessOption limits the socket to the user who created it.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) return Role::failed;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one newConnection may stand for several clients.
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // Only these commands are understood; anything else is ignored.
                const QByteArray command = client->readAll();
                if (command.startsWith(showCommand)) emit showRequested();
                if (command.startsWith(toggleCommand)) emit toggleRequested();
                // The client is disconnected after this one read whether or not a command matched;
                // disconnected then deletes it.
                client->disconnectFromServer();
            });
        }
    });
    return Role::primary;
}

} // namespace quon
