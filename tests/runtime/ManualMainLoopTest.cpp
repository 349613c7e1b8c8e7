// ctest-label: concurrency
#include "runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace quon {
namespace {

// The loop runs on a virtual clock, so logged times are exact. runUntilIdle runs only "now".
// advance(349ms) reaches the two 100 ms items and runs them in posting order. The last 1 ms
// reaches "debounce".
TEST(ManualMainLoopTest, RunsDelayedWorkInDueOrderAtItsOwnTime) {
    ManualMainLoop loop;
    const auto start = loop.now();
    std::vector<std::pair<std::string, double>> log;
    auto record = [&](std::string name) {
        // name is captured by copy because the lambda outlives the call to record.
        return [&, name] { log.emplace_back(name, secondsBetween(start, loop.now())); };
    };
    loop.postAfter(350ms, record("debounce"));
    loop.postAfter(100ms, record("early"));
    loop.post(record("now"));
    loop.postAfter(100ms, record("early-second"));

    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(loop.advance(349ms), 2u);
    EXPECT_EQ(loop.advance(1ms), 1u);
    const std::vector<std::pair<std::string, double>> expected{
        {"now", 0.0}, {"early", 0.1}, {"early-second", 0.1}, {"debounce", 0.35}};
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].first, expected[i].first);
        EXPECT_NEAR(log[i].second, expected[i].second, 1e-9);
    }
    EXPECT_NEAR(secondsBetween(start, loop.now()), 0.35, 1e-9);
}

// Cancelling removes the item from pendingCount at once, not only when its time comes.
TEST(ManualMainLoopTest, CancelledWorkNeverRunsAndIsNotPending) {
    ManualMainLoop loop;
    int runs = 0;
    auto item = loop.postAfter(2600ms, [&] { ++runs; });
    EXPECT_EQ(loop.pendingCount(), 1u);
    item.cancel();
    EXPECT_EQ(loop.pendingCount(), 0u);
    loop.advance(10s);
    EXPECT_EQ(runs, 0);
}

// The first tick is due at exactly 2500 ms. 20 s more would allow many ticks, but the callback
// cancels itself on the third, so nothing stays pending.
TEST(ManualMainLoopTest, RepeatTicksEveryIntervalUntilCancelledEvenFromInside) {
    ManualMainLoop loop;
    int ticks = 0;
    // Declared before the repeat call so the callback can reference it to cancel itself.
    WorkItem timer;
    timer = loop.repeat(2500ms, [&] {
        if (++ticks == 3) timer.cancel();
    });
    loop.advance(2499ms);
    EXPECT_EQ(ticks, 0);
    loop.advance(1ms);
    EXPECT_EQ(ticks, 1);
    loop.advance(20s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

// Work posted by running immediate work runs in the same runUntilIdle call, after items already
// queued, and is included in the returned 3.
TEST(ManualMainLoopTest, WorkPostedByWorkForNowRunsInTheSameIdleRun) {
    ManualMainLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] { order.push_back(3); });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_EQ(loop.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Posts from four threads only queue work; all of it runs on the thread that calls runUntilIdle.
TEST(ManualMainLoopTest, PostsFromOtherThreadsRunOnTheDrivingThread) {
    ManualMainLoop loop;
    std::vector<std::thread::id> ranOn;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loop.post([&] { ranOn.push_back(std::this_thread::get_id()); }); });
    for (auto& t : threads) t.join();
    loop.runUntilIdle();
    ASSERT_EQ(ranOn.size(), 4u);
    for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

} // namespace
} // namespace quon
