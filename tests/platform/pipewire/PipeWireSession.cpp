/*
 * Runs a private PipeWire sound server for one test and measures what it plays. The constructor
 * takes a machine-wide flock and makes a temporary directory. start() points this process's
 * environment there, forks a new session that runs the daemons under dbus-run-session, waits until
 * pactl reaches them and creates null sinks; crash() kills the daemon and then its whole group.
 * Players are forked children whose standard input stays open for line commands, and sinkRMS reads
 * a sink's monitor through a parec child. The destructor ends the players, then the daemons,
 * removes the directory and releases the lock last.
 */
#include "platform/pipewire/PipeWireSession.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quon::test {

namespace {

// The shell's command -v finds programs on PATH; exit status 0 means found.
bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The pid is a session leader (setsid in start), so -pid signals its whole process group. It gets
// 100 polls of 20 ms, about 2 s, to exit on SIGTERM before SIGKILL; pid ends as -1 either way, so
// a second call does nothing.
void killGroup(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

} // namespace

// Amplitude ratio to decibels: 0.5 gives -6.02 dB. The ratio is floored at 1e-12, so a zero or
// negative level gives -240 dB instead of an infinite or NaN result.
double toDecibels(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

std::vector<std::string> PipeWireSession::missingPrograms() {
    std::vector<std::string> missing;
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl", "parec"})
        if (!onPath(program)) missing.emplace_back(program);
    return missing;
}

PipeWireSession::PipeWireSession() {
    // One sound server at a time on this machine: ctest runs tests in parallel, and several
    // servers competing for two cores make every one of them drop out.
    lock_ = ::open("/tmp/quon-pipewire-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Without the lock file the session runs unlocked. flock blocks until the holder closes its
    // descriptor, and O_CLOEXEC means exec'd children such as the daemons do not keep it open
    // after this process ends.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    char pattern[] = "/tmp/quon-pw-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // mkdtemp fills in the XXXXXX in place; on failure dir_ stays empty and start() refuses to
    // run.
    dir_ = made != nullptr ? made : "";
}

PipeWireSession::~PipeWireSession() {
    stopPlayer();
    // Each other player's stdin is closed before SIGTERM, then the destructor waits until the
    // player has exited.
    for (auto& [pid, input] : otherPlayers_) {
        if (input >= 0) ::close(input);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    killGroup(daemons_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    if (lock_ >= 0) ::close(lock_);
}

// The condition is tested before the deadline, so one that already holds returns true even with a
// zero timeout; the last test falls just after the deadline passes.
bool PipeWireSession::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool PipeWireSession::crash(std::string& error) {
    // The daemon is the process named "pipewire" in the session the daemons were started in.
    pid_t daemon = -1;
    std::error_code ignored;
    // With the error_code overload, an unreadable /proc gives an empty loop, and the error below
    // follows.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        // Only all-digit names under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        // daemons_ became a session ID through setsid in the child, so this matches every process
        // of that session: the shells, dbus-run-session and the daemons. A pid that has already
        // gone makes getsid fail with -1, which never matches.
        if (daemons_ > 0 && ::getsid(pid) == daemons_) {
            FILE* comm = std::fopen(("/proc/" + name + "/comm").c_str(), "r");
            char text[64] = {};
            if (comm != nullptr) {
                if (std::fgets(text, sizeof(text), comm) == nullptr) text[0] = '\0';
                std::fclose(comm);
            }
            // comm holds the name with a trailing newline, so "pipewire-pulse\n" does not match.
            if (std::string(text) == "pipewire\n") daemon = pid;
        }
    }
    if (daemon <= 0) {
        error = "no PipeWire daemon to kill";
        return false;
    }
    ::kill(daemon, SIGKILL);
    killGroup(daemons_);
    return true;
}

bool PipeWireSession::start(const std::vector<std::string>& sinkNames, std::string& error) {
    if (dir_.empty()) {
        error = "cannot make a runtime directory";
        return false;
    }
    // Every client of this process (and its children) talks to this server only.
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PULSE_SERVER");
    // Taken before fork, so the child can tell whether its parent is still this process.
    const pid_t testProcess = ::getpid();
    daemons_ = ::fork();
    if (daemons_ == 0) {
        ::setsid();
        // The daemons end with the test even when it dies without its destructors (a crash, a
        // time-out's SIGKILL): the shell below is told by the kernel and takes its group down.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl ran would never send the death signal; the child is then
        // reparented, getppid differs and it leaves.
        if (::getppid() != testProcess) ::_exit(0);
        const std::string state = dir_ + "/state";
        const std::string config = dir_ + "/config";
        // State and config live under the runtime directory, so the session manager's saved state
        // outlives crash() and is found again by the next start().
        std::filesystem::create_directories(state);
        std::filesystem::create_directories(config);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("HOME", dir_.c_str(), 1);
        const std::string log = dir_ + "/daemons.log";
        // The outer sh runs dbus-run-session in the background and waits. A trap is deferred while
        // a foreground command runs, but wait returns at once on a trapped signal. On TERM the
        // trap resets itself and kill 0 signals the whole group. The 0.2 s sleep gives pipewire a
        // head start over its clients.
        const std::string script = "trap 'trap - TERM; kill 0' TERM; dbus-run-session -- sh -c 'pipewire & "
                                   "sleep 0.2; wireplumber & pipewire-pulse & wait' >" +
                                   log + " 2>&1 & wait";
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (daemons_ < 0) {
        error = "cannot fork";
        return false;
    }
    // pactl info succeeds only once pipewire-pulse answers, which needs pipewire to be up too; up
    // to 10 s.
    if (!waitFor([&] { return run("pactl info >/dev/null 2>&1") == 0; }, std::chrono::milliseconds(10000))) {
        error = "the PipeWire daemons did not come up (see " + dir_ + "/daemons.log)";
        return false;
    }
    for (const auto& name : sinkNames) {
        std::string description = name;
        // Only the first character is capitalised: "speakers" gets the description "Speakers".
        description[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(description[0])));
        if (run("pactl load-module module-null-sink sink_name=" + name +
                " sink_properties=device.description=" + description + " >/dev/null") != 0) {
            error = "cannot create the null sink " + name;
            return false;
        }
    }
    // Right after start the session manager may not take a default yet ("Not supported"): retry.
    if (!sinkNames.empty() &&
        !waitFor([&] { return run("pactl set-default-sink " + sinkNames.front() + " 2>/dev/null") == 0; },
                 std::chrono::milliseconds(5000))) {
        error = "cannot set the default sink";
        return false;
    }
    return true;
}

// All of stdout is read to EOF before pclose, so the command never blocks on a full pipe; a popen
// failure or a command ended by a signal gives -1.
int PipeWireSession::run(const std::string& command, std::string* output) const {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> buffer{};
    std::string text;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    if (output != nullptr) *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Measures at least once. With the defaults each sinkRMS needs about 0.9 s of audio, so 8 s allows
// roughly eight tries, and the last one may end past the deadline.
double PipeWireSession::settledSinkRMS(const std::string& sink, const std::function<bool(double)>& settled,
                                       std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    double level = sinkRMS(sink);
    while (!settled(level) && std::chrono::steady_clock::now() < deadline)
        level = sinkRMS(sink);
    return level;
}

double PipeWireSession::sinkRMS(const std::string& sink, double seconds, double settle) const {
    int fds[2];
    if (::pipe(fds) != 0) return -1.0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // The sink's ".monitor" source carries what the sink plays.
        const std::string device = sink + ".monitor";
        ::execlp("parec", "parec", "-d", device.c_str(), "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                 "--latency-msec=100", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Count by bytes, never by wall time: monitors deliver in chunks. The level is the loudest of
    // the 40 ms blocks: on a loaded machine the chain drops out now and then, and a block with a
    // gap must not pass for a change of level (a copy played twice still shows, as a louder block).
    constexpr std::size_t blockFrames = 1920;
    // With the defaults, 0.5 s skips 24000 frames and 0.4 s keeps 19200 frames, ten blocks of 1920
    // frames (40 ms at 48 kHz); at least one block is always asked for.
    const auto skipFrames = static_cast<std::size_t>(settle * 48000);
    const auto wantFrames = std::max<std::size_t>(static_cast<std::size_t>(seconds * 48000), blockFrames);
    std::size_t frames = 0;
    double blockSum = 0.0;
    std::vector<double> blocks;
    std::vector<char> pending;
    std::array<char, 8192> buffer{};
    while (frames < skipFrames + wantFrames) {
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        // EOF or a read error ends early, as when parec failed to start and exited 127; without a
        // full block the result is -1.
        if (got <= 0) break;
        pending.insert(pending.end(), buffer.data(), buffer.data() + got);
        std::size_t used = 0;
        // A frame is 8 bytes, two float32 samples, and only the left one is used; a partial frame
        // left at the end stays in pending for the next read.
        while (pending.size() - used >= 8 && frames < skipFrames + wantFrames) {
            float left = 0.0f;
            std::memcpy(&left, pending.data() + used, sizeof(float));
            if (frames >= skipFrames) {
                blockSum += static_cast<double>(left) * left;
                // A block closes each time the count of kept frames reaches a multiple of 1920; a
                // trailing partial block is dropped.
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
    if (blocks.empty()) return -1.0;
    return *std::max_element(blocks.begin(), blocks.end());
}

// A missing file leaves the stream unopened; nothing is copied and the result is empty.
std::string PipeWireSession::sessionManagerState(const std::string& name) const {
    std::ifstream file(dir_ + "/state/wireplumber/" + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::uint64_t PipeWireSession::bufferCount(const std::string& counterPath) {
    std::uint64_t count = 0;
    const int fd = ::open(counterPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // The counter is the first 8 bytes of the file, read in host byte order; a missing or shorter
    // file gives 0.
    if (::pread(fd, &count, sizeof(count), 0) != static_cast<ssize_t>(sizeof(count))) count = 0;
    ::close(fd);
    return count;
}

pid_t PipeWireSession::spawnPlayer(double frequency, double amplitude, bool bursts, const char* appID,
                                   const PlayerStyle& style, int& input) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t player = ::fork();
    if (player == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        for (const auto& [name, setting] :
             {std::pair{"QUON_PLAYER_RATE", style.rate}, std::pair{"QUON_PLAYER_LATENCY", style.latency},
              std::pair{"QUON_PLAYER_COUNTER", style.counterPath}, std::pair{"QUON_PLAYER_ROLE", style.role},
              std::pair{"QUON_PLAYER_MAIN_LOOP", std::string(style.mainLoop ? "1" : "")}}) {
            // Only non-empty style fields become environment variables, so empty ones leave the
            // player's defaults; mainLoop true becomes "1".
            if (!setting.empty()) ::setenv(name, setting.c_str(), 1);
        }
        const std::string hz = std::to_string(frequency);
        // bursts false still passes an empty argument, so appID always stays the fourth argument.
        const std::string level = std::to_string(amplitude);
        ::execl(QUON_TEST_PLAYER, QUON_TEST_PLAYER, hz.c_str(), level.c_str(), bursts ? "burst" : "", appID,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // The parent keeps only the write end of the player's stdin pipe; the read end lives in the
    // child.
    input = fds[1];
    return player;
}

pid_t PipeWireSession::startPlayer(double frequency, double amplitude, bool bursts, const PlayerStyle& style) {
    player_ = spawnPlayer(frequency, amplitude, bursts, "", style, playerInput_);
    return player_;
}

pid_t PipeWireSession::startOtherPlayer(double frequency, double amplitude, const PlayerStyle& style) {
    int input = -1;
    const pid_t player = spawnPlayer(frequency, amplitude, false, "quon-pw-other-player", style, input);
    // Recorded with its stdin, so the destructor ends it.
    if (player > 0) otherPlayers_.emplace_back(player, input);
    return player;
}

pid_t PipeWireSession::startPulsePlayer(double frequency, double amplitude,
                                        const std::vector<std::string>& properties) {
    // A 16-bit stereo WAV file at the graph's rate, so the server does not resample it.
    constexpr std::uint32_t rate = 48000;
    // 60 s × 48000 Hz × 2 channels gives 5,760,000 samples, 11,520,000 bytes of data.
    constexpr std::uint32_t seconds = 60;
    std::vector<std::int16_t> samples(std::size_t{rate} * seconds * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        const double value = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
        // Both channels carry the same value; amplitude 1.0 peaks at 32767.
        samples[2 * i] = samples[2 * i + 1] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
    auto word = [](std::string& out, std::uint32_t value, int bytes) {
        for (int b = 0; b < bytes; ++b)
            out.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
    };
    std::string header = "RIFF";
    // The RIFF size is the file length minus 8: the 36 header bytes after it plus the data.
    word(header, 36 + dataBytes, 4);
    header += "WAVEfmt ";
    word(header, 16, 4);
    word(header, 1, 2); // PCM
    word(header, 2, 2);
    word(header, rate, 4);
    // Byte rate 48000 × 4 = 192000 and block align 4, for two 16-bit channels.
    word(header, rate * 4, 4);
    word(header, 4, 2);
    word(header, 16, 2);
    header += "data";
    word(header, dataBytes, 4);
    // Numbered by the count of other players, so a later call does not overwrite a file that a
    // running paplay still reads.
    const std::string file = dir_ + "/tone-" + std::to_string(otherPlayers_.size()) + ".wav";
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return -1;
    const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
                         std::fwrite(samples.data(), 1, dataBytes, out) == dataBytes;
    if (std::fclose(out) != 0 || !written) return -1;

    std::vector<std::string> arguments = {"paplay"};
    for (const auto& property : properties)
        arguments.push_back("--property=" + property);
    arguments.push_back(file);
    const pid_t player = ::fork();
    if (player == 0) {
        // Built in the child from its copy of the strings; data() gives the non-const char* that
        // execvp takes.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("paplay", argv.data());
        ::_exit(127);
    }
    // -1 because paplay has no command pipe, so the destructor closes nothing for it.
    if (player > 0) otherPlayers_.emplace_back(player, -1);
    return player;
}

void PipeWireSession::openStream(double frequency) {
    const std::string line = "open " + std::to_string(frequency) + "\n";
    // Commands are single lines on the player's stdin; the write result is ignored, and with no
    // player this does nothing.
    if (playerInput_ >= 0) (void)!::write(playerInput_, line.data(), line.size());
}

void PipeWireSession::setPlayerVolume(double volume) {
    const std::string line = "volume " + std::to_string(volume) + "\n";
    if (playerInput_ >= 0) (void)!::write(playerInput_, line.data(), line.size());
}

void PipeWireSession::stopPlayer() {
    // Closing stdin gives the player EOF before SIGTERM; both fields end at -1, so a second call
    // does nothing.
    if (playerInput_ >= 0) ::close(playerInput_);
    playerInput_ = -1;
    if (player_ > 0) {
        ::kill(player_, SIGTERM);
        ::waitpid(player_, nullptr, 0);
    }
    player_ = -1;
}

} // namespace quon::test
