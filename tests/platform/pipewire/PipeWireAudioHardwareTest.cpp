// The PipeWire backend against a real PipeWire + WirePlumber started for each test, driven through
// the engine the way the application drives it. What the devices play is recorded from their
// monitors, so the assertions are about what a listener would hear.

#include "platform/pipewire/PipeWireBackendFixture.h"
#include "runtime/DispatchQueue.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using test::PipeWireBackendTest;
using test::PipeWireSession;
using test::toDecibels;
using test::toneAmplitude;

// Within 0.5 dB of `reference`: what the routing checks wait for.
std::function<bool(double)> near(double reference) {
    return [reference](double level) { return std::abs(toDecibels(level / reference)) <= 0.5; };
}

// Allocations made on the real-time thread during filter cycles: each cycle arms a counter of that
// thread for exactly its own duration.
struct CycleAllocations {
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> allocations{0};
};
thread_local std::optional<test::ScopedAllocationCounter> cycleCounter;
void beginCycle(void*) { cycleCounter.emplace(); }
void endCycle(void* context) {
    auto* counts = static_cast<CycleAllocations*>(context);
    counts->allocations += cycleCounter->count();
    cycleCounter.reset();
    ++counts->cycles;
}

TEST_F(PipeWireBackendTest, DevicesDefaultsVolumesAndProcessesMirrorTheGraph) {
    connect();
    const auto list = devices->listDevices();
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
    EXPECT_TRUE(byUID["speakers"].isSystemAlertOutput);

    startPlayer();
    auto channel = playerChannel();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->bundleID, "quon-pw-test-player");
    // The name and icon the player's streams declare.
    EXPECT_EQ(channel->appName, "Quon Test Player");
    EXPECT_EQ(channel->iconName, "quon-test-player");
    EXPECT_EQ(channel->processObjectIDs.size(), 1u);
    session.stopPlayer();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return !playerChannel().has_value(); }));

    // Changing the default goes through the session manager and comes back as a notice.
    DispatchQueue queue("pipewire-test-listener");
    std::atomic<int> notices{0};
    auto block = makeListenerBlock([&](const std::vector<AudioObjectPropertyAddress>&) { ++notices; });
    const auto address = hal::globalAddress(AudioSelector::defaultOutputDevice);
    ASSERT_EQ(hardware->addPropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);
    ASSERT_TRUE(devices->setDefaultOutputDevice(byUID["headphones"].id));
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        auto device = tapdevices::currentDefaultOutputDevice(*devices);
        return device && device->uid == "headphones" && notices.load() > 0;
    }));
    std::string pactl;
    session.run("pactl get-default-sink", &pactl);
    EXPECT_EQ(pactl, "headphones\n");
    EXPECT_EQ(hardware->removePropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);

    // The master volume is the cube root of the node's linear volume, as desktop sliders show it.
    devices->setMasterOutputVolume(0.5f);
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        std::string volume;
        session.run("pactl get-sink-volume headphones", &volume);
        return volume.find("/  50% /") != std::string::npos;
    }));
    EXPECT_NEAR(devices->masterOutputVolume(), 0.5f, 0.01f);
}

TEST_F(PipeWireBackendTest, VolumeAndMuteAreAppliedInTheGraphAndStopPutsTheAppBack) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_NEAR(direct, toneAmplitude / std::sqrt(2.0), 0.02) << "the direct path is not what the player plays";

    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_FALSE(request.channelID.empty());
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_TRUE(engine.isTapActive(request.channelID));
    // The app plays only into our filter: the unprocessed copy is gone from the device.
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), -6.02, 0.5);
    EXPECT_GT(engine.rmsLevel(request.channelID), 0.0f);

    request.isMuted = true;
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);

    engine.stopAllTaps();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }))
        << ::testing::PrintToString(linkedTo());
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return hardware->ownNodeNames().empty(); }));
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), 0.0, 0.5);
    // Nothing of ours is left in the session manager's targets either.
    std::string metadata;
    session.run("pw-metadata 2>/dev/null", &metadata);
    EXPECT_EQ(metadata.find("quonmixer."), std::string::npos) << metadata;
}

TEST_F(PipeWireBackendTest, RoutingToASecondSinkAndBack) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);

    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(1.0);
    request.outputDeviceUID = "headphones";
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); }));
    // Once the app is heard in full on the headphones, nothing of it is left on the speakers.
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("headphones", near(direct)) / direct), 0.0, 0.5);
    EXPECT_LT(toDecibels(session.sinkRMS("speakers") / direct), -60.0);

    // Back to the default device at unity: the session ends and the app plays there directly.
    request.outputDeviceUID.reset();
    ASSERT_TRUE(engine.updateChannel(request));
    EXPECT_FALSE(engine.isTapActive(request.channelID));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }));
    EXPECT_NEAR(toDecibels(session.settledSinkRMS("speakers", near(direct)) / direct), 0.0, 0.5);
    EXPECT_LT(toDecibels(session.sinkRMS("headphones") / direct), -60.0);
}

TEST_F(PipeWireBackendTest, AnEqualiserBandAndANewDefaultOutputReachTheDevice) {
    connect();
    startPlayer(1000.0);
    const double direct = session.sinkRMS("speakers");
    ASSERT_GT(direct, 0.3);

    // At half volume (below the soft clipper's knee even when boosted), flat and then with +6 dB in
    // the 1 kHz band: the tone gains the band's 6 dB.
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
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

TEST_F(PipeWireBackendTest, ASecondStreamOfTheAppJoinsItsTap) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); }));

    // A second stream of another pitch: at half volume both together measure −3 dB against one
    // stream played directly; had the new stream bypassed the tap it would measure +1 dB.
    session.openStream(660.0);
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return hardware->streamNodesOfProcess(playerPID).size() == 2; }));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); }))
        << ::testing::PrintToString(linkedTo());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers", 0.5, 0.75) / direct), -3.01, 0.5);

    engine.stopAllTaps();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }));
}

// The session manager remembers the device a user chose for an application, and forgets it when a
// stream's target changes to one it does not keep (our sinks). Neither a tap nor a crashed run may
// cost the user that choice, and no sink of ours may stay in its state.
TEST_F(PipeWireBackendTest, WhatACrashedRunLeftIsCleanedAtTheNextStart) {
    connect();
    startPlayer();
    const auto streams = hardware->streamNodesOfProcess(playerPID);
    ASSERT_EQ(streams.size(), 1u);
    std::string headphones;
    session.run("pw-cli info headphones | sed -n 's/^[*[:space:]]*id: //p' | tr -d '\\n'", &headphones);
    ASSERT_FALSE(headphones.empty()) << graph();
    // Chosen as the session manager restores a saved choice when an application starts: target.node.
    ASSERT_EQ(session.run("pw-metadata " + std::to_string(streams[0]) + " target.node " + headphones +
                          " Spa:Id >/dev/null"),
              0);
    const auto remembered = [&] {
        return session.sessionManagerState("restore-stream").find(":target=headphones") != std::string::npos;
    };
    ASSERT_TRUE(PipeWireSession::waitFor(remembered)) << session.sessionManagerState("restore-stream");
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"headphones"}; }));
    const double direct = session.sinkRMS("headphones");

    {
        ProcessTapMixerEngine engine(*hardware, ::getpid());
        ASSERT_TRUE(engine.updateChannel(settings(0.5)));
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return !remembered(); })); // while the tap holds it
        engine.stopAllTaps();
    }
    EXPECT_TRUE(PipeWireSession::waitFor(remembered)) << session.sessionManagerState("restore-stream");
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"headphones"}; }));
    hardware.reset();
    devices.reset();

    // A child process taps the player and dies without any teardown.
    ASSERT_TRUE(tapInAChildAndKillIt()) << "the child never tapped the player";
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return !remembered(); }));

    connect();
    EXPECT_GE(hardware->leftoversCleanedAtStart(), 1);
    std::string metadata;
    session.run("pw-metadata 2>/dev/null", &metadata);
    EXPECT_EQ(metadata.find("quonmixer."), std::string::npos) << metadata;
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"headphones"}; }))
        << ::testing::PrintToString(linkedTo());
    EXPECT_NEAR(toDecibels(session.sinkRMS("headphones") / direct), 0.0, 0.5);
    EXPECT_TRUE(PipeWireSession::waitFor(remembered)) << session.sessionManagerState("restore-stream");
    EXPECT_EQ(session.sessionManagerState("restore-stream").find("quonmixer."), std::string::npos)
        << session.sessionManagerState("restore-stream");
}

TEST_F(PipeWireBackendTest, MeteringMeasuresAnAppThatKeepsPlayingOnItsDevice) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    auto channel = playerChannel();
    ASSERT_TRUE(channel);
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    engine.setPassiveMeteringEnabled(true, {*channel});
    ASSERT_TRUE(engine.isMeteringActive(channel->id));
    EXPECT_FALSE(engine.isTapActive(channel->id));

    // The level comes from our filter node, which listens to the app's stream: the mono mixdown of
    // the sine settles at its RMS (a stream linked twice or a lost channel would be 6 dB off).
    const double sineRMS = toneAmplitude / std::sqrt(2.0);
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        return std::abs(toDecibels(engine.rmsLevel(channel->id) / sineRMS)) < 1.0;
    })) << engine.rmsLevel(channel->id);
    // The app is not moved: it plays on its device as before, once, at its level; we add no sink.
    const auto targets = linkedTo();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "speakers"), 1) << ::testing::PrintToString(targets);
    EXPECT_EQ(targets.size(), 2u) << ::testing::PrintToString(targets);
    EXPECT_EQ(hardware->ownNodeNames().size(), 1u) << ::testing::PrintToString(hardware->ownNodeNames());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), 0.0, 0.5);

    engine.stopPassiveMetering();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return hardware->ownNodeNames().empty(); }));
}

TEST_F(PipeWireBackendTest, TheMasterSessionProcessesEveryAppButThoseWithASessionOfTheirOwn) {
    connect();
    startPlayer();
    // A second application at 1 kHz, the centre of an equaliser band.
    const pid_t other = session.startOtherPlayer(1000.0, 0.25);
    ASSERT_TRUE(PipeWireSession::waitFor(
        [&] { return hardware->linkedTargetsOfProcess(other) == std::vector<std::string>{"speakers"}; }));

    // The first app gets a session of its own, muted: the device now plays the second one only.
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(1.0);
    request.isMuted = true;
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    const double otherDirect = session.sinkRMS("speakers");
    ASSERT_NEAR(otherDirect, 0.25 / std::sqrt(2.0), 0.02);

    // +6 dB at 1 kHz on the global equaliser: the master session takes the second app (and only
    // it), so the device plays it 6 dB louder; had it taken the first app too, its unmuted sine
    // would be back.
    std::vector<double> gains(EQBandConfig::bandCount, 0.0);
    gains[5] = 6.0;
    ASSERT_TRUE(engine.updateGlobalEQ(true, makeBands(gains)));
    ASSERT_TRUE(engine.isMasterEQTapActive());
    const auto ownTargets = linkedTo();
    std::vector<std::string> otherTargets;
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        otherTargets = hardware->linkedTargetsOfProcess(other);
        return otherTargets.size() == 1 && otherTargets[0].rfind("quonmixer.", 0) == 0;
    })) << graph();
    ASSERT_EQ(ownTargets.size(), 1u);
    EXPECT_NE(otherTargets, ownTargets);
    EXPECT_TRUE(linkedOnlyToOurNode());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / otherDirect), 6.02, 0.5);

    engine.stopAllTaps();
    EXPECT_TRUE(PipeWireSession::waitFor([&] {
        return linkedTo() == std::vector<std::string>{"speakers"} &&
               hardware->linkedTargetsOfProcess(other) == std::vector<std::string>{"speakers"};
    }));
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return hardware->ownNodeNames().empty(); }));
}

TEST_F(PipeWireBackendTest, OurPrivateSinkNeverBecomesADefaultDevice) {
    // This session has sinks only: with no microphone the session manager picks a sink's monitor
    // as the default input, and it must never pick the private sink a tap moves apps into.
    connect();
    startPlayer();
    auto defaults = [&] {
        std::string metadata;
        session.run("pw-metadata 0 2>/dev/null | grep -E \"'default.audio.(sink|source)'\"", &metadata);
        return metadata;
    };
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return defaults().find("default.audio.source") != std::string::npos; }))
        << defaults();
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    ASSERT_TRUE(engine.updateChannel(settings(0.5)));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    EXPECT_FALSE(PipeWireSession::waitFor([&] { return defaults().find("quonmixer.") != std::string::npos; },
                                          std::chrono::milliseconds(1500)))
        << defaults();
    engine.stopAllTaps();
}

TEST_F(PipeWireBackendTest, AFilterCycleAllocatesNothing) {
    CycleAllocations counts;
    PipeWireAudioHardware::Options options;
    options.realtimeCycleHooks = {&beginCycle, &endCycle, &counts};
    connect(options);
    startPlayer();
    ProcessTapMixerEngine engine(*hardware, ::getpid());
    auto request = settings(0.5);
    request.pan = 0.3;
    ASSERT_TRUE(engine.updateChannel(request));
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
    // About a second of cycles with the session's processing running in them.
    const std::size_t start = counts.cycles.load();
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return counts.cycles.load() > start + 40; }));
    EXPECT_GT(engine.rmsLevel(request.channelID), 0.0f);
    EXPECT_EQ(counts.allocations.load(), 0u);
    engine.stopAllTaps();
}

} // namespace
} // namespace quon
