// The device choices the studio controls make through the device manager, and what the simulated
// system does with them: alert sounds follow the alert device, and the microphone that voice input
// captures follows the default input, its volume and its mute.
#include "core/engine/AudioDeviceManager.h"
#include "platform/sim/SimulatedHardwareTestSupport.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
#include "platform/sim/SimulatedWorld.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quon {
namespace {

// Both devices start as the default output and the alert device, so all sound is first on the
// speakers. Only pid 11 is flagged for alert sounds, so only its 880 Hz tone should follow the
// alert device.
TEST(SimulatedDeviceSelectionTest, AlertSoundsPlayOnTheAlertDeviceWhateverTheDefaultOutput) {
    auto world = SimulatedWorld::fromJSON(nlohmann::json::parse(R"({
        "devices": [
          {"uid": "speakers", "sampleRate": 48000, "bufferFrames": 480, "output": {"streams": [2]}},
          {"uid": "phones", "sampleRate": 48000, "bufferFrames": 480, "output": {"streams": [2]}}
        ],
        "defaults": {"output": "speakers", "alert": "speakers"},
        "processes": [
          {"pid": 10, "bundleID": "com.example.music", "playing": true,
           "source": {"type": "sine", "frequency": 440, "level": 0.1}},
          {"pid": 11, "bundleID": "com.example.alerts", "playing": true, "alertSounds": true,
           "source": {"type": "sine", "frequency": 880, "level": 0.4}}
        ]})"));
    ASSERT_TRUE(world) << world.error();
    SimulatedAudioHardware hw;
    ASSERT_TRUE(world->installInto(hw));
    AudioDeviceManager devices(hw);
    const auto speakers = hw.deviceIDForUID("speakers");
    const auto phones = hw.deviceIDForUID("phones");
    // Ten render cycles of 480 frames give 4800 frames, so the RMS window covers exactly what was
    // rendered since the clear.
    auto heard = [&](AudioObjectID device) {
        hw.clearRecordedOutput();
        hw.renderCycles(device, 10);
        return hw.recordedOutput(device).rms(0, 4800);
    };
    const double music = test::sineRMS(0.1);
    const double alerts = test::sineRMS(0.4);
    // The 440 Hz and 880 Hz tones are uncorrelated over the window, so their powers add and the
    // mixed RMS is the root of the sum of squares.
    const double both = std::sqrt(music * music + alerts * alerts);

    EXPECT_NEAR(heard(speakers), both, 1e-3);
    EXPECT_NEAR(heard(phones), 0.0, 1e-6);

    // Moving only the alert device splits the mix: the music stays on the default output and the
    // alert tone goes to the phones.
    ASSERT_TRUE(devices.setSystemAlertOutputDevice(phones));
    EXPECT_NEAR(heard(speakers), music, 1e-3);
    EXPECT_NEAR(heard(phones), alerts, 1e-3);
    // Index 1 is taken to be the phones, the second device listed in the JSON.
    EXPECT_TRUE(devices.listDevices()[1].isSystemAlertOutput);

    // Moving the default output moves the music, not the alerts.
    ASSERT_TRUE(devices.setDefaultOutputDevice(phones));
    // With the music already moved to the phones, sending alerts back to the speakers swaps the
    // earlier split.
    ASSERT_TRUE(devices.setSystemAlertOutputDevice(speakers));
    EXPECT_NEAR(heard(speakers), alerts, 1e-3);
    EXPECT_NEAR(heard(phones), music, 1e-3);

    // A refused choice changes nothing.
    hw.injectFault(SimulatedFault::make(SimulatedCall::setPropertyData, AudioStatus::unspecified)
                       .onSelector(AudioSelector::defaultSystemOutputDevice));
    // The alert setter writes through the defaultSystemOutputDevice selector, so the fault makes
    // it fail, and the speakers stay the alert device.
    EXPECT_FALSE(devices.setSystemAlertOutputDevice(phones));
    EXPECT_EQ(devices.defaultDeviceID(AudioSelector::defaultSystemOutputDevice), speakers);
}

// Captures through a simulated voice input (voice processing off) and keeps the RMS of the last
// buffer.
struct Capture {
    // Voice processing is turned off so the captured samples are the microphone signal as the
    // device delivers it.
    explicit Capture(SimulatedVoiceProcessingInputFactory& factory) : input(factory.makeInput()) {
        input->setVoiceProcessingEnabled(false);
        const auto format = input->inputFormat();
        // Capture uses the input's own format with 256-frame buffers; each callback overwrites rms
        // from channel 0 only, so it reflects just the latest buffer.
        EXPECT_TRUE(input->installCapture(256, format, [this](const VoiceInputBuffer& buffer) {
            double sum = 0;
            for (std::uint32_t i = 0; i < buffer.frameLength; ++i)
                sum += static_cast<double>(buffer.channelData[0][i]) * buffer.channelData[0][i];
            rms = std::sqrt(sum / buffer.frameLength);
        }));
        EXPECT_TRUE(input->prepare());
        EXPECT_TRUE(input->start());
    }
    std::unique_ptr<VoiceProcessingInput> input;
    // A value of -1 shows that no buffer has arrived yet.
    double rms = -1;
};

TEST(SimulatedDeviceSelectionTest, VoiceInputHearsTheDefaultInputAtItsVolumeAndMute) {
    SimulatedAudioHardware hw;
    AudioDeviceManager devices(hw);
    SimulatedVoiceProcessingInputFactory factory(hw);
    // A constant one-sample source makes the captured RMS equal that constant times the volume,
    // unless muted. Volume starts at 1 and mute at 0.
    auto mic = [](std::string uid, float constant) {
        SimulatedDeviceSpec spec;
        spec.uid = std::move(uid);
        spec.transport = AudioTransportCode::usb;
        spec.inputStreams = {1};
        spec.inputSource = SimulatedSoundSource::fromSamples({constant}, 1);
        spec.inputControls.volume[0] = SimulatedControl::present(1.0f);
        spec.inputControls.mute[0] = SimulatedControl::present(0.0f);
        spec.recordingSeconds = 0;
        return spec;
    };
    // The test expects the first microphone plugged in to become the default input, which capture
    // a then hears.
    hw.plugDevice(mic("mic-a", 0.1f));
    const auto micB = hw.plugDevice(mic("mic-b", 0.2f));
    const auto speakers = hw.plugDevice(test::speakersSpec());

    Capture a(factory);
    factory.deliverBuffers(1);
    EXPECT_NEAR(a.rms, 0.1, 1e-6);
    // Halving the volume scales the constant 0.1 to 0.05.
    ASSERT_TRUE(devices.setDefaultInputVolume(0.5f));
    factory.deliverBuffers(1);
    EXPECT_NEAR(a.rms, 0.05, 1e-6);
    ASSERT_TRUE(devices.setDefaultInputHardwareMuted(true));
    EXPECT_TRUE(devices.isDefaultInputMuted());
    factory.deliverBuffers(1);
    // Mute must give exact silence, not just a low level.
    EXPECT_EQ(a.rms, 0.0);
    ASSERT_TRUE(devices.setDefaultInputHardwareMuted(false));
    factory.deliverBuffers(1);
    // Unmuting brings back the 0.5 volume set earlier rather than full level.
    EXPECT_NEAR(a.rms, 0.05, 1e-6);

    // A new default input is what the next engine captures; a device without input is refused.
    EXPECT_FALSE(devices.setDefaultInputDevice(speakers));
    ASSERT_TRUE(devices.setDefaultInputDevice(micB));
    Capture b(factory);
    factory.deliverBuffers(1);
    EXPECT_NEAR(b.rms, 0.2, 1e-6);
    // Volume belongs to each device: the 0.5 set on mic-a does not carry over to mic-b.
    EXPECT_FLOAT_EQ(devices.defaultInputVolume(), 1.0f);
}

// Streams of 2 and 1 channels make a 3-channel format. The two-channel source fills the stereo
// stream directly, and the mono stream gets their mean: (0.2 + 0.4) / 2 = 0.3.
TEST(SimulatedDeviceSelectionTest, VoiceInputFoldsTheMicrophoneOntoItsChannels) {
    SimulatedAudioHardware hw;
    SimulatedVoiceProcessingInputFactory factory(hw);
    SimulatedDeviceSpec spec;
    spec.uid = "array-mic";
    spec.inputStreams = {2, 1};
    spec.inputSource = SimulatedSoundSource::fromSamples({0.2f, 0.4f}, 2);
    hw.plugDevice(spec);
    auto input = factory.makeInput();
    const auto format = input->inputFormat();
    EXPECT_EQ(format.channelCount, 3u);
    std::vector<float> first;
    // first keeps frame 0 of every channel from the most recent buffer.
    ASSERT_TRUE(input->installCapture(64, format, [&](const VoiceInputBuffer& buffer) {
        first.clear();
        for (std::uint32_t c = 0; c < buffer.channelCount; ++c)
            first.push_back(buffer.channelData[c][0]);
    }));
    EXPECT_FALSE(input->installCapture(64, format, [](const VoiceInputBuffer&) {})); // one per bus
    EXPECT_EQ(factory.deliverBuffers(1), 0u);                                        // not started
    ASSERT_TRUE(input->start());                                                     // prepares on its own
    // Once started, each requested buffer is delivered, so the count matches the request.
    EXPECT_EQ(factory.deliverBuffers(2), 2u);
    EXPECT_EQ(first, (std::vector<float>{0.2f, 0.4f, 0.3f}));
    // Removing the capture leaves no live captures, so later deliveries reach nothing and return
    // 0.
    input->removeCapture();
    EXPECT_EQ(factory.liveCaptureCount(), 0u);
    EXPECT_EQ(factory.deliverBuffers(1), 0u);
}

} // namespace
} // namespace quon
