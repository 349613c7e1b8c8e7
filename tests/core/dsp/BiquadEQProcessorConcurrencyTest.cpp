#include "core/dsp/BiquadEQProcessor.h"

#include "core/dsp/BiquadEQProcessorTestAccess.h"
#include "core/dsp/DspTestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quon {

namespace {

using namespace std::chrono_literals;
using test::flatBands;
using test::kTestRate;

// Holds a mutex on its own thread until released.
class LockHolder {
public:
    explicit LockHolder(std::mutex& mutex)
        : thread_([this, &mutex] {
              std::lock_guard lock(mutex);
              held_.set_value();
              release_.get_future().wait();
          }) {
        held_.get_future().wait();
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// Runs one render call on another thread and fails (instead of hanging) if it blocks.
template <class F> void renderWithin(F&& render, LockHolder& holder) {
    auto done = std::async(std::launch::async, std::forward<F>(render));
    const bool finished = done.wait_for(5s) == std::future_status::ready;
    if (!finished) holder.release(); // unblock so that the test can report instead of hang
    ASSERT_TRUE(finished) << "the render call blocked on a lock held by another thread";
    done.get();
}

TEST(BiquadEQProcessorConcurrencyTest, BusyControlLockKeepsThePreviousSettingsForThatBuffer) {
    BiquadEQProcessor processor(kTestRate, flatBands());
    const std::vector<float> input(2 * 256, 0.5f);
    std::vector<float> output(input.size());
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256); // snapshot at gain 1

    processor.setPlaybackParameters(0.5, false, 1.0);
    processor.setMonoEnabled(true);
    {
        LockHolder holder(BiquadEQProcessorTestAccess::controlLock(processor));
        renderWithin([&] { processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256); }, holder);
        EXPECT_EQ(output, input); // gain 1, centre, stereo: the previous buffer's settings
    }
    // The next buffer that gets the lock applies the new settings.
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256);
    const float expected = static_cast<float>(0.5 * 0.5 * (std::cos(std::numbers::pi / 2) + 1.0) / 2.0);
    EXPECT_EQ(output[2 * 255], expected);
    EXPECT_EQ(output[2 * 255 + 1], expected);
}

TEST(BiquadEQProcessorConcurrencyTest, BusyMeterLockSkipsTheInputLevelUpdate) {
    BiquadEQProcessor processor(kTestRate, flatBands());
    std::vector<float> quiet(64, 0.1f), loud(64, 0.8f);
    processor.processStereo(quiet.data(), nullptr, 64);
    EXPECT_FLOAT_EQ(processor.latestInputRMS(), 0.1f);
    {
        LockHolder holder(BiquadEQProcessorTestAccess::meterLock(processor));
        float outputRMS = 0;
        renderWithin([&] { outputRMS = processor.processStereo(loud.data(), nullptr, 64); }, holder);
        EXPECT_FLOAT_EQ(outputRMS, BiquadEQProcessor::speakerSafeSoftClip(0.8f));
    }
    EXPECT_FLOAT_EQ(processor.latestInputRMS(), 0.1f);
}

// Control threads hammer every setting while a render thread processes: no data race (checked
// under ThreadSanitizer), sane output throughout, and the last settings win once things settle.
TEST(BiquadEQProcessorConcurrencyTest, ControlUpdatesWhileRendering) {
    BiquadEQProcessor processor(kTestRate, test::activeBands());
    std::atomic<bool> stop{false};
    std::atomic<int> buffers{0};
    std::atomic<bool> sane{true};

    std::thread render([&] {
        const auto input = test::testSignal(512, 2, 0.8);
        std::vector<float> output(input.size());
        std::vector<float> left(512), right(512);
        while (!stop.load()) {
            const float rms = processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
            for (int i = 0; i < 512; ++i) {
                left[i] = input[2 * i];
                right[i] = input[2 * i + 1];
            }
            const float planarRMS = processor.processStereo(left.data(), buffers % 2 ? right.data() : nullptr, 512);
            const float inputRMS = processor.latestInputRMS();
            bool ok = rms >= 0 && rms <= 1 && planarRMS >= 0 && planarRMS <= 1 && inputRMS > 0 && inputRMS <= 1;
            for (const float v : output)
                ok = ok && std::abs(v) <= 0.94f;
            for (const float v : left)
                ok = ok && std::abs(v) <= 0.94f;
            if (!ok) sane = false;
            ++buffers;
        }
    });

    std::vector<std::thread> controls;
    for (int t = 0; t < 2; ++t) {
        controls.emplace_back([&, t] {
            for (int i = 0; buffers.load() < 300 || i < 300; ++i) {
                processor.setPlaybackParameters(0.2 + (i % 10) * 0.25, (i + t) % 9 == 0, (i % 7) * 0.3 - 1.0);
                processor.setMonoEnabled((i + t) % 3 == 0);
                processor.setEqEnabled(i % 5 != 0);
                processor.setGain(processor.gain() * 1.0);
                (void)processor.playbackParameters();
                if (t == 0)
                    processor.updateBands(test::isoBands({double(i % 13), -3, 2, 1, 0, -6, 4, 3, 2, 1}));
                else if (i % 50 == 0)
                    processor.updateBands(test::activeBands(), i % 100 == 0 ? 44100.0 : 48000.0);
                std::this_thread::yield();
            }
        });
    }
    for (auto& c : controls)
        c.join();
    processor.setPlaybackParameters(0.0, true, 0.0);
    const int seen = buffers.load();
    while (buffers.load() < seen + 3)
        std::this_thread::yield();
    stop = true;
    render.join();
    EXPECT_TRUE(sane.load());

    // Muted for several buffers: silent now.
    const auto input = test::testSignal(512, 2, 0.8);
    std::vector<float> output(input.size());
    EXPECT_EQ(processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512), 0.0f);
}

} // namespace
} // namespace quon
