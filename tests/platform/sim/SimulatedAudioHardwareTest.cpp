// ctest-label: concurrency
#include "platform/sim/SimulatedAudioHardware.h"

#include "core/hal/AudioHardwareReads.h"
#include "platform/sim/SimulatedHardwareTestSupport.h"
#include "runtime/DispatchQueue.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace quon {
namespace {

using test::ProbeProc;
using test::sineRMS;

// gtest builds a new fixture for each test, so every test starts with its own empty simulated
// hardware: no devices and no processes.
class SimulatedAudioHardwareTest : public ::testing::Test {
protected:
    SimulatedAudioHardware hw;

    // Creates a tap over `processes`, an aggregate on `outputUID` holding it, and a probe proc.
    struct Session {
        AudioObjectID tap = 0;
        AudioObjectID aggregate = 0;
        AudioDeviceIOProcID proc = 0;
    };
    // Creates the tap, the aggregate and the proc but does not start the proc, so a test can look
    // at the device before the tap is read. A test that needs two aggregates at once passes a
    // second uid, because a uid already in use is refused. EXPECT is used since ASSERT cannot
    // return a value.
    Session buildSession(const TapDescription& description, const std::string& outputUID, ProbeProc& probe,
                         const std::string& aggregateUID = "com.quonlabs.quonmixer.agg.TEST") {
        Session s;
        EXPECT_EQ(hw.createProcessTap(description, s.tap), AudioStatus::ok);
        EXPECT_EQ(hw.createAggregateDevice(test::aggregateFor(outputUID, description.uuid, aggregateUID), s.aggregate),
                  AudioStatus::ok);
        EXPECT_EQ(hw.createIOProcID(s.aggregate, &ProbeProc::callback, &probe, s.proc), AudioStatus::ok);
        return s;
    }
    // Stops before destroying, like destroy() in the concurrency test. A session whose proc the
    // test already stopped still expects ok here, so stopping a stopped proc must succeed.
    void tearDown(const Session& s) {
        EXPECT_EQ(hw.deviceStop(s.aggregate, s.proc), AudioStatus::ok);
        EXPECT_EQ(hw.destroyIOProcID(s.aggregate, s.proc), AudioStatus::ok);
        EXPECT_EQ(hw.destroyAggregateDevice(s.aggregate), AudioStatus::ok);
        EXPECT_EQ(hw.destroyProcessTap(s.tap), AudioStatus::ok);
    }
    // A private stereo tap that takes the listed processes out of the device mix while it is read,
    // so only the proc can bring them back to the listener.
    static TapDescription mutingTap(std::vector<AudioObjectID> processes) {
        auto d = TapDescription::stereoMixdownOfProcesses(std::move(processes));
        d.name = "test";
        d.isPrivate = true;
        d.muteBehavior = TapMuteBehavior::mutedWhenTapped;
        return d;
    }
};

// The sine oscillator turns by a rotation inside a block: it must still match the exact sine at any
// position, and a run rendered in blocks of any size must equal one rendered at once.
TEST(SimulatedSoundSourceTest, SineMatchesTheExactPhaseAtAnyPositionAndBlockSplit) {
    // A 997 Hz sine at amplitude 0.8, rendered as interleaved stereo frames with the left sample
    // at even indices.
    const auto source = SimulatedSoundSource::sine(997.0, 0.8);
    const double rate = 48000.0;
    // Positions 0, 123457, and 48000 × 3600 × 5 = 864,000,000 frames (five hours at 48 kHz). The
    // last one shows the rotation does not drift far from the true phase after a long run.
    for (const std::uint64_t position : {std::uint64_t{0}, std::uint64_t{123457}, std::uint64_t{48000} * 3600 * 5}) {
        std::vector<float> whole(2 * 4096);
        source.render(position, rate, whole.data(), 4096);
        double worst = 0.0;
        for (std::uint32_t i = 0; i < 4096; ++i) {
            // The reference phase is computed in double from the absolute frame index and folded
            // into [0, 2π) with fmod. It is independent of how the oscillator advances.
            const double phase = std::fmod(2.0 * std::numbers::pi * 997.0 / rate * static_cast<double>(position + i),
                                           2.0 * std::numbers::pi);
            worst = std::max(worst, std::abs(whole[2 * i] - 0.8 * std::sin(phase)));
            // Both channels of a sine frame must be bit-identical, not just close.
            ASSERT_EQ(whole[2 * i], whole[2 * i + 1]);
        }
        EXPECT_LT(worst, 1e-5) << "at position " << position;

        // Blocks of 1 + 511 + 1024 + 2560 frames add up to 4096, with odd sizes so the splits fall
        // at uneven places. Each block starts at position + done, as a caller rendering cycle by
        // cycle would do.
        std::vector<float> pieces(2 * 4096);
        std::uint32_t done = 0;
        for (const std::uint32_t size : {1u, 511u, 1024u, 2560u}) {
            source.render(position + done, rate, pieces.data() + 2 * done, size);
            done += size;
        }
        // Guards the sizes above: if they no longer summed to 4096, the comparison would read
        // frames never rendered.
        ASSERT_EQ(done, 4096u);
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_NEAR(pieces[i], whole[i], 1e-6) << "sample " << i << " at position " << position;
    }
}

TEST_F(SimulatedAudioHardwareTest, MutedWhileTappedProcessLeavesTheDeviceMixButStaysInTheTap) {
    const auto speakers = hw.plugDevice(test::speakersSpec());
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    const auto other = hw.addProcess(test::tonePlayer(101, 800, 0.2));
    ProbeProc probe;
    // The tap covers only the music process, so the other process plays on at the device.
    const auto s = buildSession(mutingTap({music}), "speakers", probe);

    // Created but not started: the tap is not read yet, so both processes still reach the device.
    ASSERT_TRUE(hw.renderCycles(speakers, 10));
    // The 400 Hz and 800 Hz sines are uncorrelated, so their powers add: sqrt(0.4²/2 + 0.2²/2) =
    // sqrt(0.1) ≈ 0.316 on the left channel.
    EXPECT_NEAR(hw.recordedOutput(speakers).rms(0, 4800), std::sqrt(0.4 * 0.4 / 2 + 0.2 * 0.2 / 2), 1e-3);
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(music));

    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    // Clears the recording so the level measured next holds only cycles rendered after the start,
    // not the unmuted ones before it.
    hw.clearRecordedOutput();
    ASSERT_TRUE(hw.renderCycles(speakers, 10));
    EXPECT_TRUE(hw.isProcessSilencedAtDevice(music));
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(other));
    // One callback for each of the ten rendered cycles.
    EXPECT_EQ(probe.callbacks.load(), 10);
    EXPECT_NEAR(probe.inputRMS[0].load(), sineRMS(0.4), 1e-3);           // the tap still carries the music
    EXPECT_NEAR(hw.recordedOutput(speakers).rms(0), sineRMS(0.2), 1e-3); // the device plays only the other

    // What the proc writes is what the listener hears in place of the muted process.
    probe.passThroughFrom = 0;
    hw.clearRecordedOutput();
    ASSERT_TRUE(hw.renderCycles(speakers, 10));
    EXPECT_NEAR(hw.recordedOutput(speakers).rms(1), std::sqrt(0.4 * 0.4 / 2 + 0.2 * 0.2 / 2), 1e-3);

    // Once the proc is stopped the tap is no longer read, so the music goes back to the device
    // mix.
    ASSERT_EQ(hw.deviceStop(s.aggregate, s.proc), AudioStatus::ok);
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(music));
    tearDown(s);
}

TEST_F(SimulatedAudioHardwareTest, UnmutedAndGlobalAndMonoTapsCaptureTheRightProcesses) {
    const auto speakers = hw.plugDevice(test::speakersSpec());
    const auto a = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    const auto b = hw.addProcess(test::tonePlayer(101, 800, 0.3));
    auto silentSpec = test::tonePlayer(102, 500, 0.5);
    silentSpec.playing = false;
    // The third process is registered but not playing, so even a global tap has nothing of it to
    // capture.
    hw.addProcess(silentSpec);

    // A global tap excluding `a` captures `b` only (the third process is not playing) and, being
    // muted while tapped, leaves `a` alone on the device.
    auto global = TapDescription::stereoGlobalTapButExcludeProcesses({a});
    global.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    ProbeProc globalProbe;
    // A uid of its own, apart from the default TEST uid, because the meter aggregate below is a
    // second aggregate alive at the same time.
    const auto g = buildSession(global, "speakers", globalProbe, "com.quonlabs.quonmixer.agg.G");
    // A mono metering tap of `a`, not muting: one channel holding (L+R)/2.
    auto mono = TapDescription::monoMixdownOfProcesses({a});
    AudioObjectID monoTap = 0;
    ASSERT_EQ(hw.createProcessTap(mono, monoTap), AudioStatus::ok);
    // An aggregate made only of a tap, with no sub-device; what clocks it is given by the comment
    // below.
    const nlohmann::json meter = {{"name", "QuonMixer-LiveMeter"},
                                  {"uid", "com.quonlabs.quonmixer.agg.meter.X"},
                                  {"private", true},
                                  {"taps", nlohmann::json::array({{{"uid", mono.uuid}, {"drift", true}}})}};
    AudioObjectID meterDevice = 0;
    ASSERT_EQ(hw.createAggregateDevice(meter, meterDevice), AudioStatus::ok);
    ProbeProc meterProbe;
    AudioDeviceIOProcID meterProc = 0;
    ASSERT_EQ(hw.createIOProcID(meterDevice, &ProbeProc::callback, &meterProbe, meterProc), AudioStatus::ok);

    ASSERT_EQ(hw.deviceStart(g.aggregate, g.proc), AudioStatus::ok);
    ASSERT_EQ(hw.deviceStart(meterDevice, meterProc), AudioStatus::ok);
    // Stepping the meter aggregate renders its clock, the default output.
    ASSERT_TRUE(hw.renderCycles(meterDevice, 5));

    // One input buffer, the tap: the speakers have no input streams to add.
    EXPECT_EQ(globalProbe.inputBuffers.load(), 1u);
    // The tap excludes a and the third process is silent, so only b at 0.3 is heard.
    EXPECT_NEAR(globalProbe.inputRMS[0].load(), sineRMS(0.3), 1e-3);
    EXPECT_EQ(meterProbe.inputBuffers.load(), 1u);
    // The mono tap gives one channel, and without a sub-device the meter aggregate has no output
    // buffer.
    EXPECT_EQ(meterProbe.inputChannels[0].load(), 1u);
    EXPECT_EQ(meterProbe.outputBuffers.load(), 0u);
    // The mono mixdown (L+R)/2 keeps a at its full 0.4 level.
    EXPECT_NEAR(meterProbe.inputRMS[0].load(), sineRMS(0.4), 1e-3);
    // The speakers play a alone: b is removed by the muting global tap, and the mono tap mutes
    // nothing.
    EXPECT_NEAR(hw.recordedOutput(speakers).rms(0), sineRMS(0.4), 1e-3);
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(a));
    EXPECT_TRUE(hw.isProcessSilencedAtDevice(b));

    // The meter objects are taken down in the same order tearDown uses: stop, proc, aggregate,
    // tap.
    ASSERT_EQ(hw.deviceStop(meterDevice, meterProc), AudioStatus::ok);
    ASSERT_EQ(hw.destroyIOProcID(meterDevice, meterProc), AudioStatus::ok);
    ASSERT_EQ(hw.destroyAggregateDevice(meterDevice), AudioStatus::ok);
    ASSERT_EQ(hw.destroyProcessTap(monoTap), AudioStatus::ok);
    tearDown(g);
}

TEST_F(SimulatedAudioHardwareTest, AggregateOnHeadsetListsMicrophoneStreamsBeforeTheTap) {
    hw.plugDevice(test::speakersSpec());
    const auto headset = hw.plugDevice(test::headsetSpec());
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    ProbeProc probe;
    // Buffer 1 is the tap, because the headset's microphone comes first, so this copies the music
    // to the headset.
    probe.passThroughFrom = 1;
    const auto s = buildSession(mutingTap({music}), "headset", probe);

    auto inputLayout = hal::readProperty<AudioStreamConfiguration>(
        hw, s.aggregate, {AudioSelector::streamConfiguration, AudioScope::input, AudioElement::main});
    ASSERT_TRUE(inputLayout);
    // The mono microphone stream of the headset comes first, then the stereo tap, as the test name
    // says.
    EXPECT_EQ(inputLayout->bufferChannelCounts, (std::vector<std::uint32_t>{1, 2}));
    auto transport =
        hal::readProperty<std::uint32_t>(hw, s.aggregate, hal::globalAddress(AudioSelector::transportType));
    EXPECT_EQ(transport, AudioTransportCode::aggregate);

    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    // The aggregate is clocked by the headset; the music plays to the default output (speakers),
    // but the tap carries it to the headset through the proc.
    ASSERT_TRUE(hw.renderCycles(headset, 8));
    // Two input buffers: the mono microphone and the stereo tap.
    EXPECT_EQ(probe.inputBuffers.load(), 2u);
    EXPECT_EQ(probe.inputChannels[0].load(), 1u);
    EXPECT_EQ(probe.inputChannels[1].load(), 2u);
    // The microphone's level checks that the headset spec feeds a 0.1 sine into its input.
    EXPECT_NEAR(probe.inputRMS[0].load(), sineRMS(0.1), 1e-3); // the headset microphone
    EXPECT_NEAR(probe.inputRMS[1].load(), sineRMS(0.4), 1e-3); // the tap
    // One output buffer, the headset's, which carries the passed-through music.
    EXPECT_EQ(probe.outputBuffers.load(), 1u);
    EXPECT_NEAR(hw.recordedOutput(headset).rms(0), sineRMS(0.4), 1e-3);
    tearDown(s);
}

TEST_F(SimulatedAudioHardwareTest, TwoMonoOutputBuffersReachTheirOwnChannels) {
    // A device whose output is split into two mono streams instead of one stereo stream.
    auto spec = test::speakersSpec("split");
    spec.outputStreams = {1, 1};
    const auto split = hw.plugDevice(spec);
    auto left = test::tonePlayer(100, 400, 0.4);
    // A constant two-sample source instead of a sine, so every frame is exactly known.
    left.source = SimulatedSoundSource::fromSamples({0.5f, -0.25f}, 2); // constant L = 0.5, R = -0.25
    const auto process = hw.addProcess(left);
    ProbeProc probe;
    // Copies the tap to the outputs, so the proc's two mono buffers get the left and right values.
    probe.passThroughFrom = 0;
    const auto s = buildSession(mutingTap({process}), "split", probe);
    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    ASSERT_TRUE(hw.renderCycles(split, 2));
    // One output buffer for each mono stream.
    EXPECT_EQ(probe.outputBuffers.load(), 2u);
    const auto recording = hw.recordedOutput(split);
    ASSERT_EQ(recording.channels, 2u);
    // The recording is interleaved. Sample 0 is the left channel at 0.5 and sample 1 the right at
    // −0.25, so each mono buffer reached its own channel and not the other.
    EXPECT_FLOAT_EQ(recording.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(recording.samples[1], -0.25f);
    tearDown(s);
}

TEST_F(SimulatedAudioHardwareTest, AggregateFollowsItsSubDeviceThroughUnplugAndReplug) {
    hw.plugDevice(test::speakersSpec());
    const auto headset = hw.plugDevice(test::headsetSpec());
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    ProbeProc probe;
    // The aggregate's only output sub-device is the headset, so unplugging it takes the
    // aggregate's clock away.
    const auto s = buildSession(mutingTap({music}), "headset", probe);
    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    ASSERT_TRUE(hw.renderCycles(s.aggregate, 2)); // stepping the aggregate steps its clock, the headset
    EXPECT_EQ(probe.callbacks.load(), 2);

    ASSERT_TRUE(hw.unplugDevice(headset));
    EXPECT_FALSE(hw.renderCycles(s.aggregate, 1)); // no clock while the headset is away
    EXPECT_EQ(probe.callbacks.load(), 2);
    const auto again = hw.plugDevice(test::headsetSpec());
    ASSERT_NE(again, headset); // a new object for the same uid
    // The new headset object has the same uid, and the aggregate picks it up as its clock again: 2
    // earlier callbacks plus 3 give 5.
    ASSERT_TRUE(hw.renderCycles(again, 3));
    EXPECT_EQ(probe.callbacks.load(), 5);
    tearDown(s);
}

TEST_F(SimulatedAudioHardwareTest, RunningOutputFollowsPlaybackAndIsAnnounced) {
    const auto speakers = hw.plugDevice(test::speakersSpec());
    auto spec = test::tonePlayer(100, 400, 0.4);
    spec.playing = false;
    const auto player = hw.addProcess(spec);
    DispatchQueue queue("test.piro");
    std::atomic<int> notices{0};
    // The listener only counts notices, and the count is atomic because blocks run on the queue's
    // thread.
    auto block = makeListenerBlock([&](const auto&) { notices.fetch_add(1); });
    const auto piro = hal::globalAddress(AudioSelector::processIsRunningOutput);
    ASSERT_EQ(hw.addPropertyListenerBlock(player, piro, queue, block), AudioStatus::ok);

    // A process that is not playing reads 0.
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, player, piro), 0u);
    ASSERT_TRUE(hw.renderCycles(speakers, 2));
    // With nothing playing, the device records exact silence.
    EXPECT_EQ(hw.recordedOutput(speakers).rms(0), 0.0);
    ASSERT_TRUE(hw.setProcessPlaying(player, true));
    ASSERT_TRUE(hw.setProcessPlaying(player, true)); // no change, no notice
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, player, piro), 1u);
    hw.clearRecordedOutput();
    ASSERT_TRUE(hw.renderCycles(speakers, 2));
    EXPECT_NEAR(hw.recordedOutput(speakers).rms(0), sineRMS(0.4), 1e-3);
    // A removed process is no object any more, so the read fails instead of returning 0.
    ASSERT_TRUE(hw.removeProcess(player));
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, player, piro), std::nullopt);
    // An empty sync block returns only after every block queued before it has run, so the count
    // below is final.
    queue.sync([] {});
    // Only the change from 0 to 1 was announced: neither the repeated set nor the removal added a
    // notice.
    EXPECT_EQ(notices.load(), 1);
    EXPECT_EQ(hw.removePropertyListenerBlock(player, piro, queue, block), AudioStatus::ok);
}

TEST_F(SimulatedAudioHardwareTest, AggregateUidIsListedUntilDestroyedAndDescriptionsAreValidated) {
    const auto speakers = hw.plugDevice(test::speakersSpec());
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    auto tap = mutingTap({music});
    AudioObjectID tapID = 0;
    ASSERT_EQ(hw.createProcessTap(tap, tapID), AudioStatus::ok);
    // The tap's uid property gives back the uuid from its description.
    EXPECT_EQ(hal::readProperty<std::string>(hw, tapID, hal::globalAddress(AudioSelector::tapUID)), tap.uuid);

    // Each bad case below is a copy of this valid description with one change, so each failure has
    // a single cause.
    const auto good = test::aggregateFor("speakers", tap.uuid);
    struct Case {
        const char* what;
        nlohmann::json description;
    };
    std::vector<Case> bad = {
        {"unknown key",
         [&] {
             auto d = good;
             d["clock"] = "x";
             return d;
         }()},
        {"missing uid",
         [&] {
             auto d = good;
             d.erase("uid");
             return d;
         }()},
        {"public",
         [&] {
             auto d = good;
             d["private"] = false;
             return d;
         }()},
        {"unknown tap",
         [&] {
             auto d = good;
             d["taps"][0]["uid"] = "nope";
             return d;
         }()},
        {"unplugged sub-device",
         [&] {
             auto d = good;
             d["subdevices"][0]["uid"] = "gone";
             // The main device is renamed too, so the only fault left is the missing sub-device
             // and not a main device outside the list.
             d["master"] = "gone";
             return d;
         }()},
        {"main not a sub-device",
         [&] {
             auto d = good;
             // Every sub-device is still plugged, but the main device names one that is not among
             // them.
             d["master"] = "other";
             return d;
         }()},
        {"drift not a flag",
         [&] {
             auto d = good;
             // An integer 1 is refused where a boolean is expected: the check is on the type, not
             // only on the value.
             d["taps"][0]["drift"] = 1;
             return d;
         }()},
        {"nothing to aggregate", nlohmann::json{{"name", "n"}, {"uid", "u"}, {"private", true}}},
        {"not an object", nlohmann::json::array()},
    };
    for (const auto& c : bad) {
        AudioObjectID id = 0;
        EXPECT_NE(hw.createAggregateDevice(c.description, id), AudioStatus::ok) << c.what;
    }
    // None of the refused descriptions left a partly built aggregate behind.
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);

    AudioObjectID aggregate = 0;
    ASSERT_EQ(hw.createAggregateDevice(good, aggregate), AudioStatus::ok);
    AudioObjectID duplicate = 0;
    // The same description fails while the first aggregate lives, because its uid is taken.
    EXPECT_NE(hw.createAggregateDevice(good, duplicate), AudioStatus::ok) << "uid already in use";
    auto list = hal::readProperty<std::vector<AudioObjectID>>(hw, kAudioObjectSystemObject,
                                                              hal::globalAddress(AudioSelector::deviceList));
    // The aggregate is listed after the speakers, and the tap never appears in the device list.
    EXPECT_EQ(list, (std::vector<AudioObjectID>{speakers, aggregate}));
    EXPECT_EQ(hal::readProperty<std::string>(hw, aggregate, hal::globalAddress(AudioSelector::deviceUID)),
              "com.quonlabs.quonmixer.agg.TEST");
    ASSERT_EQ(hw.destroyAggregateDevice(aggregate), AudioStatus::ok);
    list = hal::readProperty<std::vector<AudioObjectID>>(hw, kAudioObjectSystemObject,
                                                         hal::globalAddress(AudioSelector::deviceList));
    EXPECT_EQ(list, (std::vector<AudioObjectID>{speakers}));
    // A second destroy of the same id is refused with badDevice.
    EXPECT_EQ(hw.destroyAggregateDevice(aggregate), AudioStatus::badDevice);
    EXPECT_EQ(hw.destroyProcessTap(tapID), AudioStatus::ok);
}

TEST_F(SimulatedAudioHardwareTest, ControlsHonourTheirExistsAndSettableFlags) {
    auto fixed = test::speakersSpec("display");
    // Clears every output control, then adds back only a virtual main volume fixed at 1.0 that
    // cannot be set.
    fixed.outputControls = {};
    fixed.outputControls.virtualMainVolume = SimulatedControl::present(1.0f, /*canSet=*/false);
    const auto display = hw.plugDevice(fixed);
    // The virtual main volume sits on element 0. The scalar volume is asked for on element 1, one
    // channel, which this device does not have.
    const AudioObjectPropertyAddress vmvc{AudioSelector::virtualMainVolume, AudioScope::output, 0};
    const AudioObjectPropertyAddress volm1{AudioSelector::volumeScalar, AudioScope::output, 1};
    bool settable = true;
    EXPECT_TRUE(hw.hasProperty(display, vmvc));
    ASSERT_EQ(hw.isPropertySettable(display, vmvc, settable), AudioStatus::ok);
    EXPECT_FALSE(settable);
    // A control that exists but is not settable returns illegalOperation and keeps its value of
    // 1.0.
    EXPECT_EQ(hw.setPropertyData(display, vmvc, AudioPropertyValue{0.3f}), AudioStatus::illegalOperation);
    EXPECT_EQ(hal::readProperty<float>(hw, display, vmvc), 1.0f);
    EXPECT_FALSE(hw.hasProperty(display, volm1));
    // A control that does not exist gives a different status: unknownProperty.
    EXPECT_EQ(hw.setPropertyData(display, volm1, AudioPropertyValue{0.3f}), AudioStatus::unknownProperty);

    const auto speakers = hw.plugDevice(test::speakersSpec());
    // The out-of-range 1.7 is accepted with ok, yet the volume reads back as 1.0.
    EXPECT_EQ(hw.setPropertyData(speakers, vmvc, AudioPropertyValue{1.7f}), AudioStatus::ok);
    EXPECT_EQ(hal::readProperty<float>(hw, speakers, vmvc), 1.0f);
    // A value of the wrong type is refused by its size, whatever the number.
    EXPECT_EQ(hw.setPropertyData(speakers, vmvc, AudioPropertyValue{std::uint32_t{1}}), AudioStatus::badPropertySize);
    // Defaults accept only devices with streams in the right direction.
    EXPECT_FALSE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, speakers));
    // 999 names no device at all.
    EXPECT_FALSE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, 999));
}

TEST_F(SimulatedAudioHardwareTest, ListenersFireOnTheirQueueForDefaultAndDeviceListChanges) {
    DispatchQueue queue("test.listener");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AudioObjectPropertySelector> seen;
    bool onQueue = true;
    auto block = makeListenerBlock([&](const std::vector<AudioObjectPropertyAddress>& addresses) {
        std::lock_guard lock(mutex);
        // The flag stays true only if every call so far ran on the queue it was registered with.
        onQueue = onQueue && queue.isCurrent();
        for (const auto& a : addresses)
            seen.push_back(a.selector);
        changed.notify_all();
    });
    const AudioObjectPropertyAddress dOut = hal::globalAddress(AudioSelector::defaultOutputDevice);
    const AudioObjectPropertyAddress devs = hal::globalAddress(AudioSelector::deviceList);
    ASSERT_EQ(hw.addPropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, block), AudioStatus::ok);
    ASSERT_EQ(hw.addPropertyListenerBlock(kAudioObjectSystemObject, devs, queue, block), AudioStatus::ok);

    const auto speakers = hw.plugDevice(test::speakersSpec());
    const auto headset = hw.plugDevice(test::headsetSpec());
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));
    ASSERT_TRUE(hw.unplugDevice(headset)); // the default falls back to the speakers
    queue.sync([] {});
    {
        std::lock_guard lock(mutex);
        using S = AudioSelector;
        // Plugging the speakers gives list and default, since the first output becomes the
        // default. Plugging the headset gives list only. Setting the default gives default, and
        // unplugging gives list, then default as it falls back.
        EXPECT_EQ(seen, (std::vector<AudioObjectPropertySelector>{S::deviceList, S::defaultOutputDevice, S::deviceList,
                                                                  S::defaultOutputDevice, S::deviceList,
                                                                  S::defaultOutputDevice}));
        EXPECT_TRUE(onQueue);
        seen.clear();
    }
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject, dOut), speakers);

    // Removal needs the same address, queue and block; afterwards nothing more arrives.
    auto otherBlock = makeListenerBlock([](const auto&) {});
    // A different block with the same address and queue matches nothing, so the removal fails.
    EXPECT_NE(hw.removePropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, otherBlock), AudioStatus::ok);
    EXPECT_EQ(hw.removePropertyListenerBlock(kAudioObjectSystemObject, dOut, queue, block), AudioStatus::ok);
    EXPECT_EQ(hw.removePropertyListenerBlock(kAudioObjectSystemObject, devs, queue, block), AudioStatus::ok);
    hw.plugDevice(test::headsetSpec("headset-2"));
    queue.sync([] {});
    std::lock_guard lock(mutex);
    // The lock is held until the end of the test while seen is read.
    EXPECT_TRUE(seen.empty());
}

TEST_F(SimulatedAudioHardwareTest, FaultsFireOnceAlwaysOrOnTheNthMatchingCall) {
    const auto speakers = hw.plugDevice(test::speakersSpec());
    const auto name = hal::globalAddress(AudioSelector::objectName);
    const auto uid = hal::globalAddress(AudioSelector::deviceUID);
    // Reads the name n times and records a success as 'o' and a failure as 'x'.
    auto reads = [&](int n) {
        std::string pattern;
        for (int i = 0; i < n; ++i)
            pattern += hal::readProperty<std::string>(hw, speakers, name) ? 'o' : 'x';
        return pattern;
    };
    struct Case {
        SimulatedFault::Mode mode;
        std::uint32_t nth;
        const char* expected;
    };
    // once with nth 1 fails only the first read, always fails every read, and onNthCall with nth 3
    // fails only the third of the four.
    for (const Case& c : {Case{SimulatedFault::Mode::once, 1, "xooo"}, Case{SimulatedFault::Mode::always, 1, "xxxx"},
                          Case{SimulatedFault::Mode::onNthCall, 3, "ooxo"}}) {
        // Clears the fault from the previous case so it cannot leak into this one.
        hw.clearFaults();
        hw.injectFault(SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified, c.mode, c.nth)
                           .onObject(speakers)
                           .onSelector(AudioSelector::objectName));
        EXPECT_EQ(reads(4), c.expected);
        // The fault is specific to its selector.
        EXPECT_TRUE(hal::readProperty<std::string>(hw, speakers, uid));
    }
    hw.clearFaults();

    // A create call "succeeding" without an object, and a chosen status.
    auto tap = TapDescription::stereoMixdownOfProcesses({});
    // The id starts at 77 so the check below can show that the call wrote 0 over it.
    AudioObjectID tapID = 77;
    // The fault makes the call return ok without creating anything, so callers must check the id
    // and not only the status.
    hw.injectFault(SimulatedFault::make(SimulatedCall::createProcessTap, AudioStatus::ok));
    EXPECT_EQ(hw.createProcessTap(tap, tapID), AudioStatus::ok);
    EXPECT_EQ(tapID, 0u);
    // The chosen raw status comes back unchanged, and the faulted calls leave no live tap.
    hw.injectFault(SimulatedFault::make(SimulatedCall::createProcessTap, -50));
    EXPECT_EQ(hw.createProcessTap(tap, tapID), -50);
    EXPECT_EQ(hw.liveTapCount(), 0u);
    hw.injectFault(SimulatedFault::make(SimulatedCall::hasProperty, AudioStatus::unspecified));
    // Only one call fails here, and the next one answers normally.
    EXPECT_FALSE(hw.hasProperty(speakers, name));
    EXPECT_TRUE(hw.hasProperty(speakers, name));

    // Taps are unavailable where the platform lacks them.
    hw.setSupportsProcessTaps(false);
    EXPECT_FALSE(hw.supportsProcessTaps());
    EXPECT_EQ(hw.createProcessTap(tap, tapID), AudioStatus::unsupportedOperation);
}

TEST_F(SimulatedAudioHardwareTest, CountersExposeEveryLeakedObject) {
    hw.plugDevice(test::speakersSpec());
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    ProbeProc probe;
    auto s = buildSession(mutingTap({music}), "speakers", probe);
    // With the proc started, each counter holds exactly one object.
    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    EXPECT_EQ(hw.liveTapCount(), 1u);
    EXPECT_EQ(hw.liveAggregateDeviceCount(), 1u);
    EXPECT_EQ(hw.liveIOProcCount(), 1u);
    EXPECT_EQ(hw.runningIOProcCount(), 1u);

    // Destroying the aggregate first stops its proc but the proc stays registered until its owner
    // destroys it: a teardown in the wrong order is visible.
    ASSERT_EQ(hw.destroyAggregateDevice(s.aggregate), AudioStatus::ok);
    // The destroy stopped the proc but left it registered, so the running count drops and the live
    // count does not.
    EXPECT_EQ(hw.runningIOProcCount(), 0u);
    EXPECT_EQ(hw.liveIOProcCount(), 1u);
    // Starting on a destroyed aggregate is refused with badDevice.
    EXPECT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::badDevice);
    // The proc can still be destroyed through the id of its gone aggregate, which clears the last
    // counter.
    EXPECT_EQ(hw.destroyIOProcID(s.aggregate, s.proc), AudioStatus::ok);
    EXPECT_EQ(hw.destroyProcessTap(s.tap), AudioStatus::ok);
    EXPECT_EQ(hw.liveTapCount() + hw.liveAggregateDeviceCount() + hw.liveIOProcCount(), 0u);
}

TEST_F(SimulatedAudioHardwareTest, SteppedRenderingAllocatesNothingOnceSetUp) {
    // A headset spec with uid "h", so the aggregate has the microphone and the tap as inputs.
    const auto speakers = hw.plugDevice(test::headsetSpec("h"));
    const auto music = hw.addProcess(test::tonePlayer(100, 400, 0.4));
    hw.addProcess(test::tonePlayer(101, 330, 0.1));
    ProbeProc probe;
    // Buffer 1 is the tap, after the headset microphone.
    probe.passThroughFrom = 1;
    const auto s = buildSession(mutingTap({music}), "h", probe);
    ASSERT_EQ(hw.deviceStart(s.aggregate, s.proc), AudioStatus::ok);
    // A first cycle outside the counter, so allocations made the first time a cycle runs are not
    // counted.
    ASSERT_TRUE(hw.renderCycles(speakers, 1));
    {
        test::ScopedAllocationCounter counter;
        ASSERT_TRUE(hw.renderCycles(speakers, 20));
        // Twenty cycles, including the proc's pass-through, must not allocate on the heap at all.
        EXPECT_EQ(counter.count(), 0u);
    }
    tearDown(s);
}

// A Bluetooth headset's card: the headset profile gives a mono 16 kHz microphone and mono output,
// an A2DP profile stereo output and no microphone; the defaults follow, and only profiles the card
// has and can run are accepted.
TEST_F(SimulatedAudioHardwareTest, AHeadsetsCardProfileDecidesItsStreamsAndRate) {
    // A plain microphone with one mono input stream and no card profiles: the fallback for the
    // default input later on.
    SimulatedDeviceSpec micSpec;
    micSpec.uid = "mic";
    micSpec.name = "Microphone";
    micSpec.inputStreams = {1};
    const auto mic = hw.plugDevice(micSpec);
    auto headsetSpec = SimulatedDeviceSpec::bluetoothHeadset("bt", "BT Headset");
    headsetSpec.recordingSeconds = 1.0;
    const auto headset = hw.plugDevice(headsetSpec);
    ASSERT_NE(headset, 0u);
    // The headset is made both defaults, so the test can see the input default leave it when its
    // profile drops the microphone.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultInputDevice, headset));
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headset));

    // If the read fails, the result is {99}, so a failed read cannot be confused with an empty
    // list of streams.
    const auto streams = [&](AudioObjectPropertyScope scope) {
        return hal::readProperty<AudioStreamConfiguration>(
                   hw, headset, {AudioSelector::streamConfiguration, scope, AudioElement::main})
            .value_or(AudioStreamConfiguration{{99}})
            .bufferChannelCounts;
    };
    const auto rate = [&] {
        return hal::readProperty<double>(hw, headset, hal::globalAddress(AudioSelector::nominalSampleRate));
    };
    const auto profileAddress = hal::globalAddress(AudioSelector::deviceActiveProfile);
    // Reports whether another process is recording from the device's input.
    const AudioObjectPropertyAddress recordedAddress{AudioSelector::deviceIsRunningElsewhere, AudioScope::input,
                                                     AudioElement::main};
    // In the headset-head-unit profile, input and output are both single mono streams at 16 kHz.
    EXPECT_EQ(streams(AudioScope::input), std::vector<std::uint32_t>{1});
    EXPECT_EQ(streams(AudioScope::output), std::vector<std::uint32_t>{1});
    EXPECT_EQ(rate(), 16000.0);
    EXPECT_EQ(
        hal::readProperty<AudioDeviceProfileList>(hw, headset, hal::globalAddress(AudioSelector::deviceProfileList)),
        headsetSpec.profiles);
    // The card starts in the headset profile, and that profile can be changed.
    EXPECT_EQ(hal::readProperty<std::string>(hw, headset, profileAddress), "headset-head-unit");
    bool settable = false;
    EXPECT_EQ(hw.isPropertySettable(headset, profileAddress, settable), AudioStatus::ok);
    EXPECT_TRUE(settable);

    // Another application records from the headset's microphone while it does.
    SimulatedProcessSpec recording;
    recording.pid = 300;
    recording.recordingDeviceUID = "bt";
    const auto recorder = hw.addProcess(recording);
    // A process recording from uid "bt" shows as 1, and clearing its recording device brings it
    // back to 0.
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, headset, recordedAddress), 1u);
    ASSERT_TRUE(hw.setProcessRecording(recorder, ""));
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, headset, recordedAddress), 0u);

    DispatchQueue queue("test.profile");
    std::vector<AudioObjectPropertySelector> seen;
    auto block = makeListenerBlock([&](const std::vector<AudioObjectPropertyAddress>& addresses) {
        for (const auto& a : addresses)
            seen.push_back(a.selector);
    });
    // One block listens both to the card's profile and to the system default input, so both appear
    // in seen in the order they fired.
    ASSERT_EQ(hw.addPropertyListenerBlock(headset, profileAddress, queue, block), AudioStatus::ok);
    ASSERT_EQ(hw.addPropertyListenerBlock(kAudioObjectSystemObject,
                                          hal::globalAddress(AudioSelector::defaultInputDevice), queue, block),
              AudioStatus::ok);

    // Refused: a profile the card does not have, and a value of the wrong type.
    EXPECT_EQ(hw.setPropertyData(headset, profileAddress, AudioPropertyValue{std::string("a2dp-sink-ldac")}),
              AudioStatus::illegalOperation);
    // A number instead of a profile name is refused by its size.
    EXPECT_EQ(hw.setPropertyData(headset, profileAddress, AudioPropertyValue{std::uint32_t{1}}),
              AudioStatus::badPropertySize);

    // "a2dp-sink-aac" is one of the card's profiles, unlike the "a2dp-sink-ldac" refused above.
    ASSERT_EQ(hw.setPropertyData(headset, profileAddress, AudioPropertyValue{std::string("a2dp-sink-aac")}),
              AudioStatus::ok);
    queue.sync([] {});
    // First the profile changes, then the default input moves, because the new profile has no
    // microphone.
    EXPECT_EQ(seen, (std::vector<AudioObjectPropertySelector>{AudioSelector::deviceActiveProfile,
                                                              AudioSelector::defaultInputDevice}));
    // A2DP gives no input streams, one stereo output stream and 48 kHz.
    EXPECT_EQ(streams(AudioScope::input), std::vector<std::uint32_t>{});
    EXPECT_EQ(streams(AudioScope::output), std::vector<std::uint32_t>{2});
    EXPECT_EQ(rate(), 48000.0);
    EXPECT_FALSE(hw.hasProperty(headset, recordedAddress)); // no microphone to record from
    // The default input falls back to the plain microphone plugged first.
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject,
                                               hal::globalAddress(AudioSelector::defaultInputDevice)),
              mic);
    // The spec the hardware keeps follows the switch too.
    EXPECT_EQ(hw.deviceSpec(headset)->activeProfile, "a2dp-sink-aac");
    // It plays in stereo now.
    hw.addProcess(test::tonePlayer(301, 440, 0.5));
    ASSERT_TRUE(hw.renderCycles(headset, 10));
    const auto played = hw.recordedOutput(headset);
    EXPECT_EQ(played.channels, 2u);
    // The right channel now carries the 0.5 tone, whose sine level of about 0.35 is above 0.3.
    EXPECT_GT(played.rms(1), 0.3);
    EXPECT_EQ(hw.removePropertyListenerBlock(headset, profileAddress, queue, block), AudioStatus::ok);
    EXPECT_EQ(hw.removePropertyListenerBlock(kAudioObjectSystemObject,
                                             hal::globalAddress(AudioSelector::defaultInputDevice), queue, block),
              AudioStatus::ok);

    // A profile the card cannot run now is refused too.
    auto unavailable = SimulatedDeviceSpec::bluetoothHeadset("bt-2", "Second Headset");
    unavailable.profiles[1].available = false; // a2dp-sink-sbc
    const auto second = hw.plugDevice(unavailable);
    EXPECT_EQ(hw.setPropertyData(second, profileAddress, AudioPropertyValue{std::string("a2dp-sink-sbc")}),
              AudioStatus::illegalOperation);
    // The refused switch leaves the card in its starting headset profile.
    EXPECT_EQ(hal::readProperty<std::string>(hw, second, profileAddress), "headset-head-unit");

    // A device without card profiles has neither property, and a card must start in one it has.
    EXPECT_FALSE(hw.hasProperty(mic, hal::globalAddress(AudioSelector::deviceProfileList)));
    // A device without card profiles has no profile property, so setting it gives unknownProperty.
    EXPECT_EQ(hw.setPropertyData(mic, profileAddress, AudioPropertyValue{std::string("a2dp-sink")}),
              AudioStatus::unknownProperty);
    auto badStart = SimulatedDeviceSpec::bluetoothHeadset("bt-3", "Third Headset");
    badStart.activeProfile = "a2dp-sink-ldac";
    // A spec whose starting profile is not among its profiles cannot be plugged, and plugDevice
    // returns the id 0.
    EXPECT_EQ(hw.plugDevice(badStart), 0u);
}

// The clock thread renders the headset while its profile changes shape again and again.
TEST_F(SimulatedAudioHardwareTest, SwitchingAProfileWaitsForTheCycleInFlight) {
    auto spec = SimulatedDeviceSpec::bluetoothHeadset("bt", "BT Headset");
    spec.bufferFrames = 64;
    spec.recordingSeconds = 0.5;
    const auto headset = hw.plugDevice(spec);
    hw.addProcess(test::tonePlayer(302, 440, 0.5));
    const auto profile = hal::globalAddress(AudioSelector::deviceActiveProfile);
    hw.startClock();
    // Even rounds pick "a2dp-sink-sbc" and odd rounds "headset-head-unit". The last round, 199, is
    // odd, so the card must end in the headset profile.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(
            hw.setPropertyData(headset, profile,
                               AudioPropertyValue{std::string(i % 2 == 0 ? "a2dp-sink-sbc" : "headset-head-unit")}),
            AudioStatus::ok);
        // A cycle is 1.3 to 4 ms long: switches land before, during and after cycles.
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    hw.stopClock();
    EXPECT_EQ(hal::readProperty<std::string>(hw, headset, profile), "headset-head-unit");
    // After the last switch the recording has the headset profile's single mono channel.
    EXPECT_EQ(hw.recordedOutput(headset).channels, 1u);
}

} // namespace
} // namespace quon
