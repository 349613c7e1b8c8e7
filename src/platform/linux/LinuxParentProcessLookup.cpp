#include "platform/linux/LinuxParentProcessLookup.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace quon {

std::optional<std::int32_t> linuxParentPID(std::int32_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file(procRoot / std::to_string(pid) / "stat");
    if (!file) return std::nullopt;
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // "pid (comm) state ppid …": the command name may itself hold spaces and parentheses, so the
    // fields after it start behind the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    std::size_t at = close + 2; // the state character
    if (at + 2 >= line.size() || line[at + 1] != ' ') return std::nullopt;
    at += 2; // the parent pid
    std::int32_t parent = 0;
    const auto* begin = line.data() + at;
    const auto* end = line.data() + line.size();
    auto [next, error] = std::from_chars(begin, end, parent);
    if (error != std::errc() || next == begin || (next != end && *next != ' ')) return std::nullopt;
    return parent;
}

} // namespace quon
