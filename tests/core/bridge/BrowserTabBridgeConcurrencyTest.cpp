/*
 * Stress-tests the tab bridge under concurrent load in three ways: real HTTP polls, syncs, command
 * producers and popover toggles against a running server; a stop during traffic followed by a
 * restart; and, with no sockets, direct calls into BrowserTabBridgeState whose poll timeouts run
 * as real work on a DispatchQueue. Each test runs its threads for a bounded time or count and
 * joins them. It then checks tallies kept in atomics or under a mutex: each request got at most
 * one well-formed answer, each command id reached its client exactly once, and no long poll is
 * left pending. QueueScheduler and ExchangeProbe are the doubles for the socket-free test: one
 * turns scheduled work into cancellable queue items, the other counts answers, cancels and
 * malformed responses per request.
 */
#include "BridgeTestFixture.h"

#include "core/bridge/BrowserTabBridgeState.h"
#include "runtime/DispatchQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace quon::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Accepts only a 200 answer that arrived before the client's deadline with correct framing, whose
// JSON object has ok set to true, a boolean popoverOpen and a commands array; a missing ok fails
// because value() falls back to false.
bool isWellFormedCommandsAnswer(const RawHttpResponse& r) {
    return r.answered && !r.timedOut && r.status == 200 && r.framingOK && r.json.is_object() &&
           r.json.value("ok", false) && r.json.contains("popoverOpen") && r.json["popoverOpen"].is_boolean() &&
           r.json.contains("commands") && r.json["commands"].is_array();
}

class BrowserTabBridgeConcurrencyTest : public BridgeServerFixture {};

// Pollers (two per client, so they displace each other), command producers, syncing clients and
// a popover toggler all at once. Every poll must get exactly one well-formed answer, and every
// command must reach its client exactly once (through a poll, a sync or the final drain).
TEST_F(BrowserTabBridgeConcurrencyTest, EveryPollAnsweredOnceAndEveryCommandDeliveredOnce) {
    // Four clients for eight pollers, so two poller threads share each client.
    const std::vector<std::string> clients{"c0", "c1", "c2", "c3"};
    std::atomic<bool> running{true};
    std::mutex resultsMutex;
    std::map<std::string, int> deliveries; // command id -> times seen
    std::vector<std::string> failures;
    // Counts finished polls so the test can require real progress (more than 20) over the run.
    std::atomic<int> polls{0};

    // All bookkeeping happens under one mutex. A malformed answer is logged with its first 200 raw
    // bytes and its commands are not counted. Each command in a good answer bumps the count for
    // its id, and an entry without an id is counted under "?".
    auto record = [&](const RawHttpResponse& r, const std::string& what) {
        std::lock_guard lock(resultsMutex);
        if (!isWellFormedCommandsAnswer(r)) {
            failures.push_back(what + ": " + r.raw.substr(0, 200) + (r.timedOut ? " (timed out)" : ""));
            return;
        }
        for (const auto& c : r.json["commands"]) ++deliveries[c.value("id", "?")];
    };

    std::vector<std::thread> threads;
    // clients.size() * 2 = 8 pollers; poller i uses clients[i % 4], so threads i and i + 4 keep
    // displacing each other's waiting poll.
    for (std::size_t i = 0; i < clients.size() * 2; ++i) {
        threads.emplace_back([&, i] {
            // Seeding with the thread index makes each poller's wait sequence repeatable; waits
            // run from 0 to 119 ms, so some polls return at once and others wait.
            std::mt19937 rng(static_cast<unsigned>(i));
            while (running.load()) {
                const int wait = static_cast<int>(rng() % 120);
                record(poll(clients[i % clients.size()], wait), "poll");
                polls.fetch_add(1);
            }
        });
    }
    // A shared counter across both producers keeps ids unique, and its final value is the number
    // of commands enqueued.
    std::atomic<int> enqueued{0};
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(100U + static_cast<unsigned>(p));
            while (running.load()) {
                const int n = enqueued.fetch_add(1);
                const std::string id = "p" + std::to_string(p) + "-" + std::to_string(n);
                // focusTab never coalesces, so every id must arrive.
                server->enqueueCommand(clients[rng() % clients.size()],
                                       {id, BrowserTabCommandKind::focusTab, 1, std::nullopt, std::nullopt, std::nullopt});
                // A pause of 300 to 999 µs between commands lets polls and syncs interleave with
                // enqueues.
                std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 700));
            }
        });
    }
    // A sync returns the client's queue as well, so this thread competes with the pollers for the
    // same commands.
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        while (running.load()) {
            record(sync({{"clientId", clients[rng() % clients.size()]}, {"tabs", {{{"tabId", 1}, {"audible", true}}}}}),
                   "sync");
            std::this_thread::sleep_for(3ms);
        }
    });
    // Each flip changes the popover value and so answers pending polls, while the snapshot call
    // adds a concurrent reader of the state.
    threads.emplace_back([&] {
        bool open = false;
        while (running.load()) {
            open = !open;
            server->setPopoverOpen(open);
            (void)server->snapshot(clock.now());
            std::this_thread::sleep_for(7ms);
        }
    });

    // After 1.5 s of traffic the flag stops every loop, and the join ensures no producer is still
    // enqueuing before the drain.
    std::this_thread::sleep_for(1500ms);
    running.store(false);
    for (auto& t : threads) t.join();

    // Zero-wait polls after all threads have stopped collect what is still queued, so every
    // command is counted before the exactly-once checks.
    for (const auto& c : clients) record(poll(c, 0), "drain");
    // The streamed message is only evaluated when the assertion fails, so front() is read only on
    // a non-empty list.
    ASSERT_TRUE(failures.empty()) << failures.size() << " bad answers, first: " << failures.front();
    EXPECT_GT(polls.load(), 20);
    // Equal sizes mean no enqueued id is missing, and the loop below rules out duplicates.
    EXPECT_EQ(static_cast<int>(deliveries.size()), enqueued.load());
    for (const auto& [id, count] : deliveries) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(server->pendingLongPollCount(), 0U);
}

// Stopping while polls wait and arrive: each connection ends with a whole answer or with no
// answer at all, never with a partial one, and a restart serves again.
TEST_F(BrowserTabBridgeConcurrencyTest, StopDuringTrafficNeverSendsPartialAnswers) {
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    // Six pollers over three clients (s0 to s2), so pairs displace each other; each waits up to
    // 2000 ms.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            while (running.load()) {
                const auto r = poll("s" + std::to_string(i % 3), 2000);
                // A timeout or an answered but malformed response is a failure; a connection
                // closed with no answer is allowed.
                if (r.timedOut || (r.answered && !isWellFormedCommandsAnswer(r))) {
                    std::lock_guard lock(mutex);
                    failures.push_back(r.raw.substr(0, 200));
                }
                if (!r.answered) std::this_thread::sleep_for(1ms); // stopped: no listener
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    // Enqueuing for s0 answers a waiting s0 poll with a command just before the stop, so a
    // non-empty answer races the shutdown.
    server->enqueueCommand("s0", {"x", BrowserTabCommandKind::focusTab, 1, {}, {}, {}});
    server->stop();
    // For 50 ms after the stop the pollers keep retrying against the closed port.
    std::this_thread::sleep_for(50ms);
    running.store(false);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    // stop must release every waiting poll.
    EXPECT_EQ(server->pendingLongPollCount(), 0U);
    // start(0) picks a new port, so the fixture's port is updated before the last poll.
    auto again = server->start(0);
    ASSERT_TRUE(again.ok());
    port = again.value();
    EXPECT_TRUE(isWellFormedCommandsAnswer(poll("s0", 0)));
}

// The same exactly-once rule without sockets, at a much higher rate: real time-outs on a
// dispatch queue race commands, displacing polls, popover changes and resets.
class QueueScheduler final : public BridgeTimerScheduler {
public:
    // Schedules the work on the queue after the delay and returns a Cancel that cancels that
    // queued item.
    Cancel schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        auto item = queue.asyncAfter(delay, std::move(work));
        return [item] { item.cancel(); };
    }
    DispatchQueue queue{"bridge-test-timers"};
};

class ExchangeProbe final : public BridgeExchange {
public:
    // Counts answers instead of sending them; a response is well-formed only if it starts with the
    // 200 status line and the text after the first blank line parses as JSON.
    void respond(std::string response) override {
        if (!isWellFormed(response)) malformed.fetch_add(1);
        responses.fetch_add(1);
    }
    void cancel() override { cancels.fetch_add(1); }
    static bool isWellFormed(const std::string& r) {
        const auto body = r.find("\r\n\r\n");
        return r.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && body != std::string::npos &&
               json::accept(r.substr(body + 4));
    }
    // Atomic because a probe can be answered from a handle call, the enqueuing thread, the
    // toggling thread or a timer on the queue.
    std::atomic<int> responses{0};
    std::atomic<int> cancels{0};
    std::atomic<int> malformed{0};
};

TEST_F(BrowserTabBridgeConcurrencyTest, StateAnswersEachWaiterExactlyOnce) {
    QueueScheduler timers;
    ManualClock manual;
    // The state reads time from a manual clock but gets real timers from the queue, so timeouts
    // race the other threads.
    auto state = std::make_shared<BrowserTabBridgeState>(manual, timers, nullptr);
    std::mutex probesMutex;
    std::vector<std::shared_ptr<ExchangeProbe>> probes;

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    // Four threads issue 400 polls each, 1600 in all, over three clients with waits of 0 to 3 ms,
    // so polls are answered at once, displaced, answered by commands or popover flips, or expire.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            std::mt19937 rng(static_cast<unsigned>(i));
            for (int n = 0; n < 400; ++n) {
                // Each probe is stored before handle is called so it can be checked after every
                // thread ends.
                auto probe = std::make_shared<ExchangeProbe>();
                {
                    std::lock_guard lock(probesMutex);
                    probes.push_back(probe);
                }
                HttpRequest request;
                request.method = "GET";
                request.path = "/api/v1/commands";
                request.query = {{"clientId", "c" + std::to_string(rng() % 3)},
                                 {"waitMs", std::to_string(rng() % 4)}};
                state->handle(request, probe);
            }
        });
    }
    // Enqueues setVolume commands as fast as possible; only answer counts are checked here, not
    // delivery.
    threads.emplace_back([&] {
        int n = 0;
        while (running.load()) {
            state->enqueueCommand("c" + std::to_string(n % 3),
                                  {std::to_string(n), BrowserTabCommandKind::setVolume, 1, {}, 0.5, {}});
            ++n;
        }
    });
    threads.emplace_back([&] {
        bool open = false;
        while (running.load()) state->setPopoverOpen(open = !open);
    });
    // Only the four poll threads end on their own; clearing the flag afterwards stops the producer
    // and the toggler.
    for (int i = 0; i < 4; ++i) threads[static_cast<std::size_t>(i)].join();
    running.store(false);
    for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();

    // Let every remaining time-out (at most 3 ms) fire.
    for (int i = 0; i < 400 && state->pendingLongPollCount() > 0; ++i) std::this_thread::sleep_for(5ms);
    timers.queue.sync([] {});
    ASSERT_EQ(state->pendingLongPollCount(), 0U);
    ASSERT_EQ(probes.size(), 1600U);
    for (const auto& p : probes) {
        // Every request gets exactly one outcome and it must be an answer: no poll is cancelled,
        // even a displaced one.
        ASSERT_EQ(p->responses.load() + p->cancels.load(), 1);
        ASSERT_EQ(p->cancels.load(), 0);
        ASSERT_EQ(p->malformed.load(), 0);
    }
}

} // namespace
} // namespace quon::testing
