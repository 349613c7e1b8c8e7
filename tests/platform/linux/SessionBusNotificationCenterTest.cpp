/*
 * Checks that a notification posted on one session-bus connection reaches the observers of its
 * name on another connection, runs on the executor the subscriber gave, and stops once the
 * observer handle is reset. It also drives two suite command buses across connections and checks
 * the file fallback when no bus is reachable. TestQueue is the executor: the centre pushes work
 * into it under a mutex and the test thread drains it in runUntil, so every callback runs on the
 * test thread.
 */
#include "platform/linux/SessionBusNotificationCenter.h"

#include "kit/suite/QuonSuiteCommandBus.h"
#include "runtime/ManualMainLoop.h"
#include "support/PrivateSessionBus.h"
#include "support/TempDir.h"
#include "support/TestLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

// The queue the tests hand to the centre: received notifications wait here until the test thread
// runs them, so a test sees exactly what was delivered and on which thread.
class TestQueue {
public:
    // The callable captures this, so a queue has to outlive every centre it was given to; each
    // test declares its queues before its centres, so they are destroyed after them.
    SessionBusNotificationCenter::Executor executor() {
        return [this](std::function<void()> work) {
            {
                std::lock_guard lock(mutex_);
                work_.push_back(std::move(work));
            }
            ready_.notify_all();
        };
    }
    // Runs queued work on this thread until `done` holds; false after 10 s without it.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is fixed once, so 10 s bounds the whole call, not the wait for each item.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The condition is checked before each item, so a condition that already holds returns at
        // once and leaves queued work in place.
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // The predicate form rechecks after spurious wakeups and returns false only when
                // the deadline passes with the queue still empty.
                if (!ready_.wait_until(lock, deadline, [&] { return !work_.empty(); })) return false;
                work = std::move(work_.front());
                work_.pop_front();
            }
            // Run outside the lock, so work that posts again through the executor can take the
            // mutex without deadlocking.
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
};

class SessionBusNotificationCenterConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << bus_.error(); }

    std::shared_ptr<SessionBusNotificationCenter> connect(TestQueue& queue) {
        auto center = SessionBusNotificationCenter::connect(queue.executor());
        // A non-fatal check: on failure the helper returns nullptr, and the caller's
        // ASSERT_TRUE(poster && subscriber) ends the test.
        EXPECT_TRUE(center) << (center ? "" : center.error());
        return center ? center.value() : nullptr;
    }

    test::PrivateSessionBus bus_;
};

struct Received {
    std::string name;
    std::string payload;
    std::thread::id thread;
};

TEST_F(SessionBusNotificationCenterConcurrencyTest, ASignalFromOneConnectionReachesTheSubscribersOfItsName) {
    TestQueue posterQueue;
    TestQueue subscriberQueue;
    auto poster = connect(posterQueue);
    auto subscriber = connect(subscriberQueue);
    ASSERT_TRUE(poster && subscriber);

    std::vector<Received> got;
    const auto record = [&](const QuonNotification& n) {
        const auto* payload = std::any_cast<std::string>(&n.object);
        got.push_back({n.name, payload ? *payload : "", std::this_thread::get_id()});
    };
    // The returned handles hold the subscriptions; resetting one, as done below, removes that
    // observer.
    auto commands = observe(subscriber, "com.quonlabs.suite.command.quonmixer", record);
    auto marker = observe(subscriber, "marker", record);
    std::vector<std::string> posterSaw;
    auto own = observe(poster, "com.quonlabs.suite.command.quonmixer",
                       [&](const QuonNotification& n) { posterSaw.push_back(n.name); });

    poster->post("com.quonlabs.suite.telemetryUpdated"); // nobody on the other side asked for it
    poster->post("com.quonlabs.suite.command.quonmixer", std::string("org.example.player"));
    poster->post("marker");
    // Waiting for two deliveries and then demanding exactly two shows that the telemetry post,
    // sent first with no observer here, was not delivered.
    ASSERT_TRUE(subscriberQueue.runUntil([&] { return got.size() >= 2; }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "com.quonlabs.suite.command.quonmixer");
    EXPECT_EQ(got[0].payload, "org.example.player");
    EXPECT_EQ(got[0].thread, std::this_thread::get_id()); // on the queue the subscriber chose
    EXPECT_EQ(got[1].name, "marker");
    // The poster's own observers hear it too, through the bus like everyone else.
    ASSERT_TRUE(posterQueue.runUntil([&] { return posterSaw.size() == 1; }));

    // After removal the name is no longer delivered (the bus keeps one sender's signals in order,
    // so the marker posted after it proves it did not come).
    commands.reset();
    // With the command observer gone, the same name is posted again and then a marker; exactly one
    // more delivery, the marker, is expected.
    poster->post("com.quonlabs.suite.command.quonmixer");
    poster->post("marker");
    ASSERT_TRUE(subscriberQueue.runUntil([&] { return got.size() >= 3; }));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].name, "marker");
}

TEST_F(SessionBusNotificationCenterConcurrencyTest, AnObserverOfEveryNameAndOneOfANameEachGetASignalOnce) {
    TestQueue queue;
    auto poster = connect(queue);
    auto subscriber = connect(queue);
    ASSERT_TRUE(poster && subscriber);
    int everything = 0;
    int named = 0;
    // An empty name observes every notification, so x and y both reach it, while only x reaches
    // the named observer.
    auto all = observe(subscriber, "", [&](const QuonNotification&) { ++everything; });
    auto one = observe(subscriber, "x", [&](const QuonNotification&) { ++named; });
    poster->post("x");
    poster->post("y");
    ASSERT_TRUE(queue.runUntil([&] { return everything == 2 && named == 1; }));
    // Posted by the same sender after the others: once it is in, nothing else can still be on its way.
    poster->post("z");
    ASSERT_TRUE(queue.runUntil([&] { return everything == 3; }));
    EXPECT_EQ(named, 1);
}

// Both command buses share one temporary folder but have their own centres, queues and main loops,
// standing for two processes.
TEST_F(SessionBusNotificationCenterConcurrencyTest, ACommandSentFromOneProcessReachesTheListeningBusOfAnother) {
    test::TempDir dir{"quon-bus-commands"};
    TestQueue senderQueue;
    TestQueue mixerQueue;
    auto senderCenter = connect(senderQueue);
    auto mixerCenter = connect(mixerQueue);
    ASSERT_TRUE(senderCenter && mixerCenter);
    ManualMainLoop mixerLoop;
    ManualMainLoop senderLoop;
    QuonSuiteCommandBus mixer(mixerLoop, QuonSuiteBusOptions{dir.path(), mixerCenter, nullptr});
    QuonSuiteCommandBus sender(senderLoop, QuonSuiteBusOptions{dir.path(), senderCenter, nullptr});
    std::vector<QuonSuiteCommandEnvelope> received;
    auto listening = mixer.startListening(QuonSuiteApp::quonMixer, [&](const auto& e) { received.push_back(e); });

    ASSERT_TRUE(
        sender.send(QuonSuiteCommandKind::mixerMuteAllActive, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer));
    // The predicate pumps the mixer's main loop after each queued notification, so work the
    // command bus hands to that loop runs before received is checked.
    ASSERT_TRUE(mixerQueue.runUntil([&] {
        mixerLoop.runUntilIdle();
        return !received.empty();
    }));
    EXPECT_EQ(received[0].kind, QuonSuiteCommandKind::mixerMuteAllActive);
    EXPECT_FALSE(std::filesystem::exists(mixer.commandFile(QuonSuiteApp::quonMixer)));
}

TEST(SessionBusNotificationCenterTest, WithoutABusTheFilesStillWorkAndTheLogSaysOnceThatNotificationsAreOff) {
    test::TempDir dir{"quon-no-bus"};
    const auto missing = "unix:path=" + (dir.path() / "no-bus-here").string();
    auto direct = SessionBusNotificationCenter::connect([](std::function<void()> work) { work(); }, missing);
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().find("session bus"), std::string::npos);

    // The variable is saved and put back right after makeSuiteNotificationCenter, before any
    // assertion, so a failing ASSERT cannot leave the unreachable address for later tests.
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = previous ? previous : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", missing.c_str(), 1);
    test::TestLogger log;
    auto center = makeSuiteNotificationCenter([](std::function<void()> work) { work(); }, log.get());
    if (previous) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Even without a bus a centre is returned, and it logs exactly one warning.
    ASSERT_NE(center, nullptr);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("notifications are off"), std::string::npos);

    ManualMainLoop loop;
    QuonSuiteCommandBus bus(loop, QuonSuiteBusOptions{dir.path(), center, log.get()});
    int calls = 0;
    auto listening = bus.startListening(QuonSuiteApp::quonMixer, [&](const auto&) { ++calls; });
    ASSERT_TRUE(
        bus.send(QuonSuiteCommandKind::mixerUnmuteAll, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer));
    loop.runUntilIdle();
    // The command still arrives through the shared folder, and sending and listening add no second
    // warning.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.warnings().size(), 1u);
}

} // namespace
} // namespace quon
