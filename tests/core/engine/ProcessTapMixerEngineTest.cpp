// ctest-label: concurrency
#include "core/engine/ProcessTapMixerEngine.h"

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/engine/EngineTestSupport.h"
#include "core/model/BrowserTabModels.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace quon {
namespace {

using test::kMinus6dBFSPeak;
using test::toDB;

// Passed to the engine as its own process ID; SetUp registers a process with this PID, and the
// master test expects that process in the master's list of processes it leaves out.
constexpr std::int32_t kOwnPID = 4242;
// Index into flatBands() of the band the tests boost to change a 1000 Hz tone, so a +6 dB gain
// here shows up as +6 dB at the device.
constexpr std::size_t k1kBand = 5;

// Copies the flat band set and changes one band's gain, so each case differs from flat in exactly
// one place; the index must lie inside flatBands().
std::vector<EQBandConfig> bandsWith(std::size_t index, double gainDB) {
    auto bands = flatBands();
    bands[index].gainDB = gainDB;
    return bands;
}

// Two output devices, the engine's own process and two 1 kHz players at the same -6 dBFS peak, so
// any level change at the device comes from the engine and not from the source.
class ProcessTapMixerEngineTest : public ::testing::Test {
protected:
    // The order matters: the baseline is measured before the engine exists, so every later level
    // is relative to the raw, unprocessed sound.
    void SetUp() override {
        speakers = hw.plugDevice(test::outputDevice("speakers"));
        usb = hw.plugDevice(test::outputDevice("usb"));
        self = hw.addProcess({kOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        appA = hw.addProcess(test::player(100, 1000.0, kMinus6dBFSPeak));
        appB = hw.addProcess(test::player(200, 1000.0, kMinus6dBFSPeak));
        // B starts paused, so the baseline and every later measurement hear A alone unless a test
        // switches the players.
        hw.setProcessPlaying(appB, false);
        // Baseline peak of A at the speakers; tests that quarter a source also divide this by 4 so
        // ratios stay relative to the new source.
        unprocessed = test::renderAndMeasure(hw, speakers);
        engine = std::make_unique<ProcessTapMixerEngine>(hw, kOwnPID);
    }
    // The engine is destroyed first, so the three counts check that its teardown released every
    // tap, aggregate device and I/O proc it created.
    void TearDown() override {
        engine.reset();
        EXPECT_EQ(hw.liveTapCount(), 0u);
        EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
        EXPECT_EQ(hw.liveIOProcCount(), 0u);
    }

    // Static, so it cannot read the fixture's object IDs; it carries no processes, and a() adds
    // appA.
    static ChannelTapSettings channelA(double volume = 1.0) {
        ChannelTapSettings s;
        s.channelID = "com.example.app100";
        s.volume = volume;
        return s;
    }
    ChannelTapSettings a(double volume = 1.0) {
        auto s = channelA(volume);
        s.processObjectIDs = {appA};
        return s;
    }
    ChannelTapSettings b(double volume = 1.0) {
        ChannelTapSettings s;
        s.channelID = "com.example.app200";
        s.processObjectIDs = {appB};
        s.volume = volume;
        return s;
    }
    // Level at a device relative to the unprocessed application, in dB.
    double levelDB(AudioObjectID device, std::uint32_t channel = 0) {
        engine->waitForListenerQueue();
        return toDB(test::renderAndMeasure(hw, device, channel) / unprocessed);
    }
    // Returns the absolute measurement rather than a ratio, so callers compare it with a fixed
    // floor such as 1e-6.
    double silenceAt(AudioObjectID device) {
        engine->waitForListenerQueue();
        return test::renderAndMeasure(hw, device);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, usb = 0, self = 0, appA = 0, appB = 0;
    double unprocessed = 0;
    std::unique_ptr<ProcessTapMixerEngine> engine;
};

// The model, the browser tab records and the engine decide "neutral" with one rule: a channel the
// model saves no preference for is never tapped, and the other way round.
TEST(ProcessTapMixerEngineRulesTest, ModelTabsAndEngineAgreeOnNeutralAroundEveryThreshold) {
    // Pairs such as 0.9849/0.985 and 1.015/1.0151 sit on either side of the edges the rule draws,
    // and the pans bracket ±0.02 the same way.
    const double volumes[] = {0.98, 0.9849, 0.985, 1.0, 1.015, 1.0151, 1.5};
    const double pans[] = {-0.0201, -0.02, 0.0, 0.02, 0.0201};
    for (double volume : volumes) {
        for (double pan : pans) {
            for (bool muted : {false, true}) {
                SCOPED_TRACE(std::to_string(volume) + " / " + std::to_string(pan) + (muted ? " muted" : ""));
                // 7 volumes × 5 pans × 2 mute states give 70 cases, each requiring the model's
                // isModified to be the exact negation of the engine's unity test.
                const AudioAppChannel channel(AudioAppChannelInit{.volume = volume, .pan = pan, .isMuted = muted});
                ChannelTapSettings request;
                request.volume = volume;
                request.pan = pan;
                request.isMuted = muted;
                EXPECT_EQ(channel.isModified(), !ProcessTapMixerEngine::isAtUnity(request));
                // The tab gets the same mute state and volume but no pan value, which is why it is
                // compared only on some cases below.
                const BrowserAudioTab tab("c", BrowserFamily::other, "B", 1, 1, "t", "d", "u", std::nullopt, true,
                                          muted, volume, std::nullopt, false, 0.0F);
                // With no pan of its own and clamping above unity, the tab can only agree with the
                // channel when pan is 0 and volume is at most 1.
                if (pan == 0.0 && volume <= 1.0) { // a tab that is not captured clamps above unity
                    EXPECT_EQ(tab.isModified(), channel.isModified());
                }
            }
        }
    }
    // Gains of ±0.05 count as flat and -0.051 or 0.0501 do not, so the model's non-flat test and
    // the engine's master rule must flip together at each edge.
    for (double gain : {-0.051, -0.05, 0.0, 0.05, 0.0501, 6.0}) {
        MixerSettings settings;
        settings.eqEnabled = true;
        settings.customBands = bandsWith(k1kBand, gain);
        EXPECT_EQ(settings.hasNonFlatEQ(), ProcessTapMixerEngine::isMasterNeeded(true, false, settings.customBands))
            << gain;
    }
}

TEST(ProcessTapMixerEngineRulesTest, UnityAndMasterThresholds) {
    struct UnityCase {
        const char* name;
        ChannelTapSettings request;
        bool atUnity;
    };
    auto r = [](double volume, double pan, bool muted = false) {
        ChannelTapSettings s;
        s.volume = volume;
        s.pan = pan;
        s.isMuted = muted;
        return s;
    };
    // At volume 1 and pan 0 a routing request alone makes the channel non-unity, so it still needs
    // a session.
    auto routed = r(1, 0);
    routed.outputDeviceUID = "usb";
    // A custom equaliser makes the channel non-unity even when it is disabled with flat bands.
    auto ownEQ = r(1, 0);
    ownEQ.customEQ = ChannelEQSpec{false, flatBands()};
    const std::array unity = {
        UnityCase{"1.01 / 0.01", r(1.01, 0.01), true}, UnityCase{"0.986 / -0.02", r(0.986, -0.02), true},
        UnityCase{"volume 1.02", r(1.02, 0), false},   UnityCase{"pan 0.021", r(1, 0.021), false},
        UnityCase{"muted", r(1, 0, true), false},      UnityCase{"routed", routed, false},
        UnityCase{"own equaliser", ownEQ, false},
    };
    for (const auto& c : unity)
        EXPECT_EQ(ProcessTapMixerEngine::isAtUnity(c.request), c.atUnity) << c.name;

    // Band gains within ±0.05 dB need no master; -0.051 dB does.
    EXPECT_FALSE(ProcessTapMixerEngine::isMasterNeeded(true, false, bandsWith(3, 0.05)));
    EXPECT_FALSE(ProcessTapMixerEngine::isMasterNeeded(true, false, bandsWith(3, -0.05)));
    EXPECT_TRUE(ProcessTapMixerEngine::isMasterNeeded(true, false, bandsWith(3, -0.051)));
    // A 6 dB band needs no master when the first flag is false, yet flat bands need one when the
    // second flag is true.
    EXPECT_FALSE(ProcessTapMixerEngine::isMasterNeeded(false, false, bandsWith(3, 6)));
    EXPECT_TRUE(ProcessTapMixerEngine::isMasterNeeded(false, true, flatBands()));
    // Zeros and duplicates are dropped and the rest sorted: {9, 0, 3, 9, 0} becomes {3, 9}.
    EXPECT_EQ(ProcessTapMixerEngine::normalizeProcessIDs({9, 0, 3, 9, 0}), (std::vector<std::uint32_t>{3, 9}));
}

TEST_F(ProcessTapMixerEngineTest, VolumeMuteAndPanAreHeardAtTheDevice) {
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    ASSERT_TRUE(engine->isTapActive("com.example.app100"));
    // Because the tap mutes the process at the device, the only copy heard is the processed one at
    // volume 0.5.
    EXPECT_TRUE(hw.isProcessSilencedAtDevice(appA)); // no unprocessed copy reaches the device
    // With pan 0 both channels get the same gain: 20·log10(0.5) ≈ -6.02 dB.
    EXPECT_NEAR(levelDB(speakers, 0), -6.02, 0.2);
    EXPECT_NEAR(levelDB(speakers, 1), -6.02, 0.2);
    // The tap is named after the channel and mutes while tapped.
    bool foundTap = false;
    // Scans object IDs 1 to 199 and stops at the first one with a tap description.
    for (AudioObjectID id = 1; id < 200 && !foundTap; ++id) {
        if (auto description = hw.tapDescription(id)) {
            foundTap = true;
            EXPECT_EQ(description->name, "QuonMixer App com.example.app100");
            EXPECT_EQ(description->muteBehavior, TapMuteBehavior::mutedWhenTapped);
            EXPECT_EQ(description->processes, std::vector<std::uint32_t>{appA});
        }
    }
    EXPECT_TRUE(foundTap);

    // Mute: silent from frame 128 of the next buffer on, while the input still measures the source.
    auto muted = a(0.5);
    muted.isMuted = true;
    // Muting goes through the fast path, so the existing session changes its gain without being
    // rebuilt.
    ASSERT_TRUE(engine->tryFastUpdateChannel(muted, false));
    hw.clearRecordedOutput();
    hw.renderCycles(speakers, 1);
    const auto recording = hw.recordedOutput(speakers);
    double tail = 0;
    // Samples are interleaved stereo, so index 2·f is channel 0; the first 128 frames are skipped
    // to leave room for the mute ramp.
    for (std::size_t f = 128; f < recording.frameCount(); ++f)
        tail = std::max(tail, static_cast<double>(std::abs(recording.samples[2 * f])));
    EXPECT_LT(tail, 1e-6);
    hw.renderCycles(speakers, 60); // long enough for the output meter to release to silence
    // The input meter still reads the source's RMS while muted, but the output meter reads exactly
    // 0.
    EXPECT_NEAR(engine->inputRMSLevel("com.example.app100"), test::sineRMSOf(kMinus6dBFSPeak), 0.01);
    EXPECT_EQ(engine->rmsLevel("com.example.app100"), 0.0f);

    // Pan +0.5: the left side drops to cos(pi/4), the right stays.
    auto panned = a(1.0);
    panned.pan = 0.5;
    // Pan +0.5 scales the left channel by cos(pi/4) ≈ 0.707, about -3.01 dB, while the right stays
    // at 0 dB.
    ASSERT_TRUE(engine->tryFastUpdateChannel(panned, false));
    EXPECT_NEAR(levelDB(speakers, 0), toDB(std::cos(std::numbers::pi / 4)), 0.2);
    EXPECT_NEAR(levelDB(speakers, 1), 0.0, 0.2);
}

TEST_F(ProcessTapMixerEngineTest, OwnEqualiserBandAndBypass) {
    auto boosted = a(1.0);
    boosted.customEQ = ChannelEQSpec{true, bandsWith(k1kBand, 6.0)};
    // A quarter of the peak (-12 dB) keeps the +6 dB boost below full scale; the baseline is
    // divided to match, so unity still reads 0 dB.
    hw.setProcessSource(appA, SimulatedSoundSource::sine(1000.0, kMinus6dBFSPeak / 4)); // headroom for +6 dB
    unprocessed /= 4;
    ASSERT_TRUE(engine->updateChannel(boosted).ok());
    EXPECT_NEAR(levelDB(speakers), 6.0, 0.2);

    // Global +6 dB at 1 kHz and the channel bypassing it: A untouched, untapped B boosted by the master.
    ASSERT_TRUE(engine->updateGlobalEQ(true, bandsWith(k1kBand, 6.0)).ok());
    auto bypassed = a(1.0);
    // With the bypass override A skips the global +6 dB band and reads 0 dB.
    bypassed.customEQ = ChannelEQSpec::from(AppEQOverride::bypass(), {});
    ASSERT_TRUE(engine->tryFastUpdateChannel(bypassed, false));
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    hw.setProcessPlaying(appA, false);
    hw.setProcessSource(appB, SimulatedSoundSource::sine(1000.0, kMinus6dBFSPeak / 4));
    hw.setProcessPlaying(appB, true);
    // B has no session, so the master's +6 dB band reaches it.
    EXPECT_NEAR(levelDB(speakers), 6.0, 0.2);
}

TEST_F(ProcessTapMixerEngineTest, MasterProcessesUntappedAudioOnceAndExcludesTappedAndOwnProcesses) {
    hw.setProcessSource(appA, SimulatedSoundSource::sine(1000.0, kMinus6dBFSPeak / 4));
    hw.setProcessSource(appB, SimulatedSoundSource::sine(1000.0, kMinus6dBFSPeak / 4));
    unprocessed /= 4;
    // 0.05 dB needs no master, so the fast path succeeds without building anything.
    EXPECT_TRUE(engine->tryFastUpdateGlobalEQ(true, bandsWith(k1kBand, 0.05))); // 0.05 dB: no master needed
    EXPECT_FALSE(engine->isMasterEQTapActive());
    ASSERT_TRUE(engine->updateGlobalEQ(true, bandsWith(k1kBand, 6.0)).ok());
    ASSERT_TRUE(engine->isMasterEQTapActive());
    // The master's list holds only the engine's own process, which it leaves out, so A plays
    // through the master and is boosted.
    EXPECT_EQ(engine->masterSessionInfo()->tappedObjectIDs, std::vector<std::uint32_t>{self});
    // The master counts as an active tap.
    EXPECT_EQ(engine->activeTapCount(), 1);
    EXPECT_NEAR(levelDB(speakers), 6.0, 0.2); // A through the master

    // A gets its own session: excluded from the master, processed once (-6 dB volume, +6 dB band).
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    EXPECT_EQ(engine->masterSessionInfo()->tappedObjectIDs, (std::vector<std::uint32_t>{self, appA}));
    EXPECT_EQ(engine->activeTapCount(), 2);
    // A is processed once: -6.02 dB from volume 0.5 plus +6 dB from its band gives about 0 dB.
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    // B, untapped, still goes through the master.
    hw.setProcessPlaying(appA, false);
    hw.setProcessPlaying(appB, true);
    EXPECT_NEAR(levelDB(speakers), 6.0, 0.2);
    hw.setProcessPlaying(appB, false);
    hw.setProcessPlaying(appA, true);

    // Back to unity: the session goes and the master takes A back.
    ASSERT_TRUE(engine->updateChannel(a(1.0)).ok());
    EXPECT_FALSE(engine->isTapActive("com.example.app100"));
    EXPECT_EQ(engine->masterSessionInfo()->tappedObjectIDs, std::vector<std::uint32_t>{self});
    EXPECT_NEAR(levelDB(speakers), 6.0, 0.2);

    // With a master, the combined level covers every session and ignores the ids given.
    EXPECT_GT(engine->combinedMasterRMS({}), 0.0f);
    // With a master running, the combined level is the master's own meter, whatever channel IDs
    // are given.
    EXPECT_EQ(engine->combinedMasterRMS({}), engine->combinedMasterRMS({"x", "com.example.app100"}));
    EXPECT_EQ(engine->combinedMasterRMS({}), engine->masterEQRMS());
}

TEST_F(ProcessTapMixerEngineTest, MonoBuildsTheMasterAndRemovesItAgain) {
    // The fast path cannot build a master, so turning mono on with flat bands refuses it and
    // leaves nothing built.
    EXPECT_FALSE(engine->tryFastUpdateGlobalEQ(true, flatBands(), true));
    EXPECT_FALSE(engine->isMasterEQTapActive());
    ASSERT_TRUE(engine->updateGlobalEQ(true, flatBands(), true).ok());
    EXPECT_TRUE(engine->isMasterEQTapActive());
    EXPECT_TRUE(engine->masterSessionInfo()->monoEnabled);
    // Leaving out the mono argument keeps mono on, so the master is still needed and the fast path
    // succeeds.
    EXPECT_TRUE(engine->tryFastUpdateGlobalEQ(true, flatBands())); // mono absent: kept on
    // Mono off with flat bands removes the need for a master, which the fast path cannot tear
    // down; the full update does.
    EXPECT_FALSE(engine->tryFastUpdateGlobalEQ(true, flatBands(), false));
    ASSERT_TRUE(engine->updateGlobalEQ(true, flatBands(), false).ok());
    EXPECT_FALSE(engine->isMasterEQTapActive());
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
}

TEST_F(ProcessTapMixerEngineTest, FastPathsAndPassiveMeteringHandOff) {
    AudioAppChannel channelForA({.id = "com.example.app100", .processObjectIDs = {appA}});
    AudioAppChannel channelForB({.id = "com.example.app200", .processObjectIDs = {appB}});
    // Both channels start on the passive meter, with no sessions yet.
    engine->setPassiveMeteringEnabled(true, {channelForA, channelForB});
    EXPECT_TRUE(engine->passiveMeter().isMetering("com.example.app100"));
    EXPECT_TRUE(engine->isMeteringActive("com.example.app200"));

    auto nearUnity = a(1.01);
    nearUnity.pan = 0.01;
    // 1.01 volume and 0.01 pan count as unity, so the fast path succeeds and the full update
    // builds no session.
    EXPECT_TRUE(engine->tryFastUpdateChannel(nearUnity, false));
    ASSERT_TRUE(engine->updateChannel(nearUnity).ok());
    EXPECT_FALSE(engine->isTapActive("com.example.app100"));

    EXPECT_FALSE(engine->tryFastUpdateChannel(a(1.2), false));
    ASSERT_TRUE(engine->updateChannel(a(1.2)).ok());
    EXPECT_TRUE(engine->isTapActive("com.example.app100"));
    // Once A has a session it leaves the passive meter, but it is still reported as metered, now
    // by its session.
    EXPECT_FALSE(engine->passiveMeter().isMetering("com.example.app100"));
    EXPECT_TRUE(engine->passiveMeter().isMetering("com.example.app200"));
    EXPECT_TRUE(engine->isMeteringActive("com.example.app100"));
    hw.setProcessPlaying(appB, true);
    hw.renderCycles(speakers, 10);
    EXPECT_GT(engine->rmsLevel("com.example.app100"), 0.3f); // from its session
    EXPECT_GT(engine->rmsLevel("com.example.app200"), 0.3f); // from the passive meter
    hw.setProcessPlaying(appB, false);

    // Unity with keepExistingAtUnity keeps the session at unity gain; without it a rebuild is due.
    EXPECT_FALSE(engine->tryFastUpdateChannel(a(1.0), false));
    EXPECT_TRUE(engine->tryFastUpdateChannel(a(1.0), true));
    EXPECT_TRUE(engine->isTapActive("com.example.app100"));
    EXPECT_EQ(engine->sessionInfo("com.example.app100")->playback.gain, 1.0);

    // Empty or all-zero process lists do nothing, even with a session.
    auto empty = a(0.3);
    empty.processObjectIDs = {0, 0};
    EXPECT_TRUE(engine->tryFastUpdateChannel(empty, false));
    ASSERT_TRUE(engine->updateChannel(empty).ok());
    empty.processObjectIDs = {};
    ASSERT_TRUE(engine->updateChannel(empty).ok());
    EXPECT_EQ(engine->sessionInfo("com.example.app100")->playback.gain, 1.0);

    // A new helper process: the session is replaced with both processes.
    const auto helper = hw.addProcess(test::player(101, 500.0, 0.1));
    auto withHelper = a(0.7);
    // Duplicates are dropped when building the tap, so the session taps exactly appA and the
    // helper.
    withHelper.processObjectIDs = {helper, appA, appA};
    EXPECT_FALSE(engine->tryFastUpdateChannel(withHelper, false));
    ASSERT_TRUE(engine->updateChannel(withHelper).ok());
    EXPECT_EQ(engine->sessionInfo("com.example.app100")->tappedObjectIDs, (std::vector<std::uint32_t>{appA, helper}));

    // Reconciliation replaces it again when the helper goes, keeping gain, mute and pan.
    auto mutedPanned = withHelper;
    mutedPanned.isMuted = true;
    mutedPanned.pan = -0.4;
    // Mute and pan are changed on the fast path first, so reconciliation has to carry them over.
    ASSERT_TRUE(engine->tryFastUpdateChannel(mutedPanned, false));
    AudioAppChannel current({.id = "com.example.app100", .processObjectIDs = {appA}, .volume = 1.0});
    // The channel passed says volume 1.0, yet the rebuilt session keeps 0.7, mute and -0.4 pan
    // from the session it replaces.
    engine->reconcileHelperProcesses({current}, {}, {"com.example.app200"});
    auto info = *engine->sessionInfo("com.example.app100");
    EXPECT_EQ(info.tappedObjectIDs, std::vector<std::uint32_t>{appA});
    EXPECT_EQ(info.playback, (BiquadEQProcessor::PlaybackParameters{0.7, true, -0.4}));

    // Reconciliation builds for a channel that needs processing (a bypass counts), but skips ids asked.
    AudioAppChannel bypassB(
        {.id = "com.example.app200", .processObjectIDs = {appB}, .eqOverride = AppEQOverride::bypass()});
    // The third argument names channels reconciliation must skip, so B gets no session while it is
    // listed there.
    engine->reconcileHelperProcesses({bypassB}, {}, {"com.example.app200"});
    EXPECT_FALSE(engine->isTapActive("com.example.app200"));
    engine->reconcileHelperProcesses({bypassB}, {}, {});
    EXPECT_TRUE(engine->isTapActive("com.example.app200"));
    EXPECT_FALSE(engine->sessionInfo("com.example.app200")->eqEnabled);
    // B got a session, so every channel is tapped and the passive meter has nothing left to run.
    EXPECT_FALSE(engine->isPassiveMeteringRunning()); // no channel left without a session

    // Back to unity through updateChannel: the session goes and the passive meter takes over.
    ASSERT_TRUE(engine->updateChannel(a(1.0)).ok());
    EXPECT_FALSE(engine->isTapActive("com.example.app100"));
    EXPECT_TRUE(engine->passiveMeter().isMetering("com.example.app100"));
    EXPECT_TRUE(engine->hasAnyLiveMeters());
}

TEST_F(ProcessTapMixerEngineTest, RoutedChannelFollowsItsDeviceAwayAndBack) {
    auto routed = a(1.0);
    routed.outputDeviceUID = "usb";
    ASSERT_TRUE(engine->updateChannel(routed).ok());
    EXPECT_NEAR(levelDB(usb), 0.0, 0.2);
    // The routed session leaves nothing at the speakers, which shows the tap mutes A there.
    EXPECT_LT(silenceAt(speakers), 1e-6);

    hw.unplugDevice(usb);
    // With the routed device gone the session falls back to the speakers, while still remembering
    // that it prefers usb.
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.2);
    auto info = *engine->sessionInfo("com.example.app100");
    EXPECT_EQ(info.outputDeviceUID, "speakers");
    EXPECT_EQ(info.preferredOutputDeviceUID, std::optional<std::string>("usb"));
    // The request is unchanged, so the fast path accepts it even though the session now plays
    // elsewhere.
    EXPECT_TRUE(engine->tryFastUpdateChannel(routed, false)); // still the same request

    const auto usbAgain = hw.plugDevice(test::outputDevice("usb"));
    EXPECT_NEAR(levelDB(usbAgain), 0.0, 0.2);
    EXPECT_LT(silenceAt(speakers), 1e-6);
    EXPECT_EQ(engine->sessionInfo("com.example.app100")->outputDeviceUID, "usb");
}

TEST_F(ProcessTapMixerEngineTest, DefaultOutputChangeMovesFollowersAndTheMasterAndNotifiesOnce) {
    std::vector<std::string> notices;
    // The callback is guarded by a mutex because the test thread reads notices while the engine's
    // listener queue may still be writing them.
    std::mutex noticesMutex;
    engine->setOnDefaultOutputDeviceChanged([&](const std::string& uid) {
        std::lock_guard lock(noticesMutex);
        notices.push_back(uid);
    });
    const auto third = hw.plugDevice(test::outputDevice("hdmi"));
    ASSERT_TRUE(engine->updateGlobalEQ(true, bandsWith(2, 3.0)).ok());
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    auto pinned = b(0.5);
    pinned.outputDeviceUID = "speakers";
    ASSERT_TRUE(engine->updateChannel(pinned).ok());
    engine->waitForListenerQueue();
    // Recorded to show that the channel pinned to the speakers keeps its aggregate device across
    // the default-output change.
    const auto pinnedAggregate = engine->sessionInfo("com.example.app200")->aggregateDeviceID;

    hw.setDefaultDevice(AudioSelector::defaultOutputDevice, third);
    engine->waitForListenerQueue();
    EXPECT_EQ(engine->sessionInfo("com.example.app100")->outputDeviceUID, "hdmi");
    EXPECT_EQ(engine->masterSessionInfo()->outputDeviceUID, "hdmi");
    EXPECT_EQ(engine->sessionInfo("com.example.app200")->aggregateDeviceID, pinnedAggregate);
    EXPECT_NEAR(levelDB(third), -6.02, 0.2);
    EXPECT_LT(silenceAt(speakers), 1e-6); // B is not playing, A moved away
    std::lock_guard lock(noticesMutex);
    EXPECT_EQ(notices, std::vector<std::string>{"hdmi"});
}

TEST_F(ProcessTapMixerEngineTest, StopAllTapsResetsBandsAndMonoButKeepsEqEnabled) {
    // EQ is disabled, but mono on still builds a master, so with A's session the count is 2.
    ASSERT_TRUE(engine->updateGlobalEQ(false, bandsWith(1, 4.0), true).ok());
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    EXPECT_EQ(engine->activeTapCount(), 2);
    engine->stopAllTaps();
    EXPECT_EQ(engine->activeTapCount(), 0);
    const auto settings = engine->globalEQSettings();
    EXPECT_FALSE(settings.eqEnabled);
    // Bands and mono are reset while eqEnabled keeps the false it was given; the 0.05 dB tolerance
    // checks that no processing is left.
    EXPECT_FALSE(settings.monoEnabled);
    EXPECT_EQ(settings.bands, flatBands());
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    EXPECT_NEAR(levelDB(speakers), 0.0, 0.05); // unprocessed again
}

TEST_F(ProcessTapMixerEngineTest, CombinedLevelWithoutMasterUsesTheGivenChannels) {
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    hw.renderCycles(speakers, 10);
    const float level = engine->rmsLevel("com.example.app100");
    EXPECT_GT(level, 0.1f);
    // With no master and no IDs the combined level is 0; unknown IDs are ignored, so A's ID alone
    // gives A's level.
    EXPECT_EQ(engine->combinedMasterRMS({}), 0.0f);
    EXPECT_FLOAT_EQ(engine->combinedMasterRMS({"com.example.app100", "unknown"}), level);
}

TEST_F(ProcessTapMixerEngineTest, UnsupportedPlatformRefusesToBuild) {
    hw.setSupportsProcessTaps(false);
    auto result = engine->updateChannel(a(0.5));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ProcessTapError::unsupportedOS());
    // Both channel and master builds fail, and no aggregate device is left behind.
    EXPECT_FALSE(engine->updateGlobalEQ(true, flatBands(), true).ok());
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
}

TEST_F(ProcessTapMixerEngineTest, ListenersDoNothingOnceTheEngineIsGone) {
    ASSERT_TRUE(engine->updateChannel(a(0.5)).ok());
    engine.reset();
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
    // Device changes after the engine is destroyed must change nothing, so A is heard unprocessed
    // at the speakers.
    hw.unplugDevice(usb);
    hw.plugDevice(test::outputDevice("late"));
    EXPECT_NEAR(toDB(test::renderAndMeasure(hw, speakers) / unprocessed), 0.0, 0.05);
}

} // namespace
} // namespace quon
