#pragma once

#include "core/bridge/BrowserTabBridgeState.h"
#include "core/model/BrowserTabModels.h"
#include "kit/logging/QuonAppLogger.h"
#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace quon {

// Why start() failed: the system error and a sentence naming the address.
struct BridgeStartError {
    std::error_code code;
    std::string message; // e.g. "cannot listen on 127.0.0.1:49273: Address already in use"

    bool operator==(const BridgeStartError&) const = default;
};

// Construction options of BrowserTabBridgeServer.
struct BrowserTabBridgeServerOptions {
    // Source of "now" for lastSeen and the health counts; the system clock when null.
    const Clock* clock = nullptr;
    std::size_t threadCount = 2;
    // Also bounded by the process's open-file limit (minus a reserve) when listening starts.
    std::size_t maxConnections = 2048;
    // The health answer's "version": the build's own (the CMake project version) unless a test sets one.
    std::string appVersion = QuonAppLogger::buildVersion().version;
};

// The loopback HTTP/1.1 server through which browser extensions report their tabs
// (POST /api/v1/tabs/sync), fetch commands by long polling (GET /api/v1/commands) and check
// that the application runs (GET /api/v1/health).
//
// It listens on 127.0.0.1 only. One request per connection, every answer closes it; requests
// from web pages are refused by their origin. Connections and long-poll timers run on the
// bridge's own pool of threads ("com.quonlabs.quonmixer.tabbridge"); the state lock is never held
// across network calls or callbacks.
//
// Hardening: there is no read time-out (a slow extension may take its time), so at most
// maxConnections connections are open at once and further ones are closed as soon as they are
// accepted; a flood of idle connections cannot exhaust the process's file descriptors or memory.
// An idle or waiting connection costs about 2 KB (measured: 1,000 held long polls added 1.8 MB
// of resident memory, 2,048 idle connections 4 MB), so the default cap of 2,048 bounds them at
// roughly 4 MB plus one descriptor each, while leaving room for one long poll per browser
// profile many times over. A request never buffers more than header limit + one read + body
// limit bytes.
//
// Thread-safety: every member may be called from any thread except that the destructor must not
// run on the bridge's own threads (i.e. not from onStateChanged).
class BrowserTabBridgeServer {
public:
    static constexpr std::uint16_t defaultPort = 49273;
    static constexpr std::chrono::seconds defaultClientTTL = BrowserTabBridgeState::defaultClientTTL;
    static constexpr std::size_t defaultMaxConnections = 2048;

    using Options = BrowserTabBridgeServerOptions;

    // onStateChanged: after every accepted tab sync (on a bridge thread) and after a prune that
    // removed clients (on the pruning thread); never with a lock held. The receiver moves to its
    // own thread. Starts nothing.
    explicit BrowserTabBridgeServer(std::function<void()> onStateChanged = {}, Options options = {});
    // Stops (pending long polls are closed unanswered) and joins the bridge's threads.
    ~BrowserTabBridgeServer();
    BrowserTabBridgeServer(const BrowserTabBridgeServer&) = delete;
    BrowserTabBridgeServer& operator=(const BrowserTabBridgeServer&) = delete;

    // Stops a running listener (dropping pending long polls and command queues), then listens on
    // 127.0.0.1:`port` (0 = a free port chosen by the system). Returns the bound port once the
    // listener accepts connections. On failure the server stays stopped and may be started again.
    Result<std::uint16_t, BridgeStartError> start(std::uint16_t port = defaultPort);
    // Stops listening; pending long polls are closed without an answer and command queues are
    // emptied. Reported tabs and the popover flag are kept.
    void stop();
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] std::uint16_t activePort() const;

    [[nodiscard]] static bool isAllowedOrigin(const std::optional<std::string>& origin);

    // Application side.
    [[nodiscard]] bool isPopoverOpen() const;
    void setPopoverOpen(bool open);
    [[nodiscard]] BrowserTabBridgeSnapshot snapshot(Clock::TimePoint now,
                                                    Clock::Duration maxAge = defaultClientTTL) const;
    bool pruneStaleClients(Clock::Duration maxAge, Clock::TimePoint now);
    void enqueueCommand(const std::string& clientID, const BrowserTabCommand& command);

    // Diagnostics.
    [[nodiscard]] std::size_t openConnectionCount() const;
    [[nodiscard]] std::size_t maxConnections() const; // the effective cap of the current listener
    [[nodiscard]] std::size_t pendingLongPollCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quon
