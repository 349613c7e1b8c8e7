#pragma once

// A whole mixer on the simulated audio system, driven in virtual time: the test steps the main
// loop, runs the held background work and waits for the coordinator's queue.

#include "core/engine/EngineTestSupport.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "support/TempDir.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quon::test {

inline constexpr std::int32_t kViewModelOwnPID = 4242;

class MixerViewModelFixture : public ::testing::Test {
protected:
    static constexpr std::int32_t pidA = 100;
    static constexpr std::int32_t pidB = 200;
    static constexpr const char* idA = "com.example.app100";
    static constexpr const char* idB = "com.example.app200";

    void SetUp() override {
        auto speakerSpec = outputDevice("speakers");
        speakerSpec.outputControls.virtualMainVolume = SimulatedControl::present(0.6f);
        speakers = hw.plugDevice(speakerSpec);
        usb = hw.plugDevice(outputDevice("usb"));
        hw.addProcess({kViewModelOwnPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        appA = hw.addProcess(player(pidA, 1000.0, kMinus6dBFSPeak));
        appB = hw.addProcess(player(pidB, 500.0, kMinus6dBFSPeak));
        hw.setProcessPlaying(appB, false);
        unprocessed = renderAndMeasure(hw, speakers);
        workspace->setRunningApplications({{pidA, "App A", idA, true}, {pidB, "App B", idB, true}});
        engine = std::make_shared<ProcessTapMixerEngine>(hw, kViewModelOwnPID);
    }

    void TearDown() override {
        if (viewModel) {
            viewModel->tearDown();
            settle();
            viewModel.reset();
        }
        engine->waitForListenerQueue();
        engine.reset();
        EXPECT_EQ(hw.liveTapCount(), 0u);
        EXPECT_EQ(hw.liveAggregateDeviceCount(), 0u);
        EXPECT_EQ(hw.liveIOProcCount(), 0u);
    }

    // Creates the view model and runs its launch sequence up to the end of the first refresh.
    MixerViewModel& launch() {
        viewModel = MixerViewModel::create(MixerViewModelCollaborators{
            devices, enumerator, engine, store, workspace, loop, background, nullptr, QuonLanguage::en, false});
        // A free loopback port: tests never take the real bridge port from an installed mixer.
        viewModel->setBrowserTabIntegrationOptions(MixerViewModel::BrowserTabIntegrationOptions::onPort(0));
        viewModel->setChangeHook([this](MixerProperty p) { changes.push_back(p); });
        settle();
        return *viewModel;
    }

    // Runs everything that is due now: main-loop work, held background work, coordinator drains and
    // listener blocks, until nothing moves.
    void settle() {
        for (int round = 0; round < 20; ++round) {
            std::size_t ran = loop.runUntilIdle();
            ran += background.runAll();
            if (viewModel) viewModel->engineCoordinator().waitUntilIdle();
            engine->waitForListenerQueue();
            ran += loop.runUntilIdle();
            if (ran == 0) return;
        }
    }
    // Moves virtual time and settles.
    void advance(double seconds) {
        loop.advance(secondsDuration(seconds));
        settle();
    }

    [[nodiscard]] const AudioAppChannel& channel(const std::string& id) const {
        for (const auto& c : viewModel->channels())
            if (c.id == id) return c;
        ADD_FAILURE() << "no channel " << id;
        static const AudioAppChannel none;
        return none;
    }
    // Level at a device relative to the unprocessed application, in dB.
    double levelDB(AudioObjectID device, std::uint32_t ch = 0) {
        engine->waitForListenerQueue();
        return toDB(renderAndMeasure(hw, device, ch) / unprocessed);
    }
    double rmsAt(AudioObjectID device, std::uint32_t ch = 0) {
        engine->waitForListenerQueue();
        return renderAndMeasure(hw, device, ch);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, usb = 0, appA = 0, appB = 0;
    double unprocessed = 0;
    TempDir dir{"quon-viewmodel"};
    ManualMainLoop loop;
    ManualBackgroundExecutor background;
    std::shared_ptr<SimulatedRunningApplicationWorkspace> workspace =
        std::make_shared<SimulatedRunningApplicationWorkspace>();
    std::shared_ptr<MixerProfileStore> store = std::make_shared<MixerProfileStore>(dir.path());
    std::shared_ptr<AudioDeviceManager> devices = std::make_shared<AudioDeviceManager>(hw);
    std::shared_ptr<AudioProcessEnumerator> enumerator = std::make_shared<AudioProcessEnumerator>(
        hw, [](std::int32_t) { return std::optional<std::int32_t>(1); }, kViewModelOwnPID);
    std::shared_ptr<ProcessTapMixerEngine> engine;
    std::shared_ptr<MixerViewModel> viewModel;
    std::vector<MixerProperty> changes;
};

} // namespace quon::test
