/*
 * Implements the strict readers that suite decoders build on, plus parsing and dumping of whole
 * documents. A decoder gets an object from parseObject, looks keys up with required or optional,
 * and converts each value with an as* reader; every failure becomes a message naming the key.
 * dumpObject is the writing side and refuses numbers that JSON cannot express.
 */
#include "kit/suite/QuonSuiteJSON.h"

#include "kit/suite/QuonSuiteDate.h"

#include <cmath>
#include <limits>

namespace quon::suitejson {

namespace {
// Produces messages such as "\"targetPID\": expected a 32-bit integer".
std::string wrongType(std::string_view key, std::string_view expected) {
    return "\"" + std::string(key) + "\": expected " + std::string(expected);
}

// Recurses into arrays and objects. Only floating values can be NaN or infinite, so integers need
// no check.
bool hasNonFiniteNumber(const nlohmann::json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (hasNonFiniteNumber(element)) return true;
        }
    }
    return false;
}
} // namespace

// Built on optional, so a key whose value is null is reported as missing, exactly like an absent
// key.
Decoded<const nlohmann::json*> required(const nlohmann::json& object, std::string_view key) {
    const auto* value = optional(object, key);
    if (value == nullptr) return fail("\"" + std::string(key) + "\": required key is missing");
    return value;
}

// For a value that is not an object, nlohmann's find returns end(), so the result is nullptr. The
// returned pointer points into `object` and is valid only while that object lives unchanged.
const nlohmann::json* optional(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Decoded<std::string> asString(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) return fail(wrongType(key, "a string"));
    return value.get<std::string>();
}

Decoded<bool> asBool(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) return fail(wrongType(key, "true or false"));
    return value.get<bool>();
}

Decoded<double> asDouble(const nlohmann::json& value, std::string_view key) {
    // is_number also accepts integers; a 64-bit integer beyond 2^53 loses precision in the
    // conversion.
    if (!value.is_number()) return fail(wrongType(key, "a number"));
    return value.get<double>();
}

Decoded<float> asFloat(const nlohmann::json& value, std::string_view key) {
    if (!value.is_number()) return fail(wrongType(key, "a number"));
    const double number = value.get<double>();
    // The negated <= also rejects NaN, because every comparison with NaN is false. For example,
    // 1e39 exceeds float's maximum of about 3.4e38 and fails, and so does an infinity.
    if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        return fail(wrongType(key, "a number within the range of a 32-bit float"));
    }
    return static_cast<float>(number);
}

Decoded<std::int64_t> asInt64(const nlohmann::json& value, std::string_view key) {
    // nlohmann stores non-negative integers from parsed text as unsigned, so these must be
    // range-checked before the cast. 9223372036854775808 is rejected, while 9223372036854775807
    // passes.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(wrongType(key, "a 64-bit integer"));
        }
        return static_cast<std::int64_t>(number);
    }
    // A value written with a fraction or exponent, such as 3.0, is a float to nlohmann and fails
    // here.
    if (!value.is_number_integer()) return fail(wrongType(key, "an integer"));
    return value.get<std::int64_t>();
}

Decoded<std::int32_t> asInt32(const nlohmann::json& value, std::string_view key) {
    // Reusing the 64-bit reader handles unsigned and signed storage in one place: 2147483648
    // passes as int64, then fails the 32-bit bounds.
    auto wide = asInt64(value, key);
    if (!wide) return fail(wide.error());
    if (wide.value() < std::numeric_limits<std::int32_t>::min() ||
        wide.value() > std::numeric_limits<std::int32_t>::max()) {
        return fail(wrongType(key, "a 32-bit integer"));
    }
    return static_cast<std::int32_t>(wide.value());
}

Decoded<Clock::TimePoint> asDate(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) return fail(wrongType(key, "an ISO 8601 date"));
    // A text that does not parse gets the same message as a value that is not a string.
    const auto date = parseSuiteDate(value.get_ref<const std::string&>());
    if (!date) return fail(wrongType(key, "an ISO 8601 date"));
    return *date;
}

Decoded<nlohmann::json> parseObject(std::string_view text) {
    // With exceptions off, malformed input yields a discarded value instead of throwing, which is
    // what lets the decoders promise never to throw.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return fail(std::string("not valid JSON"));
    // A top-level array, string or number is valid JSON but is rejected, because every record is
    // read by key.
    if (!document.is_object()) return fail(std::string("not a JSON object"));
    return document;
}

// nlohmann would print NaN or an infinity as null and silently change the value, so the check runs
// before dumping. An indent of -1 gives compact single-line text, and ensure_ascii off keeps
// non-ASCII names as UTF-8.
Decoded<std::string> dumpObject(const nlohmann::json& object) {
    if (hasNonFiniteNumber(object)) return fail(std::string("a number is not finite"));
    // Replacement keeps the file valid JSON even when a name carries broken UTF-8.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quon::suitejson
