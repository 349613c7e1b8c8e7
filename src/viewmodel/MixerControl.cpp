/*
 * Exposes the mixer view model to an outside caller. Readers flatten channels, devices and scenes
 * into plain records. Commands check their arguments, look up the channel or scene, then call the
 * view model; on a bad argument they return a MixerControlError with a readable message and change
 * nothing. The view model is held weakly, so every call locks it first and refuses, or reads empty
 * or default values, once it is gone. Relevant property changes schedule a single announcement on
 * the main loop, spaced by minimumAnnounceInterval, which compares a fresh snapshot with the last
 * one announced and passes the differing fields as a bit set to changeHandler_.
 */
#include "viewmodel/MixerControl.h"

#include "kit/localization/QuonStringUtilities.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quon {

namespace {

// Allowance for a value computed on the caller's side (0.1 + 0.2 style sums) at a range's end.
constexpr double rangeTolerance = 1e-9;

MixerControlError refusal(std::string message) { return MixerControlError{std::move(message)}; }

// Numbers in messages: short, and never in the locale's format.
std::string number(double value) {
    // 32 bytes is ample for %g, which prints at most six significant digits with sign and
    // exponent, such as "1.5" or "1e-10".
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Shown in a message: the text itself when short, else its first bytes, cut between two characters:
// the message goes back to the caller as a D-Bus error text, and sd-bus sends no string that is not
// UTF-8 (the caller would wait for an answer that never comes).
std::string shown(std::string_view text) {
    // Texts over 40 bytes are cut at byte 40, stepping back over bytes of the form 10xxxxxx. If a
    // two-byte character fills bytes 39 and 40, text[40] is a continuation byte, so cut moves to
    // 39 and bytes 0 to 38 are kept, followed by an ellipsis.
    constexpr std::size_t shownBytes = 40;
    if (text.size() <= shownBytes) return "'" + std::string(text) + "'";
    std::size_t cut = shownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) // a continuation byte
        --cut;
    return "'" + std::string(text.substr(0, cut)) + "…'";
}

MixerControlResult checkText(std::string_view what, std::string_view text) {
    // Only the length in bytes is checked here, not the encoding.
    if (text.size() > MixerControl::maxTextBytes)
        return fail(refusal(std::string(what) + " is " + std::to_string(text.size()) + " bytes long; the limit is " +
                            std::to_string(MixerControl::maxTextBytes)));
    return {};
}

MixerControlResult checkRange(std::string_view what, double value, double low, double high) {
    // Non-finite values are refused first: every comparison with NaN is false, so NaN would
    // otherwise pass the range test below.
    if (!std::isfinite(value)) return fail(refusal(std::string(what) + " must be a finite number"));
    // Both ends are widened by 1e-9 and the value is passed on unclamped, so 1.0000000001 is
    // accepted in a 0…1 range as it is.
    if (value < low - rangeTolerance || value > high + rangeTolerance)
        return fail(
            refusal(std::string(what) + " " + number(value) + " is outside " + number(low) + "…" + number(high)));
    return {};
}

} // namespace

std::shared_ptr<MixerControl> MixerControl::create(const std::shared_ptr<MixerViewModel>& viewModel,
                                                   MainLoop& mainLoop) {
    std::shared_ptr<MixerControl> control(new MixerControl(viewModel, mainLoop));
    // The first snapshot is taken before subscribing, so the first announcement reports only what
    // changed after creation.
    control->announced_ = control->snapshot();
    std::weak_ptr<MixerControl> weak = control;
    // The observer holds only a weak pointer: the subscription keeps no MixerControl alive, and
    // events that arrive after it is destroyed are dropped.
    control->subscription_ = viewModel->observe([weak](MixerProperty property) {
        if (auto self = weak.lock()) self->propertyChanged(property);
    });
    return control;
}

MixerControl::MixerControl(std::weak_ptr<MixerViewModel> viewModel, MainLoop& mainLoop)
    : viewModel_(std::move(viewModel)), mainLoop_(mainLoop) {}

// The strings returned here are also accepted by setEqualizer: "global", "bypass", a preset's
// name, or "custom:" followed by a saved preset's id.
std::string MixerControl::equalizerChoice(const AppEQOverride& override) {
    switch (override.kind()) {
    case AppEQOverride::Kind::followGlobal:
        return "global";
    case AppEQOverride::Kind::bypass:
        return "bypass";
    case AppEQOverride::Kind::preset:
        return std::string(toString(*override.presetValue()));
    case AppEQOverride::Kind::custom:
        return "custom:" + *override.customPresetID();
    }
    // Reached only if kind() holds a value outside the four cases.
    return "global";
}

// --- Reading ------------------------------------------------------------------------------------

std::vector<MixerControlChannel> MixerControl::channels() const {
    std::vector<MixerControlChannel> result;
    auto vm = viewModel_.lock();
    // An empty list once the view model is gone; the other readers fall back to 0, an empty uid,
    // 1.0 or English in the same way.
    if (!vm) return result;
    result.reserve(vm->channels().size());
    for (const auto& c : vm->channels()) {
        // solo is true for the one channel whose id matches the view model's solo id. device is
        // empty for a channel that follows the default output.
        result.push_back(MixerControlChannel{
            .id = c.id,
            .name = c.appName,
            .desktopID = c.bundleID,
            .icon = c.iconName,
            .volume = c.volume,
            .muted = c.isMuted,
            .solo = vm->soloChannelID() == c.id,
            .pan = c.pan,
            .eq = equalizerChoice(c.eqOverride),
            .device = c.outputDeviceUID.value_or(""),
            .playing = c.isRunningOutput,
            .locked = vm->isChannelLocked(c.id),
            .ceiling = vm->channelCeiling(c.id),
        });
    }
    return result;
}

std::vector<MixerControlDevice> MixerControl::devices() const {
    std::vector<MixerControlDevice> result;
    auto vm = viewModel_.lock();
    if (!vm) return result;
    for (const auto& d : vm->devices())
        result.push_back(MixerControlDevice{d.uid, d.name, d.hasOutput, d.hasInput, d.isDefaultOutput});
    return result;
}

std::vector<MixerControlScene> MixerControl::scenes() const {
    std::vector<MixerControlScene> result;
    auto vm = viewModel_.lock();
    if (!vm) return result;
    for (const auto& scene : vm->settings().scenes)
        result.push_back(MixerControlScene{scene.id, scene.name});
    return result;
}

double MixerControl::masterVolume() const {
    auto vm = viewModel_.lock();
    return vm ? vm->masterVolume() : 0;
}

std::string MixerControl::outputDeviceUID() const {
    auto vm = viewModel_.lock();
    if (!vm) return {};
    auto device = vm->currentOutputDevice();
    return device ? device->uid : std::string();
}

double MixerControl::maxChannelVolume() const {
    auto vm = viewModel_.lock();
    return vm ? vm->maxChannelVolume() : 1.0;
}

std::string MixerControl::language() const {
    auto vm = viewModel_.lock();
    return std::string(rawValue(vm ? vm->language() : QuonLanguage::en));
}

// --- Lookups ------------------------------------------------------------------------------------

Result<std::shared_ptr<MixerViewModel>, MixerControlError> MixerControl::live() const {
    auto vm = viewModel_.lock();
    // Every command starts here. The returned shared_ptr keeps the view model alive until the
    // command returns.
    if (!vm) return fail(refusal("the mixer is shutting down"));
    return vm;
}

Result<AudioAppChannel, MixerControlError> MixerControl::findChannel(const MixerViewModel& vm,
                                                                     std::string_view channelID) const {
    // The id's length is checked before the search. The channel is returned as a copy, so its
    // fields, such as volume, keep the values read here for the rest of the command.
    QUON_TRY_OK(checkText("the channel id", channelID));
    for (const auto& c : vm.channels())
        if (c.id == channelID) return c;
    return fail(refusal("no channel has the id " + shown(channelID)));
}

MixerControlResult MixerControl::refuseWhenLocked(MixerViewModel& vm, const AudioAppChannel& channel) const {
    // Besides the error, a locked channel shows the same toast on screen that the strip shows.
    if (!vm.isChannelLocked(channel.id)) return {};
    // The notice the strip shows when it refuses.
    vm.showToast(vm.lockedNotice(channel.appName), false);
    return fail(refusal(channel.appName + " is locked"));
}

Result<const MixerScene*, MixerControlError> MixerControl::findScene(const MixerViewModel& vm,
                                                                     std::string_view scene) const {
    QUON_TRY_OK(checkText("the scene name", scene));
    const auto& scenes = vm.settings().scenes;
    // An exact id match wins over a name match. Names compare ignoring case, and the first
    // matching scene in settings order is taken.
    for (const auto& s : scenes)
        if (s.id == scene) return &s;
    for (const auto& s : scenes)
        if (text::equalsIgnoringCase(s.name, scene)) return &s;
    return fail(refusal("no scene is called " + shown(scene)));
}

// --- Channels -----------------------------------------------------------------------------------

MixerControlResult MixerControl::setVolume(std::string_view channelID, double volume) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    // Checks run in this order: live, channel, finite, range, lock. A volume out of range on a
    // locked channel therefore reports the range, and no locked toast appears.
    if (!std::isfinite(volume)) return fail(refusal("the volume must be a finite number"));
    // The limit belongs to this channel and can sit below the mixer-wide maxChannelVolume() when
    // the channel has a ceiling.
    const double limit = vm->maxChannelVolume(channel.id);
    if (volume < -rangeTolerance || volume > limit + rangeTolerance) {
        std::string message = "the volume " + number(volume) + " is outside 0…" + number(limit);
        // The hint names the ceiling when that is what lowers the limit. Otherwise, with Safe
        // Boost off, it names Safe Boost when the volume would fit under safeBoostMaxVolume.
        if (vm->channelCeiling(channel.id) && limit < vm->maxChannelVolume())
            message += " (the channel's ceiling)";
        else if (!vm->settings().safeBoostEnabled && volume <= MixerSettings::safeBoostMaxVolume + rangeTolerance)
            message += " (Safe Boost allows up to " + number(MixerSettings::safeBoostMaxVolume) + ")";
        return fail(refusal(std::move(message)));
    }
    QUON_TRY_OK(refuseWhenLocked(*vm, channel));
    vm->setChannelVolume(channel, volume);
    return {};
}

MixerControlResult MixerControl::stepVolume(std::string_view channelID, double delta) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    // The step is checked against ±maxVolumeStep. The resulting volume is clamped into 0…limit
    // rather than refused, so a step past either end stops at that end.
    QUON_TRY_OK(checkRange("the volume step", delta, -maxVolumeStep, maxVolumeStep));
    QUON_TRY_OK(refuseWhenLocked(*vm, channel));
    vm->setChannelVolume(channel, std::clamp(channel.volume + delta, 0.0, vm->maxChannelVolume(channel.id)));
    return {};
}

MixerControlResult MixerControl::setMuted(std::string_view channelID, bool muted) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    // A request for the current state succeeds before the lock check, so a locked channel is
    // neither refused nor toasted for a no-op.
    if (channel.isMuted == muted) return {};
    QUON_TRY_OK(refuseWhenLocked(*vm, channel));
    vm->toggleChannelMute(channel);
    return {};
}

MixerControlResult MixerControl::toggleMute(std::string_view channelID) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    QUON_TRY_OK(refuseWhenLocked(*vm, channel));
    vm->toggleChannelMute(channel);
    return {};
}

// Solo, like locking and the ceiling, does not check the channel's lock.
MixerControlResult MixerControl::toggleSolo(std::string_view channelID) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    vm->toggleSolo(channel);
    return {};
}

MixerControlResult MixerControl::setPan(std::string_view channelID, double pan) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    QUON_TRY_OK(checkRange("the balance", pan, -1.0, 1.0));
    QUON_TRY_OK(refuseWhenLocked(*vm, channel));
    vm->setChannelPan(channel, pan);
    return {};
}

MixerControlResult MixerControl::setEqualizer(std::string_view channelID, std::string_view choice) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    QUON_TRY_OK(checkText("the equaliser choice", choice));
    std::optional<AppEQOverride> override;
    // Each later match assigns only while override is still empty, so the order global, bypass,
    // built-in presets, saved id, saved name settles any clash.
    if (text::equalsIgnoringCaseAscii(choice, "global")) override = AppEQOverride::followGlobal();
    if (text::equalsIgnoringCaseAscii(choice, "bypass")) override = AppEQOverride::bypass();
    // Built-in names compare ignoring ASCII case. A saved preset whose name equals a built-in one
    // is reachable only by its id.
    for (EQPreset preset : allEQPresets)
        if (!override && text::equalsIgnoringCaseAscii(choice, toString(preset)))
            override = AppEQOverride::preset(preset);
    // A custom preset by id (also as listed, "custom:<id>"), then by name.
    const std::string_view customKey = choice.starts_with("custom:") ? choice.substr(7) : choice;
    // customKey strips a leading "custom:", the form equalizerChoice lists. The name search below
    // uses the choice unstripped.
    for (const auto& custom : vm->settings().customEQPresets)
        if (!override && custom.id == customKey) override = AppEQOverride::custom(custom.id);
    for (const auto& custom : vm->settings().customEQPresets)
        if (!override && text::equalsIgnoringCase(custom.name, choice)) override = AppEQOverride::custom(custom.id);
    if (!override)
        return fail(refusal("no equaliser choice is called " + shown(choice) +
                            " (global, bypass, a preset or a saved preset's name)"));
    vm->setChannelEQOverride(channel, *override);
    return {};
}

MixerControlResult MixerControl::route(std::string_view channelID, std::string_view deviceUID) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    QUON_TRY_OK(checkText("the device uid", deviceUID));
    // An empty uid sends the channel back to the default output.
    if (deviceUID.empty()) {
        vm->setChannelOutputDevice(channel, std::nullopt);
        return {};
    }
    // Only uids from outputDevices() are accepted. An input-only or unknown uid is refused.
    const auto outputs = vm->outputDevices();
    const auto device = std::ranges::find_if(outputs, [&](const AudioDeviceInfo& d) { return d.uid == deviceUID; });
    if (device == outputs.end()) return fail(refusal("no output device has the uid " + shown(deviceUID)));
    vm->setChannelOutputDevice(channel, device->uid);
    return {};
}

MixerControlResult MixerControl::setLocked(std::string_view channelID, bool locked) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    vm->setChannelLocked(channel, locked);
    return {};
}

MixerControlResult MixerControl::setCeiling(std::string_view channelID, double ceiling) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    // The ceiling may reach safeBoostMaxVolume whether or not Safe Boost is enabled.
    QUON_TRY_OK(checkRange("the ceiling", ceiling, 0.0, MixerSettings::safeBoostMaxVolume));
    vm->setChannelCeiling(channel, ceiling);
    return {};
}

MixerControlResult MixerControl::clearCeiling(std::string_view channelID) {
    QUON_TRY(vm, live());
    QUON_TRY(channel, findChannel(*vm, channelID));
    vm->setChannelCeiling(channel, std::nullopt);
    return {};
}

// --- The whole mixer ----------------------------------------------------------------------------

MixerControlResult MixerControl::setMasterVolume(double volume) {
    QUON_TRY(vm, live());
    QUON_TRY_OK(checkRange("the master volume", volume, 0.0, 1.0));
    vm->setMasterVolume(volume);
    return {};
}

MixerControlResult MixerControl::stepMasterVolume(double delta) {
    QUON_TRY(vm, live());
    // Only the step is checked here. Applying it to the current master volume is left to the view
    // model.
    QUON_TRY_OK(checkRange("the master volume step", delta, -1.0, 1.0));
    vm->stepMasterVolume(delta);
    return {};
}

MixerControlResult MixerControl::selectOutputDevice(std::string_view deviceUID) {
    QUON_TRY(vm, live());
    QUON_TRY_OK(checkText("the device uid", deviceUID));
    const auto outputs = vm->outputDevices();
    const auto device = std::ranges::find_if(outputs, [&](const AudioDeviceInfo& d) { return d.uid == deviceUID; });
    if (device == outputs.end()) return fail(refusal("no output device has the uid " + shown(deviceUID)));
    vm->selectOutputDevice(*device);
    return {};
}

MixerControlResult MixerControl::recallScene(std::string_view scene) {
    QUON_TRY(vm, live());
    QUON_TRY(found, findScene(*vm, scene));
    // The scene is copied first, so applyScene gets a value that does not point into the settings
    // list.
    const MixerScene copy = *found;
    vm->applyScene(copy);
    return {};
}

MixerControlResult MixerControl::saveScene(std::string_view name) {
    QUON_TRY(vm, live());
    QUON_TRY_OK(checkText("the scene name", name));
    // A name made only of whitespace is refused. Any other name is saved as given, untrimmed.
    if (text::trim(name).empty()) return fail(refusal("a scene needs a name"));
    vm->saveScene(std::string(name));
    return {};
}

MixerControlResult MixerControl::deleteScene(std::string_view scene) {
    QUON_TRY(vm, live());
    QUON_TRY(found, findScene(*vm, scene));
    // The id is copied out of the list before the call, so the argument does not point into the
    // list that deleteScene changes.
    const std::string id = found->id;
    vm->deleteScene(id);
    return {};
}

MixerControlResult MixerControl::panic() {
    QUON_TRY(vm, live());
    // Toggles: a second call undoes the first.
    vm->togglePanicMuteAll();
    return {};
}

MixerControlResult MixerControl::muteAll() {
    QUON_TRY(vm, live());
    vm->muteAllActiveAudioApps();
    return {};
}

MixerControlResult MixerControl::unmuteAll() {
    QUON_TRY(vm, live());
    vm->unmuteAllAudioApps();
    return {};
}

// --- Announcements ------------------------------------------------------------------------------

MixerControl::Snapshot MixerControl::snapshot() const {
    // Built from the same readers callers use, so an announcement compares exactly what a reader
    // would see.
    return Snapshot{channels(), devices(), scenes(), masterVolume(), outputDeviceUID(), maxChannelVolume(), language()};
}

void MixerControl::propertyChanged(MixerProperty property) {
    switch (property) {
    case MixerProperty::channels:
    case MixerProperty::devices:
    case MixerProperty::masterVolume:
    case MixerProperty::settings:
    case MixerProperty::language:
    // Solo passes through because each channel record carries its solo flag.
    case MixerProperty::soloChannelID:
        break;
    default:
        return; // levels, notices, browser tabs and the like are not part of what is announced
    }
    // At most one announcement is pending. Changes made before it runs schedule nothing more, and
    // the snapshot it takes includes them.
    if (announcePending_) return;
    announcePending_ = true;
    std::weak_ptr<MixerControl> weak = weak_from_this();
    auto work = [weak] {
        if (auto self = weak.lock()) self->announce();
    };
    // Posted even when due now: the rest of the operation that caused this change lands in the same
    // announcement.
    const auto due = lastAnnounce_ + minimumAnnounceInterval;
    const auto now = mainLoop_.now();
    // Once the interval since the last announcement has passed, the work is posted for a later
    // loop turn. Otherwise it waits out the rest: with interval I, a change t after the last
    // announcement waits I − t.
    if (now >= due)
        mainLoop_.post(std::move(work));
    else
        announceTask_ = mainLoop_.postAfter(due - now, std::move(work));
}

void MixerControl::announce() {
    // Cleared first, so a change caused by the handler below schedules a new announcement.
    announcePending_ = false;
    Snapshot now = snapshot();
    MixerControlChanges changes = 0;
    auto mark = [&changes](bool differs, MixerControlChange change) {
        if (differs) changes |= static_cast<std::uint32_t>(change);
    };
    mark(now.channels != announced_.channels, MixerControlChange::channels);
    mark(now.devices != announced_.devices, MixerControlChange::devices);
    mark(now.masterVolume != announced_.masterVolume, MixerControlChange::masterVolume);
    mark(now.outputDevice != announced_.outputDevice, MixerControlChange::outputDevice);
    mark(now.scenes != announced_.scenes, MixerControlChange::scenes);
    mark(now.maxChannelVolume != announced_.maxChannelVolume, MixerControlChange::maxChannelVolume);
    mark(now.language != announced_.language, MixerControlChange::language);
    // A run that finds no difference leaves announced_ and lastAnnounce_ as they were, so it does
    // not delay the next announcement.
    if (changes == 0) return;
    announced_ = std::move(now);
    lastAnnounce_ = mainLoop_.now();
    if (changeHandler_) changeHandler_(changes);
}

} // namespace quon
