#include "runtime/DispatchQueue.h"
#include "runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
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
    std::this_thread::sleep_for(20ms);
    int seen = 0;
    queue.sync([&] { seen = counter; });
    EXPECT_GE(seen, 800);
    EXPECT_LE(seen, 1200);
    loop.runUntilIdle();
    EXPECT_EQ(queued.load(), 800);
}

} // namespace
} // namespace quon
