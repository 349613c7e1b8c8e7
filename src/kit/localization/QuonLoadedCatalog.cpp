/*
 * Holds one language's exact strings and compiled templates, and answers lookups with them. build
 * files each compiled template under up to three leading characters of its first literal, or else
 * up to three trailing characters of its last literal. Each bucket is sorted so that heavier, more
 * specific patterns are tried first. lookup tries the key, then the English text as an exact
 * entry, then the buckets keyed by the English text's three- and two-character prefixes and
 * suffixes.
 */
#include "kit/localization/QuonLoadedCatalog.h"

#include "kit/localization/QuonStringUtilities.h"

#include <algorithm>

namespace quon {

namespace {
// An empty value counts as absent, so lookup moves on to the next source.
std::optional<std::string> nonEmptyValue(const QuonStringMap& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> tryBucket(const QuonLoadedCatalog::TemplateIndex& index, std::string_view bucketKey,
                                     std::string_view english) {
    const auto it = index.find(bucketKey);
    if (it == index.end()) return std::nullopt;
    // The first template in the bucket that fits wins, and buckets are sorted by weight.
    for (const auto& compiled : it->second) {
        if (auto applied = compiled.apply(english)) return applied;
    }
    return std::nullopt;
}
} // namespace

QuonLoadedCatalog QuonLoadedCatalog::build(const std::map<std::string, std::string>& strings,
                                           const std::map<std::string, std::string>& templates) {
    QuonLoadedCatalog catalog;
    catalog.strings_.insert(strings.begin(), strings.end());
    for (const auto& [source, target] : templates) {
        if (target.empty()) continue;
        auto compiled = QuonCompiledTemplate::compile(source, target);
        if (!compiled) continue;
        const std::string& first = compiled->sourceLiterals.front();
        const std::string& last = compiled->sourceLiterals.back();
        // "Saved {0} presets" goes under "Sav". A 2-character first literal is keyed by both
        // characters, which lookup reaches through its 2-character prefix. A template with neither
        // end literal of 2 or more characters is filed in neither index.
        if (text::characterCount(first) >= 2) {
            catalog.byPrefix_[std::string(text::prefixCharacters(first, 3))].push_back(std::move(*compiled));
        } else if (text::characterCount(last) >= 2) {
            catalog.bySuffix_[std::string(text::suffixCharacters(last, 3))].push_back(std::move(*compiled));
        }
    }
    const auto byWeight = [](const QuonCompiledTemplate& a, const QuonCompiledTemplate& b) {
        return a.literalWeight > b.literalWeight;
    };
    for (auto* index : {&catalog.byPrefix_, &catalog.bySuffix_}) {
        for (auto& [key, bucket] : *index)
            std::stable_sort(bucket.begin(), bucket.end(), byWeight);
    }
    return catalog;
}

std::optional<std::string> QuonLoadedCatalog::lookup(std::string_view key, std::string_view english) const {
    if (!key.empty()) {
        if (auto hit = nonEmptyValue(strings_, key)) return hit;
    }
    if (auto hit = nonEmptyValue(strings_, english)) return hit;
    // A fitting text needs at least 2 literal characters plus one non-empty value, so 2 characters
    // or fewer can never match a template.
    if (text::characterCount(english) <= 2) return std::nullopt;
    if (!byPrefix_.empty()) {
        // Bucket keys are cut to at most 3 characters, so the 3-character key is tried first, then
        // the 2-character key.
        if (auto hit = tryBucket(byPrefix_, text::prefixCharacters(english, 3), english)) return hit;
        if (auto hit = tryBucket(byPrefix_, text::prefixCharacters(english, 2), english)) return hit;
    }
    if (!bySuffix_.empty()) {
        if (auto hit = tryBucket(bySuffix_, text::suffixCharacters(english, 3), english)) return hit;
        if (auto hit = tryBucket(bySuffix_, text::suffixCharacters(english, 2), english)) return hit;
    }
    return std::nullopt;
}

} // namespace quon
