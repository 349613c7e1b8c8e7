#pragma once

#include "core/bridge/HttpRequestParser.h"
#include "core/model/BrowserTabModels.h"
#include "kit/logging/QuonAppLogger.h"
#include "runtime/Clock.h"
#include "runtime/QuonMutex.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// One request waiting for its answer, as the transport sees it.
class BridgeExchange {
public:
    virtual ~BridgeExchange() = default;
    // Sends the complete response bytes, then closes. Thread-safe; the state calls it at most
    // once per exchange and never while holding its lock.
    virtual void respond(std::string response) = 0;
    // Closes without an answer. Thread-safe.
    virtual void cancel() = 0;
};

// Schedules long-poll time-outs. `schedule` returns a function that cancels the work if it has
// not started; calling it more than once, or after the work ran, has no effect.
class BridgeTimerScheduler {
public:
    using Cancel = std::function<void()>;
    virtual ~BridgeTimerScheduler() = default;
    virtual Cancel schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// What the application reads from the bridge.
struct BrowserTabBridgeSnapshot {
    std::vector<ConnectedBrowserInfo> browsers; // by browser name, then id
    std::vector<BrowserAudioTab> tabs;          // audible first, unmuted first, then by title
};

// The routes and client state of the browser bridge, independent of sockets: reported tabs per
// client, command queues, pending long polls and the popover flag.
//
// Threading: every public member may be called from any thread. One mutex guards all state;
// it is held only for short reads and writes and never while answering an exchange, cancelling
// a timer or calling onStateChanged. A long poll is answered exactly once: it is pending while its
// client's entry in waiters_ holds it, and whoever takes it out of there (under the mutex)
// answers it, whatever races between its time-out, a new command, a displacing poll, a popover
// change and a transport reset.
//
// Create with std::make_shared: time-out work holds the state weakly.
class BrowserTabBridgeState : public std::enable_shared_from_this<BrowserTabBridgeState> {
public:
    static constexpr std::chrono::seconds defaultClientTTL{45};
    static constexpr std::int64_t maxWaitMilliseconds = 20000;

    // onStateChanged runs after a sync or a prune that removed clients, on the thread that made
    // the change, outside the lock. The scheduler must not run work after the state is gone
    // (work it runs late is harmless: it holds the state weakly).
    BrowserTabBridgeState(const Clock& clock, BridgeTimerScheduler& timers, std::function<void()> onStateChanged,
                          std::string appVersion = QuonAppLogger::buildVersion().version);

    // Routes one complete request (allowed origin, not a preflight) and answers through
    // `exchange`, at once or, for a long poll, later.
    void handle(const HttpRequest& request, const std::shared_ptr<BridgeExchange>& exchange);

    // Transport lifecycle. Dropping pending work closes every pending long poll without an
    // answer and empties the command queues; sessions and the popover flag stay.
    void dropPendingWork();
    void setListening(bool running, std::uint16_t port);
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] std::uint16_t activePort() const;

    [[nodiscard]] bool isPopoverOpen() const;
    // A change answers every pending long poll at once with its client's queued commands.
    void setPopoverOpen(bool open);

    [[nodiscard]] BrowserTabBridgeSnapshot snapshot(Clock::TimePoint now,
                                                    Clock::Duration maxAge = defaultClientTTL) const;
    // Removes clients whose last report is older than maxAge, with their queues. True when any
    // was removed (then onStateChanged has been called).
    bool pruneStaleClients(Clock::Duration maxAge, Clock::TimePoint now);
    // Queues a command for a client (known or not), coalescing superseded ones, applies it
    // optimistically to the reported tab and answers the client's pending long poll if any.
    void enqueueCommand(const std::string& clientID, const BrowserTabCommand& command);

    // Diagnostics and tests: pending long polls and queued commands.
    [[nodiscard]] std::size_t pendingLongPollCount() const;
    [[nodiscard]] std::size_t queuedCommandCount(const std::string& clientID) const;

    // The wire object of one command ("tabId", "windowId", "muted", ...).
    [[nodiscard]] static nlohmann::json wireCommand(const BrowserTabCommand& command);

private:
    struct ClientSession {
        ConnectedBrowserInfo info;
        std::vector<BrowserAudioTab> tabs; // in report order
    };
    // One parked long poll; fixed before it is shared.
    struct LongPollWaiter {
        std::shared_ptr<BridgeExchange> connection;
        std::optional<std::string> origin;
    };
    // A client's pending long poll and what cancels its time-out (empty until the timer is set).
    struct PendingLongPoll {
        std::shared_ptr<const LongPollWaiter> waiter;
        BridgeTimerScheduler::Cancel cancelTimeout;
    };

    void handleHealth(const HttpRequest& request, BridgeExchange& exchange);
    void handleSync(const HttpRequest& request, BridgeExchange& exchange);
    void handleLongPoll(const HttpRequest& request, const std::shared_ptr<BridgeExchange>& exchange);
    void longPollTimedOut(const std::string& clientID, const std::weak_ptr<const LongPollWaiter>& weakWaiter);
    // Takes the client's pending long poll out of waiters_ when it is `waiter` (any waiter when
    // null); the caller then answers it.
    std::optional<PendingLongPoll> takePendingLocked(const std::string& clientID, const LongPollWaiter* waiter)
        REQUIRES(mutex_);
    BrowserTabBridgeSnapshot snapshotLocked(Clock::TimePoint now, Clock::Duration maxAge) const REQUIRES(mutex_);
    static std::string commandsAnswer(const std::vector<BrowserTabCommand>& commands, bool popoverOpen,
                                      const std::optional<std::string>& origin);

    const Clock& clock_;
    BridgeTimerScheduler& timers_;
    const std::function<void()> onStateChanged_;
    const std::string appVersion_;

    // Guards every field below. Taken by connection handlers, time-outs and the application's
    // threads; never held across a network call, a timer cancellation or a callback.
    mutable Mutex mutex_;
    std::uint16_t activePort_ GUARDED_BY(mutex_) = 0;
    bool isRunning_ GUARDED_BY(mutex_) = false;
    bool isPopoverOpen_ GUARDED_BY(mutex_) = false;
    std::map<std::string, ClientSession> sessions_ GUARDED_BY(mutex_);
    std::map<std::string, std::vector<BrowserTabCommand>> commandQueues_ GUARDED_BY(mutex_); // oldest first
    std::map<std::string, PendingLongPoll> waiters_ GUARDED_BY(mutex_);                      // at most one per client
};

} // namespace quon
