#pragma once

#include "core/engine/RunningAppSnapshot.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "runtime/Result.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// A description of a whole simulated audio system: devices, defaults, processes with their sound
// sources, the running applications the desktop reports and the process tree. Loaded from JSON
// (see worlds/demo.json) so that the demo, the tests and the benchmarks share worlds.
//
// The JSON document is decoded strictly: an unknown type or a wrong kind of value is an error
// naming the path of the offending value.
struct SimulatedWorld {
    bool supportsProcessTaps = true;
    std::vector<SimulatedDeviceSpec> devices;
    // Uids of the devices to make the defaults; empty = the hardware's own choice (first device).
    std::string defaultOutputUID;
    std::string defaultInputUID;
    std::string alertOutputUID;
    std::vector<SimulatedProcessSpec> processes;
    std::vector<RunningAppSnapshot> runningApps;
    std::map<std::int32_t, std::int32_t> parentPIDs; // pid → parent pid
    // pid → icon of a running application: a theme icon name, or a file path when it contains '/'.
    std::map<std::int32_t, std::string> appIcons;

    static Result<SimulatedWorld, std::string> fromJSON(const nlohmann::json& document);
    static Result<SimulatedWorld, std::string> loadFile(const std::filesystem::path& path);
    // The demo world: the copy installed with the program (<data>/worlds/demo.json, see
    // QuonPaths::installedDataDirectory) when there is one, else the checkout's own, so that a
    // program run from its build folder uses the world it was built with.
    static std::filesystem::path defaultDemoWorldPath();

    // Plugs the devices, sets the defaults and adds the processes.
    Result<void, std::string> installInto(SimulatedAudioHardware& hardware) const;

    // The parent-pid function of this world's process tree (absent for unknown pids).
    [[nodiscard]] std::function<std::optional<std::int32_t>(std::int32_t)> parentPIDLookup() const;
};

} // namespace quon
