#pragma once

// What quonmixerctl reads from its command line: level values, balance values and the names that
// pick an application, a device or a scene. Plain functions, so that the tables of cases in
// tests/tools exercise exactly what the program runs.

#include "runtime/Result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quon::ctl {

// A level as typed: "50%" and "0.5" set it, "+5%", "-0.1" and "-3dB" move it, "0dB" sets unity.
// A leading sign always means a change from the current level; without one the value is the level.
struct LevelValue {
    enum class Kind {
        absolute,         // linear gain, 1 = unity
        relative,         // linear change, added to the current gain
        relativeDecibels, // change in dB, applied to the current gain
    };
    Kind kind = Kind::absolute;
    double value = 0;
    bool operator==(const LevelValue&) const = default;
};

// Why a value could not be read (English; the program words its own messages).
struct SyntaxError {
    std::string message;
};

Result<LevelValue, SyntaxError> parseLevel(std::string_view text);
// The gain that `level` gives from `current`, not yet limited to any range.
double applyLevel(const LevelValue& level, double current);

// A balance: a number from -1 (left) to 1 (right), a percentage from -100% to 100%, or left,
// centre (center) and right.
Result<double, SyntaxError> parsePan(std::string_view text);

// One thing a name may pick: its id, another id it is known by (a desktop id), and its name.
struct NamedItem {
    std::string id;
    std::string altID;
    std::string name;
};

struct NameMatch {
    enum class Kind { found, notFound, ambiguous };
    Kind kind = Kind::notFound;
    std::size_t index = 0;               // with found
    std::vector<std::size_t> candidates; // with ambiguous, in list order
};

// Picks the item `query` names: an exact id first, then an exact other id or name ignoring case
// (a desktop id also with ".desktop"), then the only item whose id, other id or name, or a word in
// one of them, starts with the query ignoring case. More than one item at the first step that
// finds any is ambiguous.
NameMatch matchName(std::string_view query, const std::vector<NamedItem>& items);

} // namespace quon::ctl
