/*
 * Tests choosing an audio backend. It covers parsing the command-line word and the automatic
 * choice falling back to the simulated backend when no daemon answers. It also covers forced
 * choices failing with an error that names the backend, and the automatic choice taking PipeWire
 * when a real session runs. The selection carries the backend, a description and the hardware,
 * plus a simulated pointer set only for the simulated backend. makeVoiceProcessingInputFactory
 * derives the matching microphone factory from that selection.
 */
#include "platform/backend/AudioHardwareFactory.h"
#include "platform/pipewire/PipeWireSession.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseVoiceProcessingInput.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quon {
namespace {

// Parsing is case-sensitive: "PipeWire" and the empty string give an empty optional.
TEST(AudioHardwareFactoryTest, ParsesTheCommandLineWords) {
    EXPECT_EQ(parseAudioBackendChoice("auto"), AudioBackendChoice::automatic);
    EXPECT_EQ(parseAudioBackendChoice("pipewire"), AudioBackendChoice::pipewire);
    EXPECT_EQ(parseAudioBackendChoice("pulse"), AudioBackendChoice::pulse);
    EXPECT_EQ(parseAudioBackendChoice("pulseaudio"), AudioBackendChoice::pulse);
    EXPECT_EQ(parseAudioBackendChoice("sim"), AudioBackendChoice::simulated);
    EXPECT_EQ(parseAudioBackendChoice("simulated"), AudioBackendChoice::simulated);
    EXPECT_FALSE(parseAudioBackendChoice("PipeWire"));
    EXPECT_FALSE(parseAudioBackendChoice(""));
}

TEST(AudioHardwareFactoryTest, WithoutADaemonAutomaticFallsBackAndAForcedPipeWireFails) {
    // XDG_RUNTIME_DIR points at an empty folder and the variables that name a server are cleared,
    // so neither daemon can be found.
    test::TempDir empty("quon-no-pipewire");
    ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    ::unsetenv("PULSE_SERVER");

    // The selection is still returned, not an error: automatic falls back instead of failing.
    auto automatic = makeAudioHardware(AudioBackendChoice::automatic, std::chrono::milliseconds(300));
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic.value().backend, AudioBackendChoice::simulated);
    EXPECT_NE(automatic.value().simulated, nullptr);
    // For the simulated backend, hardware and simulated point to the same object.
    EXPECT_EQ(automatic.value().hardware.get(), automatic.value().simulated);
    // The noise shield's microphone comes from the same world.
    auto voice =
        makeVoiceProcessingInputFactory(automatic.value(), SimulatedVoiceProcessingInputFactory::Pacing::stepped);
    // The fallback world also supplies the voice input, checked by its concrete type.
    EXPECT_NE(dynamic_cast<SimulatedVoiceProcessingInputFactory*>(voice.get()), nullptr);

    auto forced = makeAudioHardware(AudioBackendChoice::pipewire, std::chrono::milliseconds(300));
    ASSERT_FALSE(forced);
    // A forced choice does not fall back; its error names the backend it could not reach.
    EXPECT_NE(forced.error().find("PipeWire"), std::string::npos);

    auto forcedPulse = makeAudioHardware(AudioBackendChoice::pulse, std::chrono::milliseconds(300));
    ASSERT_FALSE(forcedPulse);
    EXPECT_NE(forcedPulse.error().find("PulseAudio"), std::string::npos);
}

TEST(AudioHardwareFactoryTest, AutomaticPicksPipeWireWhenItAnswers) {
    // The test is skipped rather than failed when the PipeWire programs are not installed.
    if (!test::PipeWireSession::missingPrograms().empty()) GTEST_SKIP() << "PipeWire is not installed";
    test::PipeWireSession session;
    std::string error;
    ASSERT_TRUE(session.start({"speakers"}, error)) << error;
    auto selection = makeAudioHardware(AudioBackendChoice::automatic);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection.value().backend, AudioBackendChoice::pipewire);
    // rfind with position 0 checks that the description starts with "PipeWire 0.3".
    EXPECT_EQ(selection.value().description.rfind("PipeWire 0.3", 0), 0u) << selection.value().description;
    EXPECT_EQ(selection.value().simulated, nullptr);
    EXPECT_TRUE(selection.value().hardware->supportsProcessTaps());
    auto voice =
        makeVoiceProcessingInputFactory(selection.value(), SimulatedVoiceProcessingInputFactory::Pacing::stepped);
    EXPECT_NE(dynamic_cast<PulseVoiceProcessingInputFactory*>(voice.get()), nullptr);

    // The PulseAudio chain is never run on pipewire-pulse: asked for, it refuses and PipeWire serves.
    std::string error2;
    bool isPipeWire = false;
    // Connecting to PulseAudio returns null and sets isPipeWire when the server is pipewire-pulse.
    // Forcing pulse below then yields the PipeWire backend.
    EXPECT_EQ(PulseAudioHardware::connect({}, &error2, &isPipeWire), nullptr);
    EXPECT_TRUE(isPipeWire) << error2;
    auto forcedPulse = makeAudioHardware(AudioBackendChoice::pulse);
    ASSERT_TRUE(forcedPulse) << forcedPulse.error();
    EXPECT_EQ(forcedPulse.value().backend, AudioBackendChoice::pipewire);

    auto simulated = makeAudioHardware(AudioBackendChoice::simulated);
    ASSERT_TRUE(simulated);
    EXPECT_EQ(simulated.value().backend, AudioBackendChoice::simulated);
}

} // namespace
} // namespace quon
