// Held levels on a real PulseAudio server: the test player turning its own stream down, and the
// microphone's level moved by pactl from outside, are put back by the hold service.

#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseSession.h"
#include "support/LevelHoldChecks.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quon {
namespace {

using test::PulseSession;

// Each test gets a fresh private server with one "speakers" sink, and is skipped where the
// PulseAudio programs are missing.
class PulseLevelHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PulseSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        std::string error;
        ASSERT_TRUE(session.start({"speakers"}, error)) << error;
    }
    // Kept out of SetUp so a test can load modules first, as the microphone test does, before the
    // hardware reads its devices.
    void connect() {
        std::string error;
        hardware = PulseAudioHardware::connect({}, &error);
        ASSERT_NE(hardware, nullptr) << error;
        devices = std::make_unique<AudioDeviceManager>(*hardware);
    }

    PulseSession session;
    // Members are destroyed in reverse order: devices, which holds a reference to the hardware,
    // goes first, and the server goes last.
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<AudioDeviceManager> devices;
};

TEST_F(PulseLevelHoldTest, APlayersOwnVolumeChangeIsPutBackWhileHeld) {
    connect();
    const pid_t player = session.startPlayer(440.0, 0.5);
    ASSERT_GT(player, 0);
    AudioObjectID process = 0;
    // The player's stream shows up asynchronously; this polls until a process channel whose PIDs
    // are exactly the player's appears.
    ASSERT_TRUE(PulseSession::waitFor([&] {
        AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
        for (const auto& channel : enumerator.activeAudioProcesses({}, {}))
            if (channel.pids == std::vector<std::int32_t>{player}) process = channel.processObjectID();
        return process != 0;
    }));
    const auto after = test::expectStreamVolumeHeld(session, *hardware, process);
    ASSERT_TRUE(after);
    // The helper's result is recorded as restoreMilliseconds and must stay under 100.
    EXPECT_LT(*after, 100.0);
    RecordProperty("restoreMilliseconds", std::to_string(*after));
}

TEST_F(PulseLevelHoldTest, AMicrophoneLevelSetFromOutsideIsPutBackWhileHeld) {
    ASSERT_EQ(session.run("pactl load-module module-null-source source_name=mic >/dev/null"), 0);
    connect();
    const auto after = test::expectSourceLevelHeld(session, *hardware, *devices, "mic");
    ASSERT_TRUE(after);
    EXPECT_LT(*after, 100.0);
    RecordProperty("restoreMilliseconds", std::to_string(*after));
}

} // namespace
} // namespace quon
