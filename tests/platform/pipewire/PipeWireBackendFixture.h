#pragma once

// What every test of the PipeWire backend against real daemons starts from: a private PipeWire +
// WirePlumber session with two null sinks ("speakers", the default, and "headphones"), the
// backend connected to it, and the test player.

#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/hal/AudioHardwareReads.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pipewire/PipeWireSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quon::test {

inline constexpr double toneHz = 440.0;
inline constexpr double toneAmplitude = 0.5;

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

    void connect(const PipeWireAudioHardware::Options& options = {}) {
        std::string error;
        hardware = PipeWireAudioHardware::connect(options, &error);
        ASSERT_NE(hardware, nullptr) << error;
        devices = std::make_unique<AudioDeviceManager>(*hardware);
        ASSERT_TRUE(PipeWireSession::waitFor([&] {
            auto device = tapdevices::currentDefaultOutputDevice(*devices);
            return device && device->uid == "speakers" && device->isDefaultOutput;
        })) << "the default sink never showed up";
    }

    // Starts the player and waits until the backend lists it as playing.
    void startPlayer(double frequency = toneHz) {
        playerPID = session.startPlayer(frequency, toneAmplitude);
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

    // A crashed mixer: a child process connects with `options`, taps the player (volume 0.5) and,
    // once the player plays only into our node and `lingering` has passed, is killed with SIGKILL
    // without any teardown. True when the child had tapped the player. The test process must not
    // be connected while it forks (the backend's threads do not survive a fork).
    bool tapInAChildAndKillIt(const PipeWireAudioHardware::Options& options = {},
                              std::chrono::milliseconds lingering = std::chrono::milliseconds(0)) const {
        int ready[2];
        if (::pipe(ready) != 0) return false;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            auto childHardware = PipeWireAudioHardware::connect(options);
            if (!childHardware) ::_exit(1);
            ProcessTapMixerEngine engine(*childHardware, ::getpid());
            AudioProcessEnumerator enumerator(*childHardware, {}, ::getpid());
            const bool tapped = PipeWireSession::waitFor([&] {
                for (auto& channel : enumerator.activeAudioProcesses({}, {})) {
                    if (channel.pids != std::vector<std::int32_t>{playerPID}) continue;
                    ChannelTapSettings request;
                    request.channelID = channel.id;
                    request.processObjectIDs = channel.processObjectIDs;
                    request.volume = 0.5;
                    return static_cast<bool>(engine.updateChannel(request));
                }
                return false;
            });
            const bool moved = tapped && PipeWireSession::waitFor([&] {
                                   auto targets = childHardware->linkedTargetsOfProcess(playerPID);
                                   return targets.size() == 1 && targets[0].rfind("quonmixer.", 0) == 0;
                               });
            (void)!::write(ready[1], moved ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 0;
        const bool answered = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(lingering);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return answered && answer == 'y';
    }

    PipeWireSession session;
    std::unique_ptr<PipeWireAudioHardware> hardware;
    std::unique_ptr<AudioDeviceManager> devices;
    pid_t playerPID = -1;
};

} // namespace quon::test
