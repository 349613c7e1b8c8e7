#include "runtime/DispatchQueue.h"
#include "runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace quon {
namespace {

// Many threads submitting, syncing and cancelling at once; run under ThreadSanitizer in CI.
TEST(RuntimeConcurrencyTest, QueueAndManualLoopTolerateConcurrentSubmitters) {
    DispatchQueue queue("q");
    ManualMainLoop loop;
    std::atomic<int> queued{0};
    int counter = 0; // only touched on the queue
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                queue.async([&] { ++counter; });
                auto item = queue.asyncAfter(1ms, [&] { ++counter; });
                if (i % 2 == 0) item.cancel();
                if (i % 50 == 0) queue.sync([] {});
                loop.post([&] { ++queued; });
                (void)loop.now();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Delayed work runs in due order, so once an item due later than all of them has run, every
    // delayed item has either run or been skipped as cancelled.
    int seen = 0;
    std::promise<void> drained;
    queue.asyncAfter(20ms, [&] {
        seen = counter;
        drained.set_value();
    });
    ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
    // Every immediate item and every never-cancelled delayed item ran; a cancel that came after
    // its item had already run cannot undo it, so up to all 1600 may have run.
    EXPECT_GE(seen, 1200);
    EXPECT_LE(seen, 1600);
    loop.runUntilIdle();
    EXPECT_EQ(queued.load(), 800);
}

} // namespace
} // namespace quon
