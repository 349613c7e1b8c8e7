#pragma once

#include "kit/localization/QuonLanguage.h"

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// The text lookup used for every user-visible text. Texts are written in the code as an English /
// Turkish pair; other languages come from the translation catalogues, and a loaded override pack
// can replace any text (see QuonLocalizationStore::resolve for the exact order).
//
//   quonText("Mute", "Sessiz", language)          // the common call: explicit language, no key
//   quonText("Mute", "Sessiz")                    // the current interface language
//   quonText("Mute", "Sessiz", "mixer.mute", language)  // with a stable text key
//
// Uses the shared QuonLocalizationStore; the current language comes from the shared
// QuonLanguageSettings. Callable from any thread.
std::string quonText(std::string_view en, std::string_view tr, std::string_view key = {},
                     std::optional<QuonLanguage> language = std::nullopt);

inline std::string quonText(std::string_view en, std::string_view tr, QuonLanguage language) {
    return quonText(en, tr, std::string_view{}, language);
}

} // namespace quon
