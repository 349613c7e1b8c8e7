// The QuonMixer desktop application; AppCommandLine.h describes its options.

#include "AppCommandLine.h"
#include "MixerAdapter.h"
#include "PopoverWindow.h"
#include "QtMainLoop.h"
#include "QuonMixerAppDelegate.h"
#include "SingleInstance.h"
#include "UnixSignalWatcher.h"
#include "app/shell/MenuBarMixerController.h"
#include "app/shell/StatusItemChoice.h"
#include "app/shell/StatusNotifierItem.h"
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/logging/QuonAppLogger.h"
#include "platform/linux/PortalHotkeyBackend.h"
#include "platform/linux/XdgUserDefaults.h"
#include "viewmodel/MixerViewModel.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(QuonMixerPlugin)

namespace {

// The tray side's view of the popover window.
class PopoverWindowHost final : public quon::PopoverHost {
public:
    explicit PopoverWindowHost(quon::PopoverWindow& window) : window_(window) {
        QObject::connect(&window_, &quon::PopoverWindow::closed, &window_, [this] {
            if (hidden_) hidden_();
        });
    }
    void showAt(QPoint anchor, bool anchorKnown) override { window_.showAt(anchor, anchorKnown); }
    void hide() override { window_.hide(); }
    [[nodiscard]] bool isVisible() const override { return window_.isVisible(); }
    void setHiddenCallback(std::function<void()> callback) override { hidden_ = std::move(callback); }

private:
    quon::PopoverWindow& window_;
    std::function<void()> hidden_;
};

bool hasDisplay() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    using namespace quon;
    QElapsedTimer sinceStart;
    sinceStart.start();
    auto commandLine = parseAppCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!commandLine) {
        std::fputs(commandLine.error().c_str(), stderr);
        return 2;
    }
    if (commandLine->help) {
        std::fputs(appHelp().c_str(), stdout);
        return 0;
    }
    if (commandLine->version) {
        std::printf("quonmixer %s\n", QuonAppLogger::buildVersion().text().c_str());
        return 0;
    }
    AppOptions options = commandLine->options;
    const bool startHidden = commandLine->startHidden;
    const bool toggle = commandLine->toggle;

    // Without a display Qt would abort with a message that does not say what to do instead.
    if (!hasDisplay()) {
        std::fputs("quonmixer: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                   "Run it inside a desktop session, set QT_QPA_PLATFORM (for example offscreen), or use the\n"
                   "mixer without a window: quonmixer-headless (make run-headless).\n",
                   stderr);
        return 3;
    }

    // The mixer is one small window: Qt Quick's software renderer draws it for a fraction of the
    // memory a GL driver costs (Mesa alone maps tens of megabytes). QT_QUICK_BACKEND or
    // QSG_RHI_BACKEND still choose another renderer.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    // A widget application: Qt's tray icon (the fallback where no StatusNotifierItem host runs)
    // and its menu need one.
    QApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("QuonMixer"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("quonlabs.com"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quonlabs.quonmixer"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    auto& log = QuonAppLogger::shared("QuonMixer");

    SingleInstance instance(SingleInstance::defaultSocketPath());
    switch (instance.claim(toggle ? SingleInstance::Request::toggle : SingleInstance::Request::show)) {
    case SingleInstance::Role::secondary:
        std::fputs(toggle ? "quonmixer: already running; its mixer was asked to show or hide itself\n"
                          : "quonmixer: already running; its mixer was asked to show itself\n",
                   stderr);
        return 0;
    case SingleInstance::Role::failed:
        log.warn("cannot create the single-instance socket; a second start will run a second mixer", "lifecycle");
        break;
    case SingleInstance::Role::primary:
        break;
    }

    // The interface language the user chose (or "follow the system") is kept between runs, in the
    // application's user-defaults file, and so is the alert device on PipeWire. One store for both:
    // each store rewrites the whole file from what it holds.
    auto userDefaults = std::make_shared<XdgUserDefaults>();
    options.userDefaults = userDefaults;
    QuonLanguageSettings::installShared(std::make_shared<QuonLanguageSettings>(
        userDefaults, std::make_shared<QuonEnvironmentSystemLanguages>(), QuonNotificationCenter::defaultCenter(),
        QuonLocalizationStore::shared()));

    auto created = QuonMixerAppDelegate::create(options);
    if (!created) {
        log.error("start failed: " + created.error(), "lifecycle");
        std::fprintf(stderr, "quonmixer: %s\n", created.error().c_str());
        return 1;
    }
    auto& app = *created.value();
    PopoverWindow& popover = app.popover();

    // The tray item when the desktop shows one; otherwise the mixer is an ordinary window, shown at
    // start unless --hidden. Either way closing it only hides it: the mixer keeps processing, the
    // global shortcut and `quonmixer --toggle` bring it back (without a tray the footer says so
    // until the user dismisses the hint), and its power button quits.
    auto tray = chooseStatusItem(QDBusConnection::sessionBus());
    const bool hasTray = !tray.showPopoverAtStart();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    app.mixer().setTrayAvailable(hasTray);
    if (hasTray) {
        log.info("tray item: " + tray.item->kind() + (tray.reason.empty() ? "" : " (" + tray.reason + ")"),
                 "lifecycle");
        popover.setPresentation(PopoverWindow::Presentation::popover);
    } else {
        log.warn("no tray on this desktop (" + tray.reason + "): the mixer opens as a normal window", "lifecycle");
        popover.setPresentation(PopoverWindow::Presentation::normalWindow);
    }
    // How long the user waits: for the tray item after start, and for the mixer after a click.
    const auto reportTrayReady = [&log, &sinceStart] {
        log.info("tray item ready " + std::to_string(sinceStart.elapsed()) + " ms after start", "lifecycle");
    };
    if (auto* notifierItem = dynamic_cast<StatusNotifierItem*>(tray.item.get())) {
        QObject::connect(notifierItem, &StatusNotifierItem::registeredWithWatcherChanged, &popover,
                         [reportTrayReady](bool registered) {
                             if (registered) reportTrayReady();
                         });
    } else if (hasTray) {
        reportTrayReady();
    }
    QObject::connect(&popover, &PopoverWindow::shownWithFirstFrame, &popover, [&log](qint64 milliseconds) {
        log.info("mixer shown: first frame " + std::to_string(milliseconds) + " ms after the request", "lifecycle");
    });
    PopoverWindowHost popoverHost(popover);
    MixerViewModel& viewModel = app.viewModel();
    MenuBarMixerActions actions;
    actions.togglePanicMuteAll = [&viewModel] { viewModel.togglePanicMuteAll(); };
    actions.toggleMicMute = [&viewModel] { viewModel.toggleMicMute(); };
    actions.unmuteAllAudioApps = [&viewModel] { viewModel.unmuteAllAudioApps(); };
    actions.resetAllAudioBypass = [&viewModel] { viewModel.resetAllAudioBypass(); };
    actions.hasAnyMutedAudio = [&viewModel] { return viewModel.hasAnyMutedAudio(); };
    actions.hasAnyUnmutedAudio = [&viewModel] { return viewModel.hasAnyUnmutedAudio(); };
    actions.quit = [] { QCoreApplication::quit(); };
    auto controller = std::make_unique<MenuBarMixerController>(
        viewModel, popoverHost, std::move(tray.item), makeDefaultHotkeyBackend(), app.mainLoop(), actions, &log);
    app.mixer().setGlobalShortcutsAvailable(controller->globalShortcutsAvailable());
    const auto showRefusedShortcuts = [&app](const std::vector<std::string>& refused) {
        QStringList shortcuts;
        for (const auto& shortcut : refused)
            shortcuts << QString::fromStdString(shortcut);
        app.mixer().setRefusedShortcuts(shortcuts);
    };
    showRefusedShortcuts(controller->refusedShortcuts());
    controller->onRefusedShortcutsChanged = showRefusedShortcuts;
    app.mixer().setPopoverShortcutText(QString::fromStdString(MenuBarMixerController::popoverShortcut.displayText()));
    app.mixer().onViewModelChanged = [&controller](MixerProperty property) {
        if (controller) controller->viewModelChanged(property);
    };
    // At login the panel often starts after the mixer: until a StatusNotifierWatcher appears the
    // fallback above stays, then the tray item takes over. A window shown as a normal window
    // becomes the popover once it is closed, not under the user's hands.
    std::unique_ptr<StatusNotifierWatcherWait> trayWait;
    if (tray.kind != StatusItemChoice::Kind::statusNotifierItem) {
        trayWait = std::make_unique<StatusNotifierWatcherWait>(
            QDBusConnection::sessionBus(), [&](Result<std::unique_ptr<StatusNotifierItem>, std::string> published) {
                if (!published) {
                    log.warn(published.error(), "lifecycle");
                    return;
                }
                QObject::connect(published.value().get(), &StatusNotifierItem::registeredWithWatcherChanged, &popover,
                                 [reportTrayReady](bool registered) {
                                     if (registered) reportTrayReady();
                                 });
                log.info("tray item: StatusNotifierItem (the panel started after the mixer)", "lifecycle");
                controller->adoptStatusItem(std::move(published).value());
                app.mixer().setTrayAvailable(true);
                if (!popover.isVisible()) {
                    popover.setPresentation(PopoverWindow::Presentation::popover);
                } else {
                    QObject::connect(
                        &popover, &QWindow::visibleChanged, &popover,
                        [&popover] { popover.setPresentation(PopoverWindow::Presentation::popover); },
                        Qt::SingleShotConnection);
                }
            });
    }
    // Where no tray item can open it, the mixer shows at start; --toggle asks for it to show too
    // (nothing showed it yet). --hidden (a start at login) shows nothing.
    if (!startHidden && (!hasTray || toggle)) popover.showAt({}, false);
    if (startHidden && !hasTray)
        std::fputs(
            hiddenWithoutTrayNotice(viewModel.language(), controller->globalShortcutsAvailable()
                                                              ? MenuBarMixerController::popoverShortcut.displayText()
                                                              : std::string())
                .c_str(),
            stderr);

    QObject::connect(&instance, &SingleInstance::showRequested, &popover, [&controller] { controller->showPopover(); });
    QObject::connect(&instance, &SingleInstance::toggleRequested, &popover,
                     [&controller] { controller->togglePopoverLikeClick({}, false); });
    QObject::connect(&app, &QuonMixerAppDelegate::quitRequested, &application, &QCoreApplication::quit);
    UnixSignalWatcher stopSignals;
    QObject::connect(&stopSignals, &UnixSignalWatcher::terminationRequested, &application, [&log](int number) {
        log.info("stopping on signal " + std::to_string(number), "lifecycle");
        QCoreApplication::quit();
    });
    // The tray side goes before the view model: shortcuts, popover, tray item.
    const auto tearDownAll = [&app, &controller, &trayWait] {
        trayWait.reset();
        if (controller) {
            app.mixer().onViewModelChanged = nullptr;
            controller->tearDown();
            controller.reset();
        }
        app.tearDown();
    };
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &app, tearDownAll);
    const int status = QApplication::exec();
    tearDownAll();
    created->reset();
    return status;
}
