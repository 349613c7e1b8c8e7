// The PulseAudio backend against a real PulseAudio server started for each test, driven through
// the engine the way the application drives it. What the devices play is recorded from their
// monitors, so the assertions are about what a listener would hear.

#include "platform/pulse/PulseAudioHardware.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/PassiveAudioMeterEngine.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/hal/AudioHardwareReads.h"
#include "platform/pulse/PulseSession.h"
#include "runtime/DispatchQueue.h"
#include "support/KilledHelper.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using test::PulseSession;
using test::toDecibels;

constexpr double toneHz = 440.0;
constexpr double toneAmplitude = 0.5;

// Within 0.5 dB of `reference`: what the routing checks wait for.
std::function<bool(double)> near(double reference) {
    return [reference](double level) { return std::abs(toDecibels(level / reference)) <= 0.5; };
}

class PulseBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PulseSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        std::string error;
        ASSERT_TRUE(session.start({"speakers", "headphones"}, error)) << error;
    }

    void connect() {
        std::string error;
        PulseAudioHardware::Options options;
        options.log = [this](QuonLogLevel, std::string_view message) { logLines.emplace_back(message); };
        hardware = PulseAudioHardware::connect(options, &error);
        ASSERT_NE(hardware, nullptr) << error;
        devices = std::make_unique<AudioDeviceManager>(*hardware);
        auto device = tapdevices::currentDefaultOutputDevice(*devices);
        ASSERT_TRUE(device && device->uid == "speakers" && device->isDefaultOutput);
    }

    // Starts the player and waits until the backend lists it as playing on the speakers.
    void startPlayer(double frequency = toneHz) {
        playerPID = session.startPlayer(frequency, toneAmplitude);
        ASSERT_GT(playerPID, 0);
        ASSERT_TRUE(PulseSession::waitFor([&] { return playerChannel().has_value(); }))
            << "the player never appeared as a playing process";
        ASSERT_EQ(sinksOfPlayer(), std::vector<std::string>{"speakers"});
    }

    std::optional<AudioAppChannel> playerChannel() const {
        AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
        for (auto& channel : enumerator.activeAudioProcesses({}, {}))
            if (channel.pids == std::vector<std::int32_t>{playerPID} && channel.isRunningOutput) return channel;
        return std::nullopt;
    }

    std::vector<std::string> sinksOfPlayer() const { return hardware->sinksOfProcess(playerPID); }

    bool playerOnlyInOurSink() const {
        auto sinks = sinksOfPlayer();
        return sinks.size() == 1 && sinks[0].rfind("quonmixer.", 0) == 0;
    }

    std::string modules() const {
        std::string text;
        session.run("pactl list modules short", &text);
        return text;
    }

    ChannelTapSettings settings(double volume) const {
        auto channel = playerChannel();
        ChannelTapSettings request;
        if (!channel) return request;
        request.channelID = channel->id;
        request.processObjectIDs = channel->processObjectIDs;
        request.volume = volume;
        return request;
    }

    PulseSession session;
    std::unique_ptr<PulseAudioHardware> hardware;
    std::unique_ptr<AudioDeviceManager> devices;
    std::vector<std::string> logLines;
    pid_t playerPID = -1;
};

TEST_F(PulseBackendTest, DevicesDefaultsVolumesAndProcessesMirrorTheServer) {
    connect();
    const auto list = devices->listDevices();
    // Monitors are not input devices.
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, AudioDeviceInfo> byUID;
    for (const auto& device : list)
        byUID[device.uid] = device;
    ASSERT_EQ(byUID.count("speakers"), 1u);
    EXPECT_EQ(byUID["speakers"].name, "Speakers");
    EXPECT_TRUE(byUID["speakers"].hasOutput);
    EXPECT_FALSE(byUID["speakers"].hasInput);
    EXPECT_EQ(byUID["speakers"].transport, AudioTransportKind::virtual_);
    EXPECT_DOUBLE_EQ(byUID["speakers"].sampleRate, 48000.0);
    // No event-sound route saved: the alert device is the default output.
    EXPECT_TRUE(byUID["speakers"].isSystemAlertOutput);

    startPlayer();
    auto channel = playerChannel();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->bundleID, "quon-pulse-test-player");
    EXPECT_EQ(channel->processObjectIDs.size(), 1u);
    session.stopPlayer();
    EXPECT_TRUE(PulseSession::waitFor([&] { return !playerChannel().has_value(); }));

    // Changing the default goes to the server and comes back as a notice on the requested queue.
    DispatchQueue queue("pulse-test-listener");
    std::atomic<int> notices{0};
    auto block = makeListenerBlock([&](const std::vector<AudioObjectPropertyAddress>&) { ++notices; });
    const auto address = hal::globalAddress(AudioSelector::defaultOutputDevice);
    ASSERT_EQ(hardware->addPropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);
    ASSERT_TRUE(devices->setDefaultOutputDevice(byUID["headphones"].id));
    EXPECT_TRUE(PulseSession::waitFor([&] {
        auto device = tapdevices::currentDefaultOutputDevice(*devices);
        return device && device->uid == "headphones" && notices.load() > 0;
    }));
    std::string pactl;
    session.run("pactl get-default-sink", &pactl);
    EXPECT_EQ(pactl, "headphones\n");
    EXPECT_EQ(hardware->removePropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);

    // Main volume, one channel's volume and mute, as the server reports them.
    devices->setMasterOutputVolume(0.5f);
    EXPECT_NEAR(devices->masterOutputVolume(), 0.5f, 0.01f);
    const AudioObjectID headphones = byUID["headphones"].id;
    ASSERT_EQ(hardware->setPropertyData(headphones, {AudioSelector::volumeScalar, AudioScope::output, 1}, 0.25f),
              AudioStatus::ok);
    ASSERT_EQ(hardware->setPropertyData(headphones, {AudioSelector::mute, AudioScope::output, 0}, std::uint32_t{1}),
              AudioStatus::ok);
    EXPECT_TRUE(PulseSession::waitFor([&] {
        std::string volume, mute;
        session.run("pactl get-sink-volume headphones", &volume);
        session.run("pactl get-sink-mute headphones", &mute);
        return volume.find("front-left: 16384 /  25%") != std::string::npos &&
               volume.find("front-right: 32768 /  50%") != std::string::npos && mute == "Mute: yes\n";
    }));
    // A volume change made by someone else shows up too.
    session.run("pactl set-sink-volume speakers 30%");
    EXPECT_TRUE(PulseSession::waitFor([&] {
        auto volume = hal::readProperty<float>(*hardware, byUID["speakers"].id,
                                               {AudioSelector::virtualMainVolume, AudioScope::output, 0});
        return volume && std::abs(*volume - 0.30f) < 0.01f;
    }));
    // Writing the wrong type or to a missing channel is refused.
    EXPECT_EQ(hardware->setPropertyData(headphones, {AudioSelector::mute, AudioScope::output, 0}, 1.0f),
              AudioStatus::badPropertySize);
    EXPECT_NE(hardware->setPropertyData(headphones, {AudioSelector::volumeScalar, AudioScope::output, 3}, 0.5f),
              AudioStatus::ok);

    // The alert device is where the server sends event sounds; the choice is kept by the server.
    ASSERT_TRUE(devices->setSystemAlertOutputDevice(byUID["speakers"].id));
    hardware.reset();
    devices.reset();
    std::string error;
    hardware = PulseAudioHardware::connect({}, &error);
    ASSERT_NE(hardware, nullptr) << error;
    devices = std::make_unique<AudioDeviceManager>(*hardware);
    for (const auto& device : devices->listDevices())
        EXPECT_EQ(device.isSystemAlertOutput, device.uid == "speakers") << device.uid;
}

TEST_F(PulseBackendTest, VolumeAndMuteAreAppliedInTheChainAndStopPutsTheAppBack) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_NEAR(direct, toneAmplitude / std::sqrt(2.0), 0.02) << "the direct path is not what the player plays";

    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_FALSE(request.channelID.empty());
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_TRUE(engine.isTapActive(request.channelID));
    // The app plays only into our private sink: the unprocessed copy is gone from the device.
    EXPECT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }))
        << ::testing::PrintToString(sinksOfPlayer());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), -6.02, 0.5);
    EXPECT_GT(engine.rmsLevel(request.channelID), 0.0f);

    // The move into our sink is not remembered: the app started again goes to its device, not to us.
    const pid_t restarted = [] {
        int fds[2];
        if (::pipe(fds) != 0) return pid_t{-1};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[1]);
            ::execl(QUON_PULSE_TEST_PLAYER, QUON_PULSE_TEST_PLAYER, "660", "0.1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        return pid;
    }();
    ASSERT_GT(restarted, 0);
    EXPECT_TRUE(PulseSession::waitFor([&] { return hardware->streamCountOfProcess(restarted) == 1; }));
    EXPECT_EQ(hardware->sinksOfProcess(restarted), std::vector<std::string>{"speakers"});
    ::kill(restarted, SIGTERM);
    ::waitpid(restarted, nullptr, 0);

    request.isMuted = true;
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);

    engine.stopAllTaps();
    EXPECT_TRUE(PulseSession::waitFor([&] { return sinksOfPlayer() == std::vector<std::string>{"speakers"}; }))
        << ::testing::PrintToString(sinksOfPlayer());
    EXPECT_TRUE(hardware->ownSinkNames().empty());
    EXPECT_EQ(modules().find("quonmixer"), std::string::npos) << modules();
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), 0.0, 0.5);
    // Nothing of ours is left in the server's saved routes either: a new start finds nothing to clean.
    hardware->roundTrip();
    auto fresh = PulseAudioHardware::connect({});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->leftoversCleanedAtStart(), 0);
}

TEST_F(PulseBackendTest, RoutingToASecondSinkAndBack) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);

    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(1.0);
    request.outputDeviceUID = "headphones";
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }));
    // Once the app is heard in full on the headphones, nothing of it is left on the speakers.
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("headphones", near(direct)) / direct), 0.0, 0.5);
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);

    // Back to the default device at unity: the session ends and the app plays there directly.
    request.outputDeviceUID.reset();
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_FALSE(engine.isTapActive(request.channelID));
    EXPECT_TRUE(PulseSession::waitFor([&] { return sinksOfPlayer() == std::vector<std::string>{"speakers"}; }));
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("speakers", near(direct)) / direct), 0.0, 0.5);
    EXPECT_LT(toDecibels(session.sinkRMS("headphones") / direct), -60.0);
    EXPECT_TRUE(PulseSession::waitFor([&] { return hardware->ownSinkNames().empty(); }));
}

TEST_F(PulseBackendTest, AnEqualiserBandAndANewDefaultOutputReachTheDevice) {
    connect();
    startPlayer(1000.0);
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);

    // At half volume (below the soft clipper's knee even when boosted), flat and then with +6 dB in
    // the 1 kHz band: the tone gains the band's 6 dB.
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }));
    const double flat = session.settledSinkRMS("speakers", near(direct / 2.0));
    std::array<double, EQBandConfig::bandCount> gains{};
    gains[5] = 6.0;
    request.customEQ = ChannelEQSpec{true, makeBands(gains)};
    ASSERT_TRUE(engine.updateChannel(request));
    const double boosted = session.settledSinkRMS("speakers", near(flat * 2.0));
    EXPECT_NEAR(toDecibels(boosted / flat), 6.0, 0.5);

    // The user picks another default output: the session follows it, equaliser and all.
    ASSERT_EQ(session.run("pactl set-default-sink headphones"), 0);
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("headphones", near(boosted)) / boosted), 0.0, 0.5);
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);
    EXPECT_TRUE(engine.isTapActive(request.channelID));
}

TEST_F(PulseBackendTest, ASecondStreamOfTheAppJoinsItsTap) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }));

    // A second stream of another pitch: at half volume both together measure −3 dB against one
    // stream played directly; had the new stream bypassed the tap it would measure +1 dB.
    session.openStream(660.0);
    ASSERT_TRUE(PulseSession::waitFor([&] { return hardware->streamCountOfProcess(playerPID) == 2; }));
    EXPECT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }))
        << ::testing::PrintToString(sinksOfPlayer());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers", 0.5, 0.75) / direct), -3.01, 0.5);

    engine.stopAllTaps();
    EXPECT_TRUE(PulseSession::waitFor([&] { return sinksOfPlayer() == std::vector<std::string>{"speakers"}; }));
}

TEST_F(PulseBackendTest, MeteringListensWithoutMovingTheApp) {
    connect();
    startPlayer();
    auto channel = playerChannel();
    ASSERT_TRUE(channel);
    PassiveAudioMeterEngine meters(*hardware);
    meters.syncTargets({{channel->id, channel->processObjectIDs}});
    ASSERT_TRUE(meters.isMetering(channel->id));
    EXPECT_TRUE(PulseSession::waitFor([&] { return meters.rmsLevel(channel->id) > 0.2f; }))
        << meters.rmsLevel(channel->id);
    EXPECT_EQ(sinksOfPlayer(), std::vector<std::string>{"speakers"});
    EXPECT_TRUE(hardware->ownSinkNames().empty());

    // The player's second stream is metered as well; when the player stops the level falls.
    session.openStream(660.0);
    EXPECT_TRUE(PulseSession::waitFor([&] { return hardware->streamCountOfProcess(playerPID) == 2; }));
    session.stopPlayer();
    EXPECT_TRUE(PulseSession::waitFor([&] { return meters.rmsLevel(channel->id) < 0.01f; }))
        << meters.rmsLevel(channel->id);
    meters.stop();
}

TEST_F(PulseBackendTest, WhatACrashedRunLeftIsCleanedAtTheNextStart) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    hardware.reset();
    devices.reset();

    // Another mixer process taps the player and dies without any teardown.
    const auto killed = test::runUntilReadyThenKill(QUON_PULSE_TAP_HELPER, std::to_string(playerPID));
    ASSERT_EQ(killed.answer, 'y') << "the child never tapped the player";
    // Without its guard, the server keeps a dead run's sink: the app plays into it and the device is
    // silent.
    ASSERT_NE(modules().find("quonmixer"), std::string::npos);
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);

    connect();
    EXPECT_GE(hardware->leftoversCleanedAtStart(), 1);
    EXPECT_EQ(modules().find("quonmixer"), std::string::npos) << modules();
    EXPECT_TRUE(PulseSession::waitFor([&] { return sinksOfPlayer() == std::vector<std::string>{"speakers"}; }))
        << ::testing::PrintToString(sinksOfPlayer());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), 0.0, 0.5);
}

TEST_F(PulseBackendTest, ACrashedRunsGuardGivesTheAppBackAtOnce) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    hardware.reset();
    devices.reset();

    // The crashed mixer had started its guard; no mixer runs afterwards.
    ::setenv("QUON_PULSE_GUARD", QUON_PULSE_GUARD, 1);
    const auto killed = test::runUntilReadyThenKill(QUON_PULSE_TAP_HELPER, std::to_string(playerPID));
    ::unsetenv("QUON_PULSE_GUARD");
    ASSERT_EQ(killed.answer, 'y') << "the child never tapped the player";
    EXPECT_TRUE(PulseSession::waitFor([&] { return modules().find("quonmixer") == std::string::npos; })) << modules();
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("speakers", near(direct)) / direct), 0.0, 0.5);

    // A clean end leaves the guard nothing to do, and it quits with the backend.
    connect();
    EXPECT_EQ(hardware->leftoversCleanedAtStart(), 0);
}

TEST_F(PulseBackendTest, AServerRestartTearsSessionsDownAndTheNextRefreshRebuildsThem) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }));
    // What the view model keeps for the channel and hands to every refresh.
    const std::map<std::string, AppChannelPreference> preferences = {{request.channelID, {0.5, false, 0.0}}};

    // The server dies under a running session: the devices and the process go, and the engine,
    // told through its listeners, ends the session without touching what went away.
    session.killServer();
    EXPECT_TRUE(PulseSession::waitFor([&] { return !hardware->isConnected(); }));
    EXPECT_TRUE(PulseSession::waitFor([&] {
        engine.waitForListenerQueue();
        return !engine.isTapActive(request.channelID);
    }));
    EXPECT_TRUE(devices->listDevices().empty());
    EXPECT_FALSE(playerChannel().has_value());
    EXPECT_FALSE(hardware->supportsProcessTaps());
    AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
    // A refresh while the server is away builds nothing and fails nothing.
    engine.reconcileHelperProcesses(enumerator.activeAudioProcesses({}, preferences), {}, {});
    EXPECT_EQ(engine.activeTapCount(), 0);

    // The server comes back (the player, whose connection died with it, is started again): the
    // backend finds it by itself, and the next refresh rebuilds the tap with the channel's volume.
    std::string error;
    ASSERT_TRUE(session.restartServer(error)) << error;
    session.stopPlayer();
    ASSERT_TRUE(PulseSession::waitFor([&] { return hardware->isConnected(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(hardware->reconnectCount(), 1);
    auto device = tapdevices::currentDefaultOutputDevice(*devices);
    ASSERT_TRUE(device && device->uid == "speakers");
    startPlayer();
    const double directAgain = session.sinkRMS("speakers");
    ASSERT_GT(directAgain, 0.3);
    engine.reconcileHelperProcesses(enumerator.activeAudioProcesses({}, preferences), {}, {});
    EXPECT_TRUE(engine.isTapActive(request.channelID));
    EXPECT_TRUE(PulseSession::waitFor([&] { return playerOnlyInOurSink(); }))
        << ::testing::PrintToString(sinksOfPlayer());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / directAgain), -6.02, 0.5);

    engine.stopAllTaps();
    EXPECT_TRUE(PulseSession::waitFor([&] { return sinksOfPlayer() == std::vector<std::string>{"speakers"}; }));
    EXPECT_EQ(modules().find("quonmixer"), std::string::npos) << modules();
}

TEST_F(PulseBackendTest, AggregatesTheChainCannotServeAreRefused) {
    connect();
    startPlayer();
    auto channel = playerChannel();
    ASSERT_TRUE(channel);
    auto tap = TapDescription::stereoMixdownOfProcesses(channel->processObjectIDs);
    tap.muteBehavior = TapMuteBehavior::mutedWhenTapped;
    AudioObjectID tapID = 0;
    ASSERT_EQ(hardware->createProcessTap(tap, tapID), AudioStatus::ok);
    const nlohmann::json tapList = nlohmann::json::array({{{"uid", tap.uuid}}});
    struct Case {
        const char* what;
        nlohmann::json description;
        OSStatus status;
    };
    const std::vector<Case> cases = {
        {"moving taps with no device",
         {{"name", "x"}, {"uid", "u1"}, {"private", true}, {"taps", tapList}},
         AudioStatus::unsupportedOperation},
        {"an unknown device",
         {{"name", "x"}, {"uid", "u2"}, {"private", true}, {"subdevices", {{{"uid", "nowhere"}}}}, {"taps", tapList}},
         AudioStatus::badDevice},
        {"an unknown tap",
         {{"name", "x"},
          {"uid", "u3"},
          {"private", true},
          {"subdevices", {{{"uid", "speakers"}}}},
          {"taps", {{{"uid", "no-such-tap"}}}}},
         AudioStatus::badObject},
        {"a public aggregate",
         {{"name", "x"}, {"uid", "u4"}, {"private", false}, {"taps", tapList}},
         AudioStatus::unsupportedOperation},
    };
    for (const auto& c : cases) {
        AudioObjectID aggregate = 0;
        EXPECT_EQ(hardware->createAggregateDevice(c.description, aggregate), c.status) << c.what;
    }
    // A name from outside cannot add module arguments.
    nlohmann::json hostile = {{"name", "x' sink_properties=evil\" a=b"},
                              {"uid", "uid with spaces\" rate=8000"},
                              {"private", true},
                              {"subdevices", {{{"uid", "speakers"}}}},
                              {"taps", tapList}};
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hardware->createAggregateDevice(hostile, aggregate), AudioStatus::ok);
    std::string sinks;
    session.run("pactl list sinks short | grep quonmixer.agg", &sinks);
    EXPECT_NE(sinks.find("float32le 2ch 48000Hz"), std::string::npos) << sinks;
    // Only our own arguments: the outside text stayed inside the quoted description.
    EXPECT_EQ(modules().find(" a=b"), std::string::npos) << modules();
    EXPECT_EQ(modules().find("sink_properties=evil"), std::string::npos) << modules();
    EXPECT_EQ(hardware->destroyAggregateDevice(aggregate), AudioStatus::ok);
    // The mirror hears of the removed sink through the server's next event.
    EXPECT_TRUE(PulseSession::waitFor([&] { return hardware->ownSinkNames().empty(); }))
        << ::testing::PrintToString(hardware->ownSinkNames());
    EXPECT_EQ(hardware->destroyAggregateDevice(aggregate), AudioStatus::badObject);
    EXPECT_EQ(sinksOfPlayer(), std::vector<std::string>{"speakers"});
}

TEST(PulseBackendRefusal, NoServerIsAClearError) {
    char pattern[] = "/tmp/quon-no-pulse-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    PulseAudioHardware::Options options;
    options.server = std::string("unix:") + pattern + "/native";
    options.timeout = std::chrono::milliseconds(500);
    std::string error;
    bool refusedPipeWire = true;
    EXPECT_EQ(PulseAudioHardware::connect(options, &error, &refusedPipeWire), nullptr);
    EXPECT_FALSE(refusedPipeWire);
    EXPECT_NE(error.find("no PulseAudio server"), std::string::npos) << error;
    ::rmdir(pattern);
}

} // namespace
} // namespace quon
