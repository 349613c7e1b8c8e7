/*
 * Builds the whole mixer application in one factory and takes it apart again in a fixed order.
 * create first picks the sound system, through the caller's selector or makeAudioHardware. It then
 * either loads and installs a simulated world or watches the session's real applications, and
 * wires the engine, suite buses, noise shield, permission backend and login item into a
 * MixerViewModel. On top of the view model it stacks the remote control, the QML adapters, the QML
 * engine and the two windows; a load error in either window makes create fail. The destructor
 * calls tearDown, then releases members so that each goes before the things it uses.
 */
#include "QuonMixerAppDelegate.h"

#include "MixerAdapter.h"
#include "OnScreenConfirmationWindow.h"
#include "PopoverWindow.h"
#include "QmlServices.h"
#include "QtDesktopWorkspace.h"
#include "QtMainLoop.h"
#include "TextsAdapter.h"
#include "ThemeAdapter.h"
#include "control/SessionBusControlService.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/services/BluetoothCodecGuard.h"
#include "core/services/MicNoiseShieldService.h"
#include "core/store/MixerProfileStore.h"
#include "kit/logging/QuonAppLogger.h"
#include "kit/suite/QuonSuiteCommandBus.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "kit/system/QuonPermissionCenter.h"
#include "platform/linux/LinuxPermissionBackend.h"
#include "platform/linux/LinuxRunningApplicationWorkspace.h"
#include "platform/linux/SessionBusNotificationCenter.h"
#include "platform/linux/XdgAutostartLaunchAtLogin.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
#include "platform/sim/SimulatedWorld.h"
#include "runtime/BackgroundExecutor.h"
#include "viewmodel/MixerControl.h"
#include "viewmodel/MixerViewModel.h"

#include <QQmlEngine>
#include <QSysInfo>

#include <unistd.h>

namespace quon {

QuonMixerAppDelegate::QuonMixerAppDelegate() = default;

Result<std::unique_ptr<QuonMixerAppDelegate>, std::string> QuonMixerAppDelegate::create(AppOptions options) {
    // Plain new because the constructor is private, which std::make_unique could not reach.
    std::unique_ptr<QuonMixerAppDelegate> app(new QuonMixerAppDelegate);
    // A selector given by the caller wins; otherwise makeAudioHardware gets the backend choice, a
    // one-second duration and the user defaults.
    auto selection = options.selectAudioHardware
                         ? options.selectAudioHardware(options.backend)
                         : makeAudioHardware(options.backend, std::chrono::milliseconds(1000), options.userDefaults);
    // A failed selection is returned unchanged, before anything else is built.
    if (!selection) return fail(selection.error());
    app->hardware_ = std::move(selection->hardware);
    // Every later test of simulated_ against null chooses between the demo collaborators and the
    // real session's.
    app->simulated_ = selection->simulated;
    app->audioDescription_ = selection->description;
    app->audioNotice_ = selection->notice;

    // This process's own PID goes to both the engine and the process enumerator.
    const auto ownPID = static_cast<std::int32_t>(getpid());
    std::shared_ptr<RunningApplicationWorkspace> workspace;
    std::function<std::optional<std::int32_t>(std::int32_t)> parentLookup;
    if (app->simulated_ != nullptr) {
        // Loading and installing the world are separate steps, and each failure ends create with a
        // message naming that step.
        auto world = SimulatedWorld::loadFile(options.worldPath);
        if (!world) return fail("cannot load the simulated world " + options.worldPath.string() + ": " + world.error());
        if (auto installed = world->installInto(*app->simulated_); !installed)
            return fail("cannot install the simulated world: " + installed.error());
        auto simulatedWorkspace = std::make_shared<SimulatedRunningApplicationWorkspace>(world->runningApps);
        simulatedWorkspace->setIcons(world->appIcons);
        workspace = simulatedWorkspace;
        parentLookup = world->parentPIDLookup();
        // Without real-time simulation the clock stays stopped here, so the world advances only
        // when the caller steps it.
        if (options.realTimeSimulation) app->simulated_->startClock();
        // Only when the caller gave no folder: the demo's settings go to a "simulated-demo"
        // subfolder of the default directory.
        if (!options.settingsDirectory)
            options.settingsDirectory = MixerProfileStore::defaultDirectory() / "simulated-demo";
    } else {
        // The session's applications; a process joins its parent's channel only as its helper.
        auto applications = std::make_shared<LinuxRunningApplicationWorkspace>();
        workspace = applications;
        // The lambda holds its own shared_ptr, so the workspace stays alive for as long as the
        // process enumerator keeps this lookup.
        parentLookup = [applications](std::int32_t pid) { return applications->applicationParentPID(pid); };
    }

    app->mainLoop_ = std::make_unique<QtMainLoop>();
    // Two worker threads for the view model's background work.
    app->background_ = std::make_unique<ThreadPoolExecutor>(2);
    // Shared because the view model holds the engine too, while the destructor still needs it for
    // waitForListenerQueue.
    app->engine_ = std::make_shared<ProcessTapMixerEngine>(*app->hardware_, ownPID);
    QtMainLoop& loop = *app->mainLoop_;
    QuonAppLogger& logger = QuonAppLogger::shared("QuonMixer");

    // The suite bus: the live status for the sibling applications and their commands to the mixer.
    QuonSuiteBusOptions suiteOptions;
    suiteOptions.baseDirectory = options.suiteDirectory;
    suiteOptions.logger = &logger;
    // On the session bus, notifications are handed to the Qt main loop through post; otherwise an
    // in-process centre keeps them inside this process.
    if (options.suiteNotificationsOnSessionBus)
        suiteOptions.notificationCenter =
            makeSuiteNotificationCenter([&loop](std::function<void()> work) { loop.post(std::move(work)); }, &logger);
    else
        suiteOptions.notificationCenter = std::make_shared<QuonInProcessNotificationCenter>();
    // Both buses take the same options, so they share the base directory, the logger and the
    // notification centre.
    app->telemetryBus_ = std::make_unique<QuonSuiteTelemetryBus>(loop, suiteOptions);
    app->commandBus_ = std::make_unique<QuonSuiteCommandBus>(loop, suiteOptions);

    // The noise shield's processed microphone: the simulated one, or the echo canceller module that
    // the sound server loads and runs in its own process (through pipewire-pulse on PipeWire).
    app->voiceInputs_ = makeVoiceProcessingInputFactory(
        selection.value(), options.realTimeSimulation ? SimulatedVoiceProcessingInputFactory::Pacing::realTime
                                                      : SimulatedVoiceProcessingInputFactory::Pacing::stepped);
    // The shield keeps a reference to *voiceInputs_, which is why voiceInputs_ is reset only after
    // the view model.
    auto micShield = std::make_shared<MicNoiseShieldService>(*app->voiceInputs_, loop);
    // ownDesktop exists only when the caller gave no workspace; desktop is whichever of the two is
    // in use.
    std::shared_ptr<QtDesktopWorkspace> ownDesktop =
        options.workspace ? nullptr : std::make_shared<QtDesktopWorkspace>();
    std::shared_ptr<QuonWorkspace> desktop = options.workspace ? options.workspace : ownDesktop;
    // The desktop's own opener says whether an extension folder really opened; a workspace given
    // by the caller answers through openDirectory.
    std::function<void(const std::filesystem::path&, std::function<void(bool)>)> openFolderReporting;
    // With a caller's workspace, openFolderReporting stays empty.
    if (ownDesktop)
        openFolderReporting = [ownDesktop](const std::filesystem::path& folder, std::function<void(bool)> outcome) {
            ownDesktop->openDirectoryReporting(folder, std::move(outcome));
        };
    // The demo world keeps to simulated answers; a real session opens the desktop's sound settings.
    std::shared_ptr<QuonPermissionBackend> permissions =
        app->simulated_ != nullptr
            ? std::shared_ptr<QuonPermissionBackend>(std::make_shared<QuonSimulatedPermissionBackend>())
            : std::make_shared<LinuxPermissionBackend>();
    // The demo world never touches the desktop's real login items.
    std::shared_ptr<QuonLaunchAtLogin> loginItem;
    if (app->simulated_ != nullptr) {
        loginItem = std::make_shared<QuonSimulatedLaunchAtLogin>();
    } else {
        auto autostart = std::make_shared<XdgAutostartLaunchAtLogin>();
        // A failed upgrade is only logged; the autostart item is still used as the login item.
        if (!autostart->upgradeEntry())
            logger.warn("cannot bring the autostart entry up to date: " + autostart->entryFile().string(), "lifecycle");
        loginItem = std::move(autostart);
    }
    // The device manager, process enumerator and Bluetooth guard all read the same *hardware_,
    // which therefore has to outlive the view model.
    app->viewModel_ = MixerViewModel::create(MixerViewModelCollaborators{
        .deviceManager = std::make_shared<AudioDeviceManager>(*app->hardware_),
        .processEnumerator = std::make_shared<AudioProcessEnumerator>(*app->hardware_, parentLookup, ownPID),
        .mixerEngine = app->engine_,
        .store = std::make_shared<MixerProfileStore>(options.settingsDirectory),
        .workspace = workspace,
        .mainLoop = *app->mainLoop_,
        .backgroundExecutor = *app->background_,
        .language = options.language,
        .bluetoothGuard = std::make_shared<BluetoothCodecGuard>(*app->hardware_, loop, &logger),
        .micShield = micShield,
        .loginItem = loginItem,
        .permissionCenter = std::make_shared<QuonPermissionCenter>(permissions, desktop),
        .telemetryBus = app->telemetryBus_.get(),
        .commandBus = app->commandBus_.get(),
        .logger = &logger});
    // An absent tabBridgePort falls back to MixerViewModel::defaultTabBridgePort; the extension
    // search roots are left empty.
    app->viewModel_->setBrowserTabIntegrationOptions(
        {.bridgePort = options.tabBridgePort.value_or(MixerViewModel::defaultTabBridgePort),
         .logger = &logger,
         .workspace = desktop,
         .openFolderReporting = std::move(openFolderReporting),
         .extensionSearchRoots = {}});

    // Remote control (quonmixerctl, scripts, key bindings of any desktop): a mixer without it still
    // works, so a missing bus or a second mixer holding the name is only logged.
    app->control_ = MixerControl::create(app->viewModel_, loop);
    // control_ exists either way; when start fails, controlService_ stays null and the mixer runs
    // without remote control.
    if (options.controlOnSessionBus) {
        if (auto service = SessionBusControlService::start(app->control_, loop))
            app->controlService_ = std::move(service).value();
        else
            logger.warn("remote control is off: " + service.error(), "lifecycle");
    }

    MixerAdapter::Options adapterOptions;
    adapterOptions.simulatedAudio = app->simulated_ != nullptr;
    adapterOptions.audioBackendDescription = QString::fromStdString(app->audioDescription_);
    if (app->audioNotice_) {
        adapterOptions.audioNoticeEnglish = QString::fromStdString(app->audioNotice_->en);
        adapterOptions.audioNoticeTurkish = QString::fromStdString(app->audioNotice_->tr);
    }
    adapterOptions.userDefaults = options.userDefaults;
    app->mixer_ = std::make_unique<MixerAdapter>(app->viewModel_, adapterOptions);
    std::weak_ptr<MixerViewModel> weak = app->viewModel_;
    // A weak_ptr keeps the texts adapter from holding the view model alive; once the view model is
    // gone, texts fall back to English.
    app->texts_ = std::make_unique<TextsAdapter>([weak] {
        auto vm = weak.lock();
        return vm ? vm->language() : QuonLanguage::en;
    });
    TextsAdapter* texts = app->texts_.get();
    // The texts adapter re-reads the language only when the mixer adapter announces
    // languageChanged.
    QObject::connect(app->mixer_.get(), &MixerAdapter::languageChanged, texts, &TextsAdapter::languageMayHaveChanged);
    QuonMixerAppDelegate* self = app.get();
    // Signal-to-signal connection: the delegate re-emits the adapter's quitRequested.
    QObject::connect(app->mixer_.get(), &MixerAdapter::quitRequested, self, &QuonMixerAppDelegate::quitRequested);
    app->theme_ = std::make_unique<ThemeAdapter>();

    // Built after the three adapters, because QmlServices::install hands them to the engine, and
    // before the windows that load QML into it.
    app->qmlEngine_ = std::make_unique<QQmlEngine>();
    QmlServices::install(*app->qmlEngine_, {app->mixer_.get(), app->texts_.get(), app->theme_.get()});
    app->popover_ =
        std::make_unique<PopoverWindow>(app->qmlEngine_.get(), QUrl(QStringLiteral("qrc:/QuonMixer/Main.qml")));
    // Every load error is kept, joined with "; " into the one failure message.
    if (app->popover_->hasLoadErrors()) {
        QStringList errors;
        for (const auto& error : app->popover_->errors())
            errors.append(error.toString());
        return fail("the views did not load: " + errors.join(QStringLiteral("; ")).toStdString());
    }
    app->confirmation_ = std::make_unique<OnScreenConfirmationWindow>(
        app->qmlEngine_.get(), QUrl(QStringLiteral("qrc:/QuonMixer/OnScreenConfirmationView.qml")), *app->mixer_);
    if (app->confirmation_->hasLoadErrors()) {
        QStringList errors;
        for (const auto& error : app->confirmation_->errors())
            errors.append(error.toString());
        return fail("the on-screen confirmation did not load: " + errors.join(QStringLiteral("; ")).toStdString());
    }
    MixerAdapter* mixer = app->mixer_.get();
    // The mixer adapter's popover flag follows the window's opened and closed signals.
    QObject::connect(app->popover_.get(), &PopoverWindow::opened, mixer, [mixer] { mixer->setPopoverVisible(true); });
    QObject::connect(app->popover_.get(), &PopoverWindow::closed, mixer, [mixer] { mixer->setPopoverVisible(false); });

    logger.info("QuonMixer v" + QuonAppLogger::buildVersion().version + " (" + QuonAppLogger::buildVersion().build +
                    ") launched in tray mode (" + QSysInfo::prettyProductName().toStdString() +
                    ", audio: " + app->audioDescription_ + ")",
                "lifecycle");
    // The notice is logged in its English form only.
    if (app->audioNotice_) logger.warn("sound server not used: " + app->audioNotice_->en, "lifecycle");
    return app;
}

// Windows go before the QML engine, and the engine before the adapters it exposes. The buses and
// the voice inputs go after the view model that used them. The engine's listener queue is drained
// and the simulated clock is stopped before the engine is released; the main loop and the hardware
// go last.
QuonMixerAppDelegate::~QuonMixerAppDelegate() {
    tearDown();
    confirmation_.reset();
    popover_.reset();
    qmlEngine_.reset();
    mixer_.reset();
    texts_.reset();
    theme_.reset();
    control_.reset();
    viewModel_.reset();
    // The buses and the shield's input outlive the view model that used them.
    commandBus_.reset();
    telemetryBus_.reset();
    voiceInputs_.reset();
    if (engine_) engine_->waitForListenerQueue();
    if (simulated_ != nullptr) simulated_->stopClock();
    engine_.reset();
    background_.reset();
    mainLoop_.reset();
    // Last, because the engine and the view model's collaborators were built on *hardware_.
    hardware_.reset();
}

void QuonMixerAppDelegate::tearDown() {
    // tornDown_ turns a second call into a no-op, since main and then the destructor may both call
    // it.
    if (tornDown_) return;
    tornDown_ = true;
    if (popover_) popover_->hide();
    if (confirmation_) confirmation_->hide();
    // The adapter is detached before the view model is torn down beneath it.
    if (mixer_) mixer_->detach();
    // Only the bus service goes here; control_ itself stays until the destructor.
    controlService_.reset();
    if (viewModel_) viewModel_->tearDown();
    QuonAppLogger::shared("QuonMixer").info("QuonMixer stopped; every application plays unprocessed", "lifecycle");
}

} // namespace quon
