#pragma once

// A /proc-like tree for the tests and the benchmark of the Linux running-application workspace:
// one folder per process with what the workspace reads of it (stat, the exe link, cgroup,
// environ and, in a Flatpak sandbox, root/.flatpak-info).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quon::test {

struct FakeProcess {
    std::int32_t pid = 0;
    std::int32_t parent = 1;
    std::string executable;
    std::string cgroup = "/user.slice/user-1000.slice/session-2.scope";
    std::vector<std::string> environment; // "NAME=value"
    std::string flatpakID;
};

inline void addFakeProcess(const std::filesystem::path& procRoot, const FakeProcess& process) {
    const auto folder = procRoot / std::to_string(process.pid);
    std::filesystem::create_directories(folder);
    const auto name = std::filesystem::path(process.executable).filename().string().substr(0, 15);
    std::ofstream(folder / "stat") << process.pid << " (" << name << ") S " << process.parent
                                   << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
    std::filesystem::remove(folder / "exe");
    std::filesystem::create_symlink(process.executable, folder / "exe");
    std::ofstream(folder / "cgroup") << "0::" << process.cgroup << "\n";
    std::ofstream environ(folder / "environ", std::ios::binary);
    for (const auto& variable : process.environment)
        environ << variable << '\0';
    if (!process.flatpakID.empty()) {
        std::filesystem::create_directories(folder / "root");
        std::ofstream(folder / "root" / ".flatpak-info")
            << "[Application]\nname=" << process.flatpakID << "\nruntime=runtime/org.example.Platform/x86_64/1\n";
    }
}

inline void writeDesktopEntry(const std::filesystem::path& dataDirectory, const std::string& id,
                              const std::string& text) {
    std::filesystem::create_directories(dataDirectory / "applications");
    std::ofstream(dataDirectory / "applications" / (id + ".desktop")) << text;
}

} // namespace quon::test
