/*
 * Maps suite applications to their raw names and back through one table, and derives the
 * lower-cased name and the bundle identifier from the raw name.
 */
#include "kit/suite/QuonSuiteApp.h"

#include <array>
#include <cctype>
#include <utility>

namespace quon {

namespace {
constexpr std::array<std::pair<QuonSuiteApp, std::string_view>, 2> kApps{{
    {QuonSuiteApp::quonMixer, "QuonMixer"},
    {QuonSuiteApp::quonSuiteCommand, "QuonSuiteCommand"},
}};
} // namespace

std::string_view rawValue(QuonSuiteApp app) {
    for (const auto& [candidate, raw] : kApps) {
        if (candidate == app) return raw;
    }
    // Reached only for a value outside the table.
    return "QuonMixer";
}

std::optional<QuonSuiteApp> suiteAppFromRaw(std::string_view raw) {
    for (const auto& [app, candidate] : kApps) {
        if (candidate == raw) return app;
    }
    return std::nullopt;
}

std::string lowercasedName(QuonSuiteApp app) {
    std::string name(rawValue(app));
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string bundleIdentifier(QuonSuiteApp app) { return "com.quonlabs." + lowercasedName(app); }

} // namespace quon
