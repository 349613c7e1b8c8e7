/*
 * Starts a dbus-daemon session bus for the test process and points DBUS_SESSION_BUS_ADDRESS at it.
 * The constructor saves any existing address, makes a temporary directory for the bus socket,
 * spawns the daemon with a pipe on descriptor 3 and takes the first line it prints there as the
 * address. Any failure records a reason in error_ and returns early with address_ empty and the
 * variable unchanged. The destructor terminates and reaps a spawned daemon, restores or removes
 * the variable, and deletes the directory.
 */
#include "support/PrivateSessionBus.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quon::test {

PrivateSessionBus::PrivateSessionBus() {
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadPreviousAddress_ = true;
        previousAddress_ = previous;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quon-bus-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the name of the created
    // directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    directory_ = pattern;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The daemon prints its address on descriptor 3.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Close the read end first: it may itself be descriptor 3.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // Descriptor 3 matches the --print-address=3 argument below.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    const std::string listen = "--address=unix:path=" + directory_ + "/bus";
    std::vector<std::string> args = {"dbus-daemon", "--session",         "--nofork",
                                     "--nopidfile", "--print-address=3", listen};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        // Reset so the destructor signals no process when spawning failed.
        daemon_ = -1;
        ::close(pipeFds[0]);
        error_ = std::string("cannot start dbus-daemon (package dbus-daemon): ") + std::strerror(spawned);
        return;
    }
    std::string line;
    char c = 0;
    pollfd readable{pipeFds[0], POLLIN, 0};
    // Reads one byte at a time up to a newline, end of file, or a ten-second wait with nothing to
    // read; each byte restarts the wait.
    while (::poll(&readable, 1, 10'000) > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(pipeFds[0]);
    if (line.empty()) {
        error_ = "dbus-daemon printed no address";
        return;
    }
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    // Only a daemon that was actually spawned has a positive pid to signal.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
    if (hadPreviousAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

} // namespace quon::test
