// Fuzzes the readers of a process's /proc texts (stat, environ, cgroup, a sandbox's key file) and
// the cgroup unit names that identify an application.
//
// Every reader gets the raw input. Beyond that, the input is cut into parts at NULs to build records
// the way the kernel and systemd write them around fuzzed names, and the readers must get those names
// back: a stat line around any command name gives its parent pid; an escaped desktop id, Flatpak id
// or Snap name in a unit name comes back unescaped from the cgroup path; an environment variable
// comes back from a block holding it.
#include "platform/linux/LinuxProcRecords.h"
#include "platform/linux/LinuxRunningApplicationWorkspace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace proc = quon::linuxproc;
using Workspace = quon::LinuxRunningApplicationWorkspace;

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

// systemd's escaping of a name inside a unit name: everything but letters, digits, ':', '_' and '.'
// (and a leading '.') becomes \xNN.
std::string escapeUnitName(std::string_view text) {
    std::string escaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                           c == '_' || (c == '.' && i > 0);
        if (plain) {
            escaped.push_back(static_cast<char>(c));
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            escaped += code;
        }
    }
    return escaped;
}

bool isSubstring(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    const auto* begin = whole.data();
    return part.data() >= begin && part.data() + part.size() <= begin + whole.size();
}

void checkCgroupApplication(const Workspace::CgroupApplication& app) {
    const int named = static_cast<int>(!app.flatpakID.empty()) + static_cast<int>(!app.snapName.empty()) +
                      static_cast<int>(!app.desktopID.empty());
    check(named <= 1);
    check(app.snapName.empty() == app.snapApp.empty());
    if (!app.snapName.empty()) check(app.snapApp.rfind(app.snapName + "_", 0) == 0);
}

// Whatever the bytes, the readers stay inside them and keep to their shapes.
void readRaw(std::string_view text) {
    (void)proc::pidOfFolderName(text);
    (void)proc::parentPIDOfStat(text);

    const std::string cgroup = proc::cgroupPath(text);
    check(cgroup.find('\n') == std::string::npos);
    check(cgroup.empty() || text.find(cgroup) != std::string_view::npos);
    checkCgroupApplication(Workspace::applicationOfCgroup(cgroup));
    checkCgroupApplication(Workspace::applicationOfCgroup(text));

    for (std::string_view key : {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID", "A", ""}) {
        const auto value = proc::environmentValue(text, key);
        check(isSubstring(value, text));
        check(value.find('\0') == std::string_view::npos);
    }
    const std::string name = proc::keyFileValue(text, "Application", "name");
    check(name.find('\n') == std::string::npos);
    check(name.empty() || text.find(name) != std::string_view::npos);

    const std::string unescaped = proc::unescapeUnitName(text);
    check(unescaped.size() <= text.size());
    if (text.find('\\') == std::string_view::npos) check(unescaped == text);

    const std::string id = proc::desktopIDOfPath(text);
    check(id.size() <= text.size());
}

// Records built around fuzzed names give the names back.
void readBuilt(const std::vector<std::string_view>& parts) {
    const std::string_view name = parts[0];
    const std::string_view other = parts.size() > 1 ? parts[1] : std::string_view("app");
    const std::int32_t parent = static_cast<std::int32_t>(name.size() * 7919U % 4194304U);

    // stat: the command name may hold anything but a newline (the kernel cuts it at 15 bytes, a
    // process may set any bytes in it).
    if (name.find('\n') == std::string_view::npos) {
        const std::string stat = "4242 (" + std::string(name) + ") S " + std::to_string(parent) + " 4242 4242 0 -1";
        check(proc::parentPIDOfStat(stat) == parent);
        check(proc::pidOfFolderName(std::to_string(parent + 1)) == parent + 1);
    }

    // environ: the first of two assignments of a key wins; other keys do not hide it.
    if (!name.empty() && name != "PATH" && name.find('=') == std::string_view::npos) {
        std::string block = "PATH=/usr/bin";
        block += '\0';
        block += std::string(name) + "X=no";
        block += '\0';
        block += std::string(name) + "=" + std::string(other);
        block += '\0';
        block += std::string(name) + "=second";
        block += '\0';
        if (!other.empty()) check(proc::environmentValue(block, name) == other);
    }

    // cgroup: the unified line is taken whichever order the hierarchies come in.
    if (name.find('\n') == std::string_view::npos && !name.empty()) {
        const std::string unified = "0::" + std::string(name);
        check(proc::cgroupPath("12:cpu:/x\n" + unified + "\n1:name=systemd:/other\n") == name);
        check(proc::cgroupPath("1:name=systemd:" + std::string(name) + "\n") == name);
    }

    // Unit names: escaping then unescaping gives the name back.
    check(proc::unescapeUnitName(escapeUnitName(name)) == name);
    const std::string appSlice = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
    if (!name.empty()) {
        const auto scope =
            Workspace::applicationOfCgroup(appSlice + "app-gnome-" + escapeUnitName(name) + "-4242.scope");
        check(scope == (Workspace::CgroupApplication{"", "", "", std::string(name)}));
        const auto service = Workspace::applicationOfCgroup(appSlice + "app-" + escapeUnitName(name) + "@7.service");
        check(service == (Workspace::CgroupApplication{"", "", "", std::string(name)}));
        const auto below =
            Workspace::applicationOfCgroup(appSlice + "app-kde-" + escapeUnitName(name) + "-9.scope/tab");
        check(below == scope);
        const auto flatpak =
            Workspace::applicationOfCgroup(appSlice + "app-flatpak-" + escapeUnitName(name) + "-3141.scope");
        check(flatpak == (Workspace::CgroupApplication{std::string(name), "", "", ""}));
    }
    // Snap names are plain words; the application part may hold dots.
    const bool snapWord = !name.empty() && name.find_first_of("./\n") == std::string_view::npos;
    if (snapWord && other.find('/') == std::string_view::npos) {
        const auto snap = Workspace::applicationOfCgroup(appSlice + "snap." + std::string(name) + "." +
                                                         std::string(other) + ".service");
        const std::string app = other.empty() ? std::string(name) : std::string(other);
        check(snap == (Workspace::CgroupApplication{"", std::string(name), std::string(name) + "_" + app, ""}));
    }

    // Key file: the value of the group's key, not of another group's.
    if (name.find('\n') == std::string_view::npos) {
        const std::string info = "[Instance]\nname=wrong\n[Application]\nruntime=x\nname=" + std::string(name) + "\n";
        check(proc::keyFileValue(info, "Application", "name") == name);
    }

    // Desktop-file paths: the part below "applications" with '/' as '-'.
    if (name.find('/') == std::string_view::npos) {
        check(proc::desktopIDOfPath("/usr/share/applications/kde4/" + std::string(name) + ".desktop") ==
              "kde4-" + std::string(name));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readRaw(text);
    readBuilt(split(text));
    return 0;
}
