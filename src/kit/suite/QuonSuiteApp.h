#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// The applications of the suite that talk to each other through the suite buses. The raw value
// is the application's name; JSON carries the raw value.
//
// - quonMixer: this mixer.
// - quonSuiteCommand: the command-line sibling (tools/suite-command) that sends the mixer
//   commands and shows its live status.
enum class QuonSuiteApp { quonMixer, quonSuiteCommand };

std::string_view rawValue(QuonSuiteApp app);
// Exact, case-sensitive match of a raw value.
std::optional<QuonSuiteApp> suiteAppFromRaw(std::string_view raw);
// The raw value in lower case ("quonmixer"): the stem of the app's file and notification names.
std::string lowercasedName(QuonSuiteApp app);
// "com.quonlabs." + the lower-cased raw value.
std::string bundleIdentifier(QuonSuiteApp app);

} // namespace quon
