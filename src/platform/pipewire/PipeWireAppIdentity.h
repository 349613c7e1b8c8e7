#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quon {

// Who a PipeWire stream belongs to, read from the stream node's properties and its client's.
//
// The bundle id of a process is the first of these that is present and not empty:
//   1. the Flatpak application id (`pipewire.access.portal.app_id` on the client, set by the
//      portal access module for sandboxed clients; `application.flatpak.id` where a client says it);
//   2. `application.id`, which a few native clients set to their reverse-DNS id;
//   3. the desktop id the process was launched from (`GIO_LAUNCHED_DESKTOP_FILE` in its
//      environment, without folder and ".desktop"), which desktops set for launched applications;
//   4. `application.process.binary` (the executable's name).
// The first three are stable across restarts and shared by every process of one application; the
// binary name is the last resort because helpers and wrappers often run under other names.
struct PipeWireAppIdentity {
    using Properties = std::map<std::string, std::string>;
    // Reads the launching desktop file of a pid; absent when unknown or unreadable.
    using DesktopFileLookup = std::function<std::optional<std::string>(std::int32_t pid)>;

    std::int32_t pid = 0;
    std::string bundleID;
    std::string applicationName;

    // `node` are the stream node's properties, `client` its client's (may be empty). The pid is
    // `application.process.id` of the node, else of the client; 0 when neither has a usable one
    // (`pipewire.sec.pid` is not used: through the pulse protocol it is the server's own pid).
    static PipeWireAppIdentity of(const Properties& node, const Properties& client,
                                  const DesktopFileLookup& desktopFile);

    // GIO_LAUNCHED_DESKTOP_FILE of /proc/<pid>/environ, reduced to the desktop id.
    static std::optional<std::string> desktopFileOfProcess(std::int32_t pid);
    // "/usr/share/applications/org.example.App.desktop" → "org.example.App"; empty stays empty.
    static std::string desktopIDFromPath(const std::string& path);
};

} // namespace quon
