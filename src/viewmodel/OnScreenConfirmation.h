#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quon {

// What the small window near the bottom of the screen confirms after a change made without the
// mixer in view: a symbol, a line of text in the interface language, and for a volume a level bar.
struct OnScreenConfirmation {
    std::string symbol; // a design symbol name ("speaker.slash.fill", "mic.fill", …)
    std::string text;
    std::optional<double> level; // 0…1 for a level bar; absent: none
    // Counts every confirmation of the run, so that the same text twice is two confirmations.
    std::uint64_t serial = 0;

    bool operator==(const OnScreenConfirmation&) const = default;
};

} // namespace quon
