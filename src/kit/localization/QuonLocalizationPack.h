#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// The JSON catalogue file format. Every key is optional:
//   { "code": "de", "nativeName": "Deutsch", "englishName": "German", "isRTL": false,
//     "strings": { "<text key or English text>": "<translation>" },
//     "templates": { "Saved {0} presets": "{0} Voreinstellungen gespeichert" } }
// A key that is present must have the right type (null counts as absent). A catalogue file may
// instead be a flat object of string → string, read as "strings" alone.
struct QuonLocalizationPack {
    std::string code;
    std::string nativeName;
    std::string englishName;
    bool isRTL = false;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::string> templates;

    bool operator==(const QuonLocalizationPack&) const = default;

    // Strict decoding of the pack object; none for malformed JSON, a non-object or a wrong type.
    static std::optional<QuonLocalizationPack> decode(std::string_view json);
    // A flat string → string object; none for anything else.
    static std::optional<std::map<std::string, std::string>> decodeFlatStrings(std::string_view json);

    // How a translation catalogue file is read: a pack with non-empty "strings" or "templates",
    // else a flat string map (as "strings"); none when neither fits.
    static std::optional<QuonLocalizationPack> decodeCatalog(std::string_view json);
    // How a user's override pack is read: a flat string map, else a pack's "strings".
    static std::optional<std::map<std::string, std::string>> decodeOverrides(std::string_view json);
};

} // namespace quon
