#pragma once

#include <cstdint>

namespace quon {

// The simulated platform's voice processing for one microphone channel: a downward expander that
// follows the steady background noise and pulls everything near that floor down by
// `suppressionDB`, while speech well above it passes at unity. It works on the mixed signal only
// (it does not know what is voice and what is noise), so what tests measure is real processing.
//
// The floor is the running minimum of 2 ms block levels, rising slowly (3 dB/s) so that it
// follows louder noise. Gain moves up in about 1 ms and back down in about 60 ms, so syllables
// keep their tails. Not thread-safe; process() allocates nothing.
class SimulatedNoiseSuppressor {
public:
    static constexpr double suppressionDB = 30.0;
    // Block level over the floor below which the gain is fully down, and above which it is unity.
    static constexpr double closedRatio = 2.0;
    static constexpr double openRatio = 4.0;

    explicit SimulatedNoiseSuppressor(double sampleRate = 48000.0);
    void reset(double sampleRate);
    void process(float* samples, std::uint32_t frames);

private:
    void endBlock();

    std::uint32_t blockLength_ = 96;
    std::uint32_t blockFill_ = 0;
    double blockSum_ = 0.0;
    double floor_ = 0.0; // 0 = not yet measured
    double floorRise_ = 1.0;
    double target_ = 1.0;
    double gain_ = 1.0;
    double attack_ = 0.0;
    double release_ = 0.0;
};

} // namespace quon
