/*
 * Converts suite command envelopes to and from JSON text and makes their ids. Encoding writes the
 * five required keys and adds targetPID, targetName and payload only when they are set. Decoding
 * reads each key with a suitejson reader or a local one for the UUID, the application and the
 * command kind, and returns the first error in key order.
 */
#include "kit/suite/QuonSuiteCommandEnvelope.h"

#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteJSON.h"
#include "kit/system/QuonUUID.h"

#include <cctype>

namespace quon {

using namespace suitejson;

namespace {

Decoded<std::string> asUUID(const nlohmann::json& value, std::string_view key) {
    const auto error = [&] { return fail("\"" + std::string(key) + "\": expected a UUID"); };
    if (!value.is_string()) return error();
    std::string text = value.get<std::string>();
    // A UUID in the 8-4-4-4-12 form is 36 characters: 32 hex digits and four dashes at positions
    // 8, 13, 18 and 23.
    if (text.size() != 36) return error();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return error();
        // Digits are upper-cased as they are checked, so "abcdef01-..." decodes as "ABCDEF01-..."
        // and ids compare equal whatever case the sender used.
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    return text;
}

// Same converter as the tile's: exact, case-sensitive names only.
Decoded<QuonSuiteApp> asApp(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) {
        if (auto app = suiteAppFromRaw(value.get_ref<const std::string&>())) return *app;
    }
    return fail("\"" + std::string(key) + "\": expected the name of an application of the suite");
}

Decoded<QuonSuiteCommandKind> asKind(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) {
        if (auto kind = suiteCommandKindFromRaw(value.get_ref<const std::string&>())) return *kind;
    }
    return fail("\"" + std::string(key) + "\": expected a known command kind");
}

} // namespace

std::string makeSuiteCommandID() { return makeUUIDString(); }

Result<std::string, std::string> encodeSuiteCommandEnvelope(const QuonSuiteCommandEnvelope& envelope) {
    nlohmann::json object{{"id", envelope.id},
                          {"timestamp", formatSuiteDate(envelope.timestamp)},
                          {"sourceApp", rawValue(envelope.sourceApp)},
                          {"targetApp", rawValue(envelope.targetApp)},
                          {"kind", rawValue(envelope.kind)}};
    if (envelope.targetPID) object["targetPID"] = *envelope.targetPID;
    if (envelope.targetName) object["targetName"] = *envelope.targetName;
    if (envelope.payload) object["payload"] = *envelope.payload;
    return dumpObject(object);
}

Result<QuonSuiteCommandEnvelope, std::string> decodeSuiteCommandEnvelope(std::string_view json) {
    auto document = parseObject(json);
    if (!document) return fail(document.error());
    const auto& object = document.value();
    QuonSuiteCommandEnvelope envelope;
    // The required reads come before the optional ones in the list, so when both a required and an
    // optional key are bad, the required key's error is returned.
    for (auto error : {readRequired(object, "id", asUUID, envelope.id),
                       readRequired(object, "timestamp", asDate, envelope.timestamp),
                       readRequired(object, "sourceApp", asApp, envelope.sourceApp),
                       readRequired(object, "targetApp", asApp, envelope.targetApp),
                       readRequired(object, "kind", asKind, envelope.kind),
                       readOptional(object, "targetPID", asInt32, envelope.targetPID),
                       readOptional(object, "targetName", asString, envelope.targetName),
                       readOptional(object, "payload", asString, envelope.payload)}) {
        if (error) return fail(std::move(*error));
    }
    return envelope;
}

} // namespace quon
