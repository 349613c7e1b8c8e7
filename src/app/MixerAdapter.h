#pragma once

#include "KeyedListModel.h"
#include "kit/hotkeys/QuonHotkeyDescriptor.h"
#include "viewmodel/ReopenHint.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace quon {

class MixerViewModel;
class AudioLevelMeterStore;
enum class MixerProperty;

// The live meters outside the channel rows: master and microphone. Kept apart from MixerAdapter
// so that the meter tick (16 times a second while the popover is open) wakes only the bars.
class LevelsAdapter : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(double masterProgress READ masterProgress NOTIFY masterChanged)
    Q_PROPERTY(QString masterText READ masterText NOTIFY masterChanged)
    Q_PROPERTY(double micProgress READ micProgress NOTIFY micChanged)
    Q_PROPERTY(QString micText READ micText NOTIFY micChanged)
public:
    using QObject::QObject;
    double masterProgress() const { return masterProgress_; }
    QString masterText() const { return masterText_; }
    double micProgress() const { return micProgress_; }
    QString micText() const { return micText_; }
    void setMaster(float rms);
    void setMic(float rms);
signals:
    void masterChanged();
    void micChanged();

private:
    double masterProgress_ = 0;
    QString masterText_ = QStringLiteral("—");
    double micProgress_ = 0;
    QString micText_ = QStringLiteral("—");
};

// The view model as QML sees it (the `Mixer` singleton of the engine it was installed in).
// Properties are read from the view model; after every change the view model reports, each
// property is read again and its NOTIFY signal is emitted only when its value really changed, so
// a no-op assignment in the view model costs QML nothing. The lists are keyed list models that
// change row by row and role by role. Calls from QML are forwarded as view-model operations with
// channels, devices and presets named by their ids.
//
// Threads: the GUI thread only, like the view model.
class MixerAdapter : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Mixer)
    QML_SINGLETON

    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY rightToLeftChanged)
    Q_PROPERTY(bool simulatedAudio READ simulatedAudio CONSTANT)
    Q_PROPERTY(QString audioBackendDescription READ audioBackendDescription CONSTANT)
    // Why the sound server found at start could not be used (empty when nothing was refused).
    Q_PROPERTY(QString audioNoticeEnglish READ audioNoticeEnglish CONSTANT)
    Q_PROPERTY(QString audioNoticeTurkish READ audioNoticeTurkish CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(double masterVolume READ masterVolume NOTIFY masterVolumeChanged)
    Q_PROPERTY(bool canControlMasterVolume READ canControlMasterVolume NOTIFY canControlMasterVolumeChanged)
    Q_PROPERTY(QString outputDeviceName READ outputDeviceName NOTIFY outputDeviceNameChanged)
    Q_PROPERTY(QString outputDeviceSymbol READ outputDeviceSymbol NOTIFY outputDeviceSymbolChanged)
    Q_PROPERTY(bool isMasterEQActive READ isMasterEQActive NOTIFY isMasterEQActiveChanged)
    Q_PROPERTY(int activeTapCount READ activeTapCount NOTIFY activeTapCountChanged)
    Q_PROPERTY(QString toastMessage READ toastMessage NOTIFY toastMessageChanged)
    Q_PROPERTY(bool toastIsError READ toastIsError NOTIFY toastIsErrorChanged)
    Q_PROPERTY(bool hasAnyUnmutedAudio READ hasAnyUnmutedAudio NOTIFY hasAnyUnmutedAudioChanged)
    Q_PROPERTY(bool hasAnyMutedAudio READ hasAnyMutedAudio NOTIFY hasAnyMutedAudioChanged)
    Q_PROPERTY(bool hasMutedChannels READ hasMutedChannels NOTIFY hasMutedChannelsChanged)
    Q_PROPERTY(bool safeBoostEnabled READ safeBoostEnabled NOTIFY safeBoostEnabledChanged)
    Q_PROPERTY(double channelVolumeCeiling READ channelVolumeCeiling NOTIFY channelVolumeCeilingChanged)
    Q_PROPERTY(bool eqEnabled READ eqEnabled NOTIFY eqEnabledChanged)
    Q_PROPERTY(bool monoOutputEnabled READ monoOutputEnabled NOTIFY monoOutputEnabledChanged)
    Q_PROPERTY(bool hasNonFlatEQ READ hasNonFlatEQ NOTIFY hasNonFlatEQChanged)
    Q_PROPERTY(QString activePreset READ activePreset NOTIFY activePresetChanged)
    Q_PROPERTY(QString activeCustomPresetID READ activeCustomPresetID NOTIFY activeCustomPresetIDChanged)
    Q_PROPERTY(QVariantList eqBands READ eqBands NOTIFY eqBandsChanged)
    // The same bands as rows that stay while their gain changes: the knob under a drag is never
    // rebuilt by the gain it sets.
    Q_PROPERTY(KeyedListModel* eqBandRows READ eqBandRows CONSTANT)
    Q_PROPERTY(bool bluetoothCodecGuardEnabled READ bluetoothCodecGuardEnabled NOTIFY bluetoothCodecGuardEnabledChanged)
    Q_PROPERTY(QString preferredMicUID READ preferredMicUID NOTIFY preferredMicUIDChanged)
    Q_PROPERTY(bool autoSwitchDeviceProfile READ autoSwitchDeviceProfile NOTIFY autoSwitchDeviceProfileChanged)
    Q_PROPERTY(bool micNoiseShieldEnabled READ micNoiseShieldEnabled NOTIFY micNoiseShieldEnabledChanged)
    Q_PROPERTY(bool globalShortcutsEnabled READ globalShortcutsEnabled NOTIFY globalShortcutsEnabledChanged)
    Q_PROPERTY(bool globalShortcutsAvailable READ globalShortcutsAvailable NOTIFY globalShortcutsAvailableChanged)
    // The global shortcuts that another program holds, as the platform writes them ("" for none).
    Q_PROPERTY(QString refusedShortcuts READ refusedShortcuts NOTIFY refusedShortcutsChanged)
    // The extension folder the desktop could not open ("" for none), for the user to copy.
    Q_PROPERTY(QString unopenedFolder READ unopenedFolder NOTIFY unopenedFolderChanged)
    Q_PROPERTY(bool isMicMuted READ isMicMuted NOTIFY isMicMutedChanged)
    Q_PROPERTY(double micInputVolume READ micInputVolume NOTIFY micInputVolumeChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool isTabBridgeRunning READ isTabBridgeRunning NOTIFY isTabBridgeRunningChanged)
    Q_PROPERTY(int tabBridgePort READ tabBridgePort NOTIFY tabBridgePortChanged)
    Q_PROPERTY(QStringList connectedBrowserNames READ connectedBrowserNames NOTIFY connectedBrowserNamesChanged)
    Q_PROPERTY(int browserTabCount READ browserTabCount NOTIFY browserTabCountChanged)
    Q_PROPERTY(QString alertDeviceUID READ alertDeviceUID NOTIFY alertDeviceUIDChanged)
    Q_PROPERTY(QString defaultInputDeviceUID READ defaultInputDeviceUID NOTIFY defaultInputDeviceUIDChanged)
    Q_PROPERTY(int channelCount READ channelCount NOTIFY channelCountChanged)
    Q_PROPERTY(bool hasAnyScene READ hasAnyScene NOTIFY hasAnySceneChanged)
    Q_PROPERTY(bool routeMenuNeeded READ routeMenuNeeded NOTIFY routeMenuNeededChanged)
    Q_PROPERTY(QVariantList languageChoices READ languageChoices NOTIFY languageChoicesChanged)
    Q_PROPERTY(QString languageSelection READ languageSelection NOTIFY languageSelectionChanged)
    // The footer's line on how to open the mixer again where the desktop shows no tray item, in
    // the interface language; empty while it is not shown (see ReopenHint).
    Q_PROPERTY(QString reopenHint READ reopenHint NOTIFY reopenHintChanged)
    Q_PROPERTY(bool micLevelLocked READ micLevelLocked NOTIFY micLevelLockedChanged)
    Q_PROPERTY(
        bool onScreenConfirmationsEnabled READ onScreenConfirmationsEnabled NOTIFY onScreenConfirmationsEnabledChanged)
    // The confirmation near the bottom of the screen (OnScreenConfirmation): shown while
    // confirmationVisible; confirmationLevel is 0…1 for a level bar, negative for none.
    // confirmationSerial tells two confirmations with the same text apart.
    Q_PROPERTY(bool confirmationVisible READ confirmationVisible NOTIFY confirmationVisibleChanged)
    Q_PROPERTY(QString confirmationSymbol READ confirmationSymbol NOTIFY confirmationSymbolChanged)
    Q_PROPERTY(QString confirmationText READ confirmationText NOTIFY confirmationTextChanged)
    Q_PROPERTY(double confirmationLevel READ confirmationLevel NOTIFY confirmationLevelChanged)
    Q_PROPERTY(qulonglong confirmationSerial READ confirmationSerial NOTIFY confirmationSerialChanged)

    Q_PROPERTY(LevelsAdapter* levels READ levels CONSTANT)
    Q_PROPERTY(KeyedListModel* channels READ channels CONSTANT)
    Q_PROPERTY(KeyedListModel* outputDevices READ outputDevices CONSTANT)
    Q_PROPERTY(KeyedListModel* inputDevices READ inputDevices CONSTANT)
    Q_PROPERTY(KeyedListModel* scenes READ scenes CONSTANT)
    Q_PROPERTY(KeyedListModel* presets READ presets CONSTANT)
    Q_PROPERTY(KeyedListModel* customPresets READ customPresets CONSTANT)
    Q_PROPERTY(KeyedListModel* browserGroups READ browserGroups CONSTANT)

public:
    struct Options {
        bool simulatedAudio = false;
        QString audioBackendDescription;
        QString audioNoticeEnglish;
        QString audioNoticeTurkish;
        // Where the footer hint's dismissal is kept; in memory when null.
        std::shared_ptr<QuonUserDefaults> userDefaults;
    };

    // Installs itself as the view model's change hook and as the level store's; `viewModel`
    // must outlive this adapter or be torn down first (detach()).
    MixerAdapter(std::shared_ptr<MixerViewModel> viewModel, Options options, QObject* parent = nullptr);
    ~MixerAdapter() override;

    // The instance installed in `engine` (see QmlServices).
    static MixerAdapter* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    // Stops listening to the view model (before it is torn down).
    void detach();

    [[nodiscard]] MixerViewModel& viewModel() const { return *viewModel_; }

    int selectedTab() const;
    void setSelectedTab(int tab);
    QString language() const;
    bool rightToLeft() const;
    bool simulatedAudio() const { return options_.simulatedAudio; }
    QString audioBackendDescription() const { return options_.audioBackendDescription; }
    QString audioNoticeEnglish() const { return options_.audioNoticeEnglish; }
    QString audioNoticeTurkish() const { return options_.audioNoticeTurkish; }
    QString versionText() const;
    double masterVolume() const;
    bool canControlMasterVolume() const;
    QString outputDeviceName() const;
    QString outputDeviceSymbol() const;
    bool isMasterEQActive() const;
    int activeTapCount() const;
    QString toastMessage() const;
    bool toastIsError() const;
    bool hasAnyUnmutedAudio() const;
    bool hasAnyMutedAudio() const;
    bool hasMutedChannels() const;
    bool safeBoostEnabled() const;
    double channelVolumeCeiling() const;
    bool eqEnabled() const;
    bool monoOutputEnabled() const;
    bool hasNonFlatEQ() const;
    // The built-in preset whose curve the bands show; empty once a band was moved off it.
    QString activePreset() const;
    QString activeCustomPresetID() const;
    QVariantList eqBands() const;
    bool bluetoothCodecGuardEnabled() const;
    QString preferredMicUID() const;
    bool autoSwitchDeviceProfile() const;
    bool micNoiseShieldEnabled() const;
    bool globalShortcutsEnabled() const;
    // Whether global shortcuts can work on this desktop at all (the tray side sets it at start);
    // the settings tab says they are unavailable instead of offering a switch that does nothing.
    bool globalShortcutsAvailable() const { return globalShortcutsAvailable_; }
    void setGlobalShortcutsAvailable(bool available);
    // The tray side sets them after each registration of the shortcuts.
    QString refusedShortcuts() const { return refusedShortcuts_.join(QStringLiteral(" · ")); }
    void setRefusedShortcuts(const QStringList& shortcuts);
    QString unopenedFolder() const;
    // Whether the desktop shows the mixer's tray item (the tray side sets it at start; until then
    // it counts as shown, so that nothing hints at a tray that may yet appear).
    bool trayAvailable() const { return trayAvailable_; }
    void setTrayAvailable(bool available);
    // The global shortcut that toggles the mixer, as the platform writes it; the tray side sets it.
    void setPopoverShortcutText(const QString& text);
    QString reopenHint() const;
    // Called after the adapter handled a change of the view model (the tray side re-renders its
    // item from it; the view model has one change hook, which this adapter holds).
    std::function<void(MixerProperty)> onViewModelChanged;
    bool isMicMuted() const;
    double micInputVolume() const;
    bool launchAtLogin() const;
    bool isTabBridgeRunning() const;
    int tabBridgePort() const;
    QStringList connectedBrowserNames() const;
    int browserTabCount() const;
    QString alertDeviceUID() const;
    QString defaultInputDeviceUID() const;
    int channelCount() const;
    bool hasAnyScene() const;
    bool routeMenuNeeded() const;
    bool micLevelLocked() const;
    bool onScreenConfirmationsEnabled() const;
    bool confirmationVisible() const;
    QString confirmationSymbol() const;
    QString confirmationText() const;
    double confirmationLevel() const;
    qulonglong confirmationSerial() const;
    // The language picker's entries, each {code, label}: first the system entry ("system", with the
    // language the system resolves to), then every language by English name.
    QVariantList languageChoices() const;
    // "system" while the interface follows the system's languages, else the chosen language's code.
    QString languageSelection() const;

    LevelsAdapter* levels() const { return levels_; }
    KeyedListModel* channels() const { return channels_; }
    KeyedListModel* outputDevices() const { return outputDevices_; }
    KeyedListModel* inputDevices() const { return inputDevices_; }
    KeyedListModel* scenes() const { return scenes_; }
    KeyedListModel* presets() const { return presets_; }
    KeyedListModel* customPresets() const { return customPresets_; }
    KeyedListModel* eqBandRows() const { return eqBandRows_; }
    KeyedListModel* browserGroups() const { return browserGroups_; }

    // The combination of a key press as a global shortcut: Qt's key and modifiers in the key codes
    // and modifier mask of QuonHotkeyDescriptor (Super is the Meta modifier); a shifted symbol
    // counts as its unshifted key ("!" is 1). Absent for a key the shortcut table does not know.
    static std::optional<QuonHotkeyDescriptor> hotkeyFromKeyPress(int key, Qt::KeyboardModifiers modifiers);

    // The browser tabs under one channel or unmatched group, a model per owner kept for the life
    // of the adapter.
    Q_INVOKABLE KeyedListModel* tabsFor(const QString& ownerID);

    // The global equaliser's response in dB at each frequency, computed by the signal processor's
    // own response function from the current bands (flat when the equaliser is off).
    Q_INVOKABLE QVariantList responseCurve(const QVariantList& frequenciesHz) const;
    // The same with the equaliser forced on (the band markers sit on the curve of the bands).
    Q_INVOKABLE double bandResponseDB(double frequencyHz) const;

    // --- Operations ----------------------------------------------------------------------------
    Q_INVOKABLE void setMasterVolume(double volume);
    Q_INVOKABLE void selectOutputDevice(const QString& uid);
    Q_INVOKABLE void setChannelVolume(const QString& channelID, double volume);
    Q_INVOKABLE void setChannelPan(const QString& channelID, double pan);
    Q_INVOKABLE void toggleChannelMute(const QString& channelID);
    Q_INVOKABLE void toggleSolo(const QString& channelID);
    Q_INVOKABLE void resetChannel(const QString& channelID);
    Q_INVOKABLE void toggleBalanceExpanded(const QString& channelID);
    // An empty uid returns the channel to the system default.
    Q_INVOKABLE void setChannelOutputDevice(const QString& channelID, const QString& deviceUID);
    // "global", "bypass", "preset:<raw>" or "custom:<id>".
    Q_INVOKABLE void setChannelEQOverride(const QString& channelID, const QString& choice);
    Q_INVOKABLE void setChannelLocked(const QString& channelID, bool locked);
    // The channel's highest volume (0…1.5); a negative value removes the ceiling.
    Q_INVOKABLE void setChannelCeiling(const QString& channelID, double ceiling);
    Q_INVOKABLE void saveScene(const QString& name);
    Q_INVOKABLE void applyScene(const QString& sceneID);
    Q_INVOKABLE void deleteScene(const QString& sceneID);
    // Gives the scene the combination of a key press (a Qt key and Qt keyboard modifiers). False
    // when it is refused: a key a global shortcut cannot use, a plain key without Ctrl, Alt or
    // Super (only the function keys may stand alone), or a combination already taken (the view
    // model's notice says by what).
    Q_INVOKABLE bool setSceneShortcut(const QString& sceneID, int key, int modifiers);
    Q_INVOKABLE void removeSceneShortcut(const QString& sceneID);
    Q_INVOKABLE void setEQEnabled(bool enabled);
    Q_INVOKABLE void applyEQPreset(const QString& preset);
    Q_INVOKABLE void applyCustomEQPreset(const QString& presetID);
    Q_INVOKABLE void deleteCustomEQPreset(const QString& presetID);
    Q_INVOKABLE void saveCustomEQPreset(const QString& name);
    Q_INVOKABLE void updateEQBand(int bandID, double gainDB);
    Q_INVOKABLE void setMonoOutputEnabled(bool enabled);
    Q_INVOKABLE void setAutoSwitchDeviceProfile(bool enabled);

    // Studio controls. Devices are named by uid; an unknown uid (a device that vanished since the
    // picker was drawn) changes nothing.
    Q_INVOKABLE void togglePanicMuteAll();
    Q_INVOKABLE void muteAllActiveAudioApps();
    Q_INVOKABLE void unmuteAllAudioApps();
    Q_INVOKABLE void resetAllAudioBypass();
    Q_INVOKABLE void setSafeBoostEnabled(bool enabled);
    Q_INVOKABLE void setBluetoothGuardEnabled(bool enabled);
    // An empty uid: automatic choice.
    Q_INVOKABLE void setPreferredMicUID(const QString& uid);
    Q_INVOKABLE void setMicNoiseShieldEnabled(bool enabled);
    Q_INVOKABLE void setGlobalShortcutsEnabled(bool enabled);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void selectInputDevice(const QString& uid);
    Q_INVOKABLE void selectSystemAlertDevice(const QString& uid);
    Q_INVOKABLE void toggleMicMute();
    Q_INVOKABLE void setMicInputVolume(double volume);
    Q_INVOKABLE void setMicLevelLocked(bool locked);
    Q_INVOKABLE void setOnScreenConfirmationsEnabled(bool enabled);
    // A language code of languageChoices; "system" follows the system's languages again. Unknown
    // codes change nothing.
    Q_INVOKABLE void chooseLanguage(const QString& code);
    // Shows the folder of the Chromium (false) or Firefox (true) extension in the file manager.
    Q_INVOKABLE void revealBrowserExtension(bool firefox);
    Q_INVOKABLE void openAudioPermission();
    Q_INVOKABLE void copyToClipboard(const QString& text);

    // Browser tabs, named by their id ("client:tab"); an unknown id changes nothing.
    Q_INVOKABLE void setBrowserTabVolume(const QString& tabID, double volume);
    Q_INVOKABLE void toggleBrowserTabMute(const QString& tabID);
    Q_INVOKABLE void resetBrowserTab(const QString& tabID);
    Q_INVOKABLE void focusBrowserTab(const QString& tabID);
    Q_INVOKABLE void toggleBrowserTabsExpanded(const QString& channelID);
    Q_INVOKABLE void refreshHardwareAndProcesses();
    // A refresh that ends with a notice of what it found.
    Q_INVOKABLE void scanApps();
    Q_INVOKABLE void showToast(const QString& message, bool isError);
    // Trims white space and line breaks at both ends (the rule of every name the user types).
    Q_INVOKABLE QString trimmed(const QString& text) const;
    Q_INVOKABLE void quit();
    // The user closed the footer's hint: it stays away, also in later runs.
    Q_INVOKABLE void dismissReopenHint();

    // Whether the popover is on screen (the live meters run only then).
    Q_INVOKABLE void setPopoverVisible(bool visible);

signals:
    void selectedTabChanged();
    void languageChanged();
    void rightToLeftChanged();
    void masterVolumeChanged();
    void canControlMasterVolumeChanged();
    void outputDeviceNameChanged();
    void outputDeviceSymbolChanged();
    void isMasterEQActiveChanged();
    void activeTapCountChanged();
    void toastMessageChanged();
    void toastIsErrorChanged();
    void hasAnyUnmutedAudioChanged();
    void hasAnyMutedAudioChanged();
    void hasMutedChannelsChanged();
    void safeBoostEnabledChanged();
    void channelVolumeCeilingChanged();
    void eqEnabledChanged();
    void monoOutputEnabledChanged();
    void hasNonFlatEQChanged();
    void activePresetChanged();
    void activeCustomPresetIDChanged();
    void eqBandsChanged();
    void bluetoothCodecGuardEnabledChanged();
    void preferredMicUIDChanged();
    void autoSwitchDeviceProfileChanged();
    void micNoiseShieldEnabledChanged();
    void globalShortcutsEnabledChanged();
    void globalShortcutsAvailableChanged();
    void refusedShortcutsChanged();
    void unopenedFolderChanged();
    void isMicMutedChanged();
    void micInputVolumeChanged();
    void launchAtLoginChanged();
    void isTabBridgeRunningChanged();
    void tabBridgePortChanged();
    void connectedBrowserNamesChanged();
    void browserTabCountChanged();
    void alertDeviceUIDChanged();
    void defaultInputDeviceUIDChanged();
    void channelCountChanged();
    void hasAnySceneChanged();
    void routeMenuNeededChanged();
    void languageChoicesChanged();
    void languageSelectionChanged();
    void reopenHintChanged();
    void micLevelLockedChanged();
    void onScreenConfirmationsEnabledChanged();
    void confirmationVisibleChanged();
    void confirmationSymbolChanged();
    void confirmationTextChanged();
    void confirmationLevelChanged();
    void confirmationSerialChanged();
    // The user asked to quit (header button).
    void quitRequested();

private:
    void viewModelChanged(MixerProperty property);
    bool globalShortcutsAvailable_ = true;
    QStringList refusedShortcuts_;
    void levelsChanged();
    // Reads every notifying property again and emits the signals of those that changed.
    void publishChangedProperties();
    void rebuildChannels();
    void rebuildDevices();
    void rebuildScenes();
    void rebuildPresets();
    void rebuildEQBands();
    void rebuildBrowserTabs();
    const struct AudioAppChannel* findChannel(const QString& id) const;
    const struct BrowserAudioTab* findTab(const QString& id) const;
    // The rows of one owner's tab model: a channel id or an unmatched group id.
    QList<KeyedListModel::Row> tabRows(const QString& ownerID) const;
    QString t(const char* en, const char* tr) const;

    std::shared_ptr<MixerViewModel> viewModel_;
    Options options_;
    ReopenHint reopenHint_;
    bool trayAvailable_ = true;
    QString popoverShortcutText_;
    bool attached_ = true;
    // Last published value of each notifying property, by property index.
    std::map<int, QVariant> published_;
    LevelsAdapter* levels_;
    KeyedListModel* channels_;
    KeyedListModel* outputDevices_;
    KeyedListModel* inputDevices_;
    KeyedListModel* scenes_;
    KeyedListModel* presets_;
    KeyedListModel* customPresets_;
    KeyedListModel* eqBandRows_;
    KeyedListModel* browserGroups_;
    std::map<QString, KeyedListModel*> tabModels_;
    // What the confirmation window showed last (kept while it hides).
    struct ShownConfirmation {
        QString symbol;
        QString text;
        double level = -1;
        qulonglong serial = 0;
    };
    ShownConfirmation lastConfirmation_;
};

} // namespace quon
