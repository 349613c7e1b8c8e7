#pragma once

#include "kit/localization/QuonCompiledTemplate.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quon {

// Hashing that accepts string_view, so lookups on the hot path do not build a std::string.
struct QuonStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using QuonStringMap = std::unordered_map<std::string, std::string, QuonStringHash, std::equal_to<>>;

// One language's translations, merged from every catalogue directory and ready for lookups.
// Immutable after build(); shared between threads through shared_ptr<const>.
class QuonLoadedCatalog {
public:
    using TemplateIndex =
        std::unordered_map<std::string, std::vector<QuonCompiledTemplate>, QuonStringHash, std::equal_to<>>;

    // Compiles the templates (entries with an empty target or that are not templates are dropped)
    // and indexes them by the first 2-3 characters of their first literal, or else by the last 2-3
    // characters of their last literal. Each bucket is ordered by literalWeight, largest first,
    // keeping the source order among equals.
    static QuonLoadedCatalog build(const std::map<std::string, std::string>& strings,
                                   const std::map<std::string, std::string>& templates);

    [[nodiscard]] bool isEmpty() const { return strings_.empty() && byPrefix_.empty() && bySuffix_.empty(); }

    // strings[key] (when a key is given), then strings[english], then the templates of the buckets
    // that share english's first 3, first 2, last 3, last 2 characters (only for texts longer than
    // 2 characters). Empty translations never count as a hit.
    [[nodiscard]] std::optional<std::string> lookup(std::string_view key, std::string_view english) const;

    [[nodiscard]] const QuonStringMap& strings() const { return strings_; }
    [[nodiscard]] const TemplateIndex& byPrefix() const { return byPrefix_; }
    [[nodiscard]] const TemplateIndex& bySuffix() const { return bySuffix_; }

private:
    QuonStringMap strings_;
    TemplateIndex byPrefix_;
    TemplateIndex bySuffix_;
};

} // namespace quon
