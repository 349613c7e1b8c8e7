#include "core/dsp/BiquadEQProcessor.h"

#include "core/dsp/ScopedDenormalGuard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

namespace quon {

namespace {

// Frames processed per block. The block's working copy lives on the render thread's stack
// (16 bytes of samples and 8 of gain per frame).
constexpr int kBlockFrames = 512;
// Sections run together in one software pipeline; longer chains run in several passes.
constexpr int kMaxPipelineSections = 16;

// Left and right sample packed together. Element-wise IEEE operations, so each lane computes
// exactly what the scalar formula computes: the result is bit-identical to a plain per-sample loop
// as long as the compiler does not contract multiply-adds (no FMA below x86-64-v3). Maps to one
// SSE2 register on x86-64 and to a NEON register on arm64; compilers lower it to scalars elsewhere.
typedef double StereoPair __attribute__((vector_size(16), aligned(16)));

inline StereoPair splat(double v) { return StereoPair{v, v}; }

struct alignas(16) PipelineSection {
    StereoPair b0, b1, b2, a1, a2;
    StereoPair z1, z2;
};

// One transposed-direct-form-II step for both channels.
inline StereoPair stepSection(PipelineSection& s, StereoPair x) {
    const StereoPair y = s.b0 * x + s.z1;
    s.z1 = s.z2 + s.b1 * x - s.a1 * y;
    s.z2 = s.b2 * x - s.a2 * y;
    return y;
}

// Runs N sections in series over `frames` packed frames, in place. Software-pipelined: in one
// step, section k works on frame t - k, so the N sections have no data dependency on each other
// within a step and their arithmetic overlaps, instead of each frame waiting for the whole chain.
// Every section still sees exactly the sample sequence it would see in a per-sample loop.
template <int N> void runPipeline(PipelineSection* sections, double* work, int frames) {
    PipelineSection s[N];
    for (int k = 0; k < N; ++k) s[k] = sections[k];
    StereoPair pending[N + 1]; // pending[k]: the sample waiting for section k

    auto load = [work](int frame) {
        StereoPair v;
        __builtin_memcpy(&v, work + 2 * frame, sizeof v);
        return v;
    };
    auto store = [work](int frame, StereoPair v) { __builtin_memcpy(work + 2 * frame, &v, sizeof v); };

    auto partialStep = [&](int t) {
        const int kLo = std::max(0, t - frames + 1);
        const int kHi = std::min(N - 1, t);
        if (t < frames) pending[0] = load(t);
        for (int k = kHi; k >= kLo; --k) pending[k + 1] = stepSection(s[k], pending[k]);
        if (kHi == N - 1) store(t - (N - 1), pending[N]);
    };

    const int steps = frames + N - 1;
    if (frames > N - 1) {
        for (int t = 0; t < N - 1; ++t) partialStep(t);
        for (int t = N - 1; t < frames; ++t) {
            pending[0] = load(t);
            // Descending, so each section consumes its input before its predecessor overwrites it.
#pragma GCC unroll 16
            for (int k = N - 1; k >= 0; --k) pending[k + 1] = stepSection(s[k], pending[k]);
            store(t - (N - 1), pending[N]);
        }
        for (int t = frames; t < steps; ++t) partialStep(t);
    } else {
        for (int t = 0; t < steps; ++t) partialStep(t);
    }
    for (int k = 0; k < N; ++k) sections[k] = s[k];
}

using PipelineRunner = void (*)(PipelineSection*, double*, int);

template <int... I> constexpr auto makeRunners(std::integer_sequence<int, I...>) {
    return std::array<PipelineRunner, sizeof...(I)>{&runPipeline<I + 1>...};
}
constexpr auto kRunners = makeRunners(std::make_integer_sequence<int, kMaxPipelineSections>{});

// Runs `count` filters in series over the packed block. With `filterRight` false only the left
// lane's state is written back: the right lane is computed (it costs nothing extra) and discarded,
// and the filters' right state stays as it was.
void runFilterChain(StereoBiquadFilter* const* filters, int count, double* work, int frames, bool filterRight,
                    PipelineSection* scratch) {
    for (int k = 0; k < count; ++k) {
        const StereoBiquadFilter& f = *filters[k];
        PipelineSection& s = scratch[k];
        s.b0 = splat(f.b0);
        s.b1 = splat(f.b1);
        s.b2 = splat(f.b2);
        s.a1 = splat(f.a1);
        s.a2 = splat(f.a2);
        const StereoBiquadFilter::State state = f.state();
        s.z1 = StereoPair{state.z1L, state.z1R};
        s.z2 = StereoPair{state.z2L, state.z2R};
    }
    kRunners[static_cast<std::size_t>(count - 1)](scratch, work, frames);
    for (int k = 0; k < count; ++k) {
        StereoBiquadFilter& f = *filters[k];
        StereoBiquadFilter::State state = f.state();
        state.z1L = scratch[k].z1[0];
        state.z2L = scratch[k].z2[0];
        if (filterRight) {
            state.z1R = scratch[k].z1[1];
            state.z2R = scratch[k].z2[1];
        }
        f.setState(state);
    }
}

// Frames of interleaved buffers.
struct InterleavedFrames {
    const float* input;
    int inChannels;
    float* output;
    int outChannels;

    [[nodiscard]] bool filtersRight() const { return true; }
    void read(int i, double& left, double& right) const {
        const float* frame = input + static_cast<std::ptrdiff_t>(i) * inChannels;
        left = frame[0];
        right = inChannels >= 2 ? frame[1] : left;
    }
    [[nodiscard]] double unfilteredRight(int) const { return 0.0; } // unused: both sides are filtered
    void write(int i, double left, double right) const {
        float* frame = output + static_cast<std::ptrdiff_t>(i) * outChannels;
        frame[0] = static_cast<float>(left);
        if (outChannels > 1) {
            frame[1] = static_cast<float>(right);
            for (int c = 2; c < outChannels; ++c) frame[c] = 0.0f;
        }
    }
};

// Frames of separate channel buffers, processed in place; `right` may be null.
struct PlanarFrames {
    float* left;
    float* right;

    [[nodiscard]] bool filtersRight() const { return right != nullptr; }
    void read(int i, double& l, double& r) const {
        l = left[i];
        r = right != nullptr ? right[i] : l;
    }
    // Without a right buffer the right side is the left input, unfiltered. Read before write(i).
    [[nodiscard]] double unfilteredRight(int i) const { return left[i]; }
    void write(int i, double l, double r) const {
        left[i] = static_cast<float>(l);
        if (right != nullptr) right[i] = static_cast<float>(r);
    }
};

} // namespace

BiquadEQProcessor::BiquadEQProcessor(double sampleRate, std::vector<BiquadCoefficients> sections)
    : renderFilters_(sections.size()), appliedSampleRate_(sampleRate) {
    control_.sampleRate = sampleRate;
    control_.hasAnyActiveBand = anyActive(sections);
    for (std::size_t i = 0; i < sections.size(); ++i) renderFilters_[i].applyCoefficients(sections[i]);
    control_.coefficients = std::move(sections);
    subsonicGuard_.applyCoefficients(
        BiquadCoefficients::highPass(kSubsonicGuardFrequencyHz, kSubsonicGuardQ, sampleRate));
    cachedApplyEQ_ = control_.hasAnyActiveBand;
}

bool BiquadEQProcessor::anyActive(const std::vector<BiquadCoefficients>& sections) {
    return std::any_of(sections.begin(), sections.end(), [](const auto& c) { return !c.isBypassed; });
}

bool BiquadEQProcessor::eqEnabled() const {
    std::lock_guard lock(controlLock_);
    return control_.eqEnabled;
}
void BiquadEQProcessor::setEqEnabled(bool enabled) {
    std::lock_guard lock(controlLock_);
    control_.eqEnabled = enabled;
}
bool BiquadEQProcessor::monoEnabled() const {
    std::lock_guard lock(controlLock_);
    return control_.monoEnabled;
}
void BiquadEQProcessor::setMonoEnabled(bool enabled) {
    std::lock_guard lock(controlLock_);
    control_.monoEnabled = enabled;
}
double BiquadEQProcessor::gain() const {
    std::lock_guard lock(controlLock_);
    return control_.gain;
}
void BiquadEQProcessor::setGain(double gain) {
    std::lock_guard lock(controlLock_);
    control_.gain = gain;
}
double BiquadEQProcessor::pan() const {
    std::lock_guard lock(controlLock_);
    return control_.pan;
}
void BiquadEQProcessor::setPan(double pan) {
    std::lock_guard lock(controlLock_);
    control_.pan = std::clamp(pan, -1.0, 1.0);
}
bool BiquadEQProcessor::isMuted() const {
    std::lock_guard lock(controlLock_);
    return control_.isMuted;
}
void BiquadEQProcessor::setMuted(bool muted) {
    std::lock_guard lock(controlLock_);
    control_.isMuted = muted;
}

void BiquadEQProcessor::setPlaybackParameters(double gain, bool isMuted, std::optional<double> pan) {
    std::lock_guard lock(controlLock_);
    control_.gain = gain;
    control_.isMuted = isMuted;
    if (pan) control_.pan = std::clamp(*pan, -1.0, 1.0);
}

BiquadEQProcessor::PlaybackParameters BiquadEQProcessor::playbackParameters() const {
    std::lock_guard lock(controlLock_);
    return {control_.gain, control_.isMuted, control_.pan};
}

float BiquadEQProcessor::latestInputRMS() const {
    std::lock_guard lock(meterLock_);
    return latestInputRMS_;
}

double BiquadEQProcessor::speakerSafeSoftClip(double x) noexcept {
    constexpr double knee = 0.75;
    constexpr double ceiling = 0.94;
    constexpr double k = ceiling - knee;
    const double magnitude = std::abs(x);
    if (magnitude <= knee) return x;
    const double shaped = knee + k * std::tanh((magnitude - knee) / k);
    return x < 0.0 ? -shaped : shaped;
}

BiquadEQProcessor::BalanceGains BiquadEQProcessor::balanceGains(double pan) noexcept {
    constexpr double halfPi = std::numbers::pi / 2.0;
    if (pan >= 1.0) return {std::cos(halfPi), 1.0};
    if (pan < -1.0) pan = -1.0;
    if (std::abs(pan) < 0.005) return {1.0, 1.0};
    if (pan > 0.0) return {std::cos(pan * halfPi), 1.0};
    if (pan < 0.0) return {1.0, std::cos(-pan * halfPi)};
    return {1.0, 1.0}; // NaN: centre
}

// Render thread. Holds controlLock_ only for copying the settings, never across processing.
void BiquadEQProcessor::takeControlSnapshot() {
    std::unique_lock lock(controlLock_, std::try_to_lock);
    if (!lock.owns_lock()) return; // keep the previous buffer's settings
    const ControlState& c = control_;
    // A NaN gain counts as silence rather than reaching the speakers as NaN samples.
    cachedTargetGain_ = c.isMuted || !(c.gain > 0.0) ? 0.0 : std::min(c.gain, kMaxGain);
    const BalanceGains pan = balanceGains(c.pan);
    cachedLeftPanGain_ = pan.left;
    cachedRightPanGain_ = pan.right;
    cachedMonoEnabled_ = c.monoEnabled;
    cachedApplyEQ_ = c.eqEnabled && c.hasAnyActiveBand;
    if (c.generation != appliedGeneration_) {
        if (c.sampleRate != appliedSampleRate_) {
            appliedSampleRate_ = c.sampleRate;
            subsonicGuard_.applyCoefficients(
                BiquadCoefficients::highPass(kSubsonicGuardFrequencyHz, kSubsonicGuardQ, c.sampleRate));
        }
        // The only allocation on the render thread: a band list of a new length.
        if (renderFilters_.size() != c.coefficients.size()) renderFilters_.assign(c.coefficients.size(), {});
        for (std::size_t i = 0; i < c.coefficients.size(); ++i) renderFilters_[i].applyCoefficients(c.coefficients[i]);
        appliedGeneration_ = c.generation;
    }
}

template <class Frames> float BiquadEQProcessor::render(Frames& frames, int frameCount) noexcept {
    const ScopedDenormalGuard denormals;
    takeControlSnapshot();

    const double target = cachedTargetGain_;
    const double step = (target - smoothedGain_) / std::min(frameCount, kGainRampFrames);
    const double stepMagnitude = std::abs(step);
    const double leftPan = cachedLeftPanGain_;
    const double rightPan = cachedRightPanGain_;
    const bool mono = cachedMonoEnabled_;
    const bool applyEQ = cachedApplyEQ_;
    const bool guardUsable = !subsonicGuard_.isBypassed;
    const bool filterRight = frames.filtersRight();
    double g = smoothedGain_;
    double inputSum = 0.0;
    double outputSum = 0.0;

    alignas(16) double work[2 * kBlockFrames];
    double gains[kBlockFrames];
    StereoBiquadFilter* chain[kMaxPipelineSections];
    PipelineSection scratch[kMaxPipelineSections];

    for (int start = 0; start < frameCount; start += kBlockFrames) {
        const int n = std::min(kBlockFrames, frameCount - start);

        // Gain ramp and input level, frame by frame; the ramp decides which stages each frame takes.
        for (int i = 0; i < n; ++i) {
            double xL;
            double xR;
            frames.read(start + i, xL, xR);
            if (std::abs(target - g) > stepMagnitude) g += step;
            else g = target;
            gains[i] = g;
            work[2 * i] = xL;
            work[2 * i + 1] = xR;
            inputSum += (xL * xL + xR * xR) / 2.0;
        }

        // Filtering, over runs of frames that take the same stages: the subsonic guard while the gain
        // boosts, the equaliser while the output is audible. Bypassed sections are skipped entirely.
        for (int i = 0; i < n;) {
            const bool guardOn = guardUsable && gains[i] > kSubsonicGuardMinGain;
            const bool eqOn = applyEQ && gains[i] > kEqualiserMinGain;
            int end = i + 1;
            while (end < n && (guardUsable && gains[end] > kSubsonicGuardMinGain) == guardOn &&
                   (applyEQ && gains[end] > kEqualiserMinGain) == eqOn) {
                ++end;
            }
            int count = 0;
            auto flush = [&] {
                if (count > 0) runFilterChain(chain, count, work + 2 * i, end - i, filterRight, scratch);
                count = 0;
            };
            if (guardOn) chain[count++] = &subsonicGuard_;
            if (eqOn) {
                for (StereoBiquadFilter& f : renderFilters_) {
                    if (f.isBypassed) continue;
                    chain[count++] = &f;
                    if (count == kMaxPipelineSections) flush();
                }
            }
            flush();
            i = end;
        }

        // Gain, balance, mono fold-down, soft clip, output and its level.
        for (int i = 0; i < n; ++i) {
            const double gi = gains[i];
            double left = work[2 * i] * gi * leftPan;
            double right = (filterRight ? work[2 * i + 1] : frames.unfilteredRight(start + i)) * gi * rightPan;
            if (mono) left = right = (left + right) / 2.0;
            left = speakerSafeSoftClip(left);
            right = speakerSafeSoftClip(right);
            frames.write(start + i, left, right);
            outputSum += (left * left + right * right) / 2.0;
        }
    }
    smoothedGain_ = g;

    const double count = static_cast<double>(frameCount);
    {
        std::unique_lock lock(meterLock_, std::try_to_lock);
        if (lock.owns_lock()) latestInputRMS_ = static_cast<float>(std::min(std::sqrt(inputSum / count), 1.0));
    }
    return static_cast<float>(std::min(std::sqrt(outputSum / count), 1.0));
}

float BiquadEQProcessor::processInterleavedStereo(const float* input, int inChannels, float* output,
                                                  int outChannels, int frameCount) noexcept {
    if (frameCount < 1 || inChannels < 1 || outChannels < 1) return 0.0f;
    InterleavedFrames frames{input, inChannels, output, outChannels};
    return render(frames, frameCount);
}

float BiquadEQProcessor::processStereo(float* left, float* right, int frameCount) noexcept {
    if (frameCount < 1) return 0.0f;
    PlanarFrames frames{left, right};
    return render(frames, frameCount);
}

BiquadEQProcessor::ResponseAccumulator::ResponseAccumulator(double frequencyHz, double sampleRate) {
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    cosW_ = std::cos(w);
    sinW_ = std::sin(w);
    cos2W_ = std::cos(2.0 * w);
    sin2W_ = std::sin(2.0 * w);
}

void BiquadEQProcessor::ResponseAccumulator::multiply(const BiquadCoefficients& c) {
    if (c.isBypassed) return;
    // |N(e^jw)|^2 / |D(e^jw)|^2 with e^-jw = cos w - j sin w.
    const double nRe = c.b0 + c.b1 * cosW_ + c.b2 * cos2W_;
    const double nIm = -(c.b1 * sinW_ + c.b2 * sin2W_);
    const double dRe = 1.0 + c.a1 * cosW_ + c.a2 * cos2W_;
    const double dIm = -(c.a1 * sinW_ + c.a2 * sin2W_);
    power_ *= (nRe * nRe + nIm * nIm) / std::max(dRe * dRe + dIm * dIm, 1e-18);
}

double BiquadEQProcessor::ResponseAccumulator::decibels() const { return 10.0 * std::log10(std::max(power_, 1e-12)); }

} // namespace quon
