// The PipeWire backend against a real PipeWire + WirePlumber started for each test, driven through
// the engine the way the application drives it. What the devices play is recorded from their
// monitors, so the assertions are about what a listener would hear.

#include "platform/pipewire/PipeWireAudioHardware.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/hal/AudioHardwareReads.h"
#include "platform/pipewire/PipeWireSession.h"
#include "runtime/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using test::PipeWireSession;
using test::toDecibels;

constexpr double toneHz = 440.0;
constexpr double toneAmplitude = 0.5;

// Within 0.5 dB of `reference`: what the routing checks wait for.
std::function<bool(double)> near(double reference) {
    return [reference](double level) { return std::abs(toDecibels(level / reference)) <= 0.5; };
}

class PipeWireBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PipeWireSession::missingPrograms();
        if (!missing.empty()) {
            std::string names;
            for (const auto& name : missing)
                names += " " + name;
            GTEST_SKIP() << "the PipeWire suite needs" << names << " (scripts/install-deps.sh installs them)";
        }
        std::string error;
        ASSERT_TRUE(session.start({"speakers", "headphones"}, error)) << error;
    }

    void connect() {
        std::string error;
        hardware = PipeWireAudioHardware::connect({}, &error);
        ASSERT_NE(hardware, nullptr) << error;
        devices = std::make_unique<AudioDeviceManager>(*hardware);
        ASSERT_TRUE(PipeWireSession::waitFor([&] {
            auto device = tapdevices::currentDefaultOutputDevice(*devices);
            return device && device->uid == "speakers" && device->isDefaultOutput;
        })) << "the default sink never showed up";
    }

    // Starts the player and waits until the backend lists it as playing.
    void startPlayer() {
        playerPID = session.startPlayer(toneHz, toneAmplitude);
        ASSERT_GT(playerPID, 0);
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return playerChannel().has_value(); }))
            << "the player never appeared as a playing process";
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }));
    }

    std::optional<AudioAppChannel> playerChannel() const {
        AudioProcessEnumerator enumerator(*hardware, {}, ::getpid());
        for (auto& channel : enumerator.activeAudioProcesses({}, {}))
            if (channel.pids == std::vector<std::int32_t>{playerPID} && channel.isRunningOutput) return channel;
        return std::nullopt;
    }

    std::vector<std::string> linkedTo() const { return hardware->linkedTargetsOfProcess(playerPID); }

    // Links, targets and nodes of the server, for failure messages.
    std::string graph() const {
        std::string links, metadata, nodes;
        session.run("pw-link -l 2>&1", &links);
        session.run("pw-metadata 2>&1", &metadata);
        session.run("pw-cli ls Node 2>&1 | grep -E 'node.name|media.class'", &nodes);
        return "\nlinks:\n" + links + "metadata:\n" + metadata + "nodes:\n" + nodes;
    }

    bool linkedOnlyToOurNode() const {
        auto targets = linkedTo();
        return targets.size() == 1 && targets[0].rfind("quonmixer.", 0) == 0;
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

    PipeWireSession session;
    std::unique_ptr<PipeWireAudioHardware> hardware;
    std::unique_ptr<AudioDeviceManager> devices;
    pid_t playerPID = -1;
};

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

TEST_F(PipeWireBackendTest, WhatACrashedRunLeftIsCleanedAtTheNextStart) {
    connect();
    startPlayer();
    const double direct = session.sinkRMS("speakers");
    hardware.reset();
    devices.reset();

    // A child process taps the player and dies without any teardown.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto childHardware = PipeWireAudioHardware::connect({});
        if (!childHardware) ::_exit(1);
        ProcessTapMixerEngine engine(*childHardware, ::getpid());
        AudioProcessEnumerator enumerator(*childHardware, {}, ::getpid());
        for (auto& channel : enumerator.activeAudioProcesses({}, {})) {
            if (channel.pids != std::vector<std::int32_t>{playerPID}) continue;
            ChannelTapSettings request;
            request.channelID = channel.id;
            request.processObjectIDs = channel.processObjectIDs;
            request.volume = 0.5;
            if (!engine.updateChannel(request)) ::_exit(2);
            const bool moved = PipeWireSession::waitFor([&] {
                auto targets = childHardware->linkedTargetsOfProcess(playerPID);
                return targets.size() == 1 && targets[0].rfind("quonmixer.", 0) == 0;
            });
            (void)!::write(ready[1], moved ? "y" : "n", 1);
            ::pause();
        }
        ::_exit(3);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(answer, 'y') << "the child never tapped the player";

    connect();
    EXPECT_GE(hardware->leftoversCleanedAtStart(), 1);
    std::string metadata;
    session.run("pw-metadata 2>/dev/null", &metadata);
    EXPECT_EQ(metadata.find("quonmixer."), std::string::npos) << metadata;
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return linkedTo() == std::vector<std::string>{"speakers"}; }))
        << ::testing::PrintToString(linkedTo());
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / direct), 0.0, 0.5);
}

} // namespace
} // namespace quon
