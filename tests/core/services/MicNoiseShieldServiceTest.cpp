/*
 * Tests for MicNoiseShieldService, driven by a simulated voice-processing input factory and a
 * manually run main loop. The factory delivers captured buffers when asked, or from its own thread
 * under real-time pacing. The service turns each buffer into a level and posts it to the loop, so
 * the level callback fires only when the loop runs. The tests check the level formula, that stop
 * reports 0 and tears everything down, that start tears down first, that failures leave nothing
 * live, that release drops pending levels, and the noise-floor drop on the demo world.
 */
#include "core/services/MicNoiseShieldService.h"

#include "core/engine/AudioDeviceManager.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
#include "platform/sim/SimulatedWorld.h"
#include "runtime/ManualMainLoop.h"
#include "support/AllocationCounter.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace quon {
namespace {

// Builds a USB input device whose name and uid are the same string. The uid is copied into name
// before it is moved. The stream list defaults to {1}, and recordingSeconds is zeroed.
SimulatedDeviceSpec microphone(std::string uid, SimulatedSoundSource source, std::vector<std::uint32_t> streams = {1}) {
    SimulatedDeviceSpec spec;
    spec.name = uid;
    spec.uid = std::move(uid);
    spec.transport = AudioTransportCode::usb;
    spec.inputStreams = std::move(streams);
    spec.inputSource = std::move(source);
    spec.recordingSeconds = 0;
    return spec;
}

class MicNoiseShieldServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every level the service reports lands in levels, including the 0 from start's own
        // teardown. That is why tests clear levels after start.
        shield.setOnLevelUpdated([this](float level) { levels.push_back(level); });
    }
    // Delivers `buffers` captured buffers and runs the main loop, where the levels arrive.
    void capture(std::uint32_t buffers) {
        factory.deliverBuffers(buffers);
        loop.runUntilIdle();
    }

    SimulatedAudioHardware hw;
    SimulatedVoiceProcessingInputFactory factory{hw};
    ManualMainLoop loop;
    // Declared after factory and loop, which its constructor receives, so it is built after them
    // and destroyed before them.
    MicNoiseShieldService shield{factory, loop};
    std::vector<float> levels;
};

TEST_F(MicNoiseShieldServiceTest, LevelIsTheScaledRMSOfTheFirstChannelClampedToOne) {
    struct Case {
        const char* what;
        SimulatedSoundSource source;
        float level;
    };
    // The expected level is the RMS of the first channel times 4.5, clamped to 1. Constant 0.1
    // gives 0.45. A sine of peak 0.1 has RMS 0.0707 and gives about 0.318. The full-scale square
    // wave has RMS 1, so 4.5 clamps to 1.0.
    const Case cases[] = {
        {"full-scale square wave", SimulatedSoundSource::fromSamples({1.0f, 1.0f, -1.0f, -1.0f}, 1), 1.0f},
        {"constant 0.1", SimulatedSoundSource::fromSamples({0.1f}, 1), 0.45f},
        {"sine of peak 0.1", SimulatedSoundSource::sine(750.0, 0.1), static_cast<float>(0.1 / std::sqrt(2.0) * 4.5)},
        {"silence", SimulatedSoundSource::silence(), 0.0f},
    };
    // Raw microphone: voice processing would change the signal under measurement.
    factory.setVoiceProcessingRefused(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case plugs a new device named after the case and makes it the default input, so the
        // following start opens that device.
        const auto mic = hw.plugDevice(microphone(c.what, c.source));
        ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, mic));
        // Starting again in each iteration tears down the previous case's engine before the new
        // default microphone is opened.
        ASSERT_TRUE(shield.start());
        EXPECT_TRUE(shield.isActive());
        // Cleared after start so that the 0 from start's teardown is not counted.
        levels.clear();
        factory.deliverBuffers(1);
        EXPECT_TRUE(levels.empty()); // delivery waits for the main loop
        loop.runUntilIdle();
        ASSERT_EQ(levels.size(), 1u);
        EXPECT_NEAR(levels[0], c.level, 1e-5);
    }
}

TEST_F(MicNoiseShieldServiceTest, BuffersWithoutFloatDataOrFramesAreSkipped) {
    const float samples[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    const float* channels[1] = {samples};
    const float* noChannels[1] = {nullptr};
    // A null channel array, a null first channel pointer, or a zero in either count each give
    // nullopt instead of a level.
    EXPECT_EQ(MicNoiseShieldService::level({nullptr, 1, 4}), std::nullopt);
    EXPECT_EQ(MicNoiseShieldService::level({noChannels, 1, 4}), std::nullopt);
    EXPECT_EQ(MicNoiseShieldService::level({channels, 1, 0}), std::nullopt);
    EXPECT_EQ(MicNoiseShieldService::level({channels, 0, 4}), std::nullopt);
    std::optional<float> level;
    {
        // The capture thread computes the level and nothing else; it needs no allocation.
        test::ScopedAllocationCounter allocations;
        // Four samples of 0.1 have RMS 0.1, so the level is 0.45, the same as the constant case
        // above.
        level = MicNoiseShieldService::level({channels, 1, 4});
        EXPECT_EQ(allocations.count(), 0u);
    }
    EXPECT_NEAR(*level, 0.45f, 1e-6);
}

TEST_F(MicNoiseShieldServiceTest, StopReportsZeroAtOnceAndEndsTheCapture) {
    shield.stop(); // inactive: still reports 0
    EXPECT_EQ(levels, std::vector<float>{0.0f});

    hw.plugDevice(microphone("mic", SimulatedSoundSource::fromSamples({0.1f}, 1)));
    ASSERT_TRUE(shield.start());
    levels.clear();
    // With the capture live, three buffers give exactly three levels.
    capture(3);
    EXPECT_EQ(levels.size(), 3u);
    shield.stop();
    EXPECT_FALSE(shield.isActive());
    EXPECT_FALSE(shield.hasEngine());
    // The 0 at the end was appended by stop itself, synchronously.
    EXPECT_EQ(levels.back(), 0.0f);
    EXPECT_EQ(factory.liveEngineCount(), 0u);
    EXPECT_EQ(factory.liveCaptureCount(), 0u);
    levels.clear();
    // After stop the factory has no live capture, so delivered buffers produce no levels.
    capture(3);
    EXPECT_TRUE(levels.empty());
}

TEST_F(MicNoiseShieldServiceTest, StartingTwiceLeavesOneEngineAndOneCapture) {
    hw.plugDevice(microphone("mic", SimulatedSoundSource::fromSamples({0.1f}, 1)));
    ASSERT_TRUE(shield.start());
    // The second start tears down the first engine and capture before creating new ones, so each
    // count stays at one.
    ASSERT_TRUE(shield.start());
    EXPECT_TRUE(shield.isActive());
    EXPECT_EQ(factory.liveEngineCount(), 1u);
    EXPECT_EQ(factory.liveCaptureCount(), 1u);
    EXPECT_EQ(factory.runningEngineCount(), 1u);
    levels.clear();
    capture(1);
    EXPECT_EQ(levels.size(), 1u); // one capture: one level per buffer
}

TEST_F(MicNoiseShieldServiceTest, EngineFailuresAreReportedAndLeaveNothingBehind) {
    hw.plugDevice(microphone("mic", SimulatedSoundSource::fromSamples({0.1f}, 1)));
    ASSERT_TRUE(shield.start());
    // Makes the restart's engine start fail. The status is passed unchanged into the error and
    // into both language descriptions.
    factory.failNextStart(-10851);
    auto started = shield.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().status(), -10851);
    EXPECT_EQ(started.error().errorDescription(QuonLanguage::en), "The audio engine could not start (status -10851).");
    EXPECT_EQ(started.error().errorDescription(QuonLanguage::tr), "Ses motoru başlatılamadı (durum -10851).");
    // The engine that was running before is gone too: a start always tears down first.
    EXPECT_FALSE(shield.isActive());
    EXPECT_EQ(factory.liveEngineCount(), 0u);
    EXPECT_EQ(factory.liveCaptureCount(), 0u);

    // A prepare failure likewise makes start fail and leaves no engine behind.
    factory.failNextPrepare(-50);
    EXPECT_FALSE(shield.start());
    EXPECT_FALSE(shield.isActive());
    EXPECT_EQ(factory.liveEngineCount(), 0u);

    ASSERT_TRUE(shield.start()); // the faults were one-shot
    EXPECT_TRUE(shield.isActive());
}

TEST_F(MicNoiseShieldServiceTest, NoInputChannelsIsASilentNoOp) {
    // No microphone at all, then a microphone whose format reports no channels.
    EXPECT_TRUE(shield.start());
    EXPECT_FALSE(shield.isActive());
    hw.plugDevice(microphone("mic", SimulatedSoundSource::fromSamples({0.1f}, 1)));
    factory.setReportsNoInputChannels(true);
    EXPECT_TRUE(shield.start());
    EXPECT_FALSE(shield.isActive());
    EXPECT_EQ(factory.liveEngineCount(), 0u);
    EXPECT_EQ(factory.liveCaptureCount(), 0u);
}

TEST_F(MicNoiseShieldServiceTest, ReleasingTheServiceDropsPendingLevelsWithoutReportingZero) {
    hw.plugDevice(microphone("mic", SimulatedSoundSource::fromSamples({0.1f}, 1)));
    std::vector<float> seen;
    {
        // A second service on the same factory and loop. Its scope ends while two levels are still
        // queued on the loop.
        MicNoiseShieldService released(factory, loop);
        released.setOnLevelUpdated([&](float level) { seen.push_back(level); });
        ASSERT_TRUE(released.start());
        seen.clear();              // start's own stop reported 0
        factory.deliverBuffers(2); // posted, not yet delivered
    }
    EXPECT_EQ(factory.liveEngineCount(), 0u);
    // Running the loop after the release delivers neither the queued levels nor a 0.
    loop.runUntilIdle();
    EXPECT_TRUE(seen.empty());
}

// The noise floor through the shield against the same microphone without voice processing, on
// both microphones of the demo world. The figure is the suppression the simulated voice
// processing achieves in the pauses of speech.
TEST_F(MicNoiseShieldServiceTest, TheShieldLowersTheDemoMicrophonesNoiseFloor) {
    // Loads the demo world from the source tree and installs its devices into the simulated
    // hardware.
    auto world = SimulatedWorld::loadFile((quon::test::sourceDir() / "src/platform/sim/worlds/demo.json").string());
    ASSERT_TRUE(world) << world.error();
    ASSERT_TRUE(world->installInto(hw));
    for (const char* uid : {"AppleUSBAudioEngine:Podcast Mic:1", "00-1B-66-A1-B2-C3:output"}) {
        SCOPED_TRACE(uid);
        // Each demo microphone is made the default input through the device manager before it is
        // measured.
        ASSERT_TRUE(AudioDeviceManager(hw).setDefaultInputDevice(hw.deviceIDForUID(uid)));
        const double rate = hw.deviceSpec(hw.deviceIDForUID(uid))->sampleRate;
        // Two cycles of phrase and pause; the second is measured, after the processing settled.
        const auto buffers = static_cast<std::uint32_t>(std::ceil(2 * 1.8 * rate / 1024));
        // Captures once with voice processing refused or allowed, then stops. It returns the
        // minimum and maximum level of the second half: the minimum is the floor in pauses, the
        // maximum is the speech peak.
        auto measure = [&](bool refused) {
            factory.setVoiceProcessingRefused(refused);
            EXPECT_TRUE(shield.start());
            levels.clear();
            capture(buffers);
            shield.stop();
            std::vector<float> second(levels.begin() + static_cast<std::ptrdiff_t>(buffers / 2),
                                      levels.begin() + static_cast<std::ptrdiff_t>(buffers));
            return std::pair{*std::min_element(second.begin(), second.end()),
                             *std::max_element(second.begin(), second.end())};
        };
        const auto [rawFloor, rawPeak] = measure(true);
        const auto [shieldedFloor, shieldedPeak] = measure(false);
        // The ratio of raw floor to shielded floor, in dB. For example, 0.02 over 0.001 is
        // 20*log10(20), about 26 dB, just past the 25 dB bound.
        const double floorDropDB = 20.0 * std::log10(rawFloor / shieldedFloor);
        const double peakChangeDB = 20.0 * std::log10(shieldedPeak / rawPeak);
        std::printf("[ figure   ] %s: noise floor %.1f dB lower through the shield, speech peak %+.2f dB\n", uid,
                    floorDropDB, peakChangeDB);
        RecordProperty(std::string("noiseFloorDropDB ") + uid, std::to_string(floorDropDB));
        EXPECT_GT(rawFloor, 0.01f); // the microphone really carries noise
        EXPECT_GE(floorDropDB, 25.0);
        EXPECT_NEAR(peakChangeDB, 0.0, 1.0); // speech passes
    }
}

// A shield on an engine that captures on its own thread, started, stopped and released while
// buffers arrive.
TEST(MicNoiseShieldServiceConcurrencyTest, LevelsHopToTheMainLoopWhileTheEngineCapturesOnItsOwnThread) {
    SimulatedAudioHardware hw;
    // Real-time pacing makes the factory deliver buffers from its own thread, so every level has
    // to cross over to the main loop.
    SimulatedVoiceProcessingInputFactory factory(hw, SimulatedVoiceProcessingInputFactory::Pacing::realTime);
    ManualMainLoop loop;
    auto mic = microphone("mic", SimulatedSoundSource::voice(150.0, 0.3, 0.02, 5));
    mic.sampleRate = 96000; // ~10 ms buffers
    hw.plugDevice(mic);
    const auto mainThread = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
        // A fresh shield each round. The end of the scope releases it, whether it is running or
        // stopped.
        MicNoiseShieldService shield(factory, loop);
        int nonZero = 0;
        shield.setOnLevelUpdated([&](float level) {
            // Levels must arrive on the test thread, which means only from within
            // loop.runUntilIdle.
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            nonZero += level > 0.0f ? 1 : 0;
        });
        ASSERT_TRUE(shield.start());
        ASSERT_TRUE(shield.start()); // restart while the first engine may be delivering
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Pumps the loop until three non-zero levels have arrived or 20 seconds have passed. The
        // yield lets the capture thread run.
        while (nonZero < 3 && std::chrono::steady_clock::now() < deadline) {
            loop.runUntilIdle();
            std::this_thread::yield();
        }
        EXPECT_GE(nonZero, 3);
        // The restart left exactly one live engine, not two.
        EXPECT_EQ(factory.liveEngineCount(), 1u);
        if (round == 1) shield.stop(); // other rounds release the running shield
    }
    // Once all three shields are gone, whether by stop or by release, no engine is live or
    // running.
    EXPECT_EQ(factory.liveEngineCount(), 0u);
    EXPECT_EQ(factory.runningEngineCount(), 0u);
    loop.runUntilIdle(); // levels posted by released shields go nowhere
}

} // namespace
} // namespace quon
