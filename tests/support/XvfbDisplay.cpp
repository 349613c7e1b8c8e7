/*
 * Runs a private Xvfb server and programs against it. The constructor spawns Xvfb with -displayfd
 * writing to a pipe mapped onto descriptor 3 and its error output sent to /dev/null, then reads
 * the display number up to a newline; on failure error_ explains why and display_ stays empty.
 * run() copies the environment with DISPLAY replaced, spawns the program through the same spawn()
 * helper and waits for it. The destructor terminates and reaps the server when one started.
 */
#include "support/XvfbDisplay.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quon::test {

namespace {

pid_t spawn(const std::vector<std::string>& args, char** env, posix_spawn_file_actions_t* actions, int& error) {
    std::vector<char*> argv;
    // A copy gives the mutable char pointers argv needs while args stays const.
    std::vector<std::string> copy = args;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The first argument is the program, looked up on PATH; posix_spawnp returns its error number
    // instead of setting errno.
    error = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), env);
    return error == 0 ? pid : -1;
}

} // namespace

XvfbDisplay::XvfbDisplay() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    // Xvfb's own chatter (missing fonts, keymap warnings) is not the test's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int error = 0;
    server_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, environ, &actions,
                    error);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (server_ < 0) {
        ::close(pipeFds[0]);
        error_ = std::string("cannot start Xvfb (package xvfb): ") + std::strerror(error);
        return;
    }
    // The server writes its display number once it accepts connections; generous for a loaded machine.
    std::string number;
    char c = 0;
    pollfd readable{pipeFds[0], POLLIN, 0};
    // Each byte may take up to 30 seconds; a newline, end of file or silence ends the number.
    while (::poll(&readable, 1, 30'000) > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeFds[0]);
    if (number.empty()) {
        error_ = "Xvfb printed no display number";
        return;
    }
    // A printed "1" becomes ":1".
    display_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
    // server_ is -1 when spawning failed; a server that started but printed no number is still
    // stopped.
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

int XvfbDisplay::run(const std::vector<std::string>& args) const {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) environment.emplace_back(*e);
    environment.push_back("DISPLAY=" + display_);
    std::vector<char*> env;
    for (auto& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    int error = 0;
    const pid_t pid = spawn(args, env.data(), nullptr, error);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // -1 also covers a program ended by a signal, as well as a failed spawn or wait above.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace quon::test
