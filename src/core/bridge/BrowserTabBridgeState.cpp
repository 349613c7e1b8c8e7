/*
 * Keeps the bridge's shared state behind one mutex and routes each parsed request to a handler.
 * That state is the reported sessions, the per-client command queues, at most one waiting long
 * poll per client, the popover flag and the listening status. Handlers and application-side calls
 * change it in short critical sections, collect what must be sent, and answer connections or
 * cancel timers only after releasing the lock. A command reaches an extension in the answer to its
 * next sync, through a waiting long poll, or by staying queued until one of those arrives.
 * Long-poll time-outs hold only weak references, so a time-out that fires after its waiter is gone
 * does nothing.
 */
#include "core/bridge/BrowserTabBridgeState.h"

#include "kit/localization/QuonStringUtilities.h"

#include "core/bridge/BridgeText.h"
#include "core/bridge/BrowserTabSyncRequest.h"
#include "core/bridge/HttpResponse.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quon {

namespace bt = bridge_text;

namespace {

constexpr const char* statusOK = "200 OK";

// Case-insensitive ordering for names shown to the user; byte order breaks ties so that the
// result is a strict weak ordering.
int compareCaseInsensitive(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // When one name is a case-insensitive prefix of the other, the shorter sorts first: "Tab"
    // against "tab2" gives -1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// waitMs as the extensions send it: a decimal integer; anything else means "do not wait".
std::int64_t parseWaitMilliseconds(const std::map<std::string, std::string>& query) {
    const auto it = query.find("waitMs");
    if (it == query.end()) return 0;
    std::string_view text = it->second;
    // One leading '+' is stripped because from_chars rejects it. A second one, as in "++5", means
    // no wait.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "5s", or a value out of range, means no wait.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    // Negative values become 0, which means answer at once. Larger values are capped at
    // maxWaitMilliseconds.
    return std::clamp<long long>(value, 0, BrowserTabBridgeState::maxWaitMilliseconds);
}

bool isSameTabKind(const BrowserTabCommand& queued, std::int64_t tabID,
                   std::initializer_list<BrowserTabCommandKind> kinds) {
    return queued.tabID == tabID && std::find(kinds.begin(), kinds.end(), queued.kind) != kinds.end();
}

} // namespace

BrowserTabBridgeState::BrowserTabBridgeState(const Clock& clock, BridgeTimerScheduler& timers,
                                             std::function<void()> onStateChanged, std::string appVersion)
    : clock_(clock), timers_(timers), onStateChanged_(std::move(onStateChanged)), appVersion_(std::move(appVersion)) {}

// Optional fields are written only when set, so a command without a volume carries no "volume"
// key.
nlohmann::json BrowserTabBridgeState::wireCommand(const BrowserTabCommand& command) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = command.id;
    j["kind"] = std::string(toString(command.kind));
    j["tabId"] = command.tabID;
    if (command.windowID) j["windowId"] = *command.windowID;
    if (command.volume) j["volume"] = *command.volume;
    if (command.isMuted) j["muted"] = *command.isMuted;
    return j;
}

std::string BrowserTabBridgeState::commandsAnswer(const std::vector<BrowserTabCommand>& commands, bool popoverOpen,
                                                  const std::optional<std::string>& origin) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : commands)
        list.push_back(wireCommand(c));
    return HttpResponse::json(statusOK, {{"ok", true}, {"popoverOpen", popoverOpen}, {"commands", std::move(list)}},
                              origin);
}

// Routing matches the exact method and path. Health and sync answer before returning, so they take
// the exchange by reference; the long poll may keep the exchange after this call, so it gets the
// shared pointer.
void BrowserTabBridgeState::handle(const HttpRequest& request, const std::shared_ptr<BridgeExchange>& exchange) {
    if (request.method == "GET" && request.path == "/api/v1/health") {
        handleHealth(request, *exchange);
    } else if (request.method == "POST" && request.path == "/api/v1/tabs/sync") {
        handleSync(request, *exchange);
    } else if (request.method == "GET" && request.path == "/api/v1/commands") {
        handleLongPoll(request, exchange);
    } else {
        exchange->respond(HttpResponse::json("404 Not Found", {{"error", "Not found"}}, request.origin));
    }
}

void BrowserTabBridgeState::handleHealth(const HttpRequest& request, BridgeExchange& exchange) {
    std::uint16_t port = 0;
    bool popover = false;
    BrowserTabBridgeSnapshot live;
    {
        // Port, popover flag and snapshot are read under one lock so the answer is consistent. The
        // counts include only clients seen within defaultClientTTL.
        MutexLock lock(mutex_);
        port = activePort_;
        popover = isPopoverOpen_;
        live = snapshotLocked(clock_.now(), defaultClientTTL);
    }
    exchange.respond(HttpResponse::json(statusOK,
                                        {{"ok", true},
                                         {"app", "QuonMixer"},
                                         {"version", appVersion_},
                                         {"port", port},
                                         {"popoverOpen", popover},
                                         {"connectedBrowsers", live.browsers.size()},
                                         {"activeTabs", live.tabs.size()}},
                                        request.origin));
}

void BrowserTabBridgeState::handleSync(const HttpRequest& request, BridgeExchange& exchange) {
    auto parsed = BrowserTabSyncRequest::parse(request.body);
    if (!parsed.ok()) {
        // A body that fails to parse stores nothing and leaves the queues untouched.
        exchange.respond(HttpResponse::json("400 Bad Request", {{"error", "Invalid JSON body"}}, request.origin));
        return;
    }
    BrowserTabSyncRequest& sync = parsed.value();
    // A tab counts as audible only when it plays sound and is not muted.
    const auto audible = std::count_if(sync.tabs.begin(), sync.tabs.end(),
                                       [](const BrowserAudioTab& t) { return t.isAudible && !t.isMuted; });
    ConnectedBrowserInfo info{sync.clientID,
                              sync.browserFamily,
                              sync.browserName,
                              sync.extensionVersion,
                              static_cast<int>(sync.tabs.size()),
                              static_cast<int>(audible),
                              clock_.now()};
    std::vector<BrowserTabCommand> commands;
    bool popover = false;
    {
        MutexLock lock(mutex_);
        // The whole session is replaced, so a tab missing from this sync disappears from the next
        // snapshot.
        sessions_[sync.clientID] = ClientSession{std::move(info), std::move(sync.tabs)};
        if (auto it = commandQueues_.find(sync.clientID); it != commandQueues_.end()) {
            // Queued commands go out in this sync's answer, which empties the client's queue. A
            // long poll waiting for the same client stays registered.
            commands = std::move(it->second);
            commandQueues_.erase(it);
        }
        popover = isPopoverOpen_;
    }
    // The callback runs after the lock is released and before the answer is sent.
    if (onStateChanged_) onStateChanged_();
    exchange.respond(commandsAnswer(commands, popover, request.origin));
}

void BrowserTabBridgeState::handleLongPoll(const HttpRequest& request,
                                           const std::shared_ptr<BridgeExchange>& exchange) {
    const auto idIt = request.query.find("clientId");
    // The id is trimmed, so a whitespace-only clientId is rejected like a missing one.
    const std::string clientID = idIt == request.query.end() ? std::string() : std::string(text::trim(idIt->second));
    if (clientID.empty()) {
        exchange->respond(HttpResponse::json("400 Bad Request", {{"error", "Missing clientId"}}, request.origin));
        return;
    }
    const std::int64_t waitMs = parseWaitMilliseconds(request.query);

    // The waiter's identity is what later steps compare to tell whether this poll is still the
    // registered one.
    const auto waiter = std::make_shared<const LongPollWaiter>(LongPollWaiter{exchange, request.origin});

    std::vector<BrowserTabCommand> immediate;
    bool answerNow = false;
    bool popover = false;
    std::optional<PendingLongPoll> displaced;
    {
        // Checking the queue and registering the waiter happen in one critical section, so a
        // command enqueued concurrently either is taken here or finds the waiter.
        MutexLock lock(mutex_);
        popover = isPopoverOpen_;
        // Queued commands are delivered immediately, whatever waitMs says.
        if (auto it = commandQueues_.find(clientID); it != commandQueues_.end() && !it->second.empty()) {
            immediate = std::move(it->second);
            commandQueues_.erase(it);
            answerNow = true;
        } else if (waitMs == 0) {
            answerNow = true;
        } else {
            // A new poll for the same client displaces the old one, which is then answered with an
            // empty list. The new waiter is stored without a cancel function because its timer is
            // scheduled only after the lock is released.
            displaced = takePendingLocked(clientID, nullptr);
            waiters_[clientID] = PendingLongPoll{waiter, nullptr};
        }
    }
    if (answerNow) {
        exchange->respond(commandsAnswer(immediate, popover, request.origin));
        return;
    }
    if (displaced) {
        if (displaced->cancelTimeout) displaced->cancelTimeout();
        displaced->waiter->connection->respond(commandsAnswer({}, isPopoverOpen(), displaced->waiter->origin));
    }

    // The timer captures only weak references, so it keeps neither the state nor the waiter alive.
    auto cancel =
        timers_.schedule(std::chrono::milliseconds(waitMs), [weakSelf = weak_from_this(), clientID,
                                                             weakWaiter = std::weak_ptr<const LongPollWaiter>(waiter)] {
            if (auto self = weakSelf.lock()) self->longPollTimedOut(clientID, weakWaiter);
        });
    bool alreadyAnswered = false;
    {
        MutexLock lock(mutex_);
        // Between the two critical sections, enqueueCommand, setPopoverOpen, dropPendingWork or a
        // newer poll may already have removed this waiter. In that case its timer is cancelled at
        // once.
        if (auto it = waiters_.find(clientID); it != waiters_.end() && it->second.waiter == waiter) {
            it->second.cancelTimeout = cancel;
        } else {
            alreadyAnswered = true;
        }
    }
    if (alreadyAnswered && cancel) cancel();
}

void BrowserTabBridgeState::longPollTimedOut(const std::string& clientID,
                                             const std::weak_ptr<const LongPollWaiter>& weakWaiter) {
    const auto waiter = weakWaiter.lock();
    // An expired waiter means the poll was already answered and released.
    if (!waiter) return;
    bool popover = false;
    {
        MutexLock lock(mutex_);
        // Passing the waiter means only this exact poll is taken, so a displaced poll's late timer
        // cannot answer its successor.
        if (!takePendingLocked(clientID, waiter.get())) return; // answered already
        popover = isPopoverOpen_;
    }
    waiter->connection->respond(commandsAnswer({}, popover, waiter->origin));
}

// Caller must hold mutex_. With a null waiter, whatever poll is pending for the client is taken;
// otherwise only that exact waiter is taken.
std::optional<BrowserTabBridgeState::PendingLongPoll>
BrowserTabBridgeState::takePendingLocked(const std::string& clientID, const LongPollWaiter* waiter) {
    const auto it = waiters_.find(clientID);
    if (it == waiters_.end() || (waiter != nullptr && it->second.waiter.get() != waiter)) return std::nullopt;
    PendingLongPoll pending = std::move(it->second);
    waiters_.erase(it);
    return pending;
}

void BrowserTabBridgeState::enqueueCommand(const std::string& clientID, const BrowserTabCommand& command) {
    std::shared_ptr<const LongPollWaiter> waiter;
    BridgeTimerScheduler::Cancel cancel;
    std::vector<BrowserTabCommand> commands;
    bool popover = false;
    {
        MutexLock lock(mutex_);
        std::vector<BrowserTabCommand> queue;
        if (auto it = commandQueues_.find(clientID); it != commandQueues_.end()) {
            queue = std::move(it->second);
            commandQueues_.erase(it);
        }
        // A newer command supersedes queued ones that it makes meaningless.
        using K = BrowserTabCommandKind;
        // For example, with a queue of [setVolume tab 7, setMute tab 7], a new resetTab for tab 7
        // removes both. A new setVolume for tab 7 would remove only the older setVolume. focusTab
        // and stopCapture never remove anything.
        const auto superseded = [&](const BrowserTabCommand& q) {
            switch (command.kind) {
            case K::setVolume:
                return isSameTabKind(q, command.tabID, {K::setVolume});
            case K::setMute:
                return isSameTabKind(q, command.tabID, {K::setMute});
            case K::resetTab:
                return isSameTabKind(q, command.tabID, {K::setVolume, K::setMute, K::resetTab});
            case K::focusTab:
            case K::stopCapture:
                return false;
            }
            return false;
        };
        queue.erase(std::remove_if(queue.begin(), queue.end(), superseded), queue.end());
        // The new command goes last, and the surviving commands keep their order.
        queue.push_back(command);

        // Optimistic update so that the next snapshot already shows the user's edit.
        if (auto s = sessions_.find(clientID); s != sessions_.end()) {
            auto& tabs = s->second.tabs;
            auto tab = std::find_if(tabs.begin(), tabs.end(),
                                    [&](const BrowserAudioTab& t) { return t.tabID == command.tabID; });
            if (tab != tabs.end()) {
                switch (command.kind) {
                case K::setVolume:
                    if (command.volume && !std::isnan(*command.volume)) {
                        // NaN is ignored and the volume is clamped to [0, maxVolume]; 2.5 with
                        // maxVolume 2.0 stores 2.0.
                        tab->volume = std::max(std::min(*command.volume, tab->maxVolume), 0.0);
                    }
                    break;
                case K::setMute:
                    if (command.isMuted) tab->isMuted = *command.isMuted;
                    break;
                case K::resetTab:
                    tab->volume = 1.0;
                    tab->isMuted = false;
                    break;
                case K::stopCapture:
                    tab->isCaptured = false;
                    // Ending capture caps the shown volume at 1.0, so 1.5 becomes 1.0.
                    tab->volume = std::min(tab->volume, 1.0);
                    break;
                case K::focusTab:
                    break;
                }
            }
        }

        // When a poll is waiting, the whole queue goes to it and nothing stays stored; otherwise
        // the queue is kept for a later sync or poll.
        if (auto pending = takePendingLocked(clientID, nullptr)) {
            waiter = std::move(pending->waiter);
            cancel = std::move(pending->cancelTimeout);
            commands = std::move(queue);
            popover = isPopoverOpen_;
        }
        if (!waiter) commandQueues_[clientID] = std::move(queue);
    }
    if (waiter) {
        // The timer is cancelled before the answer, and both happen outside the lock.
        if (cancel) cancel();
        waiter->connection->respond(commandsAnswer(commands, popover, waiter->origin));
    }
}

bool BrowserTabBridgeState::isPopoverOpen() const {
    MutexLock lock(mutex_);
    return isPopoverOpen_;
}

void BrowserTabBridgeState::setPopoverOpen(bool open) {
    struct Answer {
        std::shared_ptr<const LongPollWaiter> waiter;
        BridgeTimerScheduler::Cancel cancel;
        std::vector<BrowserTabCommand> commands;
    };
    std::vector<Answer> answers;
    {
        MutexLock lock(mutex_);
        // Nothing happens unless the flag changes. On a change, every waiting poll is answered
        // with its queued commands and the new flag.
        if (open == isPopoverOpen_) return;
        isPopoverOpen_ = open;
        for (auto& [clientID, pending] : waiters_) {
            Answer a{std::move(pending.waiter), std::move(pending.cancelTimeout), {}};
            if (auto q = commandQueues_.find(clientID); q != commandQueues_.end()) {
                a.commands = std::move(q->second);
                commandQueues_.erase(q);
            }
            answers.push_back(std::move(a));
        }
        waiters_.clear();
    }
    for (auto& a : answers) {
        if (a.cancel) a.cancel();
        a.waiter->connection->respond(commandsAnswer(a.commands, open, a.waiter->origin));
    }
}

// Every waiting poll is closed without an answer and all queues are emptied. Sessions and the
// popover flag are kept.
void BrowserTabBridgeState::dropPendingWork() {
    std::vector<std::shared_ptr<const LongPollWaiter>> dropped;
    std::vector<BridgeTimerScheduler::Cancel> cancels;
    {
        MutexLock lock(mutex_);
        for (auto& [clientID, pending] : waiters_) { // nobody answers them any more
            cancels.push_back(std::move(pending.cancelTimeout));
            dropped.push_back(std::move(pending.waiter));
        }
        waiters_.clear();
        commandQueues_.clear();
    }
    // Timers are cancelled before the connections are closed.
    for (auto& c : cancels) {
        if (c) c();
    }
    for (auto& w : dropped)
        w->connection->cancel();
}

void BrowserTabBridgeState::setListening(bool running, std::uint16_t port) {
    MutexLock lock(mutex_);
    isRunning_ = running;
    // The port reads 0 whenever the bridge is not listening.
    activePort_ = running ? port : 0;
}

bool BrowserTabBridgeState::isRunning() const {
    MutexLock lock(mutex_);
    return isRunning_;
}

std::uint16_t BrowserTabBridgeState::activePort() const {
    MutexLock lock(mutex_);
    return activePort_;
}

BrowserTabBridgeSnapshot BrowserTabBridgeState::snapshot(Clock::TimePoint now, Clock::Duration maxAge) const {
    MutexLock lock(mutex_);
    return snapshotLocked(now, maxAge);
}

BrowserTabBridgeSnapshot BrowserTabBridgeState::snapshotLocked(Clock::TimePoint now, Clock::Duration maxAge) const {
    BrowserTabBridgeSnapshot result;
    const Clock::TimePoint oldest = now - maxAge;
    for (const auto& [id, session] : sessions_) {
        // A session is skipped only when lastSeen is strictly older than now - maxAge, so one
        // exactly maxAge old is still included.
        if (session.info.lastSeen < oldest) continue;
        result.browsers.push_back(session.info);
        result.tabs.insert(result.tabs.end(), session.tabs.begin(), session.tabs.end());
    }
    // Names are compared ignoring case, with byte order breaking ties and the id after that.
    // "Chrome" and "chrome" tie ignoring case, and byte order puts "Chrome" first.
    std::sort(result.browsers.begin(), result.browsers.end(),
              [](const ConnectedBrowserInfo& a, const ConnectedBrowserInfo& b) {
                  if (a.browserName == b.browserName) return a.id < b.id;
                  const int c = compareCaseInsensitive(a.browserName, b.browserName);
                  return c != 0 ? c < 0 : a.browserName < b.browserName;
              });
    // Audible tabs come first, then unmuted ones, then titles in case-insensitive order.
    // stable_sort keeps the session order for equal keys.
    std::stable_sort(result.tabs.begin(), result.tabs.end(), [](const BrowserAudioTab& a, const BrowserAudioTab& b) {
        if (a.isAudible != b.isAudible) return a.isAudible;
        if (a.isMuted != b.isMuted) return !a.isMuted;
        return compareCaseInsensitive(a.title, b.title) < 0;
    });
    return result;
}

bool BrowserTabBridgeState::pruneStaleClients(Clock::Duration maxAge, Clock::TimePoint now) {
    bool removed = false;
    {
        MutexLock lock(mutex_);
        const Clock::TimePoint oldest = now - maxAge;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.info.lastSeen < oldest) {
                // Pruning also drops the client's queued commands, but a long poll waiting for
                // that client is left in place.
                commandQueues_.erase(it->first);
                it = sessions_.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    // The callback runs only when something was removed, and only after the lock is released.
    if (removed && onStateChanged_) onStateChanged_();
    return removed;
}

std::size_t BrowserTabBridgeState::pendingLongPollCount() const {
    MutexLock lock(mutex_);
    return waiters_.size();
}

std::size_t BrowserTabBridgeState::queuedCommandCount(const std::string& clientID) const {
    MutexLock lock(mutex_);
    const auto it = commandQueues_.find(clientID);
    return it == commandQueues_.end() ? 0 : it->second.size();
}

} // namespace quon
