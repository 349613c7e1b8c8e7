#pragma once

#include "kit/localization/QuonLanguage.h"
#include "platform/backend/AudioHardwareFactory.h"
#include "platform/sim/SimulatedWorld.h"
#include "runtime/Result.h"

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QQmlEngine;

namespace quon {

class AudioHardware;
class BackgroundExecutor;
class MicNoiseShieldService;
class QuonSuiteCommandBus;
class QuonSuiteTelemetryBus;
class QuonWorkspace;
class VoiceProcessingInputFactory;
class MixerAdapter;
class MixerViewModel;
class OnScreenConfirmationWindow;
class PopoverWindow;
class ProcessTapMixerEngine;
class QtMainLoop;
class SimulatedAudioHardware;
class TextsAdapter;
class ThemeAdapter;
class MixerControl;
class SessionBusControlService;

struct AppOptions {
    AudioBackendChoice backend = AudioBackendChoice::automatic;
    // The world the simulated sound system plays when it is used.
    std::filesystem::path worldPath = SimulatedWorld::defaultDemoWorldPath();
    // Where the settings document lives; the standard place when absent (for the simulated world:
    // a folder of its own beside it, so the demo never rewrites a real mixer's settings).
    std::optional<std::filesystem::path> settingsDirectory;
    std::optional<QuonLanguage> language;
    // Whether the simulated world renders in real time (tests may step it instead).
    bool realTimeSimulation = true;
    // Where the browser extensions reach the mixer on 127.0.0.1 (0: a free port); the standard
    // port when absent.
    std::optional<std::uint16_t> tabBridgePort;
    // Opens folders for the user (the extension buttons); the desktop's when absent.
    std::shared_ptr<QuonWorkspace> workspace;
    // Where the suite bus keeps its status and command files; the suite's standard folder when
    // absent.
    std::optional<std::filesystem::path> suiteDirectory;
    // Whether suite changes are announced to sibling applications on the session D-Bus; without
    // it they stay inside this process (tests), and the files alone carry them.
    bool suiteNotificationsOnSessionBus = true;
    // Whether the mixer offers its control interface (com.quonlabs.QuonMixer) on the session D-Bus.
    bool controlOnSessionBus = true;
    // Where the sound system keeps choices the server does not keep itself (the alert device on
    // PipeWire), and where the footer hint's dismissal is kept; in memory when absent.
    std::shared_ptr<QuonUserDefaults> userDefaults;
    // Picks and connects the sound system; makeAudioHardware when empty (tests give a selection of
    // their own, e.g. the simulated world with the notice of a refused server).
    std::function<Result<AudioHardwareSelection, std::string>(AudioBackendChoice)> selectAudioHardware;
};

// Owns everything the application is made of, in the order it must be torn down: the sound
// system, the view model and its collaborators on the Qt main loop, the adapters QML sees, the QML
// engine, the popover window that hosts the views and the on-screen confirmation window. main and
// the tests create it the same way.
//
// Threads: the GUI thread.
class QuonMixerAppDelegate : public QObject {
    Q_OBJECT
public:
    // Connects the sound system (falling back to the simulated world as `options.backend` allows),
    // builds the view model and loads the views. The error says what failed.
    static Result<std::unique_ptr<QuonMixerAppDelegate>, std::string> create(AppOptions options);
    ~QuonMixerAppDelegate() override;

    // Hides the popover and tears the view model down: every tap session stops and every
    // application plays unprocessed again. Idempotent; the destructor calls it.
    void tearDown();

    [[nodiscard]] MixerViewModel& viewModel() const { return *viewModel_; }
    [[nodiscard]] MixerAdapter& mixer() const { return *mixer_; }
    [[nodiscard]] TextsAdapter& texts() const { return *texts_; }
    [[nodiscard]] PopoverWindow& popover() const { return *popover_; }
    [[nodiscard]] OnScreenConfirmationWindow& confirmationWindow() const { return *confirmation_; }
    [[nodiscard]] QQmlEngine& qmlEngine() const { return *qmlEngine_; }
    [[nodiscard]] QtMainLoop& mainLoop() const { return *mainLoop_; }
    [[nodiscard]] ProcessTapMixerEngine& mixerEngine() const { return *engine_; }
    // The simulated sound system when it is the one in use, else null.
    [[nodiscard]] SimulatedAudioHardware* simulatedHardware() const { return simulated_; }
    [[nodiscard]] bool isSimulated() const { return simulated_ != nullptr; }
    [[nodiscard]] const std::string& audioDescription() const { return audioDescription_; }

signals:
    // The user asked to quit from the views.
    void quitRequested();

private:
    QuonMixerAppDelegate();

    std::unique_ptr<AudioHardware> hardware_;
    SimulatedAudioHardware* simulated_ = nullptr;
    std::string audioDescription_;
    std::optional<BilingualText> audioNotice_;
    std::unique_ptr<QtMainLoop> mainLoop_;
    std::unique_ptr<BackgroundExecutor> background_;
    std::unique_ptr<QuonSuiteTelemetryBus> telemetryBus_;
    std::unique_ptr<QuonSuiteCommandBus> commandBus_;
    std::unique_ptr<VoiceProcessingInputFactory> voiceInputs_;
    std::shared_ptr<ProcessTapMixerEngine> engine_;
    std::shared_ptr<MixerViewModel> viewModel_;
    std::shared_ptr<MixerControl> control_;
    std::unique_ptr<SessionBusControlService> controlService_; // none without a bus or with the name taken
    std::unique_ptr<MixerAdapter> mixer_;
    std::unique_ptr<TextsAdapter> texts_;
    std::unique_ptr<ThemeAdapter> theme_;
    std::unique_ptr<QQmlEngine> qmlEngine_;
    std::unique_ptr<PopoverWindow> popover_;
    std::unique_ptr<OnScreenConfirmationWindow> confirmation_;
    bool tornDown_ = false;
};

} // namespace quon
