/*
 * Builds tap descriptions through three factories that differ only in selection mode and channel
 * layout. All of them go through one helper, which leaves name, private flag and mute behaviour at
 * their defaults for the caller to set afterwards.
 */
#include "core/hal/TapDescription.h"

namespace quon {

namespace {
TapDescription makeDescription(TapDescription::Selection selection, std::vector<std::uint32_t> ids, bool mono) {
    TapDescription description;
    description.selection = selection;
    description.processes = std::move(ids);
    description.isMono = mono;
    // Every description gets its own UUID, drawn at construction.
    description.uuid = makeUUIDString();
    return description;
}
} // namespace

TapDescription TapDescription::stereoMixdownOfProcesses(std::vector<std::uint32_t> processObjectIDs) {
    return makeDescription(Selection::processes, std::move(processObjectIDs), false);
}

// Here the listed IDs are the processes left out; every other process is captured.
TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<std::uint32_t> excludedObjectIDs) {
    return makeDescription(Selection::everyProcessExcept, std::move(excludedObjectIDs), false);
}

TapDescription TapDescription::monoMixdownOfProcesses(std::vector<std::uint32_t> processObjectIDs) {
    return makeDescription(Selection::processes, std::move(processObjectIDs), true);
}

} // namespace quon
