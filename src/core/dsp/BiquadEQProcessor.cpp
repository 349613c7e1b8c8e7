#include "core/dsp/BiquadEQProcessor.h"

#include "core/dsp/ScopedDenormalGuard.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUON_DSP_WIDE_KERNELS 1
#endif

namespace quon {

namespace {

// Frames per block on the ramping path. The block's working copy lives on the render thread's
// stack (16 bytes of samples and 8 of gain per frame).
constexpr int kBlockFrames = 512;
// Sections run together in one software pipeline; longer chains run in several passes.
constexpr int kMaxPipelineSections = 16;
// Longest chain with a fused single-pass kernel (the guard, ten bands and a spare); longer chains
// take the block path, which gives the same result.
constexpr int kMaxFusedSections = 12;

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

// (l*l + r*r) / 2, the frame's contribution to a mean-square level.
inline double meanSquare(StereoPair v) {
    const StereoPair sq = v * v;
    return (sq[0] + sq[1]) / 2.0;
}

// Gain, balance, mono fold-down and soft clip of one frame (the filtering is done).
struct OutputStage {
    StereoPair gain;
    StereoPair pan;
    bool mono;

    [[gnu::always_inline]] StereoPair apply(StereoPair v) const {
        v = v * gain * pan;
        if (mono) v = splat((v[0] + v[1]) / 2.0);
        // The clipper is the identity up to the knee; most frames never reach it.
        if (__builtin_expect(v[0] > 0.75 || v[0] < -0.75 || v[1] > 0.75 || v[1] < -0.75, 0)) v = softClip(v);
        return v;
    }

    // Out of line and cold, so that the hot loop keeps its running sums in registers.
    [[gnu::noinline, gnu::cold]] static StereoPair softClip(StereoPair v) {
        return StereoPair{BiquadEQProcessor::speakerSafeSoftClip(v[0]), BiquadEQProcessor::speakerSafeSoftClip(v[1])};
    }
};

// Frame access for the kernels. load() gives a frame's input as doubles; afterChain() turns the
// filtered frame into what the output stage takes; store() writes the finished frame. A kernel
// always loads a frame before it stores that frame, and stores frames in order behind the loads,
// so in-place buffers are safe.

// Interleaved, exactly two channels in and out: the usual tap stream into a stereo device.
struct InterleavedStereoFrames {
    const float* input;
    float* output;
    static constexpr bool filtersRight = true;
    StereoPair load(int i) const {
        float pair[2];
        __builtin_memcpy(pair, input + 2 * static_cast<std::ptrdiff_t>(i), sizeof pair);
        return StereoPair{pair[0], pair[1]};
    }
    static StereoPair afterChain(int, StereoPair v) { return v; }
    void silence(int frames) const { std::fill_n(output, 2 * static_cast<std::ptrdiff_t>(frames), 0.0f); }
    void store(int i, StereoPair v) const {
        const float pair[2] = {static_cast<float>(v[0]), static_cast<float>(v[1])};
        __builtin_memcpy(output + 2 * static_cast<std::ptrdiff_t>(i), pair, sizeof pair);
    }
};

// Interleaved, any channel counts: a one-channel input feeds both sides; channels beyond the
// second are zeroed; a one-channel output takes the left side.
struct InterleavedFrames {
    const float* input;
    int inChannels;
    float* output;
    int outChannels;
    static constexpr bool filtersRight = true;
    StereoPair load(int i) const {
        const float* frame = input + static_cast<std::ptrdiff_t>(i) * inChannels;
        const double left = frame[0];
        return StereoPair{left, inChannels >= 2 ? static_cast<double>(frame[1]) : left};
    }
    static StereoPair afterChain(int, StereoPair v) { return v; }
    void silence(int frames) const { std::fill_n(output, static_cast<std::ptrdiff_t>(frames) * outChannels, 0.0f); }
    void store(int i, StereoPair v) const {
        float* frame = output + static_cast<std::ptrdiff_t>(i) * outChannels;
        frame[0] = static_cast<float>(v[0]);
        if (outChannels > 1) {
            frame[1] = static_cast<float>(v[1]);
            for (int c = 2; c < outChannels; ++c)
                frame[c] = 0.0f;
        }
    }
};

// Separate left and right buffers, in place.
struct PlanarStereoFrames {
    float* left;
    float* right;
    static constexpr bool filtersRight = true;
    StereoPair load(int i) const { return StereoPair{left[i], right[i]}; }
    static StereoPair afterChain(int, StereoPair v) { return v; }
    void silence(int frames) const {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
    }
    void store(int i, StereoPair v) const {
        left[i] = static_cast<float>(v[0]);
        right[i] = static_cast<float>(v[1]);
    }
};

// A left buffer only: its input also stands for the right side, but only the left side is
// filtered (the right lane's filter results are discarded, and so is its state) and written.
struct PlanarLeftOnlyFrames {
    float* left;
    static constexpr bool filtersRight = false;
    StereoPair load(int i) const { return splat(left[i]); }
    // Still the unfiltered input: frame i is stored only after this.
    StereoPair afterChain(int i, StereoPair v) const { return StereoPair{v[0], static_cast<double>(left[i])}; }
    void store(int i, StereoPair v) const { left[i] = static_cast<float>(v[0]); }
    void silence(int frames) const { std::fill_n(left, frames, 0.0f); }
};

// Copies filters into packed pipeline sections and back. With `filterRight` false only the left
// state is written back.
void gatherSections(StereoBiquadFilter* const* filters, int count, PipelineSection* sections) {
    for (int k = 0; k < count; ++k) {
        const StereoBiquadFilter& f = *filters[k];
        PipelineSection& s = sections[k];
        s.b0 = splat(f.b0);
        s.b1 = splat(f.b1);
        s.b2 = splat(f.b2);
        s.a1 = splat(f.a1);
        s.a2 = splat(f.a2);
        const StereoBiquadFilter::State state = f.state();
        s.z1 = StereoPair{state.z1L, state.z1R};
        s.z2 = StereoPair{state.z2L, state.z2R};
    }
}
void scatterSections(const PipelineSection* sections, int count, StereoBiquadFilter* const* filters, bool filterRight) {
    for (int k = 0; k < count; ++k) {
        StereoBiquadFilter& f = *filters[k];
        StereoBiquadFilter::State state = f.state();
        state.z1L = sections[k].z1[0];
        state.z2L = sections[k].z2[0];
        if (filterRight) {
            state.z1R = sections[k].z1[1];
            state.z2R = sections[k].z2[1];
        }
        f.setState(state);
    }
}

// The software pipeline over N sections in series. In step t, section k works on frame t - k, so
// within a step the sections do not depend on each other and their arithmetic overlaps, instead of
// every frame waiting for the whole chain. Each section still sees exactly the sample sequence it
// would see in a per-sample loop, so the result is bit-identical to one.
//
// `in(t)` supplies frame t; `out(f, y)` receives the chain's output for frame f, in frame order.
// Always inlined into its caller, so that the callbacks' running sums stay in registers.
template <int N, class In, class Out>
[[gnu::always_inline]] inline void runPipeline(PipelineSection* sections, int frames, In in, Out out) {
    if constexpr (N == 0) {
        for (int t = 0; t < frames; ++t)
            out(t, in(t));
    } else {
        PipelineSection s[N];
        for (int k = 0; k < N; ++k)
            s[k] = sections[k];
        StereoPair pending[N + 1]; // pending[k]: the sample waiting for section k

        auto partialStep = [&](int t) {
            const int kLo = std::max(0, t - frames + 1);
            const int kHi = std::min(N - 1, t);
            if (t < frames) pending[0] = in(t);
            for (int k = kHi; k >= kLo; --k)
                pending[k + 1] = stepSection(s[k], pending[k]);
            if (kHi == N - 1) out(t - (N - 1), pending[N]);
        };

        const int steps = frames + N - 1;
        if (frames > N - 1) {
            for (int t = 0; t < N - 1; ++t)
                partialStep(t);
            for (int t = N - 1; t < frames; ++t) {
                pending[0] = in(t);
                // Descending, so each section consumes its input before its predecessor replaces it.
#pragma GCC unroll 16
                for (int k = N - 1; k >= 0; --k)
                    pending[k + 1] = stepSection(s[k], pending[k]);
                out(t - (N - 1), pending[N]);
            }
            for (int t = frames; t < steps; ++t)
                partialStep(t);
        } else {
            for (int t = 0; t < steps; ++t)
                partialStep(t);
        }
        for (int k = 0; k < N; ++k)
            sections[k] = s[k];
    }
}

// Filters a block of packed frames in place (the ramping path).
template <int N> void filterBlock(PipelineSection* sections, double* work, int frames) {
    runPipeline<N>(
        sections, frames,
        [work](int t) {
            StereoPair v;
            __builtin_memcpy(&v, work + 2 * t, sizeof v);
            return v;
        },
        [work](int f, StereoPair y) { __builtin_memcpy(work + 2 * f, &y, sizeof y); });
}

using BlockFilter = void (*)(PipelineSection*, double*, int);
template <int... I> constexpr auto makeBlockFilters(std::integer_sequence<int, I...>) {
    return std::array<BlockFilter, sizeof...(I)>{&filterBlock<I + 1>...};
}
constexpr auto kBlockFilters = makeBlockFilters(std::make_integer_sequence<int, kMaxPipelineSections>{});

// Sums of the mean squares of the input and of the output.
struct LevelSums {
    double input = 0.0;
    double output = 0.0;
};

// The whole buffer in one pass at a constant gain: read, filter through N sections, output stage,
// write and levels, fused so that the latency-bound parts (level sums, conversions) overlap with
// the throughput-bound filter arithmetic.
template <int N, class Frames>
void renderFused(PipelineSection* sections, const Frames& framesRef, int frameCount, const OutputStage& stageRef,
                 LevelSums& sums) {
    const Frames frames = framesRef;
    const OutputStage stage = stageRef;
    double inputSum = sums.input;
    double outputSum = sums.output;
    runPipeline<N>(
        sections, frameCount,
        [&](int t) {
            const StereoPair x = frames.load(t);
            inputSum += meanSquare(x);
            return x;
        },
        [&](int f, StereoPair y) {
            const StereoPair v = stage.apply(frames.afterChain(f, y));
            frames.store(f, v);
            outputSum += meanSquare(v);
        });
    sums.input = inputSum;
    sums.output = outputSum;
}

template <class Frames>
using FusedRenderer = void (*)(PipelineSection*, const Frames&, int, const OutputStage&, LevelSums&);
template <class Frames, int... I> constexpr auto makeFusedRenderers(std::integer_sequence<int, I...>) {
    return std::array<FusedRenderer<Frames>, sizeof...(I)>{&renderFused<I, Frames>...};
}
template <class Frames>
constexpr auto kFusedRenderers = makeFusedRenderers<Frames>(std::make_integer_sequence<int, kMaxFusedSections + 1>{});

#if defined(QUON_DSP_WIDE_KERNELS)
// The same fused pass on 256-bit registers, for CPUs with AVX (chosen at run time; the build
// baseline stays x86-64-v2). Two consecutive sections share one register, left and right of
// section 2j in the low half, of section 2j + 1 in the high half, so each multiply does the work of
// two 128-bit ones. A chain of odd length gets an exact identity section (b0 = 1) at its end.
// Element-wise IEEE arithmetic without FMA, so the output stays bit-identical to the per-sample
// loop. The first and last 2M - 1 steps, where the pipeline fills and drains, run on the 128-bit
// sections.
__attribute__((target("avx"), always_inline)) inline __m256d join(StereoPair lo, StereoPair hi) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(static_cast<__m128d>(lo)), static_cast<__m128d>(hi), 1);
}

template <int M, class Frames>
__attribute__((target("avx"))) void renderFusedWide(PipelineSection* sections, const Frames& framesRef, int frameCount,
                                                    const OutputStage& stageRef, LevelSums& sums) {
    constexpr int N = 2 * M;
    const Frames frames = framesRef;
    const OutputStage stage = stageRef;
    double inputSum = sums.input;
    double outputSum = sums.output;

    PipelineSection s[N];
    for (int k = 0; k < N; ++k)
        s[k] = sections[k];
    StereoPair pending[N + 1]; // pending[k]: the sample waiting for section k (128-bit phases)

    auto load = [&](int t) {
        const StereoPair x = frames.load(t);
        inputSum += meanSquare(x);
        return x;
    };
    auto emit = [&](int f, StereoPair y) {
        const StereoPair v = stage.apply(frames.afterChain(f, y));
        frames.store(f, v);
        outputSum += meanSquare(v);
    };
    auto partialStep = [&](int t) {
        const int kLo = std::max(0, t - frameCount + 1);
        const int kHi = std::min(N - 1, t);
        if (t < frameCount) pending[0] = load(t);
        for (int k = kHi; k >= kLo; --k)
            pending[k + 1] = stepSection(s[k], pending[k]);
        if (kHi == N - 1) emit(t - (N - 1), pending[N]);
    };

    const int steps = frameCount + N - 1;
    if (frameCount <= N - 1) {
        for (int t = 0; t < steps; ++t)
            partialStep(t);
    } else {
        for (int t = 0; t < N - 1; ++t)
            partialStep(t);

        __m256d b0[M], b1[M], b2[M], a1[M], a2[M], z1[M], z2[M], y[M];
        for (int j = 0; j < M; ++j) {
            const PipelineSection& lo = s[2 * j];
            const PipelineSection& hi = s[2 * j + 1];
            b0[j] = join(lo.b0, hi.b0);
            b1[j] = join(lo.b1, hi.b1);
            b2[j] = join(lo.b2, hi.b2);
            a1[j] = join(lo.a1, hi.a1);
            a2[j] = join(lo.a2, hi.a2);
            z1[j] = join(lo.z1, hi.z1);
            z2[j] = join(lo.z2, hi.z2);
            y[j] = join(pending[2 * j + 1], pending[2 * j + 2]); // last outputs of sections 2j, 2j+1
        }
        for (int t = N - 1; t < frameCount; ++t) {
            const __m128d x = static_cast<__m128d>(load(t));
            // Descending, so each pair reads its predecessor's previous output before it changes.
#pragma GCC unroll 8
            for (int j = M - 1; j >= 0; --j) {
                // Section 2j takes section 2j-1's last output (or the new frame), section 2j+1 takes 2j's.
                const __m256d in = j == 0 ? _mm256_permute2f128_pd(_mm256_castpd128_pd256(x), y[0], 0x20)
                                          : _mm256_permute2f128_pd(y[j - 1], y[j], 0x21);
                const __m256d out = _mm256_add_pd(_mm256_mul_pd(b0[j], in), z1[j]);
                z1[j] = _mm256_sub_pd(_mm256_add_pd(z2[j], _mm256_mul_pd(b1[j], in)), _mm256_mul_pd(a1[j], out));
                z2[j] = _mm256_sub_pd(_mm256_mul_pd(b2[j], in), _mm256_mul_pd(a2[j], out));
                y[j] = out;
            }
            emit(t - (N - 1), StereoPair(_mm256_extractf128_pd(y[M - 1], 1)));
        }
        for (int j = 0; j < M; ++j) {
            s[2 * j].z1 = StereoPair(_mm256_castpd256_pd128(z1[j]));
            s[2 * j + 1].z1 = StereoPair(_mm256_extractf128_pd(z1[j], 1));
            s[2 * j].z2 = StereoPair(_mm256_castpd256_pd128(z2[j]));
            s[2 * j + 1].z2 = StereoPair(_mm256_extractf128_pd(z2[j], 1));
            pending[2 * j + 1] = StereoPair(_mm256_castpd256_pd128(y[j]));
            pending[2 * j + 2] = StereoPair(_mm256_extractf128_pd(y[j], 1));
        }

        for (int t = frameCount; t < steps; ++t)
            partialStep(t);
    }
    for (int k = 0; k < N; ++k)
        sections[k] = s[k];
    sums.input = inputSum;
    sums.output = outputSum;
}

template <class Frames, int... I> constexpr auto makeWideRenderers(std::integer_sequence<int, I...>) {
    return std::array<FusedRenderer<Frames>, sizeof...(I)>{&renderFusedWide<I + 1, Frames>...};
}
// Index M - 1 runs M section pairs.
template <class Frames>
constexpr auto kWideRenderers = makeWideRenderers<Frames>(std::make_integer_sequence<int, kMaxFusedSections / 2>{});

bool cpuHasWideKernels() {
    static const bool supported = __builtin_cpu_supports("avx");
    return supported;
}
#else
bool cpuHasWideKernels() { return false; }
#endif

// An exact pass-through section, used to pad a chain to an even length.
inline PipelineSection identitySection() {
    PipelineSection s{};
    s.b0 = splat(1.0);
    return s;
}

} // namespace

BiquadEQProcessor::BiquadEQProcessor(const ControlState& initial)
    : control_(initial), renderBandCount_(initial.bandCount), appliedSampleRate_(initial.sampleRate) {
    for (std::size_t i = 0; i < initial.bandCount; ++i)
        renderFilters_[i].applyCoefficients(initial.coefficients[i]);
    subsonicGuard_.applyCoefficients(
        BiquadCoefficients::highPass(kSubsonicGuardFrequencyHz, kSubsonicGuardQ, initial.sampleRate));
    cachedApplyEQ_ = initial.hasAnyActiveBand;
    useWideKernels_ = cpuHasWideKernels();
}

bool BiquadEQProcessor::anyActive(const SectionArray& sections, std::size_t count) {
    return std::any_of(sections.begin(), sections.begin() + static_cast<std::ptrdiff_t>(count),
                       [](const auto& c) { return !c.isBypassed; });
}

double BiquadEQProcessor::storedSampleRate() const {
    SpinLockGuard lock(controlLock_);
    return control_.sampleRate;
}

bool BiquadEQProcessor::eqEnabled() const {
    SpinLockGuard lock(controlLock_);
    return control_.eqEnabled;
}
void BiquadEQProcessor::setEqEnabled(bool enabled) {
    SpinLockGuard lock(controlLock_);
    control_.eqEnabled = enabled;
}
bool BiquadEQProcessor::monoEnabled() const {
    SpinLockGuard lock(controlLock_);
    return control_.monoEnabled;
}
void BiquadEQProcessor::setMonoEnabled(bool enabled) {
    SpinLockGuard lock(controlLock_);
    control_.monoEnabled = enabled;
}
double BiquadEQProcessor::gain() const {
    SpinLockGuard lock(controlLock_);
    return control_.gain;
}
void BiquadEQProcessor::setGain(double gain) {
    SpinLockGuard lock(controlLock_);
    control_.gain = gain;
}
double BiquadEQProcessor::pan() const {
    SpinLockGuard lock(controlLock_);
    return control_.pan;
}
void BiquadEQProcessor::setPan(double pan) {
    SpinLockGuard lock(controlLock_);
    control_.pan = std::clamp(pan, -1.0, 1.0);
}
bool BiquadEQProcessor::isMuted() const {
    SpinLockGuard lock(controlLock_);
    return control_.isMuted;
}
void BiquadEQProcessor::setMuted(bool muted) {
    SpinLockGuard lock(controlLock_);
    control_.isMuted = muted;
}

void BiquadEQProcessor::setPlaybackParameters(double gain, bool isMuted, std::optional<double> pan) {
    SpinLockGuard lock(controlLock_);
    control_.gain = gain;
    control_.isMuted = isMuted;
    if (pan) control_.pan = std::clamp(*pan, -1.0, 1.0);
}

BiquadEQProcessor::PlaybackParameters BiquadEQProcessor::playbackParameters() const {
    SpinLockGuard lock(controlLock_);
    return {control_.gain, control_.isMuted, control_.pan};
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
void BiquadEQProcessor::takeControlSnapshot() noexcept {
    if (!controlLock_.try_lock()) return; // keep the previous buffer's settings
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
        // A band list of another length starts from fresh filters.
        if (renderBandCount_ != c.bandCount) {
            for (StereoBiquadFilter& f : renderFilters_)
                f = StereoBiquadFilter{};
            renderBandCount_ = c.bandCount;
        }
        for (std::size_t i = 0; i < c.bandCount; ++i)
            renderFilters_[i].applyCoefficients(c.coefficients[i]);
        appliedGeneration_ = c.generation;
    }
    controlLock_.unlock();
}

void BiquadEQProcessor::resetFilterStates() noexcept {
    for (StereoBiquadFilter& f : renderFilters_)
        f.setState({});
    subsonicGuard_.setState({});
}

template <class Frames> float BiquadEQProcessor::render(const Frames& frames, int frameCount) noexcept {
    const ScopedDenormalGuard denormals;
    takeControlSnapshot();

    const double target = cachedTargetGain_;
    const bool guardUsable = !subsonicGuard_.isBypassed;
    auto guardOn = [&](double g) { return guardUsable && g > kSubsonicGuardMinGain; };
    auto eqOn = [&](double g) { return cachedApplyEQ_ && g > kEqualiserMinGain; };
    const OutputStage stage{splat(0.0), StereoPair{cachedLeftPanGain_, cachedRightPanGain_}, cachedMonoEnabled_};
    LevelSums sums;

    // The filters of a run of frames, in order: the guard, then every audible band.
    StereoBiquadFilter* chain[kMaxPipelineSections];
    PipelineSection sections[kMaxPipelineSections];
    auto forEachChainGroup = [&](bool withGuard, bool withEQ, auto&& run) {
        int count = 0;
        if (withGuard) chain[count++] = &subsonicGuard_;
        if (withEQ) {
            for (std::size_t b = 0; b < renderBandCount_; ++b) {
                StereoBiquadFilter& f = renderFilters_[b];
                if (f.isBypassed) continue;
                if (count == kMaxPipelineSections) {
                    run(count);
                    count = 0;
                }
                chain[count++] = &f;
            }
        }
        run(count);
    };

    if (smoothedGain_ == target) {
        // Settled gain (the usual case): every frame takes the same stages.
        OutputStage settled = stage;
        settled.gain = splat(target);
        int chainLength = (guardOn(target) ? 1 : 0);
        if (eqOn(target)) {
            for (std::size_t b = 0; b < renderBandCount_; ++b)
                chainLength += renderFilters_[b].isBypassed ? 0 : 1;
        }
        if (chainLength <= kMaxFusedSections) {
            forEachChainGroup(guardOn(target), eqOn(target), [&](int count) {
                gatherSections(chain, count, sections);
#if defined(QUON_DSP_WIDE_KERNELS)
                if (useWideKernels_ && count > 0) {
                    if (count % 2 != 0) sections[count] = identitySection();
                    kWideRenderers<Frames>[static_cast<std::size_t>((count + 1) / 2 - 1)](sections, frames, frameCount,
                                                                                          settled, sums);
                    scatterSections(sections, count, chain, Frames::filtersRight);
                    return;
                }
#endif
                kFusedRenderers<Frames>[static_cast<std::size_t>(count)](sections, frames, frameCount, settled, sums);
                scatterSections(sections, count, chain, Frames::filtersRight);
            });
            return finishBuffer(frames, sums, frameCount);
        }
    }

    // Ramping gain, or a very long chain: block by block, in runs of frames that take the same stages.
    const double step = (target - smoothedGain_) / std::min(frameCount, kGainRampFrames);
    const double stepMagnitude = std::abs(step);
    double g = smoothedGain_;
    alignas(16) double work[2 * kBlockFrames];
    double gains[kBlockFrames];
    for (int start = 0; start < frameCount; start += kBlockFrames) {
        const int n = std::min(kBlockFrames, frameCount - start);

        for (int i = 0; i < n; ++i) {
            const StereoPair x = frames.load(start + i);
            if (std::abs(target - g) > stepMagnitude)
                g += step;
            else
                g = target;
            gains[i] = g;
            __builtin_memcpy(work + 2 * i, &x, sizeof x);
            sums.input += meanSquare(x);
        }

        for (int i = 0; i < n;) {
            const bool withGuard = guardOn(gains[i]);
            const bool withEQ = eqOn(gains[i]);
            int end = i + 1;
            while (end < n && guardOn(gains[end]) == withGuard && eqOn(gains[end]) == withEQ)
                ++end;
            forEachChainGroup(withGuard, withEQ, [&](int count) {
                if (count == 0) return;
                gatherSections(chain, count, sections);
                kBlockFilters[static_cast<std::size_t>(count - 1)](sections, work + 2 * i, end - i);
                scatterSections(sections, count, chain, Frames::filtersRight);
            });
            i = end;
        }

        for (int i = 0; i < n; ++i) {
            StereoPair y;
            __builtin_memcpy(&y, work + 2 * i, sizeof y);
            OutputStage ramped = stage;
            ramped.gain = splat(gains[i]);
            const StereoPair v = ramped.apply(frames.afterChain(start + i, y));
            frames.store(start + i, v);
            sums.output += meanSquare(v);
        }
    }
    smoothedGain_ = g;
    return finishBuffer(frames, sums, frameCount);
}

// Publishes the input level and returns the output level. A NaN or an infinity anywhere in the
// buffer shows in the level sums (squares of finite floats cannot overflow a double), so one check
// per buffer finds it: the buffer becomes silence and the filters start again from rest.
template <class Frames, class Sums>
float BiquadEQProcessor::finishBuffer(const Frames& frames, const Sums& sums, int frameCount) noexcept {
    if (__builtin_expect(!std::isfinite(sums.input + sums.output), 0)) {
        frames.silence(frameCount);
        resetFilterStates();
        return 0.0f;
    }
    const double count = static_cast<double>(frameCount);
    latestInputRMS_.store(static_cast<float>(std::min(std::sqrt(sums.input / count), 1.0)), std::memory_order_relaxed);
    return static_cast<float>(std::min(std::sqrt(sums.output / count), 1.0));
}

float BiquadEQProcessor::processInterleavedStereo(const float* input, int inChannels, float* output, int outChannels,
                                                  int frameCount) noexcept {
    if (frameCount < 1 || inChannels < 1 || outChannels < 1) return 0.0f;
    if (inChannels == 2 && outChannels == 2) return render(InterleavedStereoFrames{input, output}, frameCount);
    return render(InterleavedFrames{input, inChannels, output, outChannels}, frameCount);
}

float BiquadEQProcessor::processStereo(float* left, float* right, int frameCount) noexcept {
    if (frameCount < 1) return 0.0f;
    if (right == nullptr) return render(PlanarLeftOnlyFrames{left}, frameCount);
    return render(PlanarStereoFrames{left, right}, frameCount);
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
