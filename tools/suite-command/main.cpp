// A sibling application of the suite on the command line: sends the mixer its commands and shows
// the mixer's live status and tile.
//
//   suite-command [--base DIR] [--max-age SECONDS] [--watch] COMMAND | --help | --version
//
// Commands:
//   mixerToggleAppMute CHANNEL   toggle the mute of the channel whose id, bundle id or name is CHANNEL
//   mixerMuteAllActive           mute every channel that is playing
//   mixerUnmuteAll               unmute every channel
//   status                       print the live status and tile once
//   watch                        print them now and whenever they change, until SIGINT or SIGTERM
//
// --watch keeps watching after a command was sent. --base names the telemetry directory (default
// $XDG_DATA_HOME/Quonlabs/SuiteTelemetry); --max-age is how old a record may be to be shown
// (default 10 s). Changes are noticed through the session D-Bus notification, through the file
// system (inotify) and, for records that go stale or whose writer exits, once a second.
//
// Output, one line each: "sent KIND id=UUID", "status none" or "status playing=P muted=M
// master=V output="NAME" pid=PID" followed by one "  channel ..." line per channel, "tile none" or
// "tile "PRIMARY" secondary="…" symbol=S tone=T priority=N progress=V". Levels and dates are left
// out so that a line is printed only when something a person would notice changed.

#include "kit/logging/QuonAppLogger.h"
#include "kit/suite/QuonSuiteCommandBus.h"
#include "kit/suite/QuonSuiteFiles.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "platform/linux/SessionBusNotificationCenter.h"
#include "runtime/AsioMainLoop.h"

#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quon;

// Warnings (a rejected file, notifications off) go to standard error as well as the log file.
class StandardErrorLog final : public QuonSystemLog {
public:
    void write(QuonLogLevel level, std::string_view category, std::string_view message) override {
        if (level >= QuonLogLevel::warn) std::cerr << "suite-command: [" << category << "] " << message << std::endl;
    }
};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    return out + "\"";
}

std::string number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string describe(const std::optional<QuonMixerLiveStatus>& status) {
    if (!status) return "status none";
    std::ostringstream out;
    out << "status playing=" << status->activePlayingCount() << " muted=" << status->mutedCount()
        << " master=" << number(status->masterVolume) << " output=" << quoted(status->outputDeviceName)
        << " pid=" << status->senderPID;
    for (const auto& item : status->channels) {
        out << "\n  channel id=" << quoted(item.id) << " bundle=" << quoted(item.bundleID)
            << " app=" << quoted(item.appName) << (item.isPlayingAudio ? " playing" : " silent")
            << (item.isMuted ? " muted" : " unmuted") << " volume=" << number(item.volume);
    }
    return out.str();
}

std::string describe(const std::optional<QuonLiveActivityTile>& tile) {
    if (!tile) return "tile none";
    std::ostringstream out;
    out << "tile " << quoted(tile->primaryMetric);
    if (tile->secondaryMetric) out << " secondary=" << quoted(*tile->secondaryMetric);
    out << " symbol=" << tile->symbolName << " tone=" << rawValue(tile->tone) << " priority=" << tile->priority;
    if (tile->progress) out << " progress=" << number(*tile->progress);
    return out.str();
}

// Tells the main loop whenever something changes in the watched directories.
class DirectoryWatcher {
public:
    DirectoryWatcher(const std::vector<std::filesystem::path>& directories, AsioMainLoop& loop,
                     std::function<void()> changed)
        : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        for (const auto& directory : directories) {
            if (inotify_ >= 0) {
                ::inotify_add_watch(inotify_, directory.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE);
            }
        }
        thread_ = std::thread([this, &loop, changed = std::move(changed)] {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            while (::poll(fds, inotify_ >= 0 ? 2 : 1, -1) >= 0 && (fds[0].revents & POLLIN) == 0) {
                char buffer[4096];
                while (::read(inotify_, buffer, sizeof buffer) > 0) {
                }
                loop.post(changed);
            }
        });
    }
    ~DirectoryWatcher() {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        if (inotify_ >= 0) ::close(inotify_);
        ::close(stop_);
    }
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

private:
    int inotify_;
    int stop_;
    std::thread thread_;
};

constexpr const char* usageText =
    "usage: suite-command [--base DIR] [--max-age SECONDS] [--watch] "
    "(mixerToggleAppMute CHANNEL | mixerMuteAllActive | mixerUnmuteAll | status | watch)\n";

int usage() {
    std::cerr << usageText;
    return 2;
}

void printHelp() {
    std::cout << usageText
              << "Sends the running mixer a suite command and prints its live status and tile.\n"
                 "\n"
                 "  mixerToggleAppMute CHANNEL  toggle the mute of the channel whose id, bundle id or name is CHANNEL\n"
                 "  mixerMuteAllActive          mute every channel that is playing\n"
                 "  mixerUnmuteAll              unmute every channel\n"
                 "  status                      print the live status and tile once\n"
                 "  watch                       print them now and whenever they change, until SIGINT or SIGTERM\n"
                 "\n"
                 "  --base DIR           the telemetry directory (default $XDG_DATA_HOME/Quonlabs/SuiteTelemetry)\n"
                 "  --max-age SECONDS    how old a record may be to be shown (default 10)\n"
                 "  --watch              keep watching after sending the command\n"
                 "  --help               print this text and exit\n"
                 "  --version            print the version and exit\n";
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> base;
    double maxAge = 10.0;
    bool watch = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--base" && i + 1 < argc) {
            base = argv[++i];
        } else if (arg == "--max-age" && i + 1 < argc) {
            char* end = nullptr;
            maxAge = std::strtod(argv[++i], &end);
            if (end == nullptr || *end != '\0' || !(maxAge >= 0)) return usage();
        } else if (arg == "--watch") {
            watch = true;
        } else if (arg == "-h" || arg == "--help") {
            printHelp();
            return 0;
        } else if (arg == "--version") {
            std::cout << "suite-command " << QuonAppLogger::buildVersion().text() << "\n";
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return usage();
    const std::string command = words[0];
    std::optional<QuonSuiteCommandKind> kind = suiteCommandKindFromRaw(command);
    if (kind == QuonSuiteCommandKind::mixerToggleAppMute ? words.size() != 2 : words.size() != 1) return usage();
    if (!kind && command != "status" && command != "watch") return usage();
    if (command == "watch") watch = true;

    // SIGINT and SIGTERM are taken by one thread that stops the loop; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QuonAppLogger logger("QuonSuiteCommand", std::nullopt, QuonAppLogger::defaultMaxFileBytes,
                         QuonAppLogger::defaultMaxRotatedFiles, {}, std::make_shared<StandardErrorLog>());
    AsioMainLoop loop;
    auto center =
        makeSuiteNotificationCenter([&loop](std::function<void()> work) { loop.post(std::move(work)); }, &logger);
    const QuonSuiteBusOptions options{base, center, &logger};
    QuonSuiteCommandBus commands(loop, options);
    QuonSuiteTelemetryBus telemetry(loop, options);

    if (kind) {
        std::optional<std::string> target;
        if (words.size() == 2) target = words[1];
        // The mixer matches the payload against channel ids and bundle ids and the target name
        // against application names: one argument serves all three.
        if (!commands.send(*kind, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer, std::nullopt, target,
                           target)) {
            std::cerr << "suite-command: cannot write the command file in " << commands.commandsDirectory() << "\n";
            return 1;
        }
        std::cout << "sent " << rawValue(*kind) << std::endl;
        if (!watch) return 0;
    }

    std::string lastStatus;
    std::string lastTile;
    const auto refresh = [&](bool force) {
        const auto status = describe(telemetry.readMixerStatus(maxAge));
        const auto tile = describe(telemetry.readLiveTile(QuonSuiteApp::quonMixer, maxAge));
        if (force || status != lastStatus) std::cout << status << std::endl;
        if (force || tile != lastTile) std::cout << tile << std::endl;
        lastStatus = status;
        lastTile = tile;
    };
    refresh(true);
    if (!watch) return 0;

    (void)ensureSuiteDirectory(telemetry.baseDirectory() / "LiveTile");
    auto updates = telemetry.observeTelemetryUpdates([&] { refresh(false); });
    DirectoryWatcher watcher({telemetry.baseDirectory(), telemetry.baseDirectory() / "LiveTile"}, loop,
                             [&] { refresh(false); });
    auto ticker = loop.repeat(std::chrono::seconds(1), [&] { refresh(false); });
    std::thread signals([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        loop.stop();
    });
    loop.run();
    ticker.cancel();
    updates.reset();
    // The signal thread is still waiting when the loop stopped for another reason: wake it.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    return 0;
}
