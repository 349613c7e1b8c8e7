#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quon {

// The privacy permissions the suite's applications may need. The raw value (and id) is the case
// name.
enum class QuonSystemPermissionKind { accessibility, screenRecording, systemAudio };

inline constexpr std::array<QuonSystemPermissionKind, 3> kQuonSystemPermissionKinds{
    QuonSystemPermissionKind::accessibility, QuonSystemPermissionKind::screenRecording,
    QuonSystemPermissionKind::systemAudio};

std::string_view rawValue(QuonSystemPermissionKind kind);
// None for anything but the exact case names.
std::optional<QuonSystemPermissionKind> systemPermissionKindFromRaw(std::string_view raw);
// The settings deep link of the permission's privacy page, as the suite defines it (these links
// only mean something to the desktop they were made for; each platform's permission backend
// decides what to open, see QuonPermissionCenter).
std::string_view settingsURL(QuonSystemPermissionKind kind);

} // namespace quon
