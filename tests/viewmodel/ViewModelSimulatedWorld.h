#pragma once

#include "core/engine/EngineTestSupport.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "support/TempDir.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quon::test {

// A view model on the simulated audio system: two output devices ("speakers", the default, and
// "usb"), applications that play a 1 kHz tone, the settings store in a temporary directory, the
// main loop in virtual time and background work run by the test.
class ViewModelSimulatedWorld {
public:
    static constexpr std::int32_t ownPID = 4242;

    ViewModelSimulatedWorld() {
        auto speakersSpec = outputDevice("speakers");
        speakersSpec.name = "Speakers";
        speakersSpec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
        speakers = hw.plugDevice(speakersSpec);
        auto usbSpec = outputDevice("usb");
        usbSpec.name = "USB Headset";
        usb = hw.plugDevice(usbSpec);
        hw.addProcess({ownPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        workspace = std::make_shared<SimulatedRunningApplicationWorkspace>();
    }

    ~ViewModelSimulatedWorld() {
        if (vm) {
            vm->tearDown();
            settle();
            vm.reset();
        }
        engine.reset();
    }

    // Adds an application playing a 1 kHz tone at −6 dBFS peak and returns its process object.
    AudioObjectID addApp(std::int32_t pid, const std::string& bundleID, const std::string& name) {
        auto spec = player(pid, 1000.0, kMinus6dBFSPeak);
        spec.bundleID = bundleID;
        const AudioObjectID process = hw.addProcess(spec);
        workspace->launch({pid, name, bundleID, true});
        return process;
    }

    // Builds the view model and runs its launch sequence to the end.
    MixerViewModel& start(QuonLanguage language = QuonLanguage::en) {
        engine = std::make_shared<ProcessTapMixerEngine>(hw, ownPID);
        MixerViewModelCollaborators collaborators{
            .deviceManager = std::make_shared<AudioDeviceManager>(hw),
            .processEnumerator = std::make_shared<AudioProcessEnumerator>(
                hw, [](std::int32_t) { return std::optional<std::int32_t>(); }, ownPID),
            .mixerEngine = engine,
            .store = std::make_shared<MixerProfileStore>(dir.path()),
            .workspace = workspace,
            .mainLoop = loop,
            .backgroundExecutor = background,
            .language = language,
        };
        vm = MixerViewModel::create(std::move(collaborators));
        vm->setBrowserTabIntegrationOptions(
            MixerViewModel::BrowserTabIntegrationOptions::onPort(0)); // never the real bridge port
        vm->setChangeHook([this](MixerProperty p) {
            ++notices[p];
            if (onChange) onChange(p);
        });
        settle();
        return *vm;
    }

    // Runs main-loop work, background work, coordinator drains and device-change listeners until
    // none of them has anything left (virtual time does not move).
    void settle() {
        for (int round = 0; round < 50; ++round) {
            std::size_t ran = loop.runUntilIdle();
            ran += background.runAll();
            if (vm) vm->engineCoordinator().waitUntilIdle();
            if (engine) engine->waitForListenerQueue();
            ran += loop.runUntilIdle();
            if (ran == 0) return;
        }
    }

    void switchDefaultOutput(AudioObjectID device) {
        hw.setDefaultDevice(AudioSelector::defaultOutputDevice, device);
        settle();
    }

    [[nodiscard]] const AudioAppChannel& channel(const std::string& id) const {
        for (const auto& c : vm->channels())
            if (c.id == id) return c;
        throw std::runtime_error("no channel " + id);
    }

    // Level of a 1 kHz tone at `device` relative to `reference`, in dB.
    double levelDB(AudioObjectID device, double reference) {
        if (engine) engine->waitForListenerQueue();
        return toDB(renderAndMeasure(hw, device) / reference);
    }

    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0, usb = 0;
    std::shared_ptr<SimulatedRunningApplicationWorkspace> workspace;
    TempDir dir{"quon-viewmodel"};
    ManualMainLoop loop;
    ManualBackgroundExecutor background;
    std::shared_ptr<ProcessTapMixerEngine> engine;
    std::shared_ptr<MixerViewModel> vm;
    std::map<MixerProperty, int> notices;
    std::function<void(MixerProperty)> onChange;
};

} // namespace quon::test
