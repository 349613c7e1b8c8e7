// Runs the browser tab bridge alone, for developing browser extensions against the real server.
//
//   tab-bridge-server [--port N] [--threads N] [--max-connections N] [--quiet] | --help | --version
//
// Prints one line per state change (clients and their tabs) and reads commands from standard
// input, one per line:
//   setVolume <client> <tab> <volume>     setMute <client> <tab> on|off
//   reset <client> <tab>                  focus <client> <tab>
//   stopCapture <client> <tab>            popover open|close
//   state                                 prune
//   json          the state as one line "json {...}" (for scripts and tests)
//   quit
// End of input keeps the server running until SIGINT or SIGTERM (for load tests run without a
// terminal). Stale clients are pruned every 2.5 s, as the application does.

#include "core/bridge/BrowserTabBridgeServer.h"
#include "kit/logging/QuonAppLogger.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using quon::BrowserTabBridgeServer;
using quon::BrowserTabCommand;
using quon::BrowserTabCommandKind;

// Held for every write through printLine, so lines from the printer thread, the signal thread and
// the command loop never interleave mid-line.
std::mutex outputMutex;

// std::endl flushes after each line, so a script reading this tool through a pipe sees every line
// as soon as it is printed.
void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// Builds one line that starts with the totals, then adds a " | client ..." part for each browser
// and a " | tab ..." part for each tab; an empty snapshot gives just "state clients=0 tabs=0".
std::string describe(const quon::BrowserTabBridgeSnapshot& snapshot) {
    std::ostringstream out;
    out << "state clients=" << snapshot.browsers.size() << " tabs=" << snapshot.tabs.size();
    for (const auto& b : snapshot.browsers) {
        out << " | client " << b.id << " (" << b.browserName << ", " << quon::rawValue(b.browserFamily) << ", v"
            << b.extensionVersion << ") tabs=" << b.tabCount << " audible=" << b.audibleCount;
    }
    for (const auto& t : snapshot.tabs) {
        out << " | tab " << t.id << " \"" << t.title << "\" " << t.domain << " vol=" << t.volume << "/" << t.maxVolume
            << (t.isMuted ? " muted" : "") << (t.isAudible ? " audible" : "") << (t.isCaptured ? " captured" : "")
            << " rms=" << t.rmsLevel;
    }
    return out.str();
}

// The snapshot with every field, for scripts; invalid UTF-8 is replaced rather than thrown on.
std::string describeJson(const quon::BrowserTabBridgeSnapshot& snapshot) {
    nlohmann::json browsers = nlohmann::json::array();
    for (const auto& b : snapshot.browsers) {
        browsers.push_back({{"id", b.id},
                            {"family", quon::rawValue(b.browserFamily)},
                            {"browserName", b.browserName},
                            {"extensionVersion", b.extensionVersion},
                            {"tabCount", b.tabCount},
                            {"audibleCount", b.audibleCount}});
    }
    nlohmann::json tabs = nlohmann::json::array();
    for (const auto& t : snapshot.tabs) {
        nlohmann::json tab{{"id", t.id},
                           {"clientId", t.browserClientID},
                           {"family", quon::rawValue(t.browserFamily)},
                           {"browserName", t.browserName},
                           {"tabId", t.tabID},
                           {"windowId", t.windowID},
                           {"title", t.title},
                           {"domain", t.domain},
                           {"url", t.url},
                           {"audible", t.isAudible},
                           {"muted", t.isMuted},
                           {"volume", t.volume},
                           {"maxVolume", t.maxVolume},
                           {"captured", t.isCaptured},
                           {"rms", t.rmsLevel}};
        // The favIconUrl key appears only when the tab has an icon URL, so readers must treat it
        // as optional; every other key is always present.
        if (t.favIconURL) tab["favIconUrl"] = *t.favIconURL;
        tabs.push_back(std::move(tab));
    }
    const nlohmann::json state{{"browsers", browsers}, {"tabs", tabs}};
    // An indent of -1 dumps the state compactly on one line, so the whole state follows the "json
    // " prefix on a single output line.
    return "json " + state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lets the tool hold many long polls: the soft open-file limit is raised to the hard limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    // The limit is raised only when the soft limit is below the hard limit; if getrlimit or
    // setrlimit fails, the tool keeps its current limit and carries on.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads the text as base 10 and succeeds only when the text is non-empty and every character was
// consumed: "12" passes, while "12x" and "" fail.
bool parseNumber(const std::string& text, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && end && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: tab-bridge-server [--port N] [--threads N] [--max-connections N] [--quiet]\n";
    long long port = BrowserTabBridgeServer::defaultPort;
    BrowserTabBridgeServer::Options options;
    bool quiet = false;
    // Numeric flags consume the next argument only when it parses and is in range. Otherwise the
    // flag falls through to the final branch: "--port 70000" or "--threads 0" prints the usage and
    // exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long long value = 0;
        // This is evaluated for every argument, but only the three numeric flags use it and skip
        // past their value.
        const bool hasValue = i + 1 < argc && parseNumber(argv[i + 1], value);
        // The port 0 is accepted and asks the server for a free port; the port actually bound is
        // printed after start.
        if (arg == "--port" && hasValue && value >= 0 && value <= 65535) {
            port = value;
            ++i;
        } else if (arg == "--threads" && hasValue && value > 0) {
            options.threadCount = static_cast<std::size_t>(value);
            ++i;
        } else if (arg == "--max-connections" && hasValue && value > 0) {
            options.maxConnections = static_cast<std::size_t>(value);
            ++i;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout
                << usage
                << "Runs the mixer's browser tab bridge alone on 127.0.0.1, for developing the browser extensions\n"
                   "against the real server. Prints one line per change of clients and tabs; reads commands on\n"
                   "standard input, one per line:\n"
                   "  setVolume <client> <tab> <volume>   setMute <client> <tab> on|off\n"
                   "  reset <client> <tab>                focus <client> <tab>\n"
                   "  stopCapture <client> <tab>          popover open|close\n"
                   "  state | prune | json | quit\n"
                   "End of input keeps it running until SIGINT or SIGTERM.\n"
                   "\n"
                   "  --port N             the port (default "
                << BrowserTabBridgeServer::defaultPort
                << "; 0: a free one)\n"
                   "  --threads N          threads serving connections (default "
                << BrowserTabBridgeServer::Options{}.threadCount
                << ")\n"
                   "  --max-connections N  open connections at most (default "
                << BrowserTabBridgeServer::Options{}.maxConnections
                << ")\n"
                   "  --quiet              print no state lines\n"
                   "  --help               print this text and exit\n"
                   "  --version            print the version and exit\n";
            return 0;
        } else if (arg == "--version") {
            std::cout << "tab-bridge-server " << quon::QuonAppLogger::buildVersion().text() << "\n";
            return 0;
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    // Called before the server starts, so every connection the server opens later falls under the
    // raised limit.
    raiseDescriptorLimit();

    // Signals are taken by sigwait only; blocked before any thread starts so that all inherit it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The callback runs on a bridge thread; it only signals, the printer thread reads the state.
    std::mutex changeMutex;
    std::condition_variable changeSignal;
    bool changed = false;
    bool finished = false;
    // The callback only sets a flag and wakes the printer. A burst of changes before the printer
    // runs therefore collapses into a single state line.
    BrowserTabBridgeServer server(
        [&] {
            {
                std::lock_guard lock(changeMutex);
                changed = true;
            }
            changeSignal.notify_one();
        },
        options);

    // The cast cannot truncate, because argument parsing kept port within 0..65535.
    auto started = server.start(static_cast<std::uint16_t>(port));
    if (!started.ok()) {
        std::cerr << "tab-bridge-server: " << started.error().message << "\n";
        return 1;
    }
    // Prints the port that start reports rather than the requested one, which is what a caller
    // needs after asking for port 0.
    printLine("listening on 127.0.0.1:" + std::to_string(started.value()) +
              " (max connections " + std::to_string(server.maxConnections()) + ")");

    // The printer wakes for a change, for shutdown or for the next prune deadline, and handles
    // each case it finds.
    std::thread printer([&] {
        auto nextPrune = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        std::unique_lock lock(changeMutex);
        while (!finished) {
            // wait_until also returns at the deadline when the predicate is still false; that is
            // why the prune check below compares against the clock rather than trusting the
            // predicate.
            changeSignal.wait_until(lock, nextPrune, [&] { return changed || finished; });
            if (std::chrono::steady_clock::now() >= nextPrune) {
                // The deadline advances from the previous deadline, not from now, so pruning keeps
                // a steady 2.5 s pace. A late wakeup makes the next wait return at once and
                // catches up.
                nextPrune += std::chrono::milliseconds(2500);
                // changeMutex is released around server calls, so the bridge callback, which takes
                // the same mutex, never waits on a prune or snapshot.
                lock.unlock();
                server.pruneStaleClients(BrowserTabBridgeServer::defaultClientTTL, quon::SystemClock::shared().now());
                lock.lock();
            }
            if (changed) {
                // The flag is cleared before the snapshot is taken. A change that arrives during
                // the snapshot sets it again and produces one more line.
                changed = false;
                lock.unlock();
                if (!quiet) printLine(describe(server.snapshot(quon::SystemClock::shared().now())));
                lock.lock();
            }
        }
    });

    // This thread is the only taker of SIGINT and SIGTERM. After stopping the server it ends the
    // process with _Exit, so no destructors run and the printer thread is never joined on this
    // path.
    std::thread([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        printLine("stopping");
        server.stop();
        std::_Exit(0);
    }).detach();

    // Command ids are unique across runs, as the application's UUIDs are: an extension drops a
    // command whose id it has already applied, and it outlives a restart of this tool.
    const std::string idPrefix = "cli-" + std::to_string(std::random_device{}()) + "-";
    // Counts up from 1 within a run and is appended to the random prefix. A command id therefore
    // looks like idPrefix followed by "1", "2", and so on.
    std::uint64_t nextID = 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb, client, tabText, extra;
        // Words beyond the fourth are ignored, and missing words stay empty strings; the checks
        // below treat an empty string as a missing argument.
        words >> verb >> client >> tabText >> extra;
        if (verb.empty()) continue;
        // Leaving the loop this way keeps std::cin short of end of input, so the tool shuts down
        // directly instead of waiting for a signal.
        if (verb == "quit" || verb == "exit") break;
        // For popover, the second word is its argument rather than a client id.
        if (verb == "popover") {
            if (client != "open" && client != "close") {
                printLine("error: popover open|close");
                continue;
            }
            server.setPopoverOpen(client == "open");
            printLine(std::string("popover ") + (client == "open" ? "open" : "closed"));
            continue;
        }
        if (verb == "state") {
            printLine(describe(server.snapshot(quon::SystemClock::shared().now())));
            continue;
        }
        if (verb == "json") {
            printLine(describeJson(server.snapshot(quon::SystemClock::shared().now())));
            continue;
        }
        if (verb == "prune") {
            const bool removed =
                server.pruneStaleClients(BrowserTabBridgeServer::defaultClientTTL, quon::SystemClock::shared().now());
            printLine(removed ? "pruned" : "nothing to prune");
            continue;
        }
        long long tab = 0;
        // The client may be any non-empty word, but the tab must be a whole integer, e.g. "focus
        // abc 12" passes and "focus abc tab12" does not.
        if (client.empty() || !parseNumber(tabText, tab)) {
            printLine("error: expected <command> <client> <tab> ...");
            continue;
        }
        // Starts as a focusTab command with no optional fields; each branch below sets the kind
        // and fills only the field that kind uses. The id is taken before validation, so a
        // rejected setVolume or setMute leaves a gap in the numbering.
        BrowserTabCommand command{idPrefix + std::to_string(nextID++), BrowserTabCommandKind::focusTab, tab,
                                  std::nullopt, std::nullopt, std::nullopt};
        if (verb == "setVolume") {
            char* end = nullptr;
            const double volume = std::strtod(extra.c_str(), &end);
            // The whole volume word must parse as a number ("0.5" passes, "half" fails). No range
            // is checked here, so the value is queued as given.
            if (extra.empty() || !end || *end != '\0') {
                printLine("error: setVolume <client> <tab> <volume>");
                continue;
            }
            command.kind = BrowserTabCommandKind::setVolume;
            command.volume = volume;
        } else if (verb == "setMute") {
            if (extra != "on" && extra != "off") {
                printLine("error: setMute <client> <tab> on|off");
                continue;
            }
            command.kind = BrowserTabCommandKind::setMute;
            command.isMuted = extra == "on";
        } else if (verb == "reset") {
            command.kind = BrowserTabCommandKind::resetTab;
        } else if (verb == "focus") {
            command.kind = BrowserTabCommandKind::focusTab;
        } else if (verb == "stopCapture") {
            command.kind = BrowserTabCommandKind::stopCapture;
        } else {
            printLine("error: unknown command " + verb);
            continue;
        }
        server.enqueueCommand(client, command);
        // The printed id lets a script match this command against what the extension reports
        // applying.
        printLine("queued " + command.id + " " + std::string(quon::toString(command.kind)) + " for " + client);
    }

    // Reaching end of input, unlike quit, keeps the server serving. This suits runs where standard
    // input is closed or redirected.
    if (std::cin.eof()) {
        printLine("end of input: serving until SIGINT or SIGTERM");
        // SIGINT and SIGTERM are blocked in this thread, so pause does not return for them; the
        // signal thread ends the process instead.
        pause(); // the signal thread ends the process
    }
    {
        // finished is set under the mutex, so the printer's wait predicate cannot miss it between
        // its check and its sleep.
        std::lock_guard lock(changeMutex);
        finished = true;
    }
    changeSignal.notify_one();
    printer.join();
    // The server stops only after the printer has joined, so the printer never calls a stopped
    // server.
    server.stop();
    return 0;
}
