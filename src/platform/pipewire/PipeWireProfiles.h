#pragma once

// Private to the PipeWire backend: the profiles of a sound card (an Audio/Device object) as its
// EnumProfile and Profile params report them, and the param that switches it. A Bluetooth
// headset's card switches between A2DP (stereo playback) and the headset profile (a microphone,
// mono playback); the session manager does not switch it back by itself.

#include "core/hal/AudioHardware.h"

#include <spa/pod/builder.h>
#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quon::pw {

struct CardProfile {
    // The card's own number for the profile: what a switch names.
    std::int32_t index = -1;
    // Name, description, priority, availability (unknown counts as available, as the daemon's
    // pulse server counts it) and the kind the name says.
    AudioDeviceProfile profile;

    // Reads an EnumProfile or Profile object; nullopt for any other pod or one without an index.
    static std::optional<CardProfile> parse(const spa_pod* param);

    // The SPA_PARAM_Profile object that switches the card to profile `index`, marked to be saved
    // (the session manager keeps it as the user's choice), as a desktop's sound settings send it.
    // Null when `builder` is too small.
    static spa_pod* buildSwitch(spa_pod_builder& builder, std::int32_t index);
};

// What a card reports of its profiles. The daemon sends the EnumProfile params one per profile in
// enumeration order, and all of them again whenever one changes (a codec becomes available, the
// headset connects a profile); the active one comes as a Profile param.
class CardProfiles {
public:
    // One EnumProfile param at `enumerationIndex` of the daemon's enumeration. An index not above
    // the last one seen starts a new enumeration, which replaces the list.
    void enumerated(std::uint32_t enumerationIndex, CardProfile profile);
    void activated(CardProfile profile) { active_ = std::move(profile); }

    [[nodiscard]] bool empty() const { return list_.empty(); }
    [[nodiscard]] const CardProfile* byName(const std::string& name) const;
    // The active profile's name; the Profile param may carry only its index. Empty when unknown.
    [[nodiscard]] std::string activeName() const;
    // The profiles in the hardware layer's terms, in enumeration order.
    [[nodiscard]] AudioDeviceProfileList list() const;

private:
    std::vector<CardProfile> list_;
    std::optional<CardProfile> active_;
    std::int64_t lastEnumerationIndex_ = -1;
};

} // namespace quon::pw
