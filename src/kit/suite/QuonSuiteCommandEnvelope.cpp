#include "kit/suite/QuonSuiteCommandEnvelope.h"

#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteJSON.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>

namespace quon {

using namespace suitejson;

namespace {

Decoded<std::string> asUUID(const nlohmann::json& value, std::string_view key) {
    const auto error = [&] { return fail("\"" + std::string(key) + "\": expected a UUID"); };
    if (!value.is_string()) return error();
    std::string text = value.get<std::string>();
    if (text.size() != 36) return error();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return error();
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    }
    return text;
}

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

std::string makeSuiteCommandID() {
    // One generator for the process, seeded once; the mutex makes it safe from any thread.
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<unsigned char, 16> bytes{};
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const auto word = generator();
            for (std::size_t j = 0; j < 8; ++j)
                bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::array<char, 37> text{};
    std::snprintf(text.data(), text.size(), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text.data(), 36);
}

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
