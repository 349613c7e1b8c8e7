/*
 * Turns SIGTERM and SIGINT into a Qt signal through a self-pipe. The handler only writes the
 * signal number as one byte to the pipe. A socket notifier on the read end drains it on the GUI
 * thread and emits terminationRequested once per byte. The destructor restores the default
 * handlers before closing the pipe.
 */
#include "UnixSignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quon {

namespace {
// File scope, because a signal handler cannot reach the watcher instance.
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    const auto byte = static_cast<unsigned char>(number);
    // Non-blocking: if the pipe is full the byte is dropped rather than blocking inside the
    // handler.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

UnixSignalWatcher::UnixSignalWatcher(QObject* parent) : QObject(parent) {
    // If the pipe cannot be made, no notifier or handler is installed, and both signals keep their
    // default action.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Reads until the empty non-blocking pipe fails, so signals that arrived together are all
        // reported.
        while (::read(signalPipe[0], &byte, 1) == 1)
            emit terminationRequested(byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

UnixSignalWatcher::~UnixSignalWatcher() {
    // Handlers are reset before the pipe closes, so a late signal no longer writes to a closed
    // descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    delete notifier_;
    for (int& fd : signalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

} // namespace quon
