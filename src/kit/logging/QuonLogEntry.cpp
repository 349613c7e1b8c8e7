/*
 * Converts log entries to and from single JSON lines with nlohmann::json. Its default object type
 * keeps keys sorted, so encoded lines have a stable key order. Decoding checks that every key is
 * present before it reads any.
 */
#include "kit/logging/QuonLogEntry.h"

#include <nlohmann/json.hpp>

namespace quon {

std::string encodeLogEntry(const QuonLogEntry& entry) {
    nlohmann::json json = {
        {"id", entry.id},           {"timestamp", entry.timestamp}, {"level", rawValue(entry.level)},
        {"category", entry.category}, {"message", entry.message},   {"version", entry.version},
        {"build", entry.build},
    };
    // Replacement keeps a line valid JSON even if a message carries broken UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QuonLogEntry, std::string> decodeLogEntry(std::string_view line) {
    // With exceptions off, malformed input yields a discarded value. The is_object check rejects
    // it, so bad text never throws.
    nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return fail(std::string("log line is not a JSON object"));
    // Gives null for a missing key or a non-string value, so a numeric level or a null message
    // fails the check below.
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = json.find(key);
        return (it != json.end() && it->is_string()) ? &*it : nullptr;
    };
    QuonLogEntry entry;
    const char* keys[] = {"id", "timestamp", "level", "category", "message", "version", "build"};
    for (const char* key : keys) {
        if (field(key) == nullptr) return fail(std::string("missing or non-string key ") + key);
    }
    // The level must match a lower-case raw value exactly; "WARN" fails.
    auto level = logLevelFromRaw(field("level")->get_ref<const std::string&>());
    if (!level) return fail(std::string("unknown level"));
    entry.id = field("id")->get<std::string>();
    entry.timestamp = field("timestamp")->get<std::string>();
    entry.level = *level;
    entry.category = field("category")->get<std::string>();
    entry.message = field("message")->get<std::string>();
    entry.version = field("version")->get<std::string>();
    entry.build = field("build")->get<std::string>();
    return entry;
}

} // namespace quon
