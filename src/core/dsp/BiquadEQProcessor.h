#pragma once

#include "core/dsp/BiquadCoefficients.h"
#include "core/dsp/StereoBiquadFilter.h"
#include "runtime/RealtimeSpinLock.h"

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <vector>

namespace quon {

// Reads one equaliser band's centre frequency, gain and Q, whether the band record exposes them as
// data members or as accessors. Any record with `frequencyHz`, `gainDB` and `qFactor` works (the
// mixer's own band records among them), so the processor depends on no particular record type.
template <class Band>
concept EQBandLike = requires(const Band& b) {
    requires requires {
        { b.frequencyHz } -> std::convertible_to<double>;
    } || requires {
        { b.frequencyHz() } -> std::convertible_to<double>;
    };
    requires requires {
        { b.gainDB } -> std::convertible_to<double>;
    } || requires {
        { b.gainDB() } -> std::convertible_to<double>;
    };
    requires requires {
        { b.qFactor } -> std::convertible_to<double>;
    } || requires {
        { b.qFactor() } -> std::convertible_to<double>;
    };
};

template <class Range>
concept EQBandRange = std::ranges::forward_range<Range> && EQBandLike<std::ranges::range_value_t<Range>>;

namespace dsp_detail {
template <class Band> double bandFrequencyHz(const Band& b) {
    if constexpr (requires { b.frequencyHz(); })
        return static_cast<double>(b.frequencyHz());
    else
        return static_cast<double>(b.frequencyHz);
}
template <class Band> double bandGainDB(const Band& b) {
    if constexpr (requires { b.gainDB(); })
        return static_cast<double>(b.gainDB());
    else
        return static_cast<double>(b.gainDB);
}
template <class Band> double bandQ(const Band& b) {
    if constexpr (requires { b.qFactor(); })
        return static_cast<double>(b.qFactor());
    else
        return static_cast<double>(b.qFactor);
}
} // namespace dsp_detail

// The per-session signal processor. Per sample: a subsonic guard while the gain boosts, the
// equaliser's peaking bands, a smoothed gain (mute is a gain of 0), a left/right balance, an
// optional mono fold-down and a speaker-safe soft clipper; it also measures input and output RMS.
// All arithmetic is in double precision; samples come in and go out as 32-bit floats.
//
// Threads: control threads (main loop, engine coordinator, engine listener queue) call the
// setters, getters and updateBands(); they hold controlLock_ (a RealtimeSpinLock) only to copy a
// few values in or out. Exactly one real-time thread at a time calls processInterleavedStereo() /
// processStereo() and then latestInputRMS(). The real-time side only try-locks controlLock_ once
// per buffer to take a snapshot of the settings (keeping its previous snapshot when the lock is
// busy) and publishes the input level through an atomic. It never blocks, never enters the
// kernel, never allocates, never logs and never throws.
//
// Non-finite input (a NaN or an infinity from an application) never reaches the output: a buffer
// whose levels are not finite is replaced by silence and every filter state is cleared, so the
// next buffer is processed as by a fresh processor. The check costs two comparisons per buffer.
class BiquadEQProcessor {
public:
    // Most bands a processor runs; updateBands() refuses longer lists. The filters live in a fixed
    // array so that no band count makes the render thread allocate.
    static constexpr std::size_t kMaxBands = 32;
    using SectionArray = std::array<BiquadCoefficients, kMaxBands>;

    // Settings written by control threads; guarded by controlLock_.
    struct ControlState {
        bool eqEnabled = true;
        bool monoEnabled = false;
        double gain = 1.0; // linear, stored as given; the render side clamps to 0...2
        double pan = 0.0;  // -1...+1
        bool isMuted = false;
        double sampleRate = 0.0;
        bool hasAnyActiveBand = false; // some band's section is not bypassed
        std::size_t bandCount = 0;
        SectionArray coefficients{}; // the first bandCount are the bands
        // Bumped by every band update; the render side re-copies coefficients when it changes.
        std::uint64_t generation = 1;
    };

    struct PlaybackParameters {
        double gain = 1.0;
        bool isMuted = false;
        double pan = 0.0;
        bool operator==(const PlaybackParameters&) const = default;
    };

    struct BalanceGains {
        double left = 1.0;
        double right = 1.0;
        bool operator==(const BalanceGains&) const = default;
    };

    // Subsonic guard design: a 30 Hz Butterworth high-pass.
    static constexpr double kSubsonicGuardFrequencyHz = 30.0;
    static constexpr double kSubsonicGuardQ = 0.70710678;
    // The guard runs only while the gain boosts above this.
    static constexpr double kSubsonicGuardMinGain = 1.02;
    // Below this gain the output is inaudible and the equaliser is skipped.
    static constexpr double kEqualiserMinGain = 1e-5;
    static constexpr double kMaxGain = 2.0;
    // The gain reaches its target within this many frames (or within a shorter buffer).
    static constexpr int kGainRampFrames = 128;

    // Any thread, before the processor is shared. Bands beyond kMaxBands are left out.
    template <EQBandRange Bands>
    BiquadEQProcessor(double sampleRate, const Bands& bands) : BiquadEQProcessor(initialState(bands, sampleRate)) {}

    BiquadEQProcessor(const BiquadEQProcessor&) = delete;
    BiquadEQProcessor& operator=(const BiquadEQProcessor&) = delete;

    // Control threads. Each holds controlLock_ for a copy; none changes `generation`. The next
    // buffer that obtains the lock sees the new value.
    [[nodiscard]] bool eqEnabled() const;
    void setEqEnabled(bool enabled);
    [[nodiscard]] bool monoEnabled() const;
    void setMonoEnabled(bool enabled);
    [[nodiscard]] double gain() const;
    void setGain(double gain); // stored as given
    [[nodiscard]] double pan() const;
    void setPan(double pan); // clamped to -1...+1
    [[nodiscard]] bool isMuted() const;
    void setMuted(bool muted);

    // One locked write of all three; an absent pan leaves the pan as it is, a present one is clamped.
    void setPlaybackParameters(double gain, bool isMuted, std::optional<double> pan);
    [[nodiscard]] PlaybackParameters playbackParameters() const;

    // Recomputes every band's section and bumps `generation`. An absent rate keeps the stored one.
    // The sections are designed before the control lock is taken and copied in under it. Returns
    // false, changing nothing, for more than kMaxBands bands. Control threads only.
    template <EQBandRange Bands>
    bool updateBands(const Bands& bands, std::optional<double> sampleRate = std::nullopt) EXCLUDES(controlLock_) {
        const auto count = static_cast<std::size_t>(std::ranges::distance(bands));
        if (count > kMaxBands) return false;
        SectionArray sections{};
        for (;;) {
            const double rate = sampleRate ? *sampleRate : storedSampleRate();
            peakingSections(bands, rate, sections);
            SpinLockGuard lock(controlLock_);
            // Another thread changed the rate while these were designed for the old one: again.
            if (!sampleRate && control_.sampleRate != rate) continue;
            control_.sampleRate = rate;
            control_.bandCount = count;
            control_.coefficients = sections;
            control_.hasAnyActiveBand = anyActive(sections, count);
            ++control_.generation;
            return true;
        }
    }

    // The input level of the last buffer (linear RMS, 0...1; a buffer replaced by silence for its
    // non-finite input keeps the previous level). Any thread; normally read by the render thread
    // right after a process call. A relaxed atomic: a level needs no ordering with anything else.
    [[nodiscard]] float latestInputRMS() const { return latestInputRMS_.load(std::memory_order_relaxed); }

    // Render thread. Interleaved 32-bit float buffers; returns the output RMS (0...1). Writes nothing
    // and returns 0 when frameCount, inChannels or outChannels is below 1. A one-channel input feeds
    // both sides; output channels beyond the second are zeroed; a one-channel output gets the left
    // side only. `input` and `output` may be the same buffer when the channel counts are equal.
    float processInterleavedStereo(const float* input, int inChannels, float* output, int outChannels,
                                   int frameCount) noexcept;

    // Render thread. Works in place on separate channel buffers. With `right` null, the left input
    // also stands for the right side in balance, mono and the RMS, but only the left side is
    // filtered and written. Returns the output RMS; 0 without writing when frameCount is below 1.
    float processStereo(float* left, float* right, int frameCount) noexcept;

    // Bounded to the +-0.94 ceiling: identity up to 0.75, then a tanh knee with slope 1 at 0.75.
    static double speakerSafeSoftClip(double x) noexcept;
    // Constant-power style balance that keeps the favoured side at unity and only attenuates the
    // other; |pan| < 0.005 is centre.
    static BalanceGains balanceGains(double pan) noexcept;

    // Magnitude response in dB of the equaliser the processor would run for `bands` (for drawing the
    // response curve). 0 when disabled, for a non-positive rate and outside 0 < f < 0.49 * rate.
    template <EQBandRange Bands>
    static double frequencyResponseDB(const Bands& bands, bool enabled, double sampleRate, double atFrequencyHz) {
        if (!enabled || !(sampleRate > 0.0) || !(atFrequencyHz > 0.0) || !(atFrequencyHz < 0.49 * sampleRate)) {
            return 0.0;
        }
        ResponseAccumulator response(atFrequencyHz, sampleRate);
        for (const auto& band : bands) {
            response.multiply(BiquadCoefficients::peaking(
                dsp_detail::bandFrequencyHz(band), dsp_detail::bandGainDB(band), dsp_detail::bandQ(band), sampleRate));
        }
        return response.decibels();
    }

private:
    friend struct BiquadEQProcessorTestAccess;

    class ResponseAccumulator {
    public:
        ResponseAccumulator(double frequencyHz, double sampleRate);
        void multiply(const BiquadCoefficients& section); // bypassed sections count as 1
        [[nodiscard]] double decibels() const;

    private:
        double cosW_, sinW_, cos2W_, sin2W_;
        double power_ = 1.0;
    };

    // Designs the first kMaxBands bands into `sections` (the rest bypassed); returns their count.
    template <class Bands> static std::size_t peakingSections(const Bands& bands, double rate, SectionArray& sections) {
        std::size_t count = 0;
        for (const auto& band : bands) {
            if (count == kMaxBands) break;
            sections[count++] = BiquadCoefficients::peaking(
                dsp_detail::bandFrequencyHz(band), dsp_detail::bandGainDB(band), dsp_detail::bandQ(band), rate);
        }
        for (std::size_t i = count; i < kMaxBands; ++i)
            sections[i] = BiquadCoefficients::bypass;
        return count;
    }
    template <class Bands> static ControlState initialState(const Bands& bands, double rate) {
        ControlState state;
        state.sampleRate = rate;
        state.bandCount = peakingSections(bands, rate, state.coefficients);
        state.hasAnyActiveBand = anyActive(state.coefficients, state.bandCount);
        return state;
    }
    static bool anyActive(const SectionArray& sections, std::size_t count);

    explicit BiquadEQProcessor(const ControlState& initial);

    [[nodiscard]] double storedSampleRate() const EXCLUDES(controlLock_);
    void takeControlSnapshot() noexcept EXCLUDES(controlLock_);
    void resetFilterStates() noexcept;
    template <class Frames> float render(const Frames& frames, int frameCount) noexcept;
    template <class Frames, class Sums>
    float finishBuffer(const Frames& frames, const Sums& sums, int frameCount) noexcept;

    // Guards control_. Control threads lock it for a copy; the render thread only try-locks it,
    // once per buffer, and skips the snapshot when it is busy.
    mutable RealtimeSpinLock controlLock_;
    ControlState control_ GUARDED_BY(controlLock_);

    // Written by the render thread, read by anyone.
    std::atomic<float> latestInputRMS_{0.0f};
    static_assert(std::atomic<float>::is_always_lock_free);

    // Owned by the render thread after construction (no lock). The first renderBandCount_ run.
    std::array<StereoBiquadFilter, kMaxBands> renderFilters_{};
    std::size_t renderBandCount_ = 0;
    StereoBiquadFilter subsonicGuard_;
    double smoothedGain_ = 1.0;
    std::uint64_t appliedGeneration_ = 1;
    double appliedSampleRate_ = 0.0;
    double cachedTargetGain_ = 1.0;
    double cachedLeftPanGain_ = 1.0;
    double cachedRightPanGain_ = 1.0;
    bool cachedMonoEnabled_ = false;
    bool cachedApplyEQ_ = false;
    // 256-bit kernels when the CPU has them (fixed at construction; tests may switch them off to
    // cover the baseline kernels). Both give identical output.
    bool useWideKernels_ = false;
};

} // namespace quon
