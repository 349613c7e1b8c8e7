// Streams the mixer does not process must never notice it: whatever taps come and go, and when the
// mixer dies, the graph keeps asking them for audio. The file-player stand-in below is what
// PipeWire 0.3.65 stops serving when the device's quantum changes twice within milliseconds (see
// holdLatencyLocked in the backend), which a tap of the stream with the group's smallest latency
// used to cause.

#include "platform/pipewire/PipeWireBackendFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace quon {
namespace {

using test::PipeWireBackendTest;
using test::PipeWireSession;
using test::toDecibels;
using test::toneAmplitude;
using namespace std::chrono_literals;

// Samples a player's buffer count every 100 ms on a thread of its own and keeps the longest time
// the count stood still. A stalled stream stands still for good; a busy machine only for a moment.
class BufferWatch {
public:
    explicit BufferWatch(std::string counterPath) : path_(std::move(counterPath)) {
        thread_ = std::thread([this] {
            auto last = PipeWireSession::bufferCount(path_);
            auto since = std::chrono::steady_clock::now();
            while (running_) {
                std::this_thread::sleep_for(100ms);
                const auto now = std::chrono::steady_clock::now();
                const auto count = PipeWireSession::bufferCount(path_);
                if (count != last) {
                    last = count;
                    since = now;
                }
                const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
                longest_ = std::max(longest_.load(), still);
            }
        });
    }
    ~BufferWatch() { stop(); }
    BufferWatch(const BufferWatch&) = delete;
    BufferWatch& operator=(const BufferWatch&) = delete;

    std::chrono::milliseconds stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return longest_;
    }

private:
    std::string path_;
    std::atomic<bool> running_{true};
    std::atomic<std::chrono::milliseconds> longest_{0ms};
    std::thread thread_;
};

TEST_F(PipeWireBackendTest, StreamsKeepBeingProcessedWhileAnotherAppIsTappedChangedAndReleased) {
    connect();
    const std::string untouchedCount = session.runtimeDir() + "/untouched.count";
    const pid_t untouched =
        session.startOtherPlayer(660.0, toneAmplitude, PipeWireSession::filePlayerStyle(untouchedCount));
    ASSERT_GT(untouched, 0);
    // The tapped app asks for a browser's latency, the smallest in the device's group, and counts
    // its buffers too.
    const std::string tappedCount = session.runtimeDir() + "/tapped.count";
    PipeWireSession::PlayerStyle browser;
    browser.latency = "512/48000";
    browser.counterPath = tappedCount;
    playerPID = session.startPlayer(test::toneHz, toneAmplitude, false, browser);
    ASSERT_GT(playerPID, 0);
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return playerChannel().has_value(); }));
    ASSERT_TRUE(PipeWireSession::waitFor([&] {
        return hardware->linkedTargetsOfProcess(untouched) == std::vector<std::string>{"speakers"} &&
               linkedTo() == std::vector<std::string>{"speakers"};
    })) << graph();
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return PipeWireSession::bufferCount(untouchedCount) > 0; }));

    BufferWatch untouchedWatch(untouchedCount);
    BufferWatch tappedWatch(tappedCount);
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    for (int round = 0; round < 5; ++round) {
        auto request = settings(0.5);
        ASSERT_TRUE(engine.updateChannel(request));
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
        request.isMuted = true;
        ASSERT_TRUE(engine.updateChannel(request));
        std::this_thread::sleep_for(200ms);
        request.isMuted = false;
        request.volume = 1.3;
        ASSERT_TRUE(engine.updateChannel(request));
        std::this_thread::sleep_for(200ms);
        engine.stopAllTaps();
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }))
            << graph();
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LT(untouchedWatch.stop(), 500ms) << "the untouched stream stopped being processed";
    EXPECT_LT(tappedWatch.stop(), 500ms) << "the tapped stream stopped being processed";

    // What the device plays of the untouched player alone is its own tone at its own level.
    session.stopPlayer();
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("speakers",
                                                  [](double level) {
                                                      return std::abs(toDecibels(
                                                                 level / (toneAmplitude / std::sqrt(2.0)))) <= 0.5;
                                                  }) /
                           (toneAmplitude / std::sqrt(2.0))),
                0.0, 0.5);
}

TEST_F(PipeWireBackendTest, StreamsKeepBeingProcessedWhenATappingMixerIsKilled) {
    const std::string untouchedCount = session.runtimeDir() + "/untouched.count";
    ASSERT_GT(session.startOtherPlayer(660.0, toneAmplitude, PipeWireSession::filePlayerStyle(untouchedCount)), 0);
    PipeWireSession::PlayerStyle browser;
    browser.latency = "512/48000";
    playerPID = session.startPlayer(test::toneHz, toneAmplitude, false, browser);
    ASSERT_GT(playerPID, 0);
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return PipeWireSession::bufferCount(untouchedCount) > 0; }));

    // A child process taps the browser-like player, with the latency guard a mixer has, and is
    // killed without any teardown; three times, since a crash without the guard stalls the stream
    // only about every other time. The test process itself never connects to PipeWire, so that
    // its forks start clean.
    PipeWireAudioHardware::Options options;
    options.latencyGuardProgram = QUON_PIPEWIRE_GUARD;
    BufferWatch untouchedWatch(untouchedCount);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(tapInAChildAndKillIt(options, 300ms)) << "the child never tapped the player" << graph();
        // The guard stays a second; the next round starts after it.
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_LT(untouchedWatch.stop(), 500ms) << "the untouched stream stopped being processed";

    // The guard goes a moment after the mixer, and takes its node with it.
    std::string nodes;
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        session.run("pw-cli ls Node 2>/dev/null | grep 'node.name = \"quonmixer.' || true", &nodes);
        return nodes.empty();
    })) << nodes;
}

} // namespace
} // namespace quon
