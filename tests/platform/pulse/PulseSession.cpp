/*
 * Runs a private PulseAudio server for tests inside a temporary directory, with environment
 * variables pointing every client of the process and its children at it. It also provides helpers
 * that run shell commands, measure a sink's level through its monitor and drive a test player over
 * a pipe. The constructor takes a machine-wide lock and makes the directory. start forks the
 * server, waits until pactl answers and sets the default sink. The destructor stops the player and
 * the server, removes the directory and releases the lock. unavailableReason lets tests skip when
 * programs are missing, naming installed packages that conflict with pulseaudio.
 */
#include "platform/pulse/PulseSession.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quon::test {

namespace {

// command -v exits 0 only when the shell finds the program; its output is discarded.
bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status, stdout in `output`.
int runCommand(const std::string& command, std::string* output) {
    // The output is read to end of file before pclose, so a command writing more than a pipe holds
    // does not block forever.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> buffer{};
    std::string text;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    if (output != nullptr) *output = std::move(text);
    // A command ended by a signal gives -1, the same as a pipe that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installed Debian packages that declare a conflict with `package` (none where there is no dpkg).
// A Debian desktop whose sound is PipeWire's has pipewire-alsa and pipewire-audio, which conflict
// with pulseaudio: it cannot be installed there without removing them.
std::vector<std::string> installedPackagesConflictingWith(const std::string& package) {
    // Prints one line per package with status, name and conflicts separated by tabs; if dpkg-query
    // fails, the result is an empty list.
    std::string table;
    if (runCommand("dpkg-query -W -f='${db:Status-Status}\\t${Package}\\t${Conflicts}\\n' 2>/dev/null", &table) != 0)
        return {};
    std::vector<std::string> found;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string status;
        std::string name;
        std::string conflicts;
        std::getline(fields, status, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, conflicts);
        // Only fully installed packages count; for example, a removed package that left
        // "config-files" is skipped.
        if (status != "installed") continue;
        // "a, b (<< 2) | c:any": each entry's name ends at a space, a '(' or a ':'.
        std::istringstream entries(conflicts);
        std::string entry;
        while (std::getline(entries, entry, ',')) {
            std::istringstream alternatives(entry);
            std::string alternative;
            while (std::getline(alternatives, alternative, '|')) {
                const auto begin = alternative.find_first_not_of(' ');
                if (begin == std::string::npos) continue;
                // For example, " b (<< 2)" gives begin 1 and end 2, the name "b"; "c:any" stops at
                // ':'; with no stop character, end is npos and substr takes the rest.
                const auto end = alternative.find_first_of(" (:", begin);
                // A package that names the target in several alternatives is still listed once.
                if (alternative.substr(begin, end - begin) == package &&
                    std::find(found.begin(), found.end(), name) == found.end())
                    found.push_back(name);
            }
        }
    }
    // Sorted so the skip message reads the same on every run.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> missingPrograms() {
    std::vector<std::string> missing;
    for (const char* program : {"pulseaudio", "pactl", "parec"})
        if (!onPath(program)) missing.emplace_back(program);
    return missing;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

// Sends SIGTERM and polls up to 100 times, 20 ms apart (about 2 s), then sends SIGKILL and blocks;
// pid ends at -1 either way, so a second call does nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

// The ratio is floored at 1e-12, so a zero ratio gives -240 dB instead of minus infinity.
double toDecibels(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

std::string PulseSession::unavailableReason() {
    // The same for every test of the run: asked once.
    static const std::string reason = [] {
        const auto missing = missingPrograms();
        if (missing.empty()) return std::string();
        std::string text = "the PulseAudio suite needs " + joined(missing);
        // Conflicts are looked up only when pulseaudio itself is missing; a missing pactl or parec
        // alone gets the install hint.
        const auto conflicting = std::find(missing.begin(), missing.end(), "pulseaudio") != missing.end()
                                     ? installedPackagesConflictingWith("pulseaudio")
                                     : std::vector<std::string>{};
        if (conflicting.empty()) return text + ", which scripts/install-deps.sh test installs";
        return text + "; pulseaudio cannot be installed beside " + joined(conflicting) +
               ", installed here (they conflict with it, and scripts/install-deps.sh never removes a package); run "
               "the suite on a machine without them, such as a VM or CI";
    }();
    return reason;
}

PulseSession::PulseSession() {
    // One sound server at a time on this machine (the PipeWire suite takes the same lock): ctest runs
    // tests in parallel, and servers competing for two cores make every one of them drop out.
    lock_ = ::open("/tmp/quon-pipewire-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // flock blocks until whichever session holds the lock closes its descriptor.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    char pattern[] = "/tmp/quon-pa-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // An empty dir_ makes start fail with its own message instead of writing outside a private
    // directory.
    dir_ = made != nullptr ? made : "";
}

PulseSession::~PulseSession() {
    // The order matters: player, then server, then files; the lock goes last so the next session
    // cannot start while this server still runs.
    stopPlayer();
    stop(server_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    if (lock_ >= 0) ::close(lock_);
}

// The condition is tested before the deadline, so a condition that already holds returns true even
// with a zero timeout.
bool PulseSession::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool PulseSession::start(const std::vector<std::string>& sinkNames, std::string& error) {
    if (dir_.empty()) {
        error = "cannot make a runtime directory";
        return false;
    }
    sinkNames_ = sinkNames;
    // The socket lives under runtime, and the server gets its own home and config directories so
    // it reads no user settings.
    std::filesystem::create_directories(dir_ + "/runtime/pulse");
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/config");
    std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
    const std::string socket = dir_ + "/runtime/pulse/native";
    // Every client of this process (and its children) talks to this server only.
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::unsetenv("PULSE_RUNTIME_PATH");
    ::unsetenv("PIPEWIRE_REMOTE");

    // -n skips the default script, so only the modules listed here load; exit-idle-time -1 keeps
    // the server up with no clients; anonymous auth means clients need no cookie.
    std::vector<std::string> arguments = {"pulseaudio",
                                          "--daemonize=no",
                                          "-n",
                                          "--use-pid-file=no",
                                          "--exit-idle-time=-1",
                                          "--system=false",
                                          "--log-target=stderr",
                                          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                          "--load=module-stream-restore restore_device=true"};
    // For example, "speakers" becomes a 48 kHz float sink described as "Speakers".
    for (const auto& name : sinkNames) {
        std::string description = name;
        description[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(description[0])));
        arguments.push_back("--load=module-null-sink sink_name=" + name +
                            " rate=48000 format=float32le "
                            "sink_properties=device.description=" +
                            description);
    }
    const pid_t testProcess = ::getpid();
    server_ = ::fork();
    if (server_ == 0) {
        // The server ends with the test even when it dies without its destructors.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died before prctl took effect, the parent has already changed;
        // exiting avoids an orphaned server.
        if (::getppid() != testProcess) ::_exit(0);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        const std::string log = dir_ + "/pulseaudio.log";
        // The log is appended, so a restarted server writes to the same file.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("pulseaudio", argv.data());
        ::_exit(127);
    }
    if (server_ < 0) {
        error = "cannot fork";
        return false;
    }
    // Polls pactl info for up to 10 s; a failed exec, which exits 127, ends up here as a server
    // that did not come up.
    if (!waitFor([&] { return run("pactl info >/dev/null 2>&1") == 0; }, std::chrono::milliseconds(10000))) {
        error = "the PulseAudio server did not come up (see " + dir_ + "/pulseaudio.log)";
        return false;
    }
    // The first sink listed becomes the default.
    if (!sinkNames.empty() && run("pactl set-default-sink " + sinkNames.front()) != 0) {
        error = "cannot set the default sink";
        return false;
    }
    return true;
}

// SIGKILL with no grace period, so the server cannot shut down cleanly.
void PulseSession::killServer() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
}

// Reuses the sink names that the last start call stored.
bool PulseSession::restartServer(std::string& error) {
    killServer();
    // A killed server leaves its socket behind; the new one replaces it.
    return start(sinkNames_, error);
}

int PulseSession::run(const std::string& command, std::string* output) const { return runCommand(command, output); }

// Reads at least once and keeps reading until the level is settled or the deadline passes; the
// last reading is returned even when it never settled.
double PulseSession::settledSinkRMS(const std::string& sink, const std::function<bool(double)>& settled,
                                    std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    double level = sinkRMS(sink);
    while (!settled(level) && std::chrono::steady_clock::now() < deadline)
        level = sinkRMS(sink);
    return level;
}

// Records the monitor as stereo float32, 8 bytes a frame, and measures only the left channel.
double PulseSession::sinkRMS(const std::string& sink, double seconds, double settle) const {
    int fds[2];
    if (::pipe(fds) != 0) return -1.0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string device = sink + ".monitor";
        ::execlp("parec", "parec", "-d", device.c_str(), "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                 "--latency-msec=100", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Count by bytes, never by wall time: monitors deliver in chunks. The level is the loudest of
    // the 40 ms blocks, so a dropout in one block does not pass for a change of level.
    constexpr std::size_t blockFrames = 1920;
    // For example, settle 0.5 skips 24000 frames, and seconds 0.01 asks for 480 frames, which is
    // raised to 1920 so there is at least one block.
    const auto skipFrames = static_cast<std::size_t>(settle * 48000);
    const auto wantFrames = std::max<std::size_t>(static_cast<std::size_t>(seconds * 48000), blockFrames);
    std::size_t frames = 0;
    double blockSum = 0.0;
    std::vector<double> blocks;
    std::vector<char> pending;
    std::array<char, 8192> buffer{};
    while (frames < skipFrames + wantFrames) {
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        // End of file or a read error stops reading; if parec never started, no block is complete.
        if (got <= 0) break;
        pending.insert(pending.end(), buffer.data(), buffer.data() + got);
        std::size_t used = 0;
        // A partial frame at the end of a read stays in pending until the next read completes it.
        while (pending.size() - used >= 8 && frames < skipFrames + wantFrames) {
            float left = 0.0f;
            std::memcpy(&left, pending.data() + used, sizeof(float));
            if (frames >= skipFrames) {
                blockSum += static_cast<double>(left) * left;
                // A block closes at every 1920th counted frame; a trailing partial block is never
                // counted.
                if ((frames - skipFrames + 1) % blockFrames == 0) {
                    blocks.push_back(std::sqrt(blockSum / blockFrames));
                    blockSum = 0.0;
                }
            }
            ++frames;
            used += 8;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    ::close(fds[0]);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // -1 when no whole block was read, which keeps a failed recording apart from silence, which
    // gives 0.
    if (blocks.empty()) return -1.0;
    return *std::max_element(blocks.begin(), blocks.end());
}

// The player reads its commands on stdin from the pipe, whose write end stays in playerInput_;
// without bursts its third argument is an empty string.
pid_t PulseSession::startPlayer(double frequency, double amplitude, bool bursts) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    player_ = ::fork();
    if (player_ == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string hz = std::to_string(frequency);
        const std::string level = std::to_string(amplitude);
        ::execl(QUON_PULSE_TEST_PLAYER, QUON_PULSE_TEST_PLAYER, hz.c_str(), level.c_str(), bursts ? "burst" : "",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    playerInput_ = fds[1];
    return player_;
}

void PulseSession::openStream(double frequency) {
    const std::string line = "open " + std::to_string(frequency) + "\n";
    // Each command is one newline-terminated line; the write result is ignored and nothing is sent
    // when no player runs.
    if (playerInput_ >= 0) (void)!::write(playerInput_, line.data(), line.size());
}

void PulseSession::setPlayerVolume(double volume) {
    const std::string line = "volume " + std::to_string(volume) + "\n";
    if (playerInput_ >= 0) (void)!::write(playerInput_, line.data(), line.size());
}

// Closing the input first gives the player end of file before SIGTERM; reaping it keeps no zombie
// behind.
void PulseSession::stopPlayer() {
    if (playerInput_ >= 0) ::close(playerInput_);
    playerInput_ = -1;
    if (player_ > 0) {
        ::kill(player_, SIGTERM);
        ::waitpid(player_, nullptr, 0);
    }
    player_ = -1;
}

} // namespace quon::test
