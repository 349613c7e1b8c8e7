// ctest-label: concurrency
#include "runtime/DispatchQueue.h"
#include "runtime/AsioMainLoop.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/Result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace quon {
namespace {

// A hundred async items must run one at a time, in submission order, on the queue's own thread.
TEST(DispatchQueueTest, RunsWorkSeriallyInSubmissionOrderOnItsOwnThread) {
    DispatchQueue queue("com.quonlabs.test.serial");
    std::vector<int> order; // only touched on the queue
    std::atomic<bool> allOnQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            if (!queue.isCurrent()) allOnQueue = false;
            order.push_back(i);
        });
    }
    // Because the queue is serial, an empty sync returns only after every earlier async item has
    // finished, so order is complete and visible here.
    queue.sync([] {});
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(allOnQueue);
    // From the test thread isCurrent is false, while inside the items it was true.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "com.quonlabs.test.serial");
}

TEST(DispatchQueueTest, SyncFromTheQueueItselfRunsInlineInsteadOfDeadlocking) {
    DispatchQueue queue("q");
    int value = 0;
    // The inner sync is issued from the queue's own thread; if it waited for the queue it would
    // wait on itself, so it must run inline.
    queue.sync([&] { queue.sync([&] { value = 42; }); });
    EXPECT_EQ(value, 42);
}

TEST(DispatchQueueTest, DelayedWorkRunsAfterImmediateWorkAndCancelledWorkNever) {
    DispatchQueue queue("q");
    std::promise<void> done;
    std::vector<std::string> order;
    // asyncAfter returns a handle whose cancel() stops the item from running.
    auto cancelled = queue.asyncAfter(5ms, [&] { order.emplace_back("cancelled"); });
    queue.asyncAfter(20ms, [&] {
        order.emplace_back("late");
        done.set_value();
    });
    queue.asyncAfter(10ms, [&] { order.emplace_back("early"); });
    // Immediate work goes ahead of every delayed item, whatever order they were posted in.
    queue.async([&] { order.emplace_back("now"); });
    cancelled.cancel();
    // "late" is due last, so once it has run, the earlier delayed items have had their turn; 5 s
    // bounds a hang.
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // Waits for the item that set the promise to return before order is read on this thread.
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

// The first item sleeps, so the destructor must wait for queued work. The 1 h item must be
// dropped, so ran ends at 2 and not 102.
TEST(DispatchQueueTest, DestructionRunsQueuedWorkAndDropsFutureWork) {
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("q");
        queue.async([&] { std::this_thread::sleep_for(5ms); ++ran; });
        queue.async([&] { ++ran; });
        queue.asyncAfter(1h, [&] { ran += 100; });
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(BackgroundExecutorTest, ManualExecutorHoldsWorkUntilRun) {
    ManualBackgroundExecutor executor;
    int ran = 0;
    executor.submit([&] {
        ++ran;
        executor.submit([&] { ++ran; });
    });
    // One pending item: the inner submit only happens when the outer item runs.
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_EQ(ran, 0);
    // runAll also runs work submitted while it runs, so it counts both items.
    EXPECT_EQ(executor.runAll(), 2u);
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(executor.runNext());
}

TEST(BackgroundExecutorTest, ThreadPoolFinishesSubmittedWorkBeforeDestruction) {
    std::atomic<int> ran{0};
    {
        // The pool's destructor must drain all 50 items before the block ends.
        ThreadPoolExecutor pool(2);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

// Covers a cancelled postAfter, a repeat that cancels itself on its third tick, a post from
// another thread made before run(), and stop() ending run().
TEST(AsioMainLoopTest, PostTimersRepeatAndStop) {
    AsioMainLoop loop;
    std::vector<std::string> order;
    int ticks = 0;
    auto cancelled = loop.postAfter(1ms, [&] { order.emplace_back("cancelled"); });
    cancelled.cancel();
    // timer is referenced inside its own callback; that works because run() starts after the
    // assignment.
    WorkItem timer = loop.repeat(2ms, [&] {
        if (++ticks == 3) {
            timer.cancel();
            loop.postAfter(5ms, [&] {
                order.emplace_back("stop");
                loop.stop();
            });
        }
    });
    loop.post([&] { order.emplace_back("first"); });
    std::thread other([&] { loop.post([&] { order.emplace_back("from-other-thread"); }); });
    other.join();
    loop.run();
    EXPECT_EQ(ticks, 3);
    // Only the ends are checked: "first" was posted before the other thread's item, and "stop"
    // comes last.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.front(), "first");
    EXPECT_EQ(order.back(), "stop");
}

// fail() marks the error side, so Result<int, int> still tells 3-as-value from 7-as-error; a
// default Result<void> is ok.
TEST(ResultTest, HoldsValueOrErrorEvenWhenTypesMatch) {
    Result<int, int> good = 3;
    Result<int, int> bad = fail(7);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.value(), 3);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), 7);
    Result<void, std::string> done;
    Result<void, std::string> failed = fail(std::string("no"));
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(failed.error(), "no");
}

} // namespace
} // namespace quon
