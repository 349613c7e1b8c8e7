#pragma once

#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon::suitejson {

// Strict readers shared by the suite records' decoders. Every error names the key. A key that is
// present with the value null counts as absent (for optional keys) or missing (for required ones).

template <class T> using Decoded = Result<T, std::string>;

Decoded<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key);
const nlohmann::json* optional(const nlohmann::json& object, std::string_view key);

Decoded<std::string> asString(const nlohmann::json& value, std::string_view key);
Decoded<bool> asBool(const nlohmann::json& value, std::string_view key);
// Any JSON number.
Decoded<double> asDouble(const nlohmann::json& value, std::string_view key);
// Any JSON number within the range of float.
Decoded<float> asFloat(const nlohmann::json& value, std::string_view key);
// An integer JSON number (no fraction, no exponent) within the range of the type.
Decoded<std::int32_t> asInt32(const nlohmann::json& value, std::string_view key);
Decoded<std::int64_t> asInt64(const nlohmann::json& value, std::string_view key);
// ISO 8601 text (parseSuiteDate).
Decoded<Clock::TimePoint> asDate(const nlohmann::json& value, std::string_view key);

// Reads a required key into `out`; the error text when it is missing or malformed.
template <class T, class Reader>
std::optional<std::string> readRequired(const nlohmann::json& object, std::string_view key, Reader reader, T& out) {
    auto raw = required(object, key);
    if (!raw) return raw.error();
    auto decoded = reader(*raw.value(), key);
    if (!decoded) return decoded.error();
    out = std::move(decoded).value();
    return std::nullopt;
}

// Reads an optional key into `out` (left empty when absent).
template <class T, class Reader>
std::optional<std::string> readOptional(const nlohmann::json& object, std::string_view key, Reader reader,
                                        std::optional<T>& out) {
    const auto* raw = optional(object, key);
    if (raw == nullptr) {
        out.reset();
        return std::nullopt;
    }
    auto decoded = reader(*raw, key);
    if (!decoded) return decoded.error();
    out = std::move(decoded).value();
    return std::nullopt;
}

// Parses a whole document that must be a JSON object; never throws.
Decoded<nlohmann::json> parseObject(std::string_view text);
// Compact text of an object, failing when a number is not finite (JSON has no form for it).
Decoded<std::string> dumpObject(const nlohmann::json& object);

} // namespace quon::suitejson
