#pragma once

#include "core/hal/AudioHardware.h"

#include <optional>

namespace quon {

// Typed reads on top of AudioHardware::getPropertyData. Each returns absent when the call fails
// or the value has another type than the property should have.
namespace hal {

template <class T>
std::optional<T> readProperty(AudioHardware& hardware, AudioObjectID object,
                              const AudioObjectPropertyAddress& address) {
    AudioPropertyValue value;
    if (hardware.getPropertyData(object, address, value) != AudioStatus::ok) return std::nullopt;
    if (auto* typed = std::get_if<T>(&value)) return std::move(*typed);
    return std::nullopt;
}

inline AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
    return {selector, AudioScope::global, AudioElement::main};
}

} // namespace hal
} // namespace quon
