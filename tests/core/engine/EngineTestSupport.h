/*
 * Shared builders for simulated test worlds. `outputDevice` and `player` fill in device and
 * process specs with the fixed 48 kHz rate and 512-frame buffer. `renderAndMeasure` clears the
 * recording, renders some cycles and reads back one channel's RMS, which tests compare against
 * `sineRMSOf` of the source peak.
 */
#pragma once

#include "platform/sim/SimulatedAudioHardware.h"

#include <cmath>
#include <string>
#include <vector>

namespace quon::test {

inline constexpr double kSampleRate = 48000.0;
inline constexpr std::uint32_t kBufferFrames = 512;
// A sine whose peak is at -6 dBFS.
inline const double kMinus6dBFSPeak = std::pow(10.0, -6.0 / 20.0);

inline SimulatedDeviceSpec outputDevice(std::string uid, std::vector<std::uint32_t> outputStreams = {2},
                                        std::vector<std::uint32_t> inputStreams = {}) {
    SimulatedDeviceSpec spec;
    spec.uid = uid;
    spec.name = "Device " + uid;
    spec.sampleRate = kSampleRate;
    spec.bufferFrames = kBufferFrames;
    spec.outputStreams = std::move(outputStreams);
    spec.inputStreams = std::move(inputStreams);
    spec.recordingSeconds = 1.0;
    return spec;
}

inline SimulatedProcessSpec player(std::int32_t pid, double frequency, double peak) {
    SimulatedProcessSpec spec;
    spec.pid = pid;
    spec.bundleID = "com.example.app" + std::to_string(pid);
    spec.source = SimulatedSoundSource::sine(frequency, peak);
    spec.playing = true;
    return spec;
}

// A pure sine's RMS is its peak over √2, so a 0.25 peak gives about 0.1768, the value the meter
// tests expect within 0.01.
inline double sineRMSOf(double peak) { return peak / std::sqrt(2.0); }

// A ratio of 0.5 gives about -6.02 dB, and a zero ratio gives negative infinity from log10.
inline double toDB(double ratio) { return 20.0 * std::log10(ratio); }

// Renders `cycles` cycles of `device` from a clean recording and returns the RMS of `channel` over
// the last `frames` frames (all when 0).
inline double renderAndMeasure(SimulatedAudioHardware& hw, AudioObjectID device, std::uint32_t channel = 0,
                               std::uint32_t cycles = 8, std::size_t frames = 4 * kBufferFrames) {
    // Clearing first makes the measurement cover only this call's cycles, not output left over
    // from earlier renders.
    hw.clearRecordedOutput();
    // With the defaults, 8 cycles render 4096 frames and the RMS covers the last 2048 (4 × 512),
    // skipping the first half.
    hw.renderCycles(device, cycles);
    return hw.recordedOutput(device).rms(channel, frames);
}

} // namespace quon::test
