#pragma once

#include "kit/system/QuonUUID.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quon {

// What a process tap captures and what it does to the captured processes' own output.
enum class TapMuteBehavior : std::int32_t {
    unmuted = 0,         // the processes keep playing to their device
    muted = 1,           // silenced at the device for as long as the tap exists
    mutedWhenTapped = 2, // silenced at the device while an I/O proc reads the tap
};

// The description a process tap is built from. Built by one of the three factories, then the
// caller sets name, private flag and mute behaviour; the UUID is fresh for every description.
struct TapDescription {
    enum class Selection {
        processes,          // the listed processes only
        everyProcessExcept, // every process except the listed ones
    };

    static TapDescription stereoMixdownOfProcesses(std::vector<std::uint32_t> processObjectIDs);
    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<std::uint32_t> excludedObjectIDs);
    static TapDescription monoMixdownOfProcesses(std::vector<std::uint32_t> processObjectIDs);

    Selection selection = Selection::processes;
    std::vector<std::uint32_t> processes;
    bool isMono = false;
    std::string name;
    bool isPrivate = false;
    TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
    // Canonical upper-case text form of a random (version 4) UUID.
    std::string uuid;

    bool operator==(const TapDescription&) const = default;
};

} // namespace quon
