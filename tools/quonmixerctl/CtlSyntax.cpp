/*
 * Turns command-line words into values. A level or a balance is split into an optional sign, a
 * plain number read by readUnsigned and an optional unit, then built into a LevelValue or a pan;
 * applyLevel later computes a gain from a LevelValue and the current gain. matchName resolves a
 * name in three passes, each looser than the last, and stops at the first pass that finds any
 * item. The folded keys it compares are computed once and shared by the second and third passes.
 */
#include "CtlSyntax.h"

#include "kit/localization/QuonStringUtilities.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace quon::ctl {

namespace {

// Compares only the tail ignoring ASCII case, so "dB", "db" and "DB" are all accepted as units.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text::equalsIgnoringCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}

// A plain decimal number (digits, one point, an exponent); no sign, no "inf" or "nan", nothing after.
bool readUnsigned(std::string_view text, double& value) {
    // The first character must be a digit or a point, because from_chars would also accept a
    // leading '-' or "inf"/"nan"; the sign is handled by the callers.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) != 0 || text.front() == '.'))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "5x" fails. An exponent too large fails either the error
    // check or the finiteness check.
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Whether `prefix` starts `key` or one of its words (after a space, dot, dash, underscore or slash).
bool startsAWord(std::string_view key, std::string_view prefix) {
    // A word starts at index 0 or right after one of the separators. Example: "chrome" in "google
    // chrome" matches at index 7, after the space.
    for (std::size_t at = 0; at < key.size(); ++at) {
        const bool wordStart = at == 0 || std::string_view(" ._-/").find(key[at - 1]) != std::string_view::npos;
        if (wordStart && key.substr(at).starts_with(prefix)) return true;
    }
    return false;
}

SyntaxError syntax(std::string message) { return SyntaxError{std::move(message)}; }

} // namespace

// Examples: "50%" gives absolute 0.5; "+5%" gives relative 0.05; "-3dB" gives relativeDecibels -3;
// "0dB" gives absolute 1.0. The sign is removed before the unit, so "-3dB" leaves "3" for
// readUnsigned.
Result<LevelValue, SyntaxError> parseLevel(std::string_view text) {
    const std::string_view original = text;
    int sign = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        sign = text.front() == '+' ? 1 : -1;
        text.remove_prefix(1);
    }
    enum class Unit { none, percent, decibels } unit = Unit::none;
    if (endsWithIgnoringCase(text, "%")) {
        unit = Unit::percent;
        text.remove_suffix(1);
    } else if (endsWithIgnoringCase(text, "dB")) {
        unit = Unit::decibels;
        text.remove_suffix(2);
    }
    double number = 0;
    if (!readUnsigned(text, number))
        return fail(syntax("'" + std::string(original) + "' is not a level (50%, 0.5, +5%, -3dB)"));
    // Percent becomes linear, so 50 becomes 0.5.
    if (unit == Unit::percent) number /= 100.0;
    if (unit == Unit::decibels) {
        // Without a sign only 0dB (unity) is a level; any other value is a change and needs one.
        if (sign == 0 && number != 0)
            return fail(syntax("'" + std::string(original) + "': a change in dB takes a sign (+3dB, -3dB)"));
        if (sign == 0) return LevelValue{LevelValue::Kind::absolute, 1.0};
        return LevelValue{LevelValue::Kind::relativeDecibels, sign * number};
    }
    if (sign != 0) return LevelValue{LevelValue::Kind::relative, sign * number};
    return LevelValue{LevelValue::Kind::absolute, number};
}

double applyLevel(const LevelValue& level, double current) {
    switch (level.kind) {
    case LevelValue::Kind::absolute:
        return level.value;
    case LevelValue::Kind::relative:
        return current + level.value;
    case LevelValue::Kind::relativeDecibels:
        // Silence stays silent however large the change: 0 × 10^(+7000/20) would be 0 × ∞, not a number.
        if (current == 0) return 0;
        return current * std::pow(10.0, level.value / 20.0);
    }
    // Reached only if the kind holds none of the enumerators.
    return current;
}

Result<double, SyntaxError> parsePan(std::string_view text) {
    // The words are checked before any sign is stripped, so "-left" is refused.
    if (text::equalsIgnoringCaseAscii(text, "left")) return -1.0;
    if (text::equalsIgnoringCaseAscii(text, "right")) return 1.0;
    if (text::equalsIgnoringCaseAscii(text, "centre") || text::equalsIgnoringCaseAscii(text, "center")) return 0.0;
    const std::string_view original = text;
    double sign = 1;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    const bool percent = endsWithIgnoringCase(text, "%");
    if (percent) text.remove_suffix(1);
    double number = 0;
    if (!readUnsigned(text, number))
        return fail(syntax("'" + std::string(original) + "' is not a balance (-1…1, -100%…100%, left, centre, right)"));
    // Example: "-50%" gives -1 × 0.5 = -0.5, while "150%" gives 1.5 and is refused below.
    const double pan = sign * (percent ? number / 100.0 : number);
    if (pan < -1.0 || pan > 1.0) return fail(syntax("the balance '" + std::string(original) + "' is outside -1…1"));
    return pan;
}

// An empty query returns notFound without scanning.
NameMatch matchName(std::string_view query, const std::vector<NamedItem>& items) {
    NameMatch result;
    if (query.empty()) return result;
    // Found or ambiguous is written into result, and true is returned so the caller stops. When
    // nothing is found, true is not returned and `found` stays empty for the next pass to reuse.
    auto finish = [&result](std::vector<std::size_t> found) {
        if (found.size() == 1) {
            result.kind = NameMatch::Kind::found;
            result.index = found.front();
        } else if (found.size() > 1) {
            result.kind = NameMatch::Kind::ambiguous;
            result.candidates = std::move(found);
        }
        return result.kind != NameMatch::Kind::notFound;
    };
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == query) found.push_back(i);
    if (finish(found)) return result;

    const std::string folded = text::foldedForComparison(query);
    // Example: "firefox.desktop" also yields the folded "firefox"; the 8 is the length of
    // ".desktop". This form is compared only against the other id.
    const std::string foldedWithoutSuffix =
        endsWithIgnoringCase(query, ".desktop") ? text::foldedForComparison(query.substr(0, query.size() - 8)) : folded;
    std::vector<std::string> keys; // folded id, other id and name of every item, three per item
    keys.reserve(items.size() * 3);
    for (const auto& item : items) {
        keys.push_back(text::foldedForComparison(item.id));
        keys.push_back(text::foldedForComparison(item.altID));
        keys.push_back(text::foldedForComparison(item.name));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& altID = keys[i * 3 + 1];
        const std::string& name = keys[i * 3 + 2];
        // An item with an empty other id is skipped for that key, so the empty key is never
        // compared.
        if (keys[i * 3] == folded || (!altID.empty() && (altID == folded || altID == foldedWithoutSuffix)) ||
            name == folded)
            found.push_back(i);
    }
    if (finish(found)) return result;

    // The beginning of an id, another id or a name, or of one word in them: "chrome" names
    // "Google Chrome", "firefox" names "org.mozilla.firefox".
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The break adds an item once even when several of its keys match.
        for (std::size_t k = 0; k < 3; ++k) {
            if (startsAWord(keys[i * 3 + k], folded)) {
                found.push_back(i);
                break;
            }
        }
    }
    // Whatever the prefix pass found, including nothing, is written into result.
    finish(found);
    return result;
}

} // namespace quon::ctl
