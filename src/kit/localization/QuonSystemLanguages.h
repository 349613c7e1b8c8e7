#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The user's preferred languages as the system reports them, most preferred first, as BCP-47-like
// tags ("tr-TR", "pt-BR", "zh-CN", "sr-Latn-RS") that QuonLanguages::match understands.
class QuonSystemLanguages {
public:
    virtual ~QuonSystemLanguages() = default;
    // Read fresh on every call; callable from any thread.
    [[nodiscard]] virtual std::vector<std::string> preferredLanguages() const = 0;
};

// The POSIX environment's languages, as gettext reads them:
// - the message locale is the first non-empty of LC_ALL, LC_MESSAGES, LANG;
// - when it is set and is neither "C" nor "POSIX" (with or without a codeset), the colon-separated
//   LANGUAGE list comes first, followed by the message locale itself;
// - an unset, "C" or "POSIX" message locale means no preference (English).
// Entries that are empty or C/POSIX are dropped, duplicates keep their first place.
class QuonEnvironmentSystemLanguages final : public QuonSystemLanguages {
public:
    using Lookup = std::function<std::optional<std::string>(const char* name)>;
    // `lookup` reads one environment variable; the default reads the process environment.
    explicit QuonEnvironmentSystemLanguages(Lookup lookup = {});

    [[nodiscard]] std::vector<std::string> preferredLanguages() const override;

    // "tr_TR.UTF-8" → "tr-TR", "pt_BR" → "pt-BR", "sr_RS@latin" → "sr-Latn-RS", "de" → "de";
    // "C", "POSIX", "C.UTF-8" and empty names → none. Codesets and other modifiers are dropped.
    static std::optional<std::string> languageTag(std::string_view posixLocale);

private:
    Lookup lookup_;
};

// A fixed list, for tests and the simulated world.
class QuonFixedSystemLanguages final : public QuonSystemLanguages {
public:
    explicit QuonFixedSystemLanguages(std::vector<std::string> languages) : languages_(std::move(languages)) {}
    [[nodiscard]] std::vector<std::string> preferredLanguages() const override { return languages_; }

private:
    std::vector<std::string> languages_;
};

} // namespace quon
