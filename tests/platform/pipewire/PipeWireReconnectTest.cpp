// ctest-label: concurrency
// The PipeWire backend when its daemon crashes under a running session: the backend's reconnect
// thread, the engine's listener queue and the real-time thread all run here, so this file also runs
// under ThreadSanitizer.

#include "platform/pipewire/PipeWireBackendFixture.h"

#include <gtest/gtest.h>

#include <map>

namespace quon {
namespace {

using test::PipeWireBackendTest;
using test::PipeWireSession;
using test::toDecibels;

TEST_F(PipeWireBackendTest, ADaemonCrashTearsSessionsDownAndTheNextRefreshRebuildsThem) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    // What the view model keeps for the channel and hands to every refresh.
    const std::map<std::string, AppChannelPreference> preferences = {{request.channelID, {0.5, false, 0.0}}};

    // The daemon dies under a running session: the devices and the process go, and the engine,
    // told through its listeners, ends the session without touching what went away.
    std::string error;
    ASSERT_TRUE(session.crash(error)) << error;
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return !hardware->isConnected(); }));
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        engine.waitForListenerQueue();
        return !engine.isTapActive(request.channelID);
    }));
    EXPECT_TRUE(devices->listDevices().empty());
    EXPECT_FALSE(playerChannel().has_value());
    EXPECT_FALSE(hardware->supportsProcessTaps());
    AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
    // A refresh while the daemon is away builds nothing and fails nothing.
    engine.reconcileHelperProcesses(enumerator.activeAudioProcesses({}, preferences), {}, {});
    EXPECT_EQ(engine.activeTapCount(), 0);

    // The daemons come back (the player, whose connection died with them, is started again): the
    // backend finds them by itself, and the next refresh rebuilds the tap with the channel's volume.
    ASSERT_TRUE(session.start({"speakers", "headphones"}, error)) << error;
    session.stopPlayer();
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return hardware->isConnected(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(hardware->reconnectCount(), 1);
    ASSERT_TRUE(PipeWireSession::waitFor([&] {
        auto device = tapdevices::currentDefaultOutputDevice(*devices);
        return device && device->uid == "speakers";
    }));
    startPlayer();
    const double directAgain = session.sinkRMS("speakers");
    ASSERT_GT(directAgain, 0.3);
    engine.reconcileHelperProcesses(enumerator.activeAudioProcesses({}, preferences), {}, {});
    EXPECT_TRUE(engine.isTapActive(request.channelID));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / directAgain), -6.02, 0.5);

    engine.stopAllTaps();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return hardware->ownNodeNames().empty(); }));
}

} // namespace
} // namespace quon
