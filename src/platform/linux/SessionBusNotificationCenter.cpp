/*
 * Carries notifications between processes as D-Bus signals on the session bus, with a background
 * thread that reads the connection and hands what arrives to a caller-chosen executor. post emits
 * a signal under busMutex_, and addObserver registers the callback with an in-process centre and
 * installs one reference-counted match rule per observed name. While run() holds busMutex_ inside
 * sd_bus_process, the filter copies each matching signal into received_. run() then swaps the
 * batch out, drops the lock and only then queues deliveries, so no observer runs with the lock
 * held. Each public call that touches the connection writes the eventfd so the thread leaves poll
 * and processes again.
 */
#include "platform/linux/SessionBusNotificationCenter.h"

#include "kit/logging/QuonAppLogger.h"
#include "platform/linux/SessionBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quon {

namespace {

// Takes a negative code, the form sd-bus returns errors in; connect negates errno before calling
// it so both paths share one form.
std::string errnoText(int negativeError) { return std::strerror(-negativeError); }

// A match-rule value inside single quotes: a quote is written as '\'' (close, escaped quote, open).
std::string quoted(std::string_view value) {
    // Example: the value a'b becomes 'a'\''b', so a quote inside an observed name cannot end the
    // rule's value early.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// An empty name adds no arg0 clause, so that rule matches the signal for every name; this is why
// matches_ keys "" as "every name". For name x the rule ends with ,arg0='x'.
std::string matchRule(std::string_view name) {
    std::string rule = "type='signal',path='" + std::string(SessionBusNotificationCenter::objectPath) +
                       "',interface='" + SessionBusNotificationCenter::interfaceName + "',member='" +
                       SessionBusNotificationCenter::signalName + "'";
    if (!name.empty()) rule += ",arg0=" + quoted(name);
    return rule;
}

// Matches only tell the bus what to route to us; every message is read once, by the filter.
int ignoreMessage(sd_bus_message*, void*, sd_bus_error*) { return 0; }

} // namespace

// The bus is opened first, so a failed eventfd can close it again; on success the new object owns
// both the bus and the eventfd.
Result<std::shared_ptr<SessionBusNotificationCenter>, std::string>
SessionBusNotificationCenter::connect(Executor deliver, std::optional<std::string> address, QuonAppLogger* logger) {
    QUON_TRY(bus, sessionbus::open(address));
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        sd_bus_close_unref(bus);
        return fail("cannot create an eventfd: " + errnoText(-error));
    }
    return std::make_shared<SessionBusNotificationCenter>(PrivateTag{}, bus, wakeFd, std::move(deliver), logger);
}

struct SessionBusNotificationCenter::Filter {
    static int onMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
};

// The filter is added before the thread starts, so no sd_bus_process call runs without it. If
// adding it fails, the centre starts disconnected: run() only waits on the eventfd, and post and
// acquireMatch leave the bus alone.
SessionBusNotificationCenter::SessionBusNotificationCenter(PrivateTag, sd_bus* bus, int wakeFd, Executor deliver,
                                                           QuonAppLogger* logger)
    : deliver_(std::move(deliver)), logger_(logger), wakeFd_(wakeFd), bus_(bus) {
    if (sd_bus_add_filter(bus_, &filterSlot_, &Filter::onMessage, this) < 0) {
        connected_ = false;
    }
    thread_ = std::thread([this] { run(); });
}

// The thread is stopped and joined before any slot or the bus is released, because run() calls
// sd_bus_process on bus_; the slots are dropped before the bus is flushed and closed.
SessionBusNotificationCenter::~SessionBusNotificationCenter() {
    stopping_ = true;
    wake();
    thread_.join();
    MutexLock lock(busMutex_);
    for (auto& [name, match] : matches_)
        sd_bus_slot_unref(match.slot);
    matches_.clear();
    sd_bus_slot_unref(filterSlot_);
    // Writes what is still queued (a tool that posts and exits at once) before closing.
    sd_bus_flush_close_unref(bus_);
    ::close(wakeFd_);
}

int SessionBusNotificationCenter::Filter::onMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // Runs inside sd_bus_process, on the bus thread, with busMutex_ held: only copy.
    auto* self = static_cast<SessionBusNotificationCenter*>(userdata);
    self->busMutex_.assertHeld();
    // Returning 0 lets sd-bus keep dispatching the message to the match slots. Signals whose body
    // is not two strings, or whose name is empty, are skipped; a null payload is stored as an
    // empty string.
    if (sd_bus_message_is_signal(message, interfaceName, signalName) <= 0) return 0;
    const char* path = sd_bus_message_get_path(message);
    if (path == nullptr || std::strcmp(path, objectPath) != 0) return 0;
    const char* name = nullptr;
    const char* payload = nullptr;
    if (sd_bus_message_read(message, "ss", &name, &payload) < 0 || name == nullptr || name[0] == '\0') return 0;
    self->received_.push_back(Received{name, payload != nullptr ? payload : ""});
    return 0;
}

// Any write makes the eventfd readable, which ends the bus thread's poll; run() drains the counter
// afterwards, and the write's result is discarded.
void SessionBusNotificationCenter::wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

// Each pass: under busMutex_, sd_bus_process runs until it reports no more work (0) or an error,
// the batch is swapped out, and the fd, events and deadline for the next wait are read. Without
// the lock, the batch goes to deliver_. Then poll waits on the eventfd and, while connected, the
// bus fd. After a failure fd stays -1, so the thread waits only on the eventfd, with no timeout,
// until stopping.
void SessionBusNotificationCenter::run() {
    while (!stopping_.load()) {
        std::vector<Received> batch;
        int fd = -1;
        int events = 0;
        std::uint64_t deadline = std::numeric_limits<std::uint64_t>::max();
        int failure = 0;
        {
            MutexLock lock(busMutex_);
            if (connected_.load()) {
                for (;;) {
                    const int r = sd_bus_process(bus_, nullptr);
                    if (r < 0) {
                        failure = r;
                        break;
                    }
                    if (r == 0) break;
                }
            }
            batch.swap(received_);
            if (failure == 0 && connected_.load()) {
                fd = sd_bus_get_fd(bus_);
                events = sd_bus_get_events(bus_);
                if (sd_bus_get_timeout(bus_, &deadline) < 0) deadline = std::numeric_limits<std::uint64_t>::max();
            }
        }
        for (auto& notification : batch) {
            // The lambda holds local_ by shared pointer and both strings by value, so work still
            // queued after the centre is destroyed stays valid. An empty payload reaches observers
            // as an empty std::any.
            deliver_([local = local_, name = std::move(notification.name), payload = std::move(notification.payload)] {
                local->post(name, payload.empty() ? std::any{} : std::any(payload));
            });
        }
        // exchange lets only the first failure log; later passes find connected_ already false and
        // skip processing.
        if (failure != 0 && connected_.exchange(false) && logger_ != nullptr) {
            logger_->warn("Lost the session bus (" + errnoText(failure) + "): suite notifications are off", "suite");
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, static_cast<short>(events < 0 ? 0 : events), 0}};
        const int count = fd >= 0 ? 2 : 1;
        // A deadline more than a minute away is waited out in polls of at most 60 seconds; no
        // deadline means no timeout.
        const int timeout = fd >= 0 ? sessionbus::pollTimeoutMilliseconds(deadline) : -1;
        // EINTR just repeats the loop; any other poll error ends the thread.
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) break;
        // One read resets the eventfd counter to zero; the next fails with EAGAIN on the
        // non-blocking fd and ends the loop.
        std::uint64_t drained = 0;
        while (::read(wakeFd_, &drained, sizeof drained) > 0) {
        }
    }
}

// Only a std::string object is carried; any other type, or none, sends an empty payload. When
// disconnected the post is dropped, even for this process's own observers, since local delivery
// also goes through the bus.
void SessionBusNotificationCenter::post(std::string_view name, std::any object) {
    std::string payload;
    if (const auto* text = std::any_cast<std::string>(&object)) payload = *text;
    const std::string nameText(name);
    {
        MutexLock lock(busMutex_);
        if (!connected_.load()) return;
        // A name or payload that is not valid UTF-8 is refused by sd-bus; such a post is dropped.
        (void)sd_bus_emit_signal(bus_, objectPath, interfaceName, signalName, "ss", nameText.c_str(), payload.c_str());
    }
    wake(); // lets the bus thread write what the socket did not take at once
}

// The local observer is added before the match, so a signal let through by the new rule already
// finds a callback; tokenNames_ keeps the name for releaseMatch.
QuonObserverToken SessionBusNotificationCenter::addObserver(std::string_view name, Callback callback) {
    const QuonObserverToken token = local_->addObserver(name, std::move(callback));
    {
        MutexLock lock(busMutex_);
        tokenNames_.emplace(token, std::string(name));
        acquireMatch(std::string(name));
    }
    wake(); // the synchronous AddMatch call may have queued incoming messages
    return token;
}

void SessionBusNotificationCenter::removeObserver(QuonObserverToken token) {
    // Outside busMutex_: this waits for a callback that is running, and that callback may post.
    local_->removeObserver(token);
    {
        MutexLock lock(busMutex_);
        const auto it = tokenNames_.find(token);
        // An unknown or already removed token stops here, after the local removal, without
        // touching any match.
        if (it == tokenNames_.end()) return;
        releaseMatch(it->second);
        tokenNames_.erase(it);
    }
    wake();
}

// The count rises even when no rule is installed (disconnected or a failed add), keeping
// releaseMatch balanced; a failed add leaves slot null, so the next observer of that name tries
// again. Example: two observers of a give observers 2 and one slot; removing one leaves 1 and
// keeps the rule.
void SessionBusNotificationCenter::acquireMatch(const std::string& name) {
    auto& match = matches_[name];
    ++match.observers;
    if (match.slot != nullptr || !connected_.load()) return;
    // Synchronous: when this returns, the bus routes matching signals to us.
    if (sd_bus_add_match(bus_, &match.slot, matchRule(name).c_str(), &ignoreMessage, nullptr) < 0) {
        match.slot = nullptr;
    }
}

void SessionBusNotificationCenter::releaseMatch(const std::string& name) {
    const auto it = matches_.find(name);
    if (it == matches_.end()) return;
    if (--it->second.observers > 0) return;
    sd_bus_slot_unref(it->second.slot);
    matches_.erase(it);
}

// The fallback centre delivers only posts made within this process.
std::shared_ptr<QuonNotificationCenter> makeSuiteNotificationCenter(SessionBusNotificationCenter::Executor deliver,
                                                                    QuonAppLogger* logger) {
    auto center = SessionBusNotificationCenter::connect(std::move(deliver), std::nullopt, logger);
    if (center) return std::move(center).value();
    if (logger != nullptr) {
        logger->warn("Suite notifications are off (" + center.error() +
                         "); status and command files still work, siblings see changes when they next read them",
                     "suite");
    }
    return std::make_shared<QuonInProcessNotificationCenter>();
}

} // namespace quon
