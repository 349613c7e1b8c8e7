// Fuzzes what quonmixerctl reads from its command line: levels, balances and the names that pick
// an application, a device or a scene.
//
// Input: "<value>\0<query>\0<id>\0<other id>\0<name>\0<id>\0…": the value goes to the level and
// balance readers, the query to the name matcher over the items made of the remaining parts (three
// parts an item). A level must be a finite number of the kind its sign says, and the gain it gives
// from any level the mixer can have must be a number; a balance lies in -1…1; numbers printed in
// full come back as the same number; a match points at items that really are in the list.
#include "CtlSyntax.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quon::ctl::LevelValue;
using quon::ctl::NamedItem;
using quon::ctl::NameMatch;

void check(bool condition) {
    if (!condition) std::abort();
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

// The levels a channel or the master can be at: silence, a quiet one, unity, the Safe Boost top.
constexpr double currentLevels[] = {0.0, 0.001, 0.5, 1.0, 1.5};

void checkLevel(std::string_view text) {
    const auto level = quon::ctl::parseLevel(text);
    if (!level.ok()) {
        check(!level.error().message.empty());
        return;
    }
    const LevelValue& value = level.value();
    check(std::isfinite(value.value));
    const bool signedText = !text.empty() && (text.front() == '+' || text.front() == '-');
    if (value.kind == LevelValue::Kind::absolute) {
        check(!signedText);
        check(value.value >= 0);
    } else {
        check(signedText);
        check(text.front() == '+' ? !std::signbit(value.value) : (value.value <= 0));
    }
    for (double current : currentLevels) {
        const double gain = quon::ctl::applyLevel(value, current);
        check(!std::isnan(gain));
        if (value.kind == LevelValue::Kind::relativeDecibels) check(gain >= 0);
    }
}

void checkPan(std::string_view text) {
    const auto pan = quon::ctl::parsePan(text);
    if (!pan.ok()) {
        check(!pan.error().message.empty());
        return;
    }
    check(std::isfinite(pan.value()) && pan.value() >= -1.0 && pan.value() <= 1.0);
}

// A number taken from the input's bytes, printed the way a script would print it in full, reads
// back as exactly that number in every form.
void checkRoundTrips(std::string_view bytes) {
    if (bytes.size() < sizeof(double)) return;
    double number = 0;
    std::memcpy(&number, bytes.data(), sizeof number);
    if (!std::isfinite(number)) return;
    number = std::fabs(number);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.17g", number);
    const std::string plain = printed;

    const auto absolute = quon::ctl::parseLevel(plain);
    check(absolute.ok() && absolute.value() == (LevelValue{LevelValue::Kind::absolute, number}));
    const auto up = quon::ctl::parseLevel("+" + plain);
    check(up.ok() && up.value() == (LevelValue{LevelValue::Kind::relative, number}));
    const auto down = quon::ctl::parseLevel("-" + plain + "dB");
    check(down.ok() && down.value() == (LevelValue{LevelValue::Kind::relativeDecibels, -number}));
    const auto percent = quon::ctl::parseLevel(plain + "%");
    check(percent.ok() && percent.value().value == number / 100.0);

    const auto pan = quon::ctl::parsePan("-" + plain);
    check(pan.ok() == (number <= 1.0));
    if (pan.ok()) check(pan.value() == -number);
}

void checkMatch(std::string_view query, const std::vector<std::string_view>& parts) {
    std::vector<NamedItem> items;
    for (std::size_t i = 0; i + 2 < parts.size(); i += 3)
        items.push_back(NamedItem{std::string(parts[i]), std::string(parts[i + 1]), std::string(parts[i + 2])});
    const NameMatch match = quon::ctl::matchName(query, items);
    switch (match.kind) {
    case NameMatch::Kind::found:
        check(match.index < items.size());
        check(match.candidates.empty());
        break;
    case NameMatch::Kind::ambiguous:
        check(match.candidates.size() >= 2);
        for (std::size_t i = 0; i < match.candidates.size(); ++i) {
            check(match.candidates[i] < items.size());
            if (i > 0) check(match.candidates[i - 1] < match.candidates[i]);
        }
        break;
    case NameMatch::Kind::notFound:
        check(match.candidates.empty());
        break;
    }
    if (query.empty()) check(match.kind == NameMatch::Kind::notFound);
    // An id given exactly is that item, unless two items share it.
    std::vector<std::size_t> sameID;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].id == query) sameID.push_back(i);
    if (!query.empty() && sameID.size() == 1) check(match.kind == NameMatch::Kind::found && match.index == sameID[0]);
    if (!query.empty() && sameID.size() > 1)
        check(match.kind == NameMatch::Kind::ambiguous && match.candidates == sameID);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = split(input);
    checkLevel(parts[0]);
    checkPan(parts[0]);
    checkRoundTrips(parts[0]);
    if (parts.size() > 1) checkMatch(parts[1], std::vector<std::string_view>(parts.begin() + 2, parts.end()));
    return 0;
}
