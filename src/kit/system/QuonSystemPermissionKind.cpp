/*
 * Maps each permission kind to its raw name and to its settings deep link, and maps a raw name
 * back to a kind by linear search over kQuonSystemPermissionKinds.
 */
#include "kit/system/QuonSystemPermissionKind.h"

namespace quon {

std::string_view rawValue(QuonSystemPermissionKind kind) {
    switch (kind) {
    case QuonSystemPermissionKind::accessibility:
        return "accessibility";
    case QuonSystemPermissionKind::screenRecording:
        return "screenRecording";
    case QuonSystemPermissionKind::systemAudio:
        return "systemAudio";
    }
    // Reached only for a value outside the three enumerators; an empty view.
    return {};
}

std::optional<QuonSystemPermissionKind> systemPermissionKindFromRaw(std::string_view raw) {
    // The comparison is exact and case-sensitive: "Accessibility" yields none.
    for (auto kind : kQuonSystemPermissionKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

std::string_view settingsURL(QuonSystemPermissionKind kind) {
    switch (kind) {
    case QuonSystemPermissionKind::accessibility:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case QuonSystemPermissionKind::screenRecording:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    case QuonSystemPermissionKind::systemAudio:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
    }
    // An empty result fails isValidURL (it has no colon), so the simulated backend opens nothing
    // for it.
    return {};
}

} // namespace quon
