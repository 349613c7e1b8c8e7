/*
 * Reads the first line of `procRoot`/<pid>/stat and lets the shared stat parser find the parent; a
 * pid of zero or below, or a missing or empty file, gives none.
 */
#include "platform/linux/LinuxParentProcessLookup.h"

#include "platform/linux/LinuxProcRecords.h"

#include <fstream>
#include <string>

namespace quon {

std::optional<std::int32_t> linuxParentPID(std::int32_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file(procRoot / std::to_string(pid) / "stat");
    if (!file) return std::nullopt;
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    return linuxproc::parentPIDOfStat(line);
}

} // namespace quon
