/*
 * Converts command kinds to the case names carried in JSON and back, using one constant table that
 * both directions scan in order, so each kind and its text are paired in a single place.
 */
#include "kit/suite/QuonSuiteCommandKind.h"

#include <array>
#include <utility>

namespace quon {

namespace {
constexpr std::array<std::pair<QuonSuiteCommandKind, std::string_view>, 3> kKinds{{
    {QuonSuiteCommandKind::mixerToggleAppMute, "mixerToggleAppMute"},
    {QuonSuiteCommandKind::mixerMuteAllActive, "mixerMuteAllActive"},
    {QuonSuiteCommandKind::mixerUnmuteAll, "mixerUnmuteAll"},
}};
} // namespace

// The table lists all three enumerators, so the fallback is reached only for a value outside the
// enum.
std::string_view rawValue(QuonSuiteCommandKind kind) {
    for (const auto& [candidate, raw] : kKinds) {
        if (candidate == kind) return raw;
    }
    return "mixerUnmuteAll";
}

// Comparison is exact and case-sensitive: "MixerUnmuteAll" yields nullopt.
std::optional<QuonSuiteCommandKind> suiteCommandKindFromRaw(std::string_view raw) {
    for (const auto& [kind, candidate] : kKinds) {
        if (candidate == raw) return kind;
    }
    return std::nullopt;
}

} // namespace quon
