/*
 * Tests ActiveTapSession against SimulatedAudioHardware: the fixture plugs in speakers and a
 * player process, then builds sessions through buildAndStart with a flat EQ provider and measures
 * what reaches the output. The tests check the exact aggregate description, the volume heard at
 * the speakers, teardown that runs once, rollback after each failed build step, the wording of
 * error texts and which input buffer holds the tap. RenderCallbackTest builds a session on a
 * headset, stops the hardware from calling it, then calls the static render callback directly with
 * hand-made buffer lists. A last test counts heap allocations while rendering live and in standby.
 */
#include "core/engine/ActiveTapSession.h"
#include "core/hal/AudioPlatformWords.h"

#include "core/dsp/AudioLevelMeterMath.h"
#include "core/engine/EngineTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>

namespace quon {
namespace {

using test::kBufferFrames;
using test::kMinus6dBFSPeak;

class ActiveTapSessionTest : public ::testing::Test {
protected:
    // Runs before every test, so the speakers exist before any session is built and are the output
    // a default request lands on.
    void SetUp() override {
        speakers = hw.plugDevice(test::outputDevice("speakers"));
        app = hw.addProcess(test::player(100, 1000.0, kMinus6dBFSPeak));
    }

    // Volume 0.5 should read as 20·log10(0.5) ≈ -6.02 dB at the output; leaving preferred empty
    // lets the session choose the output device itself.
    TapSessionRequest request(double volume = 0.5, std::optional<std::string> preferred = std::nullopt) {
        TapSessionRequest r;
        r.channelID = "com.example.app100";
        r.tappedObjectIDs = {app};
        r.tapDescription = TapDescription::stereoMixdownOfProcesses({app});
        r.tapDescription.name = "QuonMixer App com.example.app100";
        r.tapDescription.isPrivate = true;
        r.tapDescription.muteBehavior = TapMuteBehavior::mutedWhenTapped;
        r.volume = volume;
        r.preferredOutputDeviceUID = std::move(preferred);
        return r;
    }

    // The provider returns flat bands, so level changes measured through a session come from the
    // volume alone.
    Result<std::shared_ptr<ActiveTapSession>, ProcessTapError> build(TapSessionRequest r) {
        return ActiveTapSession::buildAndStart(hw, devices, std::move(r), [] {
            return GlobalEQSettings{true, false, flatBands()};
        });
    }

    // Every test that ends a session or fails a build checks that the simulator holds no taps,
    // aggregates or IO procs.
    void expectNothingLive() {
        EXPECT_EQ(hw.liveTapCount(), 0u);
        EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
        EXPECT_EQ(hw.liveIOProcCount(), 0u);
    }

    // hw must be declared before devices, because devices is constructed from it and members
    // initialise in declaration order.
    SimulatedAudioHardware hw;
    AudioDeviceManager devices{hw};
    AudioObjectID speakers = 0;
    AudioObjectID app = 0;
};

TEST_F(ActiveTapSessionTest, BuildsExactAggregatePlaysProcessedAudioAndTearsDownOnce) {
    // Baseline level of the player heard directly, before any session exists.
    const double unprocessed = test::renderAndMeasure(hw, speakers);
    auto built = build(request(0.5));
    ASSERT_TRUE(built.ok());
    auto session = built.value();

    const auto description = hw.aggregateDescription(session->aggregateDeviceID());
    ASSERT_TRUE(description.has_value());
    std::vector<std::string> keys;
    for (const auto& [key, value] : description->items())
        keys.push_back(key);
    // nlohmann::json objects iterate keys in sorted order, so this pins the exact set of keys with
    // nothing extra.
    EXPECT_EQ(keys, (std::vector<std::string>{"master", "name", "private", "subdevices", "taps", "uid"}));
    EXPECT_EQ((*description)["name"], "QuonMixer-com.example.app100");
    // The uid is a fixed prefix followed by an uppercase UUID.
    EXPECT_TRUE(std::regex_match((*description)["uid"].get<std::string>(),
                                 std::regex("com\\.quonlabs\\.quonmixer\\.agg\\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                            "[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ((*description)["master"], "speakers");
    EXPECT_EQ((*description)["private"], true);
    EXPECT_EQ((*description)["subdevices"], nlohmann::json::parse(R"([{"uid":"speakers"}])"));
    const auto tapUID = hw.tapDescription(session->tapID())->uuid;
    // The single tap entry refers to the tap by the UUID the simulator stored for it, with drift
    // on.
    EXPECT_EQ((*description)["taps"], (nlohmann::json::array({{{"uid", tapUID}, {"drift", true}}})));
    EXPECT_EQ(session->outputDeviceUID(), "speakers");
    // Offset 0 here, unlike the headset tests below where a microphone stream comes before the
    // tap.
    EXPECT_EQ(session->tapInputBufferOffset(), 0);

    // The application is silenced at the source and plays 6 dB lower through the session.
    EXPECT_TRUE(hw.isProcessSilencedAtDevice(app));
    const double processed = test::renderAndMeasure(hw, speakers);
    // Volume 0.5 gives 20·log10(0.5) = -6.02 dB, with 0.2 dB tolerance.
    EXPECT_NEAR(test::toDB(processed / unprocessed), -6.02, 0.2);
    EXPECT_GT(session->metrics().callbackCount, 0u);
    // The input RMS matches the source sine itself, so it is measured before the volume is
    // applied.
    EXPECT_NEAR(session->metrics().latestInputRMS, test::sineRMSOf(kMinus6dBFSPeak), 0.01);

    session->tearDown();
    EXPECT_TRUE(session->isTornDown());
    EXPECT_FALSE(session->ioProcID().has_value());
    expectNothingLive();
    // A second tearDown must leave the counts at zero and must not fail.
    session->tearDown(); // the second call does nothing
    expectNothingLive();
    // Teardown also lifts the muting at the source, so the direct level returns to within 0.05 dB
    // of the baseline.
    EXPECT_FALSE(hw.isProcessSilencedAtDevice(app));
    EXPECT_NEAR(test::toDB(test::renderAndMeasure(hw, speakers) / unprocessed), 0.0, 0.05);
}

// Each case fails one build step; the "id 0" cases report status 0 yet still must fail with that
// status.
TEST_F(ActiveTapSessionTest, EveryBuildFailureUndoesWhatItCreated) {
    struct Case {
        const char* name;
        SimulatedCall call;
        OSStatus status;
        ProcessTapError expected;
    };
    const std::array cases = {
        Case{"tap status", SimulatedCall::createProcessTap, -50, ProcessTapError::tapCreationFailed(-50)},
        Case{"tap id 0", SimulatedCall::createProcessTap, 0, ProcessTapError::tapCreationFailed(0)},
        Case{"aggregate", SimulatedCall::createAggregateDevice, 1852797029,
             ProcessTapError::aggregateCreationFailed(1852797029)},
        Case{"aggregate id 0", SimulatedCall::createAggregateDevice, 0, ProcessTapError::aggregateCreationFailed(0)},
        Case{"proc", SimulatedCall::createIOProcID, -10, ProcessTapError::ioStartFailed(-10)},
        Case{"proc id 0", SimulatedCall::createIOProcID, 0, ProcessTapError::ioStartFailed(0)},
        Case{"start", SimulatedCall::deviceStart, 7, ProcessTapError::ioStartFailed(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared at the end of each pass, so every case starts from a clean simulator;
        // an ASSERT failure ends the whole loop.
        hw.injectFault(SimulatedFault::make(c.call, c.status));
        auto built = build(request());
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error(), c.expected);
        expectNothingLive();
        EXPECT_FALSE(hw.isProcessSilencedAtDevice(app));
        hw.clearFaults();
    }

    // No output device at all.
    hw.unplugDevice(speakers);
    auto built = build(request());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), ProcessTapError::noOutputDevice());
    expectNothingLive();
}

// Statuses print as signed decimals; the default errorDescription returns both languages together,
// and simulated platform words give the IO start text.
TEST_F(ActiveTapSessionTest, ErrorTextsCarryTheSignedStatus) {
    struct Case {
        ProcessTapError error;
        BilingualText text;
    };
    const std::array cases = {
        Case{ProcessTapError::tapCreationFailed(0),
             {"Sound server permission required or tap creation failed (status 0).",
              "Ses sunucusu izni gerekiyor veya ses yakalama başlatılamadı (durum 0)."}},
        Case{
            ProcessTapError::aggregateCreationFailed(-10851),
            {"Aggregate device creation failed (status -10851).", "Aggregate device creation failed (status -10851)."}},
        Case{ProcessTapError::ioStartFailed(1852797029),
             {"Simulated sound system IO start failed (status 1852797029).",
              "Simulated sound system IO start failed (status 1852797029)."}},
        Case{ProcessTapError::unsupportedOS(),
             {"Per-app audio mixing needs PipeWire 0.3.48 or PulseAudio 15 or later.",
              "Uygulama bazlı ses mikseri PipeWire 0.3.48 veya PulseAudio 15 ya da üstünü gerektirir."}},
        Case{ProcessTapError::noOutputDevice(),
             {"No active audio output device found.", "Aktif ses çıkış cihazı bulunamadı."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_EQ(c.error.errorDescription(QuonLanguage::en), c.text.en);
        EXPECT_EQ(c.error.errorDescription(QuonLanguage::tr), c.text.tr);
    }
}

TEST_F(ActiveTapSessionTest, ErrorTextsUseTheWordsOfTheSoundServerInUse) {
    // The destructor restores the simulated words even when an ASSERT returns early, so later
    // tests see the usual texts.
    struct Restore {
        ~Restore() { setCurrentAudioPlatformWords(simulatedAudioPlatformWords()); }
    } restore;
    // Switching to PipeWire words changes only the IO start text; the other texts stay the same.
    setCurrentAudioPlatformWords(soundServerPlatformWords("PipeWire"));
    struct Case {
        ProcessTapError error;
        BilingualText text;
    };
    const std::array cases = {
        Case{ProcessTapError::tapCreationFailed(-2),
             {"Sound server permission required or tap creation failed (status -2).",
              "Ses sunucusu izni gerekiyor veya ses yakalama başlatılamadı (durum -2)."}},
        Case{ProcessTapError::aggregateCreationFailed(-3),
             {"Aggregate device creation failed (status -3).", "Aggregate device creation failed (status -3)."}},
        Case{ProcessTapError::ioStartFailed(5),
             {"PipeWire IO start failed (status 5).", "PipeWire IO start failed (status 5)."}},
        Case{ProcessTapError::unsupportedOS(),
             {"Per-app audio mixing needs PipeWire 0.3.48 or PulseAudio 15 or later.",
              "Uygulama bazlı ses mikseri PipeWire 0.3.48 veya PulseAudio 15 ya da üstünü gerektirir."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_EQ(c.error.errorDescription(QuonLanguage::tr), c.text.tr);
    }
}

// A loud microphone would raise the measured level if it leaked through, so the -6.02 dB check
// also proves the tap at offset 1 is read instead of buffer 0.
TEST_F(ActiveTapSessionTest, HeadsetOutputReadsTheTapAfterTheMicrophoneStream) {
    auto headset = test::outputDevice("headset", {2}, {1});
    headset.inputSource = SimulatedSoundSource::sine(300.0, 0.9); // loud microphone: must not leak through
    const auto headsetID = hw.plugDevice(headset);
    hw.setDefaultDevice(AudioSelector::defaultOutputDevice, headsetID);
    const double unprocessed = test::renderAndMeasure(hw, headsetID);

    auto built = build(request(0.5));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.value()->tapInputBufferOffset(), 1);
    const double processed = test::renderAndMeasure(hw, headsetID);
    EXPECT_NEAR(test::toDB(processed / unprocessed), -6.02, 0.2);
    built.value()->tearDown();
}

// Calls the callback directly with hand-made buffer lists.
class RenderCallbackTest : public ActiveTapSessionTest {
protected:
    // Every hand-made buffer holds this many frames per channel.
    static constexpr std::uint32_t frames = 64;

    void SetUp() override {
        ActiveTapSessionTest::SetUp();
        // A headset default output puts the tap at input buffer 1.
        auto headset = test::outputDevice("headset", {2}, {1});
        hw.setDefaultDevice(AudioSelector::defaultOutputDevice, hw.plugDevice(headset));
        auto built = build(request(1.0));
        ASSERT_TRUE(built.ok());
        session = built.value();
        // The session is built with volume 1.0, so tests can expect values to pass through
        // unchanged.
        ASSERT_EQ(session->tapInputBufferOffset(), 1);
        // Stop the hardware from calling it too; the callback itself does not care.
        hw.deviceStop(session->aggregateDeviceID(), *session->ioProcID());
    }
    void TearDown() override {
        if (session) session->tearDown();
    }

    // The byte size is the sample count times 4, the size of a float.
    static AudioBuffer buffer(std::vector<float>& samples, std::uint32_t channels) {
        return {channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
    }
    void call(std::vector<AudioBuffer>& in, std::vector<AudioBuffer>& out) {
        AudioBufferList inList{static_cast<std::uint32_t>(in.size()), in.data()};
        AudioBufferList outList{static_cast<std::uint32_t>(out.size()), out.data()};
        // The session pointer is passed as the client data; the timestamps and device ID are left
        // null or zero.
        ActiveTapSession::realTimeRenderCallback(0, nullptr, &inList, nullptr, &outList, nullptr, session.get());
    }
    // The pattern repeats every 16 samples, e.g. start 0.01 and step 0.01 give 0.01 up to 0.16.
    static std::vector<float> ramp(std::uint32_t count, float start, float step) {
        std::vector<float> v(count);
        for (std::uint32_t i = 0; i < count; ++i)
            v[i] = start + step * static_cast<float>(i % 16);
        return v;
    }

    std::shared_ptr<ActiveTapSession> session;
};

// With no buffer at offset 1 the callback reads the tap from the only input buffer; left and right
// take its two channels and the extra output buffer is zeroed.
TEST_F(RenderCallbackTest, PlanarOutputTakesTapChannelsAndZeroesExtraBuffers) {
    // Stereo tap interleaved in the only input buffer: the list is shorter than the offset + 1.
    auto tap = std::vector<float>(2 * frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        tap[2 * i] = 0.1f;
        tap[2 * i + 1] = -0.2f;
    }
    std::vector<float> left(frames, 9.f), right(frames, 9.f), third(frames, 9.f);
    std::vector<AudioBuffer> in{buffer(tap, 2)};
    std::vector<AudioBuffer> out{buffer(left, 1), buffer(right, 1), buffer(third, 1)};
    call(in, out);
    // Only the last frame is checked, once any start-up ramp in the session has passed.
    EXPECT_FLOAT_EQ(left[frames - 1], 0.1f);
    EXPECT_FLOAT_EQ(right[frames - 1], -0.2f);
    for (float x : third)
        EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(session->metrics().callbackCount, 1u);
}

// A mono tap with nothing after it fills both outputs; with a buffer after it, that buffer fills
// the right side.
TEST_F(RenderCallbackTest, MonoTapFeedsBothPlanarSidesOrPairsWithTheNextInputBuffer) {
    auto mic = std::vector<float>(frames, 0.7f);
    auto tap = std::vector<float>(frames, 0.25f);
    auto next = std::vector<float>(frames, -0.125f);
    {
        std::vector<float> left(frames), right(frames);
        std::vector<AudioBuffer> in{buffer(mic, 1), buffer(tap, 1)};
        std::vector<AudioBuffer> out{buffer(left, 1), buffer(right, 1)};
        call(in, out);
        EXPECT_FLOAT_EQ(left[frames - 1], 0.25f);
        EXPECT_FLOAT_EQ(right[frames - 1], 0.25f);
    }
    {
        std::vector<float> left(frames), right(frames);
        std::vector<AudioBuffer> in{buffer(mic, 1), buffer(tap, 1), buffer(next, 1)};
        std::vector<AudioBuffer> out{buffer(left, 1), buffer(right, 1)};
        call(in, out);
        EXPECT_FLOAT_EQ(left[frames - 1], 0.25f);
        EXPECT_FLOAT_EQ(right[frames - 1], -0.125f);
    }
}

// Interleaved output copies the stereo tap at offset 1, comparing the last 32 samples, or 16
// frames.
TEST_F(RenderCallbackTest, InterleavedOutputUsesTheTapBufferAtTheOffset) {
    auto mic = std::vector<float>(frames, 0.7f);
    auto tap = ramp(2 * frames, 0.01f, 0.01f);
    std::vector<float> out0(2 * frames);
    std::vector<AudioBuffer> in{buffer(mic, 1), buffer(tap, 2)};
    std::vector<AudioBuffer> out{buffer(out0, 2)};
    call(in, out);
    EXPECT_EQ(std::vector<float>(out0.end() - 32, out0.end()), std::vector<float>(tap.end() - 32, tap.end()));
}

// Three calls: no input buffers, no output buffers, and an input buffer with no data; none may
// write output or count a callback.
TEST_F(RenderCallbackTest, EmptyListsWriteNothingAndLeaveMetricsAlone) {
    auto tap = std::vector<float>(2 * frames, 0.5f);
    std::vector<float> out0(2 * frames, 9.f);
    std::vector<AudioBuffer> noBuffers;
    std::vector<AudioBuffer> in{buffer(tap, 2)};
    std::vector<AudioBuffer> out{buffer(out0, 2)};
    call(noBuffers, out);
    call(in, noBuffers);
    std::vector<AudioBuffer> noData{{2, 0, nullptr}};
    call(noData, out);
    for (float x : out0)
        EXPECT_EQ(x, 9.f);
    EXPECT_EQ(session->metrics().callbackCount, 0u);
}

// Two warm-up cycles run outside the counter, so only the session's own rendering is counted.
TEST_F(ActiveTapSessionTest, RenderingAllocatesNothingLiveOrInStandby) {
    auto built = build(request(0.5));
    ASSERT_TRUE(built.ok());
    hw.renderCycles(speakers, 2); // first cycles may warm up the simulator's own storage
    std::size_t allocations = 0;
    {
        test::ScopedAllocationCounter counter;
        hw.renderCycles(speakers, 16);
        built.value()->goStandby();
        hw.renderCycles(speakers, 4);
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // 18 matches the 2 warm-up and 16 live cycles, so the 4 standby cycles leave the count
    // unchanged.
    EXPECT_EQ(built.value()->metrics().callbackCount, 18u);
    // Standby plays nothing but keeps the application silenced at the device.
    EXPECT_TRUE(hw.isProcessSilencedAtDevice(app));
    // The output stays near silent while in standby.
    EXPECT_LT(hw.recordedOutput(speakers).rms(0, kBufferFrames), 1e-6);
    built.value()->tearDown();
}

} // namespace
} // namespace quon
