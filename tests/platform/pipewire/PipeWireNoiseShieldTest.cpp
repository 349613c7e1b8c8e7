// The noise shield on PipeWire: its echo canceller is loaded through pipewire-pulse and runs in
// the server's process. Virtual sources stand in for the microphone and a headset; what the server
// holds (modules, the default input) is read with pactl, as a user would see it.

#include "core/services/MicNoiseShieldService.h"
#include "platform/backend/AudioHardwareFactory.h"
#include "platform/pipewire/PipeWireSession.h"
#include "platform/pulse/PulseVoiceProcessingInput.h"
#include "runtime/ManualMainLoop.h"
#include "support/KilledHelper.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using test::PipeWireSession;

class PipeWireNoiseShieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PipeWireSession::missingPrograms().empty()) GTEST_SKIP() << "PipeWire is not installed";
        std::string error;
        ASSERT_TRUE(session.start({"speakers"}, error)) << error;
        for (const char* name : {"headset", "mic"})
            ASSERT_EQ(session.run(std::string("pactl load-module module-null-sink media.class=Audio/Source/Virtual "
                                              "sink_name=") +
                                  name + " >/dev/null"),
                      0);
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return session.run("pactl set-default-source mic") == 0; }));
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return defaultSource() == "mic"; })) << defaultSource();
    }

    std::string defaultSource() const {
        std::string text;
        session.run("pactl get-default-source", &text);
        return text.substr(0, text.find('\n'));
    }

    std::string echoCancellers() const {
        std::string text;
        session.run("pactl list modules short | grep module-echo-cancel", &text);
        return text;
    }

    PipeWireSession session;
    ManualMainLoop loop;
};

TEST_F(PipeWireNoiseShieldTest, TheCleanedMicrophoneIsTheDefaultInputWhileTheShieldRuns) {
    PulseVoiceProcessingInputFactory factory;
    MicNoiseShieldService shield(factory, loop);
    auto started = shield.start();
    ASSERT_TRUE(started) << started.error().errorDescription().en;
    ASSERT_TRUE(shield.isActive());
    const std::string modules = echoCancellers();
    EXPECT_NE(modules.find("source_master=mic sink_master=speakers"), std::string::npos) << modules;
    EXPECT_NE(modules.find("webrtc.noise_suppression=true"), std::string::npos) << modules;
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        return defaultSource().rfind(PulseVoiceProcessingInputFactory::sourcePrefix, 0) == 0;
    })) << defaultSource();

    shield.stop();
    EXPECT_EQ(echoCancellers(), "");
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return defaultSource() == "mic"; })) << defaultSource();
}

TEST_F(PipeWireNoiseShieldTest, AStartOnPipeWireUndoesWhatACrashedShieldLeft) {
#ifndef QUON_PULSE_TAP_HELPER
    GTEST_SKIP() << "built without the PulseAudio test helper";
#else
    // A mixer process starts its shield and dies without any teardown: the module lives on in
    // pipewire-pulse and its source stays the default input.
    const auto killed = test::runUntilReadyThenKill(QUON_PULSE_TAP_HELPER, "shield");
    ASSERT_EQ(killed.answer, 'y') << "the child never started its shield";
    const std::string dead = std::string(PulseVoiceProcessingInputFactory::sourcePrefix) + std::to_string(killed.pid);
    ASSERT_NE(echoCancellers().find(dead), std::string::npos) << echoCancellers();
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return defaultSource().rfind(dead, 0) == 0; })) << defaultSource();

    // The next start on PipeWire: the backend, then the shield's factory as the application makes it.
    auto selection = makeAudioHardware(AudioBackendChoice::pipewire, std::chrono::milliseconds(3000));
    ASSERT_TRUE(selection) << selection.error();
    auto factory =
        makeVoiceProcessingInputFactory(selection.value(), SimulatedVoiceProcessingInputFactory::Pacing::stepped);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(echoCancellers(), "");
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return defaultSource() == "mic"; })) << defaultSource();
#endif
}

} // namespace
} // namespace quon
