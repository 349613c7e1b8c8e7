#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace quon {

// One running application per user session. The first instance listens on a local socket in the
// user's runtime directory; a later start connects, asks it to show its popover and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, failed };

    // `socketPath`: where the socket lives; defaultSocketPath() in the application.
    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/quonmixer.socket, else a per-user name in the temporary directory.
    static QString defaultSocketPath();

    enum class Request { show, toggle };

    // Becomes the primary instance, or — when one already answers — sends it `request` and
    // reports `secondary`. `failed` when neither worked (the socket could not be created).
    Role claim(Request request = Request::show);

signals:
    // Another start asked this (primary) instance to show its popover, or to toggle it.
    void showRequested();
    void toggleRequested();

private:
    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

} // namespace quon
