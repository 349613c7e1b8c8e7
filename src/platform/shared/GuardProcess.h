#pragma once

// A helper process of ours that watches over the mixer from outside: started with a socket on its
// standard input, it learns from lines on it and sees the end of that input when the mixer closes
// it or dies. What a guard does then is its own (the sound-server backends' guards put back what a
// crashed mixer left in the server).

#include <string>
#include <sys/types.h>
#include <vector>

namespace quon {

class GuardProcess {
public:
    GuardProcess() = default;
    ~GuardProcess();
    GuardProcess(const GuardProcess&) = delete;
    GuardProcess& operator=(const GuardProcess&) = delete;

    // Starts `program` with `arguments` (no shell; the environment is ours). False when it could
    // not be started; a running guard is finished first.
    bool start(const std::string& program, const std::vector<std::string>& arguments = {});
    // Writes a whole line (with its newline); false when the guard is not there (any more).
    bool send(const std::string& line);
    // Ends its input and waits up to a second for it to quit, then ends it; nothing when not started.
    void finish();

    [[nodiscard]] bool isRunning() const { return socket_ >= 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int socket_ = -1;
};

} // namespace quon
