#pragma once

#include "kit/localization/QuonLanguage.h"

#include <optional>

namespace quon {

class QuonLanguageSettings;

// What the user chose in the language picker: an explicit language, or "follow the system".
class QuonLanguageSelection {
public:
    static QuonLanguageSelection system() { return QuonLanguageSelection(std::nullopt); }
    static QuonLanguageSelection explicitLanguage(QuonLanguage language) { return QuonLanguageSelection(language); }

    // `system` when the stored preference is "system" (any letter case), otherwise the explicit
    // current language (which is the system-resolved one when the preference names no language).
    static QuonLanguageSelection current(const QuonLanguageSettings& settings);
    static QuonLanguageSelection current();

    [[nodiscard]] bool isSystem() const { return !language_.has_value(); }
    // The explicit language; none for `system`.
    [[nodiscard]] std::optional<QuonLanguage> language() const { return language_; }
    [[nodiscard]] QuonLanguage resolvedLanguage(const QuonLanguageSettings& settings) const;
    [[nodiscard]] QuonLanguage resolvedLanguage() const;

    bool operator==(const QuonLanguageSelection&) const = default;

private:
    explicit QuonLanguageSelection(std::optional<QuonLanguage> language) : language_(language) {}
    std::optional<QuonLanguage> language_;
};

} // namespace quon
