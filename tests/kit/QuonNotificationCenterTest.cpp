// ctest-label: concurrency
#include "kit/system/QuonNotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace quon {
namespace {

TEST(QuonNotificationCenterTest, DeliversByNameInRegistrationOrderUntilRemoved) {
    // observe() takes this shared centre to build a handle that removes its observer once the
    // handle is reset or destroyed.
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    std::vector<std::string> calls;
    // addObserver() returns a token that must be removed by hand, while observe() ties removal to
    // a handle. An empty name receives every notification.
    const auto first = center->addObserver("a", [&](const QuonNotification& n) {
        calls.push_back("first:" + n.name + ":" + std::to_string(std::any_cast<int>(n.object)));
    });
    auto second = observe(center, "a", [&](const QuonNotification&) { calls.push_back("second"); });
    auto everything = observe(center, "", [&](const QuonNotification& n) { calls.push_back("all:" + n.name); });

    center->post("a", 7);
    center->post("b");
    // Calls follow registration order, and "b" reaches only the empty-name observer. The second
    // argument of post() arrives as the notification object.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:a:7", "second", "all:a", "all:b"}));

    calls.clear();
    center->removeObserver(first);
    center->removeObserver(first); // unknown tokens are ignored
    second.reset();
    { QuonObservation moved = std::move(everything); } // the moved-to handle removes it
    everything.reset();                                // the moved-from one holds nothing
    center->post("a", 1);
    EXPECT_TRUE(calls.empty());
}

TEST(QuonNotificationCenterTest, ObserversMayChangeRegistrationsFromTheirCallback) {
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    int selfRemovingCalls = 0;
    int nestedCalls = 0;
    // Set before addObserver() returns, and the callback captures it by reference, so the callback
    // reads the real token when it runs.
    QuonObserverToken self = 0;
    // The callback removes itself and posts from inside a delivery. The nested post is delivered
    // before post() returns, and the second "tick" finds no observer, so both counts end at 1.
    self = center->addObserver("tick", [&](const QuonNotification&) {
        ++selfRemovingCalls;
        center->removeObserver(self); // must not wait for its own call
        center->post("nested");
    });
    auto nested = observe(center, "nested", [&](const QuonNotification&) { ++nestedCalls; });
    center->post("tick");
    center->post("tick");
    EXPECT_EQ(selfRemovingCalls, 1);
    EXPECT_EQ(nestedCalls, 1);
}

TEST(QuonNotificationCenterTest, AThrowingObserverDoesNotStopTheOthers) {
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    int reached = 0;
    // post() catches what an observer throws and carries on with the next observer.
    auto thrower = observe(center, "x", [](const QuonNotification&) { throw std::runtime_error("observer"); });
    auto other = observe(center, "x", [&](const QuonNotification&) { ++reached; });
    EXPECT_NO_THROW(center->post("x"));
    EXPECT_EQ(reached, 1);
}

TEST(QuonNotificationCenterConcurrencyTest, PostsFromAnotherThreadRunThereAndRemovalWaitsForThem) {
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    // entered signals that the callback is running, and release holds it there until the test lets
    // go; the shared future lets the callback wait on it.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> callbackFinished{false};
    std::thread::id callbackThread;
    // Touched only inside the callback, so that entered is set just once even if the callback ran
    // again.
    bool promised = false;
    std::atomic<int> workCalls{0};
    const auto token = center->addObserver("work", [&](const QuonNotification&) {
        ++workCalls;
        callbackThread = std::this_thread::get_id();
        if (!promised) {
            promised = true;
            entered.set_value();
        }
        releaseFuture.wait();
        callbackFinished = true;
    });

    std::thread poster([&] { center->post("work"); });
    // Ten seconds only bounds a hang. callbackThread is written before entered is set, so this
    // read sees the poster's id.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(callbackThread, poster.get_id());

    // The centre's lock is not held during the callback: other threads can still register and post.
    std::atomic<int> otherCalls{0};
    auto other = observe(center, "other", [&](const QuonNotification&) { ++otherCalls; });
    center->post("other");
    EXPECT_EQ(otherCalls, 1);

    // Removal runs on its own thread because it blocks until the running callback returns; 50 ms
    // without finishing shows it is waiting.
    auto removal = std::async(std::launch::async, [&] { center->removeObserver(token); });
    EXPECT_EQ(removal.wait_for(50ms), std::future_status::timeout); // still inside the callback
    release.set_value();
    ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(callbackFinished);
    poster.join();
    // After removal has returned, a new post reaches nothing, so the count stays at 1.
    center->post("work");
    EXPECT_EQ(workCalls, 1);
}

TEST(QuonNotificationCenterConcurrencyTest, ManyThreadsPostAddAndRemoveWithoutLosingCalls) {
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    std::atomic<int> stableCalls{0};
    // Four threads each add a throwaway observer, post, and drop it 500 times. The stable observer
    // must see all 2000 posts, so registrations changing during a post never cost it a delivery.
    auto stable = observe(center, "n", [&](const QuonNotification&) { ++stableCalls; });
    constexpr int kThreads = 4;
    constexpr int kPosts = 500;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int p = 0; p < kPosts; ++p) {
                auto transient = observe(center, "n", [](const QuonNotification&) {});
                center->post("n");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(stableCalls, kThreads * kPosts);
}

} // namespace
} // namespace quon
