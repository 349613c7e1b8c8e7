// ctest-label: concurrency
// What a listener hears while the engine rebuilds a session: the simulated hardware runs one device
// cycle after every object call, so every intermediate state of a rebuild is in the recording.
#include "core/engine/ProcessTapMixerEngine.h"

#include "core/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace quon {
namespace {

using test::kBufferFrames;
using test::kMinus6dBFSPeak;
using test::kSampleRate;
using test::toDB;

constexpr std::int32_t kOwnPID = 4242;
// Tones that fill one I/O buffer with whole periods, so one buffer measures each exactly.
constexpr double kToneA = 10 * kSampleRate / kBufferFrames; // 937.5 Hz
constexpr double kToneB = 5 * kSampleRate / kBufferFrames;  // 468.75 Hz

// Amplitude of the `frequency` component of channel 0 in each I/O buffer of the recording.
std::vector<double> amplitudePerBuffer(const SimulatedRecording& recording, double frequency) {
    std::vector<double> result;
    const std::size_t buffers = recording.frameCount() / kBufferFrames;
    for (std::size_t b = 0; b < buffers; ++b) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < kBufferFrames; ++i) {
            const double x = recording.samples[(b * kBufferFrames + i) * recording.channels];
            const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kSampleRate;
            re += x * std::cos(phase);
            im -= x * std::sin(phase);
        }
        result.push_back(2.0 * std::hypot(re, im) / kBufferFrames);
    }
    return result;
}

double maxOf(const std::vector<double>& values) {
    double m = 0;
    for (double v : values)
        m = std::max(m, v);
    return m;
}

// Frames of buffers in which the component is more than 3 dB below `expected` (a dropout).
std::size_t gapFrames(const std::vector<double>& values, double expected) {
    std::size_t gap = 0;
    for (double v : values)
        if (v < expected * std::pow(10.0, -3.0 / 20.0)) gap += kBufferFrames;
    return gap;
}

class ProcessTapMixerEngineRebuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        speakers = hw.plugDevice(test::outputDevice("speakers"));
        hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        appA = hw.addProcess(test::player(100, kToneA, kMinus6dBFSPeak));
        auto helperSpec = test::player(101, kToneA, kMinus6dBFSPeak);
        helperSpec.bundleID = "com.example.app100";
        helperSpec.playing = false; // a helper that has only just started
        helperA = hw.addProcess(helperSpec);
        appB = hw.addProcess(test::player(200, kToneB, kMinus6dBFSPeak));
        hw.setProcessPlaying(appB, false);
        engine = std::make_unique<ProcessTapMixerEngine>(hw, kOwnPID);
        engine->setLogSink([](QuonLogLevel, std::string_view) {});
    }
    void TearDown() override {
        hw.setCycleAfterEachObjectCall(0);
        engine.reset();
        EXPECT_EQ(hw.liveTapCount() + hw.liveAggregateDeviceCount() + hw.liveIOProcCount(), 0u);
    }

    ChannelTapSettings channelA(double volume, bool muted = false) {
        ChannelTapSettings s;
        s.channelID = "com.example.app100";
        s.processObjectIDs = {appA};
        s.volume = volume;
        s.isMuted = muted;
        return s;
    }
    AudioAppChannel channelAWithHelper(double volume, bool muted) {
        return AudioAppChannel(AudioAppChannelInit{
            .id = "com.example.app100", .processObjectIDs = {appA, helperA}, .volume = volume, .isMuted = muted});
    }
    // Starts a clean recording with every object call interleaved with a device cycle.
    void listen() {
        hw.renderCycles(speakers, 4); // past any ramp of the current state
        hw.clearRecordedOutput();
        hw.setCycleAfterEachObjectCall(speakers);
    }
    SimulatedRecording heard() {
        hw.setCycleAfterEachObjectCall(0);
        hw.renderCycles(speakers, 4);
        return hw.recordedOutput(speakers);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, appA = 0, helperA = 0, appB = 0;
    std::unique_ptr<ProcessTapMixerEngine> engine;
};

TEST_F(ProcessTapMixerEngineRebuildTest, NewHelperProcessNeverLetsTheChannelPlayUnprocessed) {
    struct Case {
        const char* name;
        double volume;
        bool muted;
    };
    for (const auto& c : {Case{"at 0.2", 0.2, false}, Case{"muted", 1.0, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine->updateChannel(channelA(c.volume, c.muted)).ok());
        const auto before = engine->sessionInfo("com.example.app100")->aggregateDeviceID;

        listen();
        engine->reconcileHelperProcesses({channelAWithHelper(c.volume, c.muted)}, {}, {});
        const auto levels = amplitudePerBuffer(heard(), kToneA);

        // The rebuild did happen, and the recording covers it (one cycle per object call).
        const auto info = engine->sessionInfo("com.example.app100");
        ASSERT_TRUE(info.has_value());
        EXPECT_NE(info->aggregateDeviceID, before);
        EXPECT_EQ(info->tappedObjectIDs, (std::vector<std::uint32_t>{appA, helperA}));
        ASSERT_GE(levels.size(), 10u);

        if (c.muted) {
            EXPECT_LT(toDB(maxOf(levels)), -60.0);
        } else {
            const double processed = 0.2 * kMinus6dBFSPeak;
            EXPECT_LE(toDB(maxOf(levels) / processed), 0.5);
            const std::size_t gap = gapFrames(levels, processed);
            std::printf("[ rebuild ] helper process joins a channel at 0.2: peak %+.2f dB, gap %zu frames\n",
                        toDB(maxOf(levels) / processed), gap);
            EXPECT_EQ(gap, 0u);
        }
        engine->stopAllTaps();
    }
}

TEST_F(ProcessTapMixerEngineRebuildTest, MasterSessionHandsOverWhenAnotherAppGetsItsOwnSession) {
    // The master runs (mono), A has a session at 0.2, B plays through the master at unity.
    ASSERT_TRUE(engine->updateGlobalEQ(true, flatBands(), true).ok());
    struct Case {
        const char* name;
        bool aMuted;
    };
    for (const auto& c : {Case{"A at 0.2", false}, Case{"A muted", true}}) {
        SCOPED_TRACE(c.name);
        // With A muted, B stays quiet: B's gain ramp would leak into A's frequency above -60 dBFS.
        hw.setProcessPlaying(appB, !c.aMuted);
        ASSERT_TRUE(engine->updateChannel(channelA(0.2, c.aMuted)).ok());
        const auto masterBefore = engine->masterSessionInfo()->aggregateDeviceID;

        listen();
        ChannelTapSettings b;
        b.channelID = "com.example.app200";
        b.processObjectIDs = {appB};
        b.volume = 0.5;
        ASSERT_TRUE(engine->updateChannel(b).ok());
        const auto recording = heard();
        const auto levelsA = amplitudePerBuffer(recording, kToneA);
        const auto levelsB = amplitudePerBuffer(recording, kToneB);

        // The master was rebuilt to exclude B as well.
        ASSERT_TRUE(engine->masterSessionInfo().has_value());
        EXPECT_NE(engine->masterSessionInfo()->aggregateDeviceID, masterBefore);
        ASSERT_GE(levelsB.size(), 10u);

        if (c.aMuted) {
            // A stays silent while the master is handed over (the new master excludes it too).
            EXPECT_LT(toDB(maxOf(levelsA)), -60.0);
        } else {
            // B never plays twice (through the old master and its own session at once), and A keeps
            // its own level throughout.
            EXPECT_LE(toDB(maxOf(levelsB) / kMinus6dBFSPeak), 0.5);
            EXPECT_NEAR(toDB(levelsB.back() / kMinus6dBFSPeak), toDB(0.5), 0.1);
            const double processed = 0.2 * kMinus6dBFSPeak;
            EXPECT_LE(toDB(maxOf(levelsA) / processed), 0.5);
            const std::size_t gapA = gapFrames(levelsA, processed);
            std::size_t gapB = 0;
            for (double v : levelsB)
                if (v < 0.5 * kMinus6dBFSPeak * std::pow(10.0, -3.0 / 20.0)) gapB += kBufferFrames;
            std::printf("[ rebuild ] master hand-over: A peak %+.2f dB, gap A %zu frames, gap B %zu frames\n",
                        toDB(maxOf(levelsA) / processed), gapA, gapB);
            EXPECT_EQ(gapA, 0u);
            EXPECT_EQ(gapB, 0u);
        }
        engine->stopTap("com.example.app200");
        engine->stopTap("com.example.app100");
    }
}

TEST_F(ProcessTapMixerEngineRebuildTest, FailuresNoCallerSeesAreLoggedOnceAndReachTheErrorCallback) {
    std::vector<std::string> logged;
    std::vector<EngineFailure> reported;
    engine->setLogSink([&](QuonLogLevel, std::string_view message) { logged.emplace_back(message); });
    engine->setOnEngineError([&](const EngineFailure& failure) { reported.push_back(failure); });

    // The master check after a helper-process change fails: the channel is rebuilt, the master not.
    ASSERT_TRUE(engine->updateGlobalEQ(true, flatBands(), true).ok());
    ASSERT_TRUE(engine->updateChannel(channelA(0.2)).ok());
    hw.injectFault(SimulatedFault::make(SimulatedCall::createProcessTap, -66, SimulatedFault::Mode::onNthCall, 2));
    engine->reconcileHelperProcesses({channelAWithHelper(0.2, false)}, {}, {});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].channelID, ActiveTapSession::masterChannelID);
    EXPECT_EQ(reported[0].error, ProcessTapError::tapCreationFailed(-66));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("master session check after a channel change"), std::string::npos);
    EXPECT_TRUE(engine->isTapActive("com.example.app100"));
    EXPECT_FALSE(engine->isMasterEQTapActive());

    // A rebuild after an output device change fails: the session goes, the user hears about it.
    reported.clear();
    logged.clear();
    const auto usb = hw.plugDevice(test::outputDevice("usb"));
    engine->waitForListenerQueue();
    hw.injectFault(SimulatedFault::make(SimulatedCall::createAggregateDevice, -50));
    hw.setDefaultDevice(AudioSelector::defaultOutputDevice, usb);
    engine->waitForListenerQueue();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].channelID, "com.example.app100");
    EXPECT_EQ(reported[0].error, ProcessTapError::aggregateCreationFailed(-50));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_FALSE(engine->isTapActive("com.example.app100"));
}

} // namespace
} // namespace quon
