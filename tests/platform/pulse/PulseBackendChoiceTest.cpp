/*
 * Checks that a private PulseAudio server with no PipeWire remote gives the PulseAudio backend for
 * both the automatic and the explicit Pulse choice, with real hardware, process taps and a Pulse
 * voice-processing factory, and that forcing PipeWire fails.
 */
#include "platform/backend/AudioHardwareFactory.h"
#include "platform/pulse/PulseSession.h"
#include "platform/pulse/PulseVoiceProcessingInput.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(PulseBackendChoiceTest, WithoutPipeWireAutomaticPicksPulseAudioAndPulseCanBeForced) {
    if (const auto reason = test::PulseSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    test::PulseSession session;
    std::string error;
    ASSERT_TRUE(session.start({"speakers"}, error)) << error;
    // The session's runtime directory has no PipeWire socket.
    ::unsetenv("PIPEWIRE_REMOTE");
    // Both choices must land on the same backend, so every check runs for each of them.
    for (const auto choice : {AudioBackendChoice::automatic, AudioBackendChoice::pulse}) {
        auto selection = makeAudioHardware(choice, std::chrono::milliseconds(500));
        ASSERT_TRUE(selection) << selection.error();
        EXPECT_EQ(selection.value().backend, AudioBackendChoice::pulse);
        // rfind with position 0 can only match at the start, so this checks that the description
        // begins with "PulseAudio ".
        EXPECT_EQ(selection.value().description.rfind("PulseAudio ", 0), 0u) << selection.value().description;
        EXPECT_EQ(selection.value().simulated, nullptr);
        EXPECT_TRUE(selection.value().hardware->supportsProcessTaps());
        auto voice =
            makeVoiceProcessingInputFactory(selection.value(), SimulatedVoiceProcessingInputFactory::Pacing::stepped);
        EXPECT_NE(dynamic_cast<PulseVoiceProcessingInputFactory*>(voice.get()), nullptr);
    }
    // With PIPEWIRE_REMOTE unset and no socket in the runtime directory, a forced PipeWire choice
    // has nothing to connect to.
    auto forcedPipeWire = makeAudioHardware(AudioBackendChoice::pipewire, std::chrono::milliseconds(300));
    EXPECT_FALSE(forcedPipeWire);
}

} // namespace
} // namespace quon
