#pragma once

#include "kit/suite/QuonSuiteApp.h"
#include "kit/suite/QuonSuiteCommandKind.h"
#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// One command from an application of the suite to another ("Commands/<target>-cmd.json").
// JSON: the field names are the keys; id (UUID text), timestamp (ISO 8601), sourceApp, targetApp
// (raw values) and kind (case name) are required; targetPID, targetName and payload are omitted
// when absent and accepted when missing or null.
struct QuonSuiteCommandEnvelope {
    std::string id; // canonical UUID text, upper case
    Clock::TimePoint timestamp{};
    QuonSuiteApp sourceApp = QuonSuiteApp::quonMixer;
    QuonSuiteApp targetApp = QuonSuiteApp::quonMixer;
    QuonSuiteCommandKind kind = QuonSuiteCommandKind::mixerUnmuteAll;
    std::optional<std::int32_t> targetPID; // a process the command is about
    std::optional<std::string> targetName; // a name the command is about (an application)
    std::optional<std::string> payload;    // free-form argument

    bool operator==(const QuonSuiteCommandEnvelope&) const = default;
};

// A new random (version 4) UUID in canonical upper-case text form.
std::string makeSuiteCommandID();

Result<std::string, std::string> encodeSuiteCommandEnvelope(const QuonSuiteCommandEnvelope& envelope);
// Strict: a missing required key, a wrong type, an id that is not a UUID (either letter case; it
// is kept in upper case), an unknown application or command kind, a pid outside 32 bits or a date
// that is not ISO 8601 is an error naming the key. Never throws.
Result<QuonSuiteCommandEnvelope, std::string> decodeSuiteCommandEnvelope(std::string_view json);

} // namespace quon
