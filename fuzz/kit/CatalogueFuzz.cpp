// Fuzzes everything that reads translation catalogues and override packs from disk: pack and flat
// map decoding, template compilation and application, catalogue lookups and the character helpers.
//
// Input: the first byte chooses the mode, the rest is the payload.
//   mode % 3 == 0: payload is a catalogue file; decode it, build the catalogue, look up texts.
//   mode % 3 == 1: payload is an override pack file.
//   mode % 3 == 2: payload is "source\0target\0english": compile, apply, and check that a text
//                  made from the source pattern is always translated.
#include "kit/localization/QuonCompiledTemplate.h"
#include "kit/localization/QuonLoadedCatalog.h"
#include "kit/localization/QuonLocalizationPack.h"
#include "kit/localization/QuonStringUtilities.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkCharacterHelpers(std::string_view text) {
    const std::size_t count = quon::text::characterCount(text);
    check(count <= text.size());
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        const auto prefix = quon::text::prefixCharacters(text, n);
        const auto suffix = quon::text::suffixCharacters(text, n);
        check(text.substr(0, prefix.size()) == prefix);
        check(suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix);
        check(quon::text::characterCount(prefix) == std::min(n, count));
        check(quon::text::characterCount(suffix) == std::min(n, count));
    }
}

std::vector<std::string_view> split(std::string_view payload) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto zero = payload.find('\0');
        parts.push_back(payload.substr(0, zero));
        if (zero == std::string_view::npos) break;
        payload.remove_prefix(zero + 1);
    }
    return parts;
}

void fuzzTemplate(std::string_view payload) {
    const auto parts = split(payload);
    const std::string_view source = parts[0];
    const std::string_view target = parts.size() > 1 ? parts[1] : std::string_view{};
    const std::string_view english = parts.size() > 2 ? parts[2] : std::string_view{};
    checkCharacterHelpers(english);

    const auto compiled = quon::QuonCompiledTemplate::compile(source, target);
    if (!compiled) return;
    check(compiled->sourceLiterals.size() == compiled->placeholderCount + 1);
    check(compiled->literalWeight >= 2);
    (void)compiled->apply(english);

    // A text made of the literals and one ASCII value absent from all of them must fit, unless two
    // placeholders are adjacent (their values cannot be told apart).
    for (std::size_t i = 1; i < compiled->placeholderCount; ++i) {
        if (compiled->sourceLiterals[i].empty()) return;
    }
    char value = 0;
    for (char candidate = 'a'; candidate <= 'z' && value == 0; ++candidate) {
        bool used = false;
        for (const auto& literal : compiled->sourceLiterals)
            used = used || literal.find(candidate) != std::string::npos;
        if (!used) value = candidate;
    }
    if (value == 0) return;
    std::string made = compiled->sourceLiterals[0];
    for (std::size_t i = 1; i < compiled->sourceLiterals.size(); ++i) {
        made += value;
        made += compiled->sourceLiterals[i];
    }
    check(compiled->apply(made).has_value());

    const auto catalog = quon::QuonLoadedCatalog::build({}, {{std::string(source), std::string(target)}});
    (void)catalog.lookup({}, english);
    if (!target.empty() && quon::text::characterCount(made) > 2 && !catalog.isEmpty()) {
        check(catalog.lookup({}, made).has_value());
    }
}

void fuzzCatalog(std::string_view payload) {
    const auto pack = quon::QuonLocalizationPack::decodeCatalog(payload);
    if (!pack) return;
    const auto catalog = quon::QuonLoadedCatalog::build(pack->strings, pack->templates);
    for (const auto& [key, value] : pack->strings) {
        const auto hit = catalog.lookup({}, key);
        if (!value.empty()) check(hit == value);
        checkCharacterHelpers(key);
    }
    for (const auto& [source, target] : pack->templates) {
        (void)catalog.lookup(source, source);
        (void)catalog.lookup({}, target);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzzCatalog(payload);
        break;
    case 1:
        (void)quon::QuonLocalizationPack::decodeOverrides(payload);
        break;
    default:
        fuzzTemplate(payload);
        break;
    }
    return 0;
}
