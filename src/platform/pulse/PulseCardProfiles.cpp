/*
 * Turns the server's card and record-stream descriptions into the backend's mirror, keeps that
 * mirror current, and answers the card-related property reads and profile switches from it. A full
 * listing clears both maps and refills them through the info callbacks. Each callback signals the
 * threaded main loop, so a thread waiting on the operation wakes up. Later server events either
 * erase one entry or request it again through the same callbacks. handleCard stores each card and
 * notifies the sink and source devices on it whose profile list or active profile changed.
 */
#include "platform/pulse/PulseCardProfiles.h"

#include "platform/pulse/PulseAudioHardwareImpl.h"
#include "platform/shared/CardProfileKind.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quon {

namespace pulse {

// Null strings from the server become empty strings, so a Card never holds a null. The profile
// loop stops at n_profiles or at the first null entry, whichever comes first.
Card cardFrom(const pa_card_info& info) {
    Card card;
    card.index = info.index;
    card.name = info.name != nullptr ? info.name : "";
    if (info.profiles2 != nullptr) {
        for (std::uint32_t i = 0; i < info.n_profiles && info.profiles2[i] != nullptr; ++i) {
            const pa_card_profile_info2& profile = *info.profiles2[i];
            const std::string name = profile.name != nullptr ? profile.name : "";
            // The availability field is reduced to nonzero or zero, and the kind is derived from
            // the profile name alone.
            card.profiles.push_back({name, profile.description != nullptr ? profile.description : "", profile.priority,
                                     profile.available != 0, cardProfileKind(name)});
        }
    }
    // When the server names no active profile, activeProfile stays empty; readCardPropertyLocked
    // then reports the active profile as an unknown property.
    if (info.active_profile2 != nullptr && info.active_profile2->name != nullptr)
        card.activeProfile = info.active_profile2->name;
    return card;
}

// A stream counts as ours if it carries the owner key with any value, or if its process id string
// equals ownPID written in decimal. The comparison is between strings, so ownPID 4321 matches
// "4321" but not "04321".
SourceOutput sourceOutputFrom(const pa_source_output_info& info, std::int32_t ownPID) {
    SourceOutput output;
    output.index = info.index;
    output.source = info.source;
    const char* owner = info.proplist != nullptr ? pa_proplist_gets(info.proplist, ownerKey) : nullptr;
    const char* pid =
        info.proplist != nullptr ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    output.ours = owner != nullptr || (pid != nullptr && std::to_string(ownPID) == pid);
    return output;
}

} // namespace pulse

using namespace pulse;

namespace {

using Impl = PulseAudioHardware::Impl;

// Runs once per card and once more with eol nonzero at the end of the list; single-card lookups
// also come through here. Only real entries reach handleCard, but every call signals, so a thread
// waiting on the operation rechecks it.
void onCardInfo(pa_context*, const pa_card_info* info, int eol, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (eol == 0 && info != nullptr) impl->handleCard(cardFrom(*info));
    pa_threaded_mainloop_signal(impl->loop, 0);
}

void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (eol == 0 && info != nullptr) {
        SourceOutput output = sourceOutputFrom(*info, impl->ownPID);
        // Entries are stored by index, so a stream reported again replaces its old entry instead
        // of being added twice.
        impl->sourceOutputs[output.index] = output;
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Carries the loop to signal and the outcome out of onSwitched. It lives on the caller's stack, so
// setCardProfileLocked waits for the operation before the struct goes out of scope.
struct SwitchResult {
    pa_threaded_mainloop* loop = nullptr;
    bool succeeded = false;
};

void onSwitched(pa_context*, int success, void* data) {
    auto* result = static_cast<SwitchResult*>(data);
    result->succeeded = success != 0;
    pa_threaded_mainloop_signal(result->loop, 0);
}

} // namespace

// Clearing first drops cards and streams that no longer exist. Because of the &&, source outputs
// are requested only after the card list succeeds. On false, the maps may be left partly filled.
bool PulseAudioHardware::Impl::listCardsAndRecordersLocked() {
    cards.clear();
    sourceOutputs.clear();
    return waitOperationLocked(pa_context_get_card_info_list(context, onCardInfo, this)) &&
           waitOperationLocked(pa_context_get_source_output_info_list(context, onSourceOutputInfo, this));
}

// Removals are applied to the mirror at once. A new or changed entry is requested again without
// waiting: the result arrives later through onCardInfo or onSourceOutputInfo. If the request
// cannot be made, the event is dropped.
void PulseAudioHardware::Impl::handleCardOrRecorderEvent(bool isCard, bool removed, std::uint32_t index) {
    if (removed) {
        if (isCard) {
            cards.erase(index);
        } else {
            sourceOutputs.erase(index);
        }
        return;
    }
    pa_operation* operation = isCard ? pa_context_get_card_info_by_index(context, index, onCardInfo, this)
                                     : pa_context_get_source_output_info(context, index, onSourceOutputInfo, this);
    if (operation != nullptr) pa_operation_unref(operation);
}

void PulseAudioHardware::Impl::handleCard(Card card) {
    auto known = cards.find(card.index);
    // A card seen for the first time counts as changed in both respects. For example, card 3 with
    // the same profiles but an active profile that went from one name to another notifies only
    // deviceActiveProfile, once for each device on card 3.
    const bool listChanged = known == cards.end() || known->second.profiles != card.profiles;
    const bool activeChanged = known == cards.end() || known->second.activeProfile != card.activeProfile;
    const std::uint32_t index = card.index;
    // The card is stored even when nothing compared differs, so its other fields stay current.
    cards[index] = std::move(card);
    if (!listChanged && !activeChanged) return;
    for (const auto* devices : {&sinks, &sources}) {
        for (const auto& [deviceIndex, device] : *devices) {
            if (device.card != index) continue;
            // Sinks and sources have separate ID bases, so a sink and a source with the same
            // server index get different object IDs.
            const AudioObjectID id = (device.isSink ? sinkIDBase : sourceIDBase) + deviceIndex;
            if (listChanged) notifyLocked(id, {AudioSelector::deviceProfileList});
            if (activeChanged) notifyLocked(id, {AudioSelector::deviceActiveProfile});
        }
    }
}

// Returns nullopt for selectors this function does not handle, so the caller can look elsewhere;
// the selectors it does handle always get a status.
std::optional<OSStatus> PulseAudioHardware::Impl::readCardPropertyLocked(const Device& device,
                                                                         const AudioObjectPropertyAddress& address,
                                                                         AudioPropertyValue& outValue,
                                                                         bool& outSettable) const {
    const auto selector = address.selector;
    if (selector == AudioSelector::deviceIsRunningElsewhere) {
        // Only a source answers this, and only in input scope. It reports 1 when any source output
        // recording from this source is not one of ours.
        if (address.scope != AudioScope::input || device.isSink) return AudioStatus::unknownProperty;
        bool recorded = false;
        for (const auto& [index, output] : sourceOutputs)
            recorded = recorded || (output.source == device.index && !output.ours);
        outValue = static_cast<std::uint32_t>(recorded ? 1 : 0);
        return AudioStatus::ok;
    }
    if (selector != AudioSelector::deviceProfileList && selector != AudioSelector::deviceActiveProfile)
        return std::nullopt;
    // The profile properties exist only in global scope and only while the device's card is known
    // and lists at least one profile.
    if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
    auto card = cards.find(device.card);
    if (card == cards.end() || card->second.profiles.empty()) return AudioStatus::unknownProperty;
    if (selector == AudioSelector::deviceProfileList) {
        outValue = card->second.profiles;
        return AudioStatus::ok;
    }
    if (card->second.activeProfile.empty()) return AudioStatus::unknownProperty;
    // Of the two profile properties, only the active profile is marked settable.
    outSettable = true;
    outValue = card->second.activeProfile;
    return AudioStatus::ok;
}

// Checks run in this order: an unknown card gives unknownProperty, an unknown or unavailable
// profile gives illegalOperation, and the already active profile gives ok without asking the
// server.
OSStatus PulseAudioHardware::Impl::setCardProfileLocked(const Device& device, const std::string& name) {
    auto found = cards.find(device.card);
    if (found == cards.end()) return AudioStatus::unknownProperty;
    const auto& profiles = found->second.profiles;
    const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                      [&](const AudioDeviceProfile& known) { return known.name == name; });
    if (profile == profiles.end() || !profile->available) return AudioStatus::illegalOperation;
    if (found->second.activeProfile == name) return AudioStatus::ok;
    // Waits for the answer: a Bluetooth card can refuse (the headset does not take the profile).
    // The mirror changes while the loop runs, so the card is looked up again afterwards.
    const std::uint32_t index = found->second.index;
    // The name is copied for the log message because `found` cannot be used once the wait lets the
    // mirror change.
    const std::string cardName = found->second.name;
    SwitchResult result{loop};
    // notRunning covers a request that could not be made and a wait that did not complete.
    if (!waitOperationLocked(pa_context_set_card_profile_by_index(context, index, name.c_str(), onSwitched, &result)))
        return AudioStatus::notRunning;
    if (!result.succeeded) {
        // The reason comes from the context's last error number.
        log(QuonLogLevel::warn, "PulseAudio refused profile " + name + " of card " + cardName + ": " +
                                    pa_strerror(pa_context_errno(context)));
        return AudioStatus::illegalOperation;
    }
    // The card's change event confirms it; a read right after the switch already sees it.
    if (auto card = cards.find(index); card != cards.end()) card->second.activeProfile = name;
    return AudioStatus::ok;
}

} // namespace quon
