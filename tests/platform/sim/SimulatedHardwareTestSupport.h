/*
 * Shared fixtures for tests of the simulated hardware. ProbeProc is the client data of a test I/O
 * proc. Its static callback runs on each render cycle. It stores buffer counts, channel counts and
 * per-buffer RMS in atomics, so the test thread can poll them, and it can copy one input buffer
 * into the output. The spec builders return plain values that a test can adjust before installing
 * them. aggregateFor builds the JSON description of an aggregate device with one subdevice and one
 * tap.
 */
#pragma once

#include "platform/sim/SimulatedAudioHardware.h"

#include <array>
#include <atomic>
#include <cmath>

namespace quon::test {

// Client data of a test I/O proc: remembers the shape of the last cycle and the RMS of every
// input buffer, and copies one input buffer (the tap) to the output when asked.
struct ProbeProc {
    // Caps the per-buffer arrays: buffers past the eighth still count in
    // inputBuffers/outputBuffers but get no channel count or RMS.
    static constexpr std::size_t maxBuffers = 8;
    // Incremented after every other field of a cycle is stored, so a test that sees it advance can
    // read that cycle's values.
    std::atomic<int> callbacks{0};
    std::atomic<std::uint32_t> inputBuffers{0};
    std::atomic<std::uint32_t> outputBuffers{0};
    std::array<std::atomic<std::uint32_t>, maxBuffers> inputChannels{};
    std::array<std::atomic<std::uint32_t>, maxBuffers> outputChannels{};
    // RMS over every interleaved float of one buffer, so all channels are pooled into one figure.
    std::array<std::atomic<double>, maxBuffers> inputRMS{};
    // Copy input buffer `passThroughFrom` into the output (channel by channel over the flattened
    // output channels); negative = write nothing.
    int passThroughFrom = -1;

    // Records the cycle's shape and levels and optionally fills the output; returns 0 every time.
    static OSStatus callback(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                             AudioBufferList* output, const AudioTimeStamp*, void* clientData) {
        auto& self = *static_cast<ProbeProc*>(clientData);
        self.inputBuffers = input->numberBuffers;
        self.outputBuffers = output->numberBuffers;
        // Bounded by maxBuffers so the fixed arrays are never indexed past their end.
        for (std::uint32_t i = 0; i < input->numberBuffers && i < maxBuffers; ++i) {
            const auto& b = input->buffers[i];
            self.inputChannels[i] = b.numberChannels;
            const auto* data = static_cast<const float*>(b.data);
            // Samples are 32-bit floats, so e.g. 480 stereo frames = 3840 bytes give n = 960.
            const std::size_t n = b.dataByteSize / 4;
            double sum = 0;
            for (std::size_t k = 0; k < n; ++k)
                sum += static_cast<double>(data[k]) * data[k];
            // An empty buffer reports 0 rather than dividing by zero.
            self.inputRMS[i] = n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
        }
        for (std::uint32_t i = 0; i < output->numberBuffers && i < maxBuffers; ++i)
            self.outputChannels[i] = output->buffers[i].numberChannels;
        // Passes through only when the chosen input buffer exists and there is an output to write
        // to.
        if (self.passThroughFrom >= 0 && static_cast<std::uint32_t>(self.passThroughFrom) < input->numberBuffers &&
            output->numberBuffers > 0) {
            const auto& source = input->buffers[self.passThroughFrom];
            const auto* in = static_cast<const float*>(source.data);
            const std::uint32_t inChannels = source.numberChannels;
            // Frames come from the source buffer: a mono buffer of 1920 bytes gives 480 frames.
            const std::uint32_t frames = source.dataByteSize / (4 * inChannels);
            // Output channel c of the flattened output list takes input channel min(c, last).
            std::uint32_t base = 0;
            for (std::uint32_t b = 0; b < output->numberBuffers; ++b) {
                auto& out = output->buffers[b];
                auto* data = static_cast<float*>(out.data);
                // Also stops at the end of an output buffer that is shorter than the source.
                for (std::uint32_t f = 0; f < frames && f * out.numberChannels * 4 < out.dataByteSize; ++f)
                    for (std::uint32_t c = 0; c < out.numberChannels; ++c)
                        data[f * out.numberChannels + c] = in[f * inChannels + std::min(base + c, inChannels - 1)];
                // base carries the channel numbering across output buffers. A mono source fills
                // both channels of a stereo output from channel 0. A stereo source split into two
                // mono buffers sends channel 0 to the first buffer and channel 1 (base = 1) to the
                // second.
                base += out.numberChannels;
            }
        }
        self.callbacks.fetch_add(1);
        return 0;
    }
};

// Built-in stereo output with 480-frame buffers, a main volume control at 0.5 and a mute control
// on element 0.
inline SimulatedDeviceSpec speakersSpec(std::string uid = "speakers") {
    SimulatedDeviceSpec spec;
    spec.uid = std::move(uid);
    spec.name = "Speakers";
    spec.transport = AudioTransportCode::builtIn;
    spec.outputStreams = {2};
    spec.bufferFrames = 480;
    spec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
    spec.outputControls.mute[0] = SimulatedControl::present(0.0f);
    return spec;
}

// Bluetooth device with one mono input stream fed by a 1000 Hz sine and one stereo output stream.
inline SimulatedDeviceSpec headsetSpec(std::string uid = "headset") {
    SimulatedDeviceSpec spec;
    spec.uid = std::move(uid);
    spec.name = "Headset";
    spec.transport = AudioTransportCode::bluetooth;
    spec.inputStreams = {1};
    spec.outputStreams = {2};
    spec.bufferFrames = 480;
    spec.inputSource = SimulatedSoundSource::sine(1000.0, 0.1);
    return spec;
}

// A playing process with a sine source; an empty bundle gets a name from the pid, e.g. pid 42 →
// "com.example.p42".
inline SimulatedProcessSpec tonePlayer(std::int32_t pid, double frequency, double level, std::string bundle = {}) {
    SimulatedProcessSpec spec;
    spec.pid = pid;
    spec.bundleID = bundle.empty() ? "com.example.p" + std::to_string(pid) : std::move(bundle);
    spec.source = SimulatedSoundSource::sine(frequency, level);
    spec.playing = true;
    return spec;
}

// The output device is both master and sole subdevice, and the tap is listed with drift set to
// true.
inline nlohmann::json aggregateFor(const std::string& outputUID, const std::string& tapUUID,
                                   const std::string& uid = "com.quonlabs.quonmixer.agg.TEST") {
    return {{"name", "QuonMixer-test"},
            {"uid", uid},
            {"master", outputUID},
            {"private", true},
            {"subdevices", nlohmann::json::array({{{"uid", outputUID}}})},
            {"taps", nlohmann::json::array({{{"uid", tapUUID}, {"drift", true}}})}};
}

// RMS of a sine of the given peak.
inline double sineRMS(double peak) { return peak / std::sqrt(2.0); }

} // namespace quon::test
