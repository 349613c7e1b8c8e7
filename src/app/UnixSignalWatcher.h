#pragma once

#include <QObject>

class QSocketNotifier;

namespace quon {

// Turns SIGTERM and SIGINT into a Qt signal on the GUI thread (through a pipe written by the
// signal handler, the only thing a handler may safely do), so that a stop request ends the
// application through its normal teardown. One instance per process.
class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalWatcher(QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace quon
