#pragma once

#include <cstdint>
#include <string>

namespace quon {

// One running application as the desktop reports it.
struct RunningAppSnapshot {
    std::int32_t pid = 0;
    std::string localizedName; // display name, may be empty
    std::string bundleID;      // may be empty
    bool isRegular = false;    // an ordinary application the user launched (has a window/launcher entry)

    bool operator==(const RunningAppSnapshot&) const = default;
};

} // namespace quon
