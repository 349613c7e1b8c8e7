/*
 * Turns JSON text into a QuonLocalizationPack or a flat string map. Each public decoder parses
 * once without exceptions and hands the value to decodePack or decodeFlat, which check the shape
 * and reject the whole input on the first wrong type. decodeCatalog tries the pack form first and
 * decodeOverrides tries the flat form first, so the same JSON can decode differently in the two.
 */
#include "kit/localization/QuonLocalizationPack.h"

#include <nlohmann/json.hpp>

namespace quon {

namespace {
// With exceptions off, malformed JSON yields a discarded value instead of throwing; it is not an
// object, so both decoders then return none.
nlohmann::json parse(std::string_view json) {
    return nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
}

// The first non-string value fails the whole map; entries copied before it stay in `out`, but
// every caller throws `out` away on failure.
bool readStringMap(const nlohmann::json& object, std::map<std::string, std::string>& out) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) return false;
        out[key] = value.get<std::string>();
    }
    return true;
}

template <class T, class Check>
bool readOptional(const nlohmann::json& object, const char* key, T& out, Check isRightType) {
    const auto it = object.find(key);
    // A missing key or an explicit null leaves `out` at its default and counts as success.
    if (it == object.end() || it->is_null()) return true;
    if (!isRightType(*it)) return false;
    out = it->template get<T>();
    return true;
}

bool readOptionalMap(const nlohmann::json& object, const char* key, std::map<std::string, std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    return readStringMap(*it, out);
}

std::optional<QuonLocalizationPack> decodePack(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    QuonLocalizationPack pack;
    const auto isString = [](const nlohmann::json& v) { return v.is_string(); };
    // The && chain stops at the first field with the wrong type, so one bad field rejects the
    // whole pack.
    const bool ok = readOptional(json, "code", pack.code, isString) &&
                    readOptional(json, "nativeName", pack.nativeName, isString) &&
                    readOptional(json, "englishName", pack.englishName, isString) &&
                    readOptional(json, "isRTL", pack.isRTL, [](const nlohmann::json& v) { return v.is_boolean(); }) &&
                    readOptionalMap(json, "strings", pack.strings) &&
                    readOptionalMap(json, "templates", pack.templates);
    if (!ok) return std::nullopt;
    return pack;
}

std::optional<std::map<std::string, std::string>> decodeFlat(const nlohmann::json& json) {
    std::map<std::string, std::string> strings;
    if (!readStringMap(json, strings)) return std::nullopt;
    return strings;
}
} // namespace

std::optional<QuonLocalizationPack> QuonLocalizationPack::decode(std::string_view json) {
    return decodePack(parse(json));
}

std::optional<std::map<std::string, std::string>> QuonLocalizationPack::decodeFlatStrings(std::string_view json) {
    return decodeFlat(parse(json));
}

std::optional<QuonLocalizationPack> QuonLocalizationPack::decodeCatalog(std::string_view json) {
    const nlohmann::json parsed = parse(json);
    // A pack with no entries falls through to the flat reading: {"code":"de"} becomes a pack whose
    // strings hold "code"→"de", while {"isRTL":true} fails both and gives none.
    if (auto pack = decodePack(parsed); pack && (!pack->strings.empty() || !pack->templates.empty())) return pack;
    if (auto flat = decodeFlat(parsed)) {
        QuonLocalizationPack pack;
        pack.strings = std::move(*flat);
        return pack;
    }
    return std::nullopt;
}

std::optional<std::map<std::string, std::string>> QuonLocalizationPack::decodeOverrides(std::string_view json) {
    const nlohmann::json parsed = parse(json);
    // Flat first: {"code":"de"} gives the override "code"→"de", while a pack with a "strings"
    // object fails the flat reading and contributes only its strings.
    if (auto flat = decodeFlat(parsed)) return flat;
    if (auto pack = decodePack(parsed)) return std::move(pack->strings);
    return std::nullopt;
}

} // namespace quon
