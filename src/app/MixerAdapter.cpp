/*
 * Bridges the mixer view model to QML through three parts. Properties are read straight from the
 * view model. Keyed list models serve channels, devices, scenes, presets, EQ bands, browser groups
 * and per-owner tabs. Invokable operations find their target by id and forward to the view model.
 * The view model reports changes through a single change hook: viewModelChanged() rebuilds the
 * affected models with setRows(), then publishChangedProperties() compares every notifying
 * property with its last published value and emits the notify signals only of those that differ.
 * Level meters use a separate hook and patch just the level roles in place. Both hooks capture
 * this, so detach() must run before the adapter goes away; the destructor makes that call.
 */
#include "MixerAdapter.h"

#include "QmlServices.h"
#include "core/dsp/AudioLevelMeterMath.h"
#include "core/dsp/BiquadEQProcessor.h"
#include "kit/localization/QuonLanguageSettings.h"
#include "kit/localization/QuonLocalizationStore.h"
#include "viewmodel/AudioLevelMeterStore.h"
#include "viewmodel/MixerViewModel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QQmlEngine>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace quon {

namespace {

// Converts by explicit length, so the view needs no terminating null.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string ss(const QString& text) { return text.toStdString(); }

// Whether the interface has texts in `language`: English and Turkish are built in, any other
// language needs a catalogue of its own or of the language it falls back to.
bool hasTexts(QuonLanguage language) {
    const auto texts = [](QuonLanguage candidate) {
        return candidate == QuonLanguage::en || candidate == QuonLanguage::tr ||
               !QuonLocalizationStore::shared().catalog(candidate)->isEmpty();
    };
    // A language with no catalogue of its own still counts when its fallback parent is English,
    // Turkish or has a catalogue.
    const auto parent = fallbackParent(language);
    return texts(language) || (parent && texts(*parent));
}

// Encodes the per-channel EQ choice as the string that setChannelEQOverride() parses back:
// "global", "bypass", "preset:<name>" or "custom:<id>".
QString eqChoiceKey(const AppEQOverride& choice) {
    switch (choice.kind()) {
    case AppEQOverride::Kind::followGlobal:
        return QStringLiteral("global");
    case AppEQOverride::Kind::bypass:
        return QStringLiteral("bypass");
    case AppEQOverride::Kind::preset:
        return QStringLiteral("preset:") + qs(toString(*choice.presetValue()));
    case AppEQOverride::Kind::custom:
        return QStringLiteral("custom:") + qs(*choice.customPresetID());
    }
    return QStringLiteral("global");
}

QString iconName(const std::optional<ApplicationIcon>& icon) {
    if (!icon || icon->value.empty()) return {};
    return (icon->kind == ApplicationIcon::Kind::filePath ? QStringLiteral("file:") : QStringLiteral("theme:")) +
           qs(icon->value);
}

} // namespace

// Emits masterChanged only when the bar position or the decibel text actually moves, so RMS
// changes too small to show cost QML no update.
void LevelsAdapter::setMaster(float rms) {
    const double progress = AudioLevelMeterMath::normalizedProgress(rms);
    const QString text = qs(AudioLevelMeterMath::decibelText(rms));
    if (progress == masterProgress_ && text == masterText_) return;
    masterProgress_ = progress;
    masterText_ = text;
    emit masterChanged();
}

// Follows the same rule as setMaster, for the microphone meter.
void LevelsAdapter::setMic(float rms) {
    const double progress = AudioLevelMeterMath::normalizedProgress(rms);
    const QString text = qs(AudioLevelMeterMath::decibelText(rms));
    if (progress == micProgress_ && text == micText_) return;
    micProgress_ = progress;
    micText_ = text;
    emit micChanged();
}

// Each KeyedListModel's role list fixes the order of the values in its rows. The rebuild functions
// must append values in exactly this order: 28 for channels, 6 for outputs and 5 for inputs.
MixerAdapter::MixerAdapter(std::shared_ptr<MixerViewModel> viewModel, Options options, QObject* parent)
    : QObject(parent), viewModel_(std::move(viewModel)), options_(std::move(options)),
      reopenHint_(options_.userDefaults), levels_(new LevelsAdapter(this)),
      channels_(new KeyedListModel(
          {"channelId",       "appName",       "iconName",       "volume",     "pan",           "isMuted",
           "isRunningOutput", "isTapActive",   "isModified",     "isSolo",     "balanceActive", "hasOwnDevice",
           "routeLabel",      "routePresent",  "eqChoice",       "eqIsCustom", "eqIsBypass",    "eqLabel",
           "level",           "levelProgress", "levelText",      "inputLevel", "tabCount",      "tabsExpanded",
           "outputDeviceUID", "isLocked",      "ceilingPercent", "volumeLimit"},
          this)),
      outputDevices_(
          new KeyedListModel({"deviceId", "uid", "name", "symbol", "isDefaultOutput", "isAlertOutput"}, this)),
      inputDevices_(new KeyedListModel({"deviceId", "uid", "name", "symbol", "isDefaultInput"}, this)),
      scenes_(new KeyedListModel({"sceneId", "name", "shortcutText"}, this)),
      presets_(new KeyedListModel({"presetKey", "title"}, this)),
      customPresets_(new KeyedListModel({"presetId", "name"}, this)),
      eqBandRows_(new KeyedListModel({"bandId", "gainDB", "label"}, this)),
      browserGroups_(new KeyedListModel({"groupId", "browserName", "tabCount"}, this)) {
    // Models are filled before the property snapshot and before the hooks, so the first published
    // values and rows reflect the view model's current state.
    rebuildDevices();
    rebuildChannels();
    rebuildScenes();
    rebuildPresets();
    rebuildEQBands();
    rebuildBrowserTabs();
    // The meters are not notifying properties and no hook has fired yet, so they are seeded
    // directly.
    levels_->setMaster(viewModel_->levelStore().masterRMS());
    levels_->setMic(viewModel_->micInputLevel());
    // Snapshots every property declared on this class that has a notify signal, starting at
    // propertyOffset so QObject's own properties are skipped. published_ maps each property index
    // to its last value and is what publishChangedProperties() compares against.
    const QMetaObject* meta = metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal()) published_[i] = property.read(this);
    }
    // The hooks are installed last; both capture this and are cleared again in detach().
    viewModel_->setChangeHook([this](MixerProperty property) { viewModelChanged(property); });
    viewModel_->levelStore().setChangeHook([this](AudioLevelMeterStore::Property) { levelsChanged(); });
}

MixerAdapter::~MixerAdapter() { detach(); }

// Clears both hooks once. attached_ makes a repeated call, such as an explicit call followed by
// the destructor's, do nothing.
void MixerAdapter::detach() {
    if (!attached_) return;
    attached_ = false;
    viewModel_->setChangeHook({});
    viewModel_->levelStore().setChangeHook({});
}

// Acts as the QML singleton factory. It hands out the adapter already held by the engine's
// QmlServices instead of creating one, and marks it C++-owned so the JavaScript engine never
// deletes it.
MixerAdapter* MixerAdapter::create(QQmlEngine* qmlEngine, QJSEngine*) {
    auto* adapter = QmlServices::of(qmlEngine).mixer.data();
    QJSEngine::setObjectOwnership(adapter, QJSEngine::CppOwnership);
    return adapter;
}

QString MixerAdapter::t(const char* en, const char* tr) const { return qs(viewModel_->t(en, tr)); }

// Maps each view-model property to the models derived from it. Channel rows include tab counts,
// route labels, EQ labels and translated texts, which is why so many cases also call
// rebuildChannels().
void MixerAdapter::viewModelChanged(MixerProperty property) {
    switch (property) {
    case MixerProperty::channels:
        // A browser's channel that appears or vanishes takes its tabs from or gives them to the
        // unmatched groups.
        rebuildChannels();
        rebuildBrowserTabs();
        break;
    case MixerProperty::soloChannelID:
    case MixerProperty::expandedBalanceChannelIDs:
    case MixerProperty::collapsedBrowserChannelIDs:
        rebuildChannels();
        break;
    case MixerProperty::devices:
        rebuildDevices();
        rebuildChannels();
        break;
    case MixerProperty::settings:
        rebuildScenes();
        rebuildPresets();
        rebuildEQBands();
        rebuildChannels();
        break;
    case MixerProperty::language:
        rebuildPresets();
        rebuildChannels();
        rebuildBrowserTabs();
        break;
    case MixerProperty::browserTabs:
    case MixerProperty::connectedBrowsers:
        rebuildBrowserTabs();
        rebuildChannels();
        break;
    case MixerProperty::micInputLevel:
        // Mic level changes touch only the levels object, so this case returns before the property
        // comparison and before the onViewModelChanged callback.
        levels_->setMic(viewModel_->micInputLevel());
        return;
    case MixerProperty::onScreenConfirmation:
        // Remembers the shown confirmation so the confirmation getters can keep returning it after
        // the view model clears it.
        if (const auto& shown = viewModel_->onScreenConfirmation())
            lastConfirmation_ = {qs(shown->symbol), qs(shown->text), shown->level ? *shown->level : -1.0,
                                 shown->serial};
        break;
    default:
        break;
    }
    // Runs after every other case, including unlisted properties, so all notifying getters are
    // re-checked on each change.
    publishChangedProperties();
    if (onViewModelChanged) onViewModelChanged(property);
}

// These setters store state that the view model does not hold, then republish, because getters
// such as reopenHint() read it.
void MixerAdapter::setGlobalShortcutsAvailable(bool available) {
    if (available == globalShortcutsAvailable_) return;
    globalShortcutsAvailable_ = available;
    publishChangedProperties();
}

void MixerAdapter::setRefusedShortcuts(const QStringList& shortcuts) {
    if (shortcuts == refusedShortcuts_) return;
    refusedShortcuts_ = shortcuts;
    publishChangedProperties();
}

// Empty when the view model reports no unopened folder.
QString MixerAdapter::unopenedFolder() const { return qs(viewModel_->unopenedFolder().value_or("")); }

void MixerAdapter::setTrayAvailable(bool available) {
    if (available == trayAvailable_) return;
    trayAvailable_ = available;
    publishChangedProperties();
}

void MixerAdapter::setPopoverShortcutText(const QString& text) {
    if (text == popoverShortcutText_) return;
    popoverShortcutText_ = text;
    publishChangedProperties();
}

// Empty while the hint is hidden; whether it shows depends on trayAvailable_, which is passed in.
QString MixerAdapter::reopenHint() const {
    if (!reopenHint_.isShown(trayAvailable_)) return {};
    // The shortcut is named only while pressing it would work.
    std::optional<std::string> shortcut;
    if (globalShortcutsAvailable_ && globalShortcutsEnabled() && !popoverShortcutText_.isEmpty())
        shortcut = ss(popoverShortcutText_);
    const BilingualText line = ReopenHint::text(shortcut);
    return qs(viewModel_->t(line.en, line.tr));
}

void MixerAdapter::dismissReopenHint() {
    reopenHint_.dismiss();
    publishChangedProperties();
}

// Per-channel meters are patched with updateRow() on four roles rather than rebuilt, so only roles
// whose value changed emit dataChanged. Channels without a row are skipped by updateRow().
void MixerAdapter::levelsChanged() {
    const AudioLevelMeterStore& store = viewModel_->levelStore();
    levels_->setMaster(store.masterRMS());
    // Role ids are looked up by name in the channel model's role list.
    const int level = channels_->role("level");
    const int progress = channels_->role("levelProgress");
    const int text = channels_->role("levelText");
    const int input = channels_->role("inputLevel");
    for (const auto& channel : viewModel_->channels()) {
        const ChannelAudioLevel value = store.level(channel.id);
        // A muted application's bar falls to the silence it is turned into; its icon's activity
        // dot (inputLevel) still shows that it produces sound.
        const float shown = value.outputRMS;
        channels_->updateRow(qs(channel.id), {{level, static_cast<double>(shown)},
                                              {progress, AudioLevelMeterMath::normalizedProgress(shown)},
                                              {text, qs(AudioLevelMeterMath::decibelText(shown))},
                                              {input, static_cast<double>(value.inputRMS)}});
    }
}

// Reads each published property through the meta-object and compares the QVariants. Only a changed
// property has its stored value replaced and its notify signal invoked, so an unchanged property
// never re-notifies QML.
void MixerAdapter::publishChangedProperties() {
    const QMetaObject* meta = metaObject();
    for (auto& [index, last] : published_) {
        const QMetaProperty property = meta->property(index);
        QVariant now = property.read(this);
        if (now == last) continue;
        last = std::move(now);
        property.notifySignal().invoke(this);
    }
}

// Rebuilds every channel row from the view model and hands the list to setRows(). setRows() keeps
// unchanged rows and emits only per-role changes, so a delegate such as a dragged slider survives
// the refresh.
void MixerAdapter::rebuildChannels() {
    MixerViewModel& vm = *viewModel_;
    const AudioLevelMeterStore& store = vm.levelStore();
    const auto outputs = vm.outputDevices();
    QList<KeyedListModel::Row> rows;
    for (const auto& channel : vm.channels()) {
        const ChannelAudioLevel level = store.level(channel.id);
        const float shown = level.outputRMS;
        // A route is present only when the channel names a device and that uid is among the
        // current outputs.
        const bool routePresent =
            channel.outputDeviceUID && std::any_of(outputs.begin(), outputs.end(), [&](const AudioDeviceInfo& d) {
                return d.uid == *channel.outputDeviceUID;
            });
        QString routeLabel;
        // routeLabel stays empty for a channel without its own device. A named device that is
        // unplugged or has no name gets the fallback text.
        if (channel.outputDeviceUID) {
            const auto name = vm.outputDeviceName(channel.outputDeviceUID);
            routeLabel = routePresent && name ? qs(*name) : t("Unplugged (Default)", "Bağlı değil (Varsayılan)");
        }
        const BilingualText eqLabel = channel.eqOverride.shortLabel(vm.settings().customEQPresets);
        // Balance counts as active when pan is more than 0.02 from centre, so 0.05 or -0.05 counts
        // and 0.01 does not, or when its balance control is expanded.
        const bool offCentre = std::abs(channel.pan) > 0.02;
        // Whole percentages (-1: none): the strip's menu marks the entry the ceiling equals.
        const auto ceiling = vm.channelCeiling(channel.id);
        // For example, a ceiling of 0.855 gives lround(85.5) = 86.
        const int ceilingPercent = ceiling ? static_cast<int>(std::lround(*ceiling * 100)) : -1;
        // Values follow the channel role list in order; a value out of place would appear under
        // the wrong role name in QML.
        rows.append({qs(channel.id),
                     {qs(channel.id),
                      qs(channel.appName),
                      iconName(vm.appIcon(channel)),
                      channel.volume,
                      channel.pan,
                      channel.isMuted,
                      channel.isRunningOutput,
                      channel.isTapActive,
                      channel.isModified(),
                      vm.soloChannelID() == channel.id,
                      offCentre || vm.isBalanceExpanded(channel.id),
                      channel.outputDeviceUID.has_value(),
                      routeLabel,
                      routePresent,
                      eqChoiceKey(channel.eqOverride),
                      channel.eqOverride.isCustomOverride(),
                      channel.eqOverride.kind() == AppEQOverride::Kind::bypass,
                      qs(vm.t(eqLabel.en, eqLabel.tr)),
                      static_cast<double>(shown),
                      AudioLevelMeterMath::normalizedProgress(shown),
                      qs(AudioLevelMeterMath::decibelText(shown)),
                      static_cast<double>(level.inputRMS),
                      static_cast<int>(vm.browserTabs(channel).size()),
                      !vm.collapsedBrowserChannelIDs().contains(channel.id),
                      qs(channel.outputDeviceUID.value_or("")),
                      vm.isChannelLocked(channel.id),
                      ceilingPercent,
                      vm.maxChannelVolume(channel.id)}});
    }
    channels_->setRows(std::move(rows));
}

// Device rows are keyed by uid rather than by numeric id and carry the symbol name of the device's
// transport.
void MixerAdapter::rebuildDevices() {
    QList<KeyedListModel::Row> outputs;
    for (const auto& d : viewModel_->outputDevices())
        outputs.append({qs(d.uid),
                        {static_cast<int>(d.id), qs(d.uid), qs(d.name), qs(symbolName(d.transport)), d.isDefaultOutput,
                         d.isSystemAlertOutput}});
    outputDevices_->setRows(std::move(outputs));
    QList<KeyedListModel::Row> inputs;
    for (const auto& d : viewModel_->inputDevices())
        inputs.append({qs(d.uid),
                       {static_cast<int>(d.id), qs(d.uid), qs(d.name), qs(symbolName(d.transport)), d.isDefaultInput}});
    inputDevices_->setRows(std::move(inputs));
}

// A scene without a shortcut gets an empty shortcut text.
void MixerAdapter::rebuildScenes() {
    QList<KeyedListModel::Row> rows;
    for (const auto& scene : viewModel_->settings().scenes)
        rows.append({qs(scene.id),
                     {qs(scene.id), qs(scene.name), scene.shortcut ? qs(scene.shortcut->displayText()) : QString()}});
    scenes_->setRows(std::move(rows));
}

// Built-in presets are keyed by their string form, which applyEQPreset() parses back. Their titles
// are translated here, which is why a language change rebuilds them.
void MixerAdapter::rebuildPresets() {
    QList<KeyedListModel::Row> builtIn;
    for (EQPreset preset : allEQPresets) {
        const BilingualText title = quon::title(preset);
        builtIn.append({qs(toString(preset)), {qs(toString(preset)), qs(viewModel_->t(title.en, title.tr))}});
    }
    presets_->setRows(std::move(builtIn));
    QList<KeyedListModel::Row> custom;
    for (const auto& preset : viewModel_->settings().customEQPresets)
        custom.append({qs(preset.id), {qs(preset.id), qs(preset.name)}});
    customPresets_->setRows(std::move(custom));
}

// Bands are keyed by their numeric id written as text.
void MixerAdapter::rebuildEQBands() {
    QList<KeyedListModel::Row> bands;
    for (const auto& band : viewModel_->settings().customBands)
        bands.append({QString::number(band.id), {band.id, band.gainDB, qs(band.frequencyLabel())}});
    eqBandRows_->setRows(std::move(bands));
}

// Also refreshes every tab model that tabsFor() has handed out, including models whose owner no
// longer exists.
void MixerAdapter::rebuildBrowserTabs() {
    QList<KeyedListModel::Row> groups;
    for (const auto& group : viewModel_->unmatchedBrowserTabGroups())
        groups.append({qs(group.id), {qs(group.id), qs(group.browserName), static_cast<int>(group.tabs.size())}});
    browserGroups_->setRows(std::move(groups));
    // A model whose owner is gone is emptied, not deleted: its view may still hold it.
    for (auto& [owner, model] : tabModels_)
        model->setRows(tabRows(owner));
}

// The owner id is tried first as a channel and then as an unmatched browser group; an id matching
// neither yields no rows.
QList<KeyedListModel::Row> MixerAdapter::tabRows(const QString& ownerID) const {
    std::vector<BrowserAudioTab> tabs;
    if (const AudioAppChannel* channel = findChannel(ownerID)) {
        tabs = viewModel_->browserTabs(*channel);
    } else {
        for (auto& group : viewModel_->unmatchedBrowserTabGroups())
            if (group.id == ss(ownerID)) tabs = std::move(group.tabs);
    }
    QList<KeyedListModel::Row> rows;
    for (const auto& tab : tabs) {
        // A non-finite RMS is shown as 0, so the meter's progress and text can still be computed.
        const float level = std::isfinite(tab.rmsLevel) ? tab.rmsLevel : 0.0F;
        rows.append({qs(tab.id),
                     {qs(tab.id), qs(tab.title), qs(tab.domain), tab.isMuted, tab.isAudible, tab.volume, tab.maxVolume,
                      tab.isCaptured, AudioLevelMeterMath::normalizedProgress(level),
                      qs(AudioLevelMeterMath::decibelText(level)), tab.favIconURL ? qs(*tab.favIconURL) : QString(),
                      static_cast<double>(level), tab.isModified()}});
    }
    return rows;
}

// Creates one tab model per owner id on first request, parented to the adapter and kept for later
// calls. Repeated QML requests therefore share it, and rebuildBrowserTabs() keeps it current.
KeyedListModel* MixerAdapter::tabsFor(const QString& ownerID) {
    auto [it, inserted] = tabModels_.try_emplace(ownerID, nullptr);
    if (inserted) {
        it->second =
            new KeyedListModel({"tabId", "title", "domain", "isMuted", "isAudible", "volume", "maxVolume", "isCaptured",
                                "levelProgress", "levelText", "favIconURL", "rmsLevel", "isModified"},
                               this);
        it->second->setRows(tabRows(ownerID));
    }
    return it->second;
}

// Linear search by id; the pointer refers into the view model's channel list, which is why the
// operation macros copy the channel before acting.
const AudioAppChannel* MixerAdapter::findChannel(const QString& id) const {
    const std::string key = ss(id);
    for (const auto& channel : viewModel_->channels())
        if (channel.id == key) return &channel;
    return nullptr;
}

// Linear search over the view model's full tab list, used the same way as findChannel().
const BrowserAudioTab* MixerAdapter::findTab(const QString& id) const {
    const std::string key = ss(id);
    for (const auto& tab : viewModel_->browserTabs())
        if (tab.id == key) return &tab;
    return nullptr;
}

// --- Properties ------------------------------------------------------------------------------

int MixerAdapter::selectedTab() const { return static_cast<int>(viewModel_->selectedTab()); }
// Indexes outside allMixerTabs are ignored.
void MixerAdapter::setSelectedTab(int tab) {
    if (tab < 0 || tab >= static_cast<int>(allMixerTabs.size())) return;
    viewModel_->setSelectedTab(allMixerTabs[static_cast<std::size_t>(tab)]);
}
QString MixerAdapter::language() const { return qs(rawValue(viewModel_->language())); }
bool MixerAdapter::rightToLeft() const { return isRTL(viewModel_->language()); }
QString MixerAdapter::versionText() const {
    return QStringLiteral("v%1 (%2)").arg(QStringLiteral(QUON_APP_VERSION_TEXT), QStringLiteral(QUON_APP_BUILD_TEXT));
}
double MixerAdapter::masterVolume() const { return viewModel_->masterVolume(); }
bool MixerAdapter::canControlMasterVolume() const { return viewModel_->canControlMasterVolume(); }
QString MixerAdapter::outputDeviceName() const {
    const auto device = viewModel_->currentOutputDevice();
    // Falls back to a translated "Output" when there is no current device.
    return device ? qs(device->name) : t("Output", "Çıkış");
}
QString MixerAdapter::outputDeviceSymbol() const {
    const auto device = viewModel_->currentOutputDevice();
    return device ? qs(symbolName(device->transport)) : QStringLiteral("speaker.wave.2");
}
bool MixerAdapter::isMasterEQActive() const { return viewModel_->isMasterEQActive(); }
int MixerAdapter::activeTapCount() const { return viewModel_->activeTapCount(); }
// Empty when no toast is shown.
QString MixerAdapter::toastMessage() const {
    const auto& message = viewModel_->toastMessage();
    return message ? qs(*message) : QString();
}
bool MixerAdapter::toastIsError() const { return viewModel_->toastIsError(); }
bool MixerAdapter::hasAnyUnmutedAudio() const { return viewModel_->hasAnyUnmutedAudio(); }
bool MixerAdapter::hasAnyMutedAudio() const { return viewModel_->hasAnyMutedAudio(); }
bool MixerAdapter::hasMutedChannels() const { return viewModel_->hasMutedChannels(); }
bool MixerAdapter::safeBoostEnabled() const { return viewModel_->settings().safeBoostEnabled; }
double MixerAdapter::channelVolumeCeiling() const { return viewModel_->maxChannelVolume(); }
bool MixerAdapter::eqEnabled() const { return viewModel_->settings().eqEnabled; }
bool MixerAdapter::monoOutputEnabled() const { return viewModel_->settings().monoOutputEnabled; }
bool MixerAdapter::hasNonFlatEQ() const { return viewModel_->settings().hasNonFlatEQ(); }
QString MixerAdapter::activePreset() const {
    // The last preset chosen stays in the settings after a band was moved by hand, but its pill
    // would then claim a curve the bands no longer have.
    const MixerSettings& settings = viewModel_->settings();
    // Any band whose id lies outside the preset's gain table, or whose gain differs from it by
    // more than 0.01 dB, clears the pill. For example, a band at 3.0 dB where the preset has 2.5
    // dB returns an empty string.
    const auto& gains = gainsDB(settings.activePreset);
    for (const EQBandConfig& band : settings.customBands)
        if (band.id < 0 || static_cast<std::size_t>(band.id) >= gains.size() ||
            std::abs(band.gainDB - gains[static_cast<std::size_t>(band.id)]) > 0.01)
            return {};
    return qs(toString(settings.activePreset));
}
QString MixerAdapter::activeCustomPresetID() const {
    const auto& id = viewModel_->settings().activeCustomPresetID;
    return id ? qs(*id) : QString();
}
// Unlike the rows in eqBandRows_, this list also carries the frequency in Hz and is rebuilt on
// every read.
QVariantList MixerAdapter::eqBands() const {
    QVariantList bands;
    for (const auto& band : viewModel_->settings().customBands)
        bands.append(QVariantMap{{QStringLiteral("bandId"), band.id},
                                 {QStringLiteral("frequencyHz"), band.frequencyHz},
                                 {QStringLiteral("gainDB"), band.gainDB},
                                 {QStringLiteral("label"), qs(band.frequencyLabel())}});
    return bands;
}
bool MixerAdapter::bluetoothCodecGuardEnabled() const { return viewModel_->settings().bluetoothCodecGuardEnabled; }
QString MixerAdapter::preferredMicUID() const {
    const auto& uid = viewModel_->settings().preferredHighQualityMicUID;
    return uid ? qs(*uid) : QString();
}
bool MixerAdapter::autoSwitchDeviceProfile() const { return viewModel_->settings().autoSwitchDeviceProfile; }
bool MixerAdapter::micNoiseShieldEnabled() const { return viewModel_->settings().micNoiseShieldEnabled; }
bool MixerAdapter::globalShortcutsEnabled() const { return viewModel_->settings().globalShortcutsEnabled; }
bool MixerAdapter::isMicMuted() const { return viewModel_->isMicMuted(); }
bool MixerAdapter::micLevelLocked() const { return viewModel_->isMicLevelLocked(); }
bool MixerAdapter::onScreenConfirmationsEnabled() const { return viewModel_->settings().onScreenConfirmationsEnabled; }
bool MixerAdapter::confirmationVisible() const { return viewModel_->onScreenConfirmation().has_value(); }
// The last confirmation's content stays while the window hides, so that it does not go blank
// before it is gone.
QString MixerAdapter::confirmationSymbol() const {
    const auto& shown = viewModel_->onScreenConfirmation();
    return shown ? qs(shown->symbol) : lastConfirmation_.symbol;
}
QString MixerAdapter::confirmationText() const {
    const auto& shown = viewModel_->onScreenConfirmation();
    return shown ? qs(shown->text) : lastConfirmation_.text;
}
// The level is clamped to 0..1; -1 marks a confirmation without a level.
double MixerAdapter::confirmationLevel() const {
    const auto& shown = viewModel_->onScreenConfirmation();
    if (!shown) return lastConfirmation_.level;
    return shown->level ? std::clamp(*shown->level, 0.0, 1.0) : -1.0;
}
qulonglong MixerAdapter::confirmationSerial() const {
    const auto& shown = viewModel_->onScreenConfirmation();
    return shown ? shown->serial : lastConfirmation_.serial;
}
double MixerAdapter::micInputVolume() const { return viewModel_->micInputVolume(); }
bool MixerAdapter::launchAtLogin() const { return viewModel_->launchAtLogin(); }
bool MixerAdapter::isTabBridgeRunning() const { return viewModel_->isTabBridgeRunning(); }
int MixerAdapter::tabBridgePort() const { return viewModel_->tabBridgePort(); }
QStringList MixerAdapter::connectedBrowserNames() const {
    QStringList names;
    for (const auto& browser : viewModel_->connectedBrowsers())
        names.append(qs(browser.browserName));
    return names;
}
int MixerAdapter::browserTabCount() const { return static_cast<int>(viewModel_->browserTabs().size()); }
QString MixerAdapter::alertDeviceUID() const {
    const auto device = viewModel_->currentSystemAlertDevice();
    return device ? qs(device->uid) : QString();
}
// Empty when no input device is the default.
QString MixerAdapter::defaultInputDeviceUID() const {
    for (const auto& d : viewModel_->inputDevices())
        if (d.isDefaultInput) return qs(d.uid);
    return {};
}
int MixerAdapter::channelCount() const { return static_cast<int>(viewModel_->channels().size()); }
bool MixerAdapter::hasAnyScene() const { return !viewModel_->settings().scenes.empty(); }
// The route menu needs at least two outputs to choose between.
bool MixerAdapter::routeMenuNeeded() const { return viewModel_->outputDevices().size() >= 2; }

// The first entry, "system", names in parentheses the language the system resolves to. The
// remaining entries follow sortedCases() order and use each language's raw code as "code".
QVariantList MixerAdapter::languageChoices() const {
    const QuonLanguage system = QuonLanguageSettings::shared()->systemResolved();
    QVariantList choices;
    choices.append(QVariantMap{{QStringLiteral("code"), QStringLiteral("system")},
                               {QStringLiteral("label"), t("System Language", "Sistem Dili") + QStringLiteral(" (") +
                                                             qs(nativeName(system)) + QStringLiteral(")")}});
    // A language without texts is still offered (a catalogue may be installed later), marked so
    // that nobody expects it to change the interface.
    for (QuonLanguage language : QuonLanguages::sortedCases()) {
        const bool texts = hasTexts(language);
        choices.append(
            QVariantMap{{QStringLiteral("code"), qs(rawValue(language))},
                        {QStringLiteral("label"),
                         qs(displayName(language)) + (texts ? QString() : t(" · no texts yet", " · henüz metin yok"))},
                        {QStringLiteral("hasTexts"), texts}});
    }
    return choices;
}

// Reports "system" while following the system, even when that resolves to the same language an
// explicit choice would give.
QString MixerAdapter::languageSelection() const {
    return QuonLanguageSettings::shared()->isFollowingSystem() ? QStringLiteral("system")
                                                               : qs(rawValue(viewModel_->language()));
}

// Evaluates the EQ's response at each requested frequency for a 48 kHz rate, passing the settings'
// enabled flag through so the curve reflects whether the EQ is on.
QVariantList MixerAdapter::responseCurve(const QVariantList& frequenciesHz) const {
    const auto& settings = viewModel_->settings();
    QVariantList gains;
    for (const QVariant& f : frequenciesHz)
        gains.append(
            BiquadEQProcessor::frequencyResponseDB(settings.customBands, settings.eqEnabled, 48000.0, f.toDouble()));
    return gains;
}

// Passes true for enabled, so this curve shows what the bands would do even while the EQ is off.
double MixerAdapter::bandResponseDB(double frequencyHz) const {
    return BiquadEQProcessor::frequencyResponseDB(viewModel_->settings().customBands, true, 48000.0, frequencyHz);
}

// --- Operations ------------------------------------------------------------------------------

void MixerAdapter::setMasterVolume(double volume) { viewModel_->setMasterVolume(volume); }

// An unknown uid is ignored.
void MixerAdapter::selectOutputDevice(const QString& uid) {
    for (const auto& device : viewModel_->outputDevices())
        if (device.uid == ss(uid)) return viewModel_->selectOutputDevice(device);
}

// Runs the call with a copy, named channel, of the channel with this id, and does nothing when no
// channel matches. Because it works on a copy, the call holds no pointer into the view model's
// list while it changes that list.
#define QUON_WITH_CHANNEL(id, call)                                                                                    \
    do {                                                                                                               \
        if (const AudioAppChannel* found = findChannel(id)) {                                                          \
            const AudioAppChannel channel = *found;                                                                    \
            call;                                                                                                      \
        }                                                                                                              \
    } while (false)

void MixerAdapter::setChannelVolume(const QString& id, double volume) {
    QUON_WITH_CHANNEL(id, viewModel_->setChannelVolume(channel, volume));
}
void MixerAdapter::setChannelPan(const QString& id, double pan) {
    QUON_WITH_CHANNEL(id, viewModel_->setChannelPan(channel, pan));
}
void MixerAdapter::toggleChannelMute(const QString& id) {
    QUON_WITH_CHANNEL(id, viewModel_->toggleChannelMute(channel));
}
void MixerAdapter::toggleSolo(const QString& id) { QUON_WITH_CHANNEL(id, viewModel_->toggleSolo(channel)); }
void MixerAdapter::resetChannel(const QString& id) { QUON_WITH_CHANNEL(id, viewModel_->resetChannel(channel)); }
void MixerAdapter::toggleBalanceExpanded(const QString& id) { viewModel_->toggleBalanceExpanded(ss(id)); }
void MixerAdapter::setChannelOutputDevice(const QString& id, const QString& deviceUID) {
    // An empty uid means the channel has no device of its own.
    const std::optional<std::string> uid = deviceUID.isEmpty() ? std::nullopt : std::optional(ss(deviceUID));
    QUON_WITH_CHANNEL(id, viewModel_->setChannelOutputDevice(channel, uid));
}
// The choice strings are the ones eqChoiceKey() produces, and mid(7) strips "preset:" or
// "custom:", which are both seven characters long. An unknown preset name or an unrecognised
// choice does nothing. "global" keeps the default-constructed value.
void MixerAdapter::setChannelEQOverride(const QString& id, const QString& choice) {
    AppEQOverride value;
    if (choice == QLatin1String("bypass")) {
        value = AppEQOverride::bypass();
    } else if (choice.startsWith(QLatin1String("preset:"))) {
        const auto preset = parseEQPreset(ss(choice.mid(7)));
        if (!preset) return;
        value = AppEQOverride::preset(*preset);
    } else if (choice.startsWith(QLatin1String("custom:"))) {
        value = AppEQOverride::custom(ss(choice.mid(7)));
    } else if (choice != QLatin1String("global")) {
        return;
    }
    QUON_WITH_CHANNEL(id, viewModel_->setChannelEQOverride(channel, value));
}
void MixerAdapter::setChannelLocked(const QString& id, bool locked) {
    QUON_WITH_CHANNEL(id, viewModel_->setChannelLocked(channel, locked));
}
void MixerAdapter::setChannelCeiling(const QString& id, double ceiling) {
    // A negative ceiling removes it, matching the -1 that ceilingPercent shows when there is none.
    const std::optional<double> value = ceiling >= 0 ? std::optional(ceiling) : std::nullopt;
    QUON_WITH_CHANNEL(id, viewModel_->setChannelCeiling(channel, value));
}
#undef QUON_WITH_CHANNEL

void MixerAdapter::saveScene(const QString& name) {
    // The name is trimmed, and a blank or whitespace-only name saves nothing.
    const QString clean = trimmed(name);
    if (!clean.isEmpty()) viewModel_->saveScene(ss(clean));
}
void MixerAdapter::applyScene(const QString& sceneID) {
    for (const auto& scene : viewModel_->settings().scenes)
        if (scene.id == ss(sceneID)) {
            // A copy is passed because applying a scene may rewrite the scene list being iterated.
            const MixerScene copy = scene;
            return viewModel_->applyScene(copy);
        }
}
void MixerAdapter::deleteScene(const QString& sceneID) { viewModel_->deleteScene(ss(sceneID)); }

// Translates a Qt key press into a keysym name and a modifier mask. Ctrl, Alt, Shift and Meta map
// to the descriptor's control, option, shift and command flags. For example, Ctrl+Shift+A gives
// "a" with the control and shift flags, and F5 gives "F5". Keys outside letters, digits, F1 to F12
// and the table return nullopt.
std::optional<QuonHotkeyDescriptor> MixerAdapter::hotkeyFromKeyPress(int key, Qt::KeyboardModifiers modifiers) {
    std::uint32_t mask = 0;
    if (modifiers & Qt::ControlModifier) mask |= QuonHotkeyDescriptor::controlFlag;
    if (modifiers & Qt::AltModifier) mask |= QuonHotkeyDescriptor::optionFlag;
    if (modifiers & Qt::ShiftModifier) mask |= QuonHotkeyDescriptor::shiftFlag;
    if (modifiers & Qt::MetaModifier) mask |= QuonHotkeyDescriptor::commandFlag;
    std::string keysym;
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        keysym = std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
    else if (key >= Qt::Key_0 && key <= Qt::Key_9)
        keysym = std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        keysym = "F" + std::to_string(key - Qt::Key_F1 + 1);
    else {
        // With Shift held Qt names the symbol the key types on the US layout, not the key.
        static const std::map<int, const char*> names{
            {Qt::Key_Space, "space"},
            {Qt::Key_Return, "Return"},
            {Qt::Key_Enter, "Return"},
            {Qt::Key_Tab, "Tab"},
            {Qt::Key_Backtab, "Tab"},
            {Qt::Key_Home, "Home"},
            {Qt::Key_End, "End"},
            {Qt::Key_PageUp, "Prior"},
            {Qt::Key_PageDown, "Next"},
            {Qt::Key_Delete, "Delete"},
            {Qt::Key_Left, "Left"},
            {Qt::Key_Right, "Right"},
            {Qt::Key_Up, "Up"},
            {Qt::Key_Down, "Down"},
            {Qt::Key_Backspace, "BackSpace"},
            {Qt::Key_Escape, "Escape"},
            {Qt::Key_Minus, "minus"},
            {Qt::Key_Underscore, "minus"},
            {Qt::Key_Equal, "equal"},
            {Qt::Key_Plus, "equal"},
            {Qt::Key_BracketLeft, "bracketleft"},
            {Qt::Key_BraceLeft, "bracketleft"},
            {Qt::Key_BracketRight, "bracketright"},
            {Qt::Key_BraceRight, "bracketright"},
            {Qt::Key_Apostrophe, "apostrophe"},
            {Qt::Key_QuoteDbl, "apostrophe"},
            {Qt::Key_Semicolon, "semicolon"},
            {Qt::Key_Colon, "semicolon"},
            {Qt::Key_Backslash, "backslash"},
            {Qt::Key_Bar, "backslash"},
            {Qt::Key_Comma, "comma"},
            {Qt::Key_Less, "comma"},
            {Qt::Key_Period, "period"},
            {Qt::Key_Greater, "period"},
            {Qt::Key_Slash, "slash"},
            {Qt::Key_Question, "slash"},
            {Qt::Key_QuoteLeft, "grave"},
            {Qt::Key_AsciiTilde, "grave"},
            {Qt::Key_Exclam, "1"},
            {Qt::Key_At, "2"},
            {Qt::Key_NumberSign, "3"},
            {Qt::Key_Dollar, "4"},
            {Qt::Key_Percent, "5"},
            {Qt::Key_AsciiCircum, "6"},
            {Qt::Key_Ampersand, "7"},
            {Qt::Key_Asterisk, "8"},
            {Qt::Key_ParenLeft, "9"},
            {Qt::Key_ParenRight, "0"},
        };
        const auto found = names.find(key);
        if (found == names.end()) return std::nullopt;
        keysym = found->second;
    }
    return QuonHotkeyDescriptor::fromKeysym(keysym, mask);
}

// Shows an error toast and returns false when the key cannot be mapped or the shortcut lacks a
// holding modifier; otherwise it returns the view model's result.
bool MixerAdapter::setSceneShortcut(const QString& sceneID, int key, int modifiers) {
    const auto qtModifiers = Qt::KeyboardModifiers::fromInt(modifiers);
    const auto shortcut = hotkeyFromKeyPress(key, qtModifiers);
    if (!shortcut) {
        viewModel_->showToast(ss(t("This key cannot be a shortcut", "Bu tuş kısayol olamaz")), true);
        return false;
    }
    // Shift is left out because Shift+A would still be plain typing. A function key alone is
    // accepted, so F5 passes while A or Shift+A is refused.
    constexpr std::uint32_t holding =
        QuonHotkeyDescriptor::controlFlag | QuonHotkeyDescriptor::optionFlag | QuonHotkeyDescriptor::commandFlag;
    const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F12;
    // A plain letter as a global shortcut would be taken from every other program's typing.
    if ((shortcut->carbonModifiers & holding) == 0 && !functionKey) {
        viewModel_->showToast(ss(t("Add Ctrl, Alt or Super to the key", "Tuşa Ctrl, Alt veya Super ekleyin")), true);
        return false;
    }
    return viewModel_->setSceneShortcut(ss(sceneID), shortcut);
}

// Passing nullopt clears the scene's shortcut.
void MixerAdapter::removeSceneShortcut(const QString& sceneID) {
    viewModel_->setSceneShortcut(ss(sceneID), std::nullopt);
}
void MixerAdapter::setEQEnabled(bool enabled) { viewModel_->setEQEnabled(enabled); }
void MixerAdapter::applyEQPreset(const QString& preset) {
    // A name that does not parse as a preset is ignored.
    if (const auto value = parseEQPreset(ss(preset))) viewModel_->applyEQPreset(*value, true);
}
void MixerAdapter::applyCustomEQPreset(const QString& presetID) {
    for (const auto& preset : viewModel_->settings().customEQPresets)
        if (preset.id == ss(presetID)) {
            // A copy is passed for the same reason as in applyScene().
            const CustomEQPreset copy = preset;
            return viewModel_->applyCustomEQPreset(copy);
        }
}
void MixerAdapter::deleteCustomEQPreset(const QString& presetID) { viewModel_->deleteCustomEQPreset(ss(presetID)); }
void MixerAdapter::saveCustomEQPreset(const QString& name) {
    const QString clean = trimmed(name);
    if (!clean.isEmpty()) viewModel_->saveCustomEQPreset(ss(clean));
}
void MixerAdapter::updateEQBand(int bandID, double gainDB) { viewModel_->updateEQBand(bandID, gainDB); }
void MixerAdapter::setMonoOutputEnabled(bool enabled) { viewModel_->setMonoOutputEnabled(enabled); }
void MixerAdapter::setAutoSwitchDeviceProfile(bool enabled) { viewModel_->setAutoSwitchDeviceProfile(enabled); }
// --- Studio controls -------------------------------------------------------------------------

void MixerAdapter::togglePanicMuteAll() { viewModel_->togglePanicMuteAll(); }
void MixerAdapter::muteAllActiveAudioApps() { viewModel_->muteAllActiveAudioApps(); }
void MixerAdapter::unmuteAllAudioApps() { viewModel_->unmuteAllAudioApps(); }
void MixerAdapter::resetAllAudioBypass() { viewModel_->resetAllAudioBypass(); }
void MixerAdapter::setSafeBoostEnabled(bool enabled) { viewModel_->setSafeBoostEnabled(enabled); }
void MixerAdapter::setBluetoothGuardEnabled(bool enabled) { viewModel_->setBluetoothGuardEnabled(enabled); }
void MixerAdapter::setPreferredMicUID(const QString& uid) {
    // An empty uid clears the preferred microphone.
    viewModel_->setPreferredMicUID(uid.isEmpty() ? std::nullopt : std::optional(ss(uid)));
}
void MixerAdapter::setMicNoiseShieldEnabled(bool enabled) { viewModel_->setMicNoiseShieldEnabled(enabled); }
void MixerAdapter::setGlobalShortcutsEnabled(bool enabled) { viewModel_->setGlobalShortcutsEnabled(enabled); }
void MixerAdapter::setLaunchAtLogin(bool enabled) { viewModel_->setLaunchAtLogin(enabled); }
void MixerAdapter::selectInputDevice(const QString& uid) {
    for (const auto& device : viewModel_->inputDevices())
        if (device.uid == ss(uid)) return viewModel_->selectInputDevice(device);
}
void MixerAdapter::selectSystemAlertDevice(const QString& uid) {
    for (const auto& device : viewModel_->outputDevices())
        if (device.uid == ss(uid)) return viewModel_->selectSystemAlertDevice(device);
}
void MixerAdapter::toggleMicMute() { viewModel_->toggleMicMute(); }
void MixerAdapter::setMicInputVolume(double volume) { viewModel_->setMicInputVolume(volume); }
void MixerAdapter::setMicLevelLocked(bool locked) { viewModel_->setMicLevelLocked(locked); }
void MixerAdapter::setOnScreenConfirmationsEnabled(bool enabled) {
    viewModel_->setOnScreenConfirmationsEnabled(enabled);
}

// The choice goes through the shared language settings as well as the view model, so the system
// mode and the applied language stay in step.
void MixerAdapter::chooseLanguage(const QString& code) {
    const auto settings = QuonLanguageSettings::shared();
    if (code == QLatin1String("system")) {
        const QuonLanguage system = settings->systemResolved();
        // The system entry stores "system"; the view model then applies the resolved language
        // without storing it as an explicit choice.
        settings->applyFollowSystem([&] { viewModel_->setLanguage(system); });
    } else if (const auto language = quonLanguageFromRaw(ss(code))) {
        if (*language == viewModel_->language()) settings->setCurrent(*language); // leaves the system mode
        viewModel_->setLanguage(*language);
        // The language is still applied without texts; the toast explains why the interface does
        // not change.
        if (!hasTexts(*language))
            viewModel_->showToast(std::string(nativeName(*language)) +
                                      ss(t(" has no texts in this build yet: the mixer stays in English",
                                           ": bu sürümde henüz metin yok, mikser İngilizce kalıyor")),
                                  false);
    } else {
        // Unknown codes do nothing and publish nothing.
        return;
    }
    // Leaving or entering the system mode without a language change tells the view model nothing.
    publishChangedProperties();
}

void MixerAdapter::revealBrowserExtension(bool firefox) { viewModel_->revealBrowserExtensionInFinder(firefox); }
void MixerAdapter::openAudioPermission() { viewModel_->openSystemAudioPermission(); }
void MixerAdapter::copyToClipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// Uses the same copy-then-call pattern as QUON_WITH_CHANNEL, for browser tabs found by findTab().
#define QUON_WITH_TAB(id, call)                                                                                        \
    do {                                                                                                               \
        if (const BrowserAudioTab* found = findTab(id)) {                                                              \
            const BrowserAudioTab tab = *found;                                                                        \
            call;                                                                                                      \
        }                                                                                                              \
    } while (false)

void MixerAdapter::setBrowserTabVolume(const QString& id, double volume) {
    QUON_WITH_TAB(id, viewModel_->setBrowserTabVolume(tab, volume));
}
void MixerAdapter::toggleBrowserTabMute(const QString& id) { QUON_WITH_TAB(id, viewModel_->toggleBrowserTabMute(tab)); }
void MixerAdapter::resetBrowserTab(const QString& id) { QUON_WITH_TAB(id, viewModel_->resetBrowserTab(tab)); }
void MixerAdapter::focusBrowserTab(const QString& id) { QUON_WITH_TAB(id, viewModel_->focusBrowserTab(tab)); }
#undef QUON_WITH_TAB
void MixerAdapter::toggleBrowserTabsExpanded(const QString& channelID) {
    viewModel_->toggleBrowserTabsExpanded(ss(channelID));
}

void MixerAdapter::refreshHardwareAndProcesses() { viewModel_->refreshHardwareAndProcesses(); }
void MixerAdapter::scanApps() { viewModel_->scanApps(); }
void MixerAdapter::showToast(const QString& message, bool isError) { viewModel_->showToast(ss(message), isError); }
// Trims with the shared whitespace helper after converting to UTF-8.
QString MixerAdapter::trimmed(const QString& text) const { return qs(trimWhitespace(ss(text))); }
// Only emits quitRequested; whatever is connected to it performs the quit.
void MixerAdapter::quit() { emit quitRequested(); }
void MixerAdapter::setPopoverVisible(bool visible) { viewModel_->setMenuBarPopoverVisible(visible); }

} // namespace quon
