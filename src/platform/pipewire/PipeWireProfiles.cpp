/*
 * Parses a card's Profile and EnumProfile params into CardProfile values, keeps each card's list
 * and active profile in CardProfiles, and builds the pod that asks the daemon to switch profile.
 * Impl methods expose these as the device profile properties of every sink and source node of the
 * card, notify on change, and send a switch on set. The file also answers whether a source is
 * recorded by nodes other than the mixer's own, by following links out of it.
 */
#include "platform/pipewire/PipeWireProfiles.h"

#include "platform/pipewire/PipeWireAudioHardwareImpl.h"
#include "platform/shared/CardProfileKind.h"

#include <spa/param/param.h>
#include <spa/param/profile.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <charconv>

#if defined(__clang__)
// PipeWire's public SPA macros (pod builders and parsers) expand to GNU statement expressions,
// which clang's -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

namespace pw {

// Returns nullopt for a null pod, a non-profile object or one without an index; other fields are
// optional and keep their defaults. A profile counts as unavailable only when its availability is
// explicitly "no", so "unknown" stays available.
std::optional<CardProfile> CardProfile::parse(const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_ParamProfile)) return std::nullopt;
    CardProfile parsed;
    bool hasIndex = false;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        const char* text = nullptr;
        if (prop->key == SPA_PARAM_PROFILE_index) {
            hasIndex = spa_pod_get_int(&prop->value, &parsed.index) >= 0;
        } else if (prop->key == SPA_PARAM_PROFILE_name) {
            if (spa_pod_get_string(&prop->value, &text) >= 0 && text != nullptr) parsed.profile.name = text;
        } else if (prop->key == SPA_PARAM_PROFILE_description) {
            if (spa_pod_get_string(&prop->value, &text) >= 0 && text != nullptr) parsed.profile.description = text;
        } else if (prop->key == SPA_PARAM_PROFILE_priority) {
            std::int32_t priority = 0;
            if (spa_pod_get_int(&prop->value, &priority) >= 0) parsed.profile.priority = priority;
        } else if (prop->key == SPA_PARAM_PROFILE_available) {
            std::uint32_t availability = SPA_PARAM_AVAILABILITY_unknown;
            if (spa_pod_get_id(&prop->value, &availability) >= 0)
                parsed.profile.available = availability != SPA_PARAM_AVAILABILITY_no;
        }
    }
    if (!hasIndex) return std::nullopt;
    parsed.profile.kind = cardProfileKind(parsed.profile.name);
    return parsed;
}

// Builds a Profile object with the target index and save set to true. Returns nullptr when the
// builder's buffer was too small.
spa_pod* CardProfile::buildSwitch(spa_pod_builder& builder, std::int32_t index) {
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamProfile, SPA_PARAM_Profile);
    spa_pod_builder_prop(&builder, SPA_PARAM_PROFILE_index, 0);
    spa_pod_builder_int(&builder, index);
    spa_pod_builder_prop(&builder, SPA_PARAM_PROFILE_save, 0);
    spa_pod_builder_bool(&builder, true);
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    // The builder reports running out of room by its state; a truncated pod must not be sent.
    if (builder.state.offset > builder.size) return nullptr;
    return pod;
}

// Each enumeration pass sends ascending indices, so an index not above the last one seen starts a
// new pass and clears the list: 0, 1, 2 fills three entries, and a following 0 empties the list
// before adding. Within a pass a profile with an index already listed replaces that entry. The
// cast makes the comparison signed.
void CardProfiles::enumerated(std::uint32_t enumerationIndex, CardProfile profile) {
    if (static_cast<std::int64_t>(enumerationIndex) <= lastEnumerationIndex_) list_.clear();
    lastEnumerationIndex_ = enumerationIndex;
    auto same = std::find_if(list_.begin(), list_.end(),
                             [&](const CardProfile& known) { return known.index == profile.index; });
    if (same != list_.end()) {
        *same = std::move(profile);
    } else {
        list_.push_back(std::move(profile));
    }
}

// First profile with that name, or nullptr.
const CardProfile* CardProfiles::byName(const std::string& name) const {
    auto found =
        std::find_if(list_.begin(), list_.end(), [&](const CardProfile& known) { return known.profile.name == name; });
    return found == list_.end() ? nullptr : &*found;
}

// The active profile's own name if it carried one, otherwise the name of the listed profile with
// the same index; empty when none is active or no listed profile matches.
std::string CardProfiles::activeName() const {
    if (!active_) return {};
    if (!active_->profile.name.empty()) return active_->profile.name;
    auto found = std::find_if(list_.begin(), list_.end(),
                              [&](const CardProfile& known) { return known.index == active_->index; });
    return found == list_.end() ? std::string() : found->profile.name;
}

// Copies only the public profile part of each entry, in enumeration order.
AudioDeviceProfileList CardProfiles::list() const {
    AudioDeviceProfileList profiles;
    profiles.reserve(list_.size());
    for (const auto& known : list_)
        profiles.push_back(known.profile);
    return profiles;
}

} // namespace pw

using namespace pw;

namespace {

// A missing key and an empty value both give an empty string.
std::string propertyOf(const Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// The whole string must be a decimal number fitting 32 bits: "42" gives 42, while "", "42x", "-1"
// and "99999999999" give nullopt.
std::optional<std::uint32_t> idIn(const std::string& text) {
    std::uint32_t id = 0;
    const char* end = text.data() + text.size();
    auto [rest, error] = std::from_chars(text.data(), end, id);
    if (text.empty() || error != std::errc() || rest != end) return std::nullopt;
    return id;
}

} // namespace

// Takes the list and active name before and after applying the param and notifies only the
// selectors that changed, on each sink or source node of this card, whose device object id is
// deviceIDBase plus the node id.
void PipeWireAudioHardware::Impl::handleCardProfile(Card& card, std::uint32_t id, std::uint32_t enumerationIndex,
                                                    const spa_pod* param) {
    auto profile = CardProfile::parse(param);
    if (!profile) return;
    const AudioDeviceProfileList before = card.profiles.list();
    const std::string activeBefore = card.profiles.activeName();
    if (id == SPA_PARAM_EnumProfile) {
        card.profiles.enumerated(enumerationIndex, std::move(*profile));
    } else {
        card.profiles.activated(std::move(*profile));
    }
    const bool listChanged = card.profiles.list() != before;
    const bool activeChanged = card.profiles.activeName() != activeBefore;
    if (!listChanged && !activeChanged) return;
    for (const auto& [nodeID, node] : nodes) {
        if ((node->kind != NodeKind::sink && node->kind != NodeKind::source) || cardOf(*node) != &card) continue;
        if (listChanged) notifyLocked(deviceIDBase + nodeID, {AudioSelector::deviceProfileList});
        if (activeChanged) notifyLocked(deviceIDBase + nodeID, {AudioSelector::deviceActiveProfile});
    }
}

// Returns nullopt for selectors handled elsewhere so the caller can try them.
// deviceIsRunningElsewhere applies only to a source in input scope; the profile selectors only in
// global scope and only when the card has profiles, and only the active profile is settable.
std::optional<OSStatus> PipeWireAudioHardware::Impl::readCardPropertyLocked(const Node& node,
                                                                            const AudioObjectPropertyAddress& address,
                                                                            AudioPropertyValue& outValue,
                                                                            bool& outSettable) const {
    const auto selector = address.selector;
    if (selector == AudioSelector::deviceIsRunningElsewhere) {
        if (address.scope != AudioScope::input || node.kind != NodeKind::source) return AudioStatus::unknownProperty;
        outValue = static_cast<std::uint32_t>(isRecordedByOthersLocked(node) ? 1 : 0);
        return AudioStatus::ok;
    }
    if (selector != AudioSelector::deviceProfileList && selector != AudioSelector::deviceActiveProfile)
        return std::nullopt;
    if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
    const Card* card = cardOf(node);
    if (card == nullptr || card->profiles.empty()) return AudioStatus::unknownProperty;
    if (selector == AudioSelector::deviceProfileList) {
        outValue = card->profiles.list();
        return AudioStatus::ok;
    }
    std::string active = card->profiles.activeName();
    if (active.empty()) return AudioStatus::unknownProperty;
    outSettable = true;
    outValue = std::move(active);
    return AudioStatus::ok;
}

// An unknown or unavailable profile is refused, and one already active returns ok without sending
// anything. Success means only that the request was sent; the new profile arrives later through
// handleCardProfile.
OSStatus PipeWireAudioHardware::Impl::setCardProfileLocked(const Node& node, const std::string& name) {
    Card* card = cardOf(node);
    if (card == nullptr || card->proxy == nullptr) return AudioStatus::unknownProperty;
    const CardProfile* profile = card->profiles.byName(name);
    if (profile == nullptr || !profile->profile.available) return AudioStatus::illegalOperation;
    if (card->profiles.activeName() == name) return AudioStatus::ok;
    std::uint8_t buffer[256];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    const spa_pod* pod = CardProfile::buildSwitch(builder, profile->index);
    if (pod == nullptr) return AudioStatus::unspecified;
    // The daemon switches asynchronously (a Bluetooth card first negotiates with the headset); the
    // new profile arrives as a Profile param, and the card's nodes are made anew for it.
    if (pw_device_set_param(reinterpret_cast<pw_device*>(card->proxy), SPA_PARAM_Profile, 0, pod) < 0)
        return AudioStatus::unspecified;
    return AudioStatus::ok;
}

// A node is ours either by its own check or because the client that made it has our pid; a missing
// or non-numeric client id, or an unknown client, means not ours.
bool PipeWireAudioHardware::Impl::isOwnNodeLocked(const Node& node) const {
    if (node.isOurs()) return true;
    // Nodes made through our own connection (filters, the noise shield's canceller) belong to our
    // client, whose pid the daemon verified.
    const auto clientID = idIn(propertyOf(node.props, PW_KEY_CLIENT_ID));
    if (!clientID) return false;
    auto client = clients.find(*clientID);
    return client != clients.end() && propertyOf(client->second->props, PW_KEY_SEC_PID) == std::to_string(ownPID);
}

// True as soon as one link leaves this source into a node that is unknown or not ours; a source
// with no outgoing links gives false.
bool PipeWireAudioHardware::Impl::isRecordedByOthersLocked(const Node& source) const {
    for (const auto& [id, link] : links) {
        if (link.outNode != source.id) continue;
        auto reader = nodes.find(link.inNode);
        // A link into a node not (yet) known here still takes the microphone's sound somewhere.
        if (reader == nodes.end() || !isOwnNodeLocked(*reader->second)) return true;
    }
    return false;
}

} // namespace quon
