#pragma once

#include <cstdint>
#include <vector>

namespace quon {

// What a simulated process (or a simulated microphone) plays. Every source is a pure function of
// the frame position, so that each device's clock can render it independently and repeatably.
struct SimulatedSoundSource {
    // voice: a speaking voice (a harmonic tone at `frequency` with vibrato, four syllables in
    // 1.2 s, then 0.6 s of pause) of peak `level`, over steady white background noise of peak
    // `noiseLevel`. Microphones use it so that voice processing has something to separate.
    enum class Kind { silence, sine, noise, samples, voice };

    Kind kind = Kind::silence;
    double frequency = 440.0; // sine
    double level = 0.5;       // sine peak amplitude; noise is uniform in [-level, level]
    std::uint32_t seed = 1;   // noise and voice
    double noiseLevel = 0.0;  // voice: peak of the background noise
    // samples: interleaved frames with `sampleChannels` channels (1 or 2), played in a loop.
    std::vector<float> samples;
    std::uint32_t sampleChannels = 1;

    static SimulatedSoundSource silence() { return {}; }
    static SimulatedSoundSource sine(double frequencyHz, double peak) {
        SimulatedSoundSource s;
        s.kind = Kind::sine;
        s.frequency = frequencyHz;
        s.level = peak;
        return s;
    }
    static SimulatedSoundSource noise(double peak, std::uint32_t noiseSeed = 1) {
        SimulatedSoundSource s;
        s.kind = Kind::noise;
        s.level = peak;
        s.seed = noiseSeed;
        return s;
    }
    static SimulatedSoundSource voice(double pitchHz, double peak, double backgroundNoisePeak,
                                      std::uint32_t noiseSeed = 1) {
        SimulatedSoundSource s;
        s.kind = Kind::voice;
        s.frequency = pitchHz;
        s.level = peak;
        s.noiseLevel = backgroundNoisePeak;
        s.seed = noiseSeed;
        return s;
    }
    // The voice part of a voice source alone (no noise), for measurements.
    [[nodiscard]] SimulatedSoundSource voiceOnly() const {
        SimulatedSoundSource s = *this;
        s.noiseLevel = 0.0;
        return s;
    }
    static SimulatedSoundSource fromSamples(std::vector<float> interleaved, std::uint32_t channels) {
        SimulatedSoundSource s;
        s.kind = Kind::samples;
        s.samples = std::move(interleaved);
        s.sampleChannels = channels == 2 ? 2 : 1;
        return s;
    }

    // Writes `frames` interleaved stereo frames starting at `position` into `stereoOut`.
    // Real-time safe: no allocation.
    void render(std::uint64_t position, double sampleRate, float* stereoOut, std::uint32_t frames) const;

    bool operator==(const SimulatedSoundSource&) const = default;
};

} // namespace quon
