#include "core/bridge/BrowserTabBridgeServer.h"

#include "core/bridge/HttpRequestParser.h"
#include "core/bridge/HttpResponse.h"
#include "runtime/QuonMutex.h"

// GCC 12 with ThreadSanitizer at -O1 reports a potential null dereference inside Asio's
// scheduler that its own checks rule out; keep the warning for our code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace quon {

namespace {

using asio::ip::tcp;

// Bytes of the peer still read (and dropped) after an answer, and for how long, so that unread
// input does not turn the close into a reset that destroys the answer on its way.
constexpr std::size_t lingerDrainLimit = 262144;
constexpr std::chrono::seconds lingerTime{2};
// Back-off when accepting fails for lack of descriptors, instead of spinning.
constexpr std::chrono::milliseconds acceptRetryDelay{50};
// Descriptors left for the rest of the process when the cap follows the open-file limit.
constexpr std::size_t descriptorReserve = 64;

std::size_t descriptorBoundCap(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const auto available = static_cast<std::size_t>(limit.rlim_cur);
    if (available <= descriptorReserve * 2) return std::max<std::size_t>(1, std::min(wanted, available / 2));
    return std::min(wanted, available - descriptorReserve);
}

// Long-poll time-outs on the pool. Cancelling posts to the timer's strand because an Asio timer
// must not be used from two threads at once.
class AsioTimerScheduler final : public BridgeTimerScheduler {
public:
    explicit AsioTimerScheduler(asio::io_context& io) : io_(io) {}

    Cancel schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(io_));
        timer->expires_after(delay);
        timer->async_wait([timer, work = std::move(work)](const std::error_code& ec) {
            if (!ec) work();
        });
        return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
    }

private:
    asio::io_context& io_;
};

// One accepted connection: reads one request, hands it to the state, writes one answer.
// Every socket operation runs on the connection's strand.
class Connection final : public BridgeExchange, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<BrowserTabBridgeState> state,
               std::shared_ptr<std::atomic<std::size_t>> openCount)
        : strand_(socket.get_executor()), socket_(std::move(socket)), lingerTimer_(strand_),
          state_(std::move(state)), openCount_(std::move(openCount)) {}

    ~Connection() override { openCount_->fetch_sub(1, std::memory_order_relaxed); }

    void start() {
        std::error_code ec;
        socket_.non_blocking(true, ec);
        // The Host header is checked against the port this connection actually arrived on.
        const auto local = ec ? tcp::endpoint{} : socket_.local_endpoint(ec);
        if (ec) {
            closeNow();
            return;
        }
        parser_ = HttpRequestParser(local.port());
        waitReadable();
    }

    void respond(std::string response) override {
        if (answered_.exchange(true)) return;
        asio::post(strand_, [self = shared_from_this(), bytes = std::move(response)]() mutable {
            self->write(std::move(bytes));
        });
    }

    void cancel() override {
        if (answered_.exchange(true)) return;
        asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
    }

private:
    void waitReadable() {
        // Waiting for readiness instead of reading into a per-connection buffer keeps an idle
        // connection down to its socket and parser state.
        socket_.async_wait(tcp::socket::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
                               self->onReadable(ec);
                           }));
    }

    void onReadable(const std::error_code& waitError) {
        if (waitError || answered_.load()) {
            if (!answered_.load()) closeNow();
            return;
        }
        std::array<char, HttpRequestParser::maxReadSize> buffer; // NOLINT: filled by read_some
        std::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), parser_.nextReadSize()), ec);
        HttpRequestParser::Outcome outcome;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            waitReadable();
            return;
        }
        if (ec == asio::error::eof) {
            outcome = parser_.finish();
        } else if (ec) {
            closeNow();
            return;
        } else {
            outcome = parser_.feed(std::string_view(buffer.data(), n));
        }
        using O = HttpRequestParser::Outcome;
        switch (outcome) {
        case O::needMore: waitReadable(); break;
        case O::request: state_->handle(parser_.takeRequest(), shared_from_this()); break;
        case O::headersTooLarge: respond(HttpResponse::headersTooLarge()); break;
        case O::forbiddenOrigin: respond(HttpResponse::forbiddenOrigin()); break;
        case O::forbiddenCaller: respond(HttpResponse::forbiddenCaller()); break;
        case O::preflight: respond(HttpResponse::preflight(parser_.request().origin)); break;
        case O::drop:
            answered_.store(true);
            closeNow();
            break;
        }
    }

    void write(std::string bytes) {
        outgoing_ = std::move(bytes);
        asio::async_write(socket_, asio::buffer(outgoing_),
                          asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec,
                                                                                   std::size_t) {
                              if (ec) {
                                  self->closeNow();
                              } else {
                                  self->linger();
                              }
                          }));
    }

    void linger() {
        outgoing_.clear();
        outgoing_.shrink_to_fit();
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            closeNow();
            return;
        }
        lingerTimer_.expires_after(lingerTime);
        lingerTimer_.async_wait([self = shared_from_this()](const std::error_code& e) {
            if (!e) self->closeNow();
        });
        drain();
    }

    void drain() {
        socket_.async_wait(tcp::socket::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
                               if (ec) {
                                   self->closeNow();
                                   return;
                               }
                               std::array<char, 4096> sink; // NOLINT: filled by read_some
                               std::error_code readError;
                               const std::size_t n = self->socket_.read_some(asio::buffer(sink), readError);
                               self->drained_ += n;
                               if (readError == asio::error::would_block || readError == asio::error::try_again ||
                                   (!readError && self->drained_ < lingerDrainLimit)) {
                                   self->drain();
                               } else {
                                   self->closeNow();
                               }
                           }));
    }

    void closeNow() {
        std::error_code ec;
        lingerTimer_.cancel();
        socket_.close(ec);
    }

    asio::any_io_executor strand_; // the strand the socket was accepted on
    tcp::socket socket_;
    asio::steady_timer lingerTimer_;
    std::shared_ptr<BrowserTabBridgeState> state_;
    std::shared_ptr<std::atomic<std::size_t>> openCount_;
    HttpRequestParser parser_;   // strand only
    std::string outgoing_;       // strand only
    std::size_t drained_ = 0;    // strand only
    std::atomic<bool> answered_{false}; // set by whoever answers or drops the connection first
};

} // namespace

// Accepts connections for one start() .. stop() period.
struct Listener : std::enable_shared_from_this<Listener> {
    Listener(asio::io_context& io, std::shared_ptr<BrowserTabBridgeState> s,
             std::shared_ptr<std::atomic<std::size_t>> count, std::size_t cap)
        : acceptor(io), retryTimer(io), state(std::move(s)), openCount(std::move(count)), maxConnections(cap) {}

    void acceptNext() {
        MutexLock lock(mutex);
        if (closed) return;
        acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                              [self = shared_from_this()](const std::error_code& ec, tcp::socket socket) {
                                  self->onAccept(ec, std::move(socket));
                              });
    }

    void onAccept(const std::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Typically out of descriptors: wait a little instead of spinning on the error.
            MutexLock lock(mutex);
            if (closed) return;
            retryTimer.expires_after(acceptRetryDelay);
            retryTimer.async_wait([self = shared_from_this()](const std::error_code& e) {
                if (!e) self->acceptNext();
            });
            return;
        }
        if (openCount->fetch_add(1, std::memory_order_relaxed) >= maxConnections) {
            openCount->fetch_sub(1, std::memory_order_relaxed);
            std::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Connection>(std::move(socket), state, openCount)->start();
        }
        acceptNext();
    }

    void close() {
        MutexLock lock(mutex);
        closed = true;
        std::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
    }

    // Guards acceptor, retryTimer and closed: the accept loop and stop() run on different
    // threads, and Asio objects must not be used concurrently.
    Mutex mutex;
    tcp::acceptor acceptor GUARDED_BY(mutex);
    asio::steady_timer retryTimer GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
    std::shared_ptr<BrowserTabBridgeState> state;
    std::shared_ptr<std::atomic<std::size_t>> openCount;
    std::size_t maxConnections;
};

struct BrowserTabBridgeServer::Impl {
    explicit Impl(std::function<void()> onStateChanged, Options opts)
        : options(std::move(opts)),
          clock(options.clock ? *options.clock : SystemClock::shared()),
          timers(io),
          state(std::make_shared<BrowserTabBridgeState>(clock, timers, std::move(onStateChanged), options.appVersion)) {}

    void ensureThreads() {
        MutexLock lock(lifecycleMutex);
        if (!threads.empty()) return;
        work.emplace(io.get_executor());
        const std::size_t count = std::max<std::size_t>(1, options.threadCount);
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }

    void stopListening() {
        std::shared_ptr<Listener> old;
        {
            MutexLock lock(lifecycleMutex);
            old = std::move(listener);
            state->setListening(false, 0);
        }
        if (old) old->close();
        state->dropPendingWork();
    }

    // Declared first so that it is destroyed last: sockets and timers below belong to it.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    Options options;
    const Clock& clock;
    AsioTimerScheduler timers;
    std::shared_ptr<std::atomic<std::size_t>> openCount = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<BrowserTabBridgeState> state;

    // Held for the whole of start, stop and destruction so that two of them never interleave
    // (two concurrent starts would otherwise leave one listener running unowned). Taken before
    // lifecycleMutex.
    Mutex startStopMutex;
    // Guards listener, threads, work and effectiveCap for short reads and writes.
    mutable Mutex lifecycleMutex ACQUIRED_AFTER(startStopMutex);
    std::shared_ptr<Listener> listener GUARDED_BY(lifecycleMutex);
    std::size_t effectiveCap GUARDED_BY(lifecycleMutex) = 0;
    std::vector<std::thread> threads GUARDED_BY(lifecycleMutex);
};

BrowserTabBridgeServer::BrowserTabBridgeServer(std::function<void()> onStateChanged, Options options)
    : impl_(std::make_unique<Impl>(std::move(onStateChanged), std::move(options))) {}

BrowserTabBridgeServer::~BrowserTabBridgeServer() {
    MutexLock serial(impl_->startStopMutex);
    impl_->stopListening();
    {
        MutexLock lock(impl_->lifecycleMutex);
        impl_->work.reset();
    }
    // Connections still reading and waiting time-outs are abandoned with the io_context.
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

Result<std::uint16_t, BridgeStartError> BrowserTabBridgeServer::start(std::uint16_t port) {
    MutexLock serial(impl_->startStopMutex);
    impl_->stopListening();
    impl_->ensureThreads();

    const std::size_t cap = descriptorBoundCap(std::max<std::size_t>(1, impl_->options.maxConnections));
    auto listener = std::make_shared<Listener>(impl_->io, impl_->state, impl_->openCount, cap);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    std::error_code ec;
    std::string step;
    {
        MutexLock lock(listener->mutex);
        auto& acceptor = listener->acceptor;
        // Address reuse only lets a restart bind while old connections linger in TIME_WAIT; on
        // Linux it does not allow two listeners on one port.
        if (step = "open", acceptor.open(endpoint.protocol(), ec); !ec) {
            if (step = "configure", acceptor.set_option(tcp::acceptor::reuse_address(true), ec); !ec) {
                if (step = "bind", acceptor.bind(endpoint, ec); !ec) {
                    step = "listen";
                    acceptor.listen(asio::socket_base::max_listen_connections, ec);
                }
            }
        }
    }
    if (ec) {
        listener->close();
        return fail(BridgeStartError{ec, "cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + step +
                                             "): " + ec.message()});
    }
    std::uint16_t bound = 0;
    {
        MutexLock lock(listener->mutex);
        bound = listener->acceptor.local_endpoint(ec).port();
    }
    {
        MutexLock lock(impl_->lifecycleMutex);
        impl_->listener = listener;
        impl_->effectiveCap = cap;
        impl_->state->setListening(true, bound);
    }
    listener->acceptNext();
    return bound;
}

void BrowserTabBridgeServer::stop() {
    MutexLock serial(impl_->startStopMutex);
    impl_->stopListening();
}

bool BrowserTabBridgeServer::isRunning() const { return impl_->state->isRunning(); }
std::uint16_t BrowserTabBridgeServer::activePort() const { return impl_->state->activePort(); }

bool BrowserTabBridgeServer::isAllowedOrigin(const std::optional<std::string>& origin) {
    return isAllowedBridgeOrigin(origin);
}

bool BrowserTabBridgeServer::isPopoverOpen() const { return impl_->state->isPopoverOpen(); }
void BrowserTabBridgeServer::setPopoverOpen(bool open) { impl_->state->setPopoverOpen(open); }

BrowserTabBridgeSnapshot BrowserTabBridgeServer::snapshot(Clock::TimePoint now, Clock::Duration maxAge) const {
    return impl_->state->snapshot(now, maxAge);
}

bool BrowserTabBridgeServer::pruneStaleClients(Clock::Duration maxAge, Clock::TimePoint now) {
    return impl_->state->pruneStaleClients(maxAge, now);
}

void BrowserTabBridgeServer::enqueueCommand(const std::string& clientID, const BrowserTabCommand& command) {
    impl_->state->enqueueCommand(clientID, command);
}

std::size_t BrowserTabBridgeServer::openConnectionCount() const {
    return impl_->openCount->load(std::memory_order_relaxed);
}

std::size_t BrowserTabBridgeServer::maxConnections() const {
    MutexLock lock(impl_->lifecycleMutex);
    return impl_->effectiveCap;
}

std::size_t BrowserTabBridgeServer::pendingLongPollCount() const { return impl_->state->pendingLongPollCount(); }

} // namespace quon
