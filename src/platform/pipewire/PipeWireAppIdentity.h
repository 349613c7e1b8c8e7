#pragma once

#include "platform/shared/ProcessObjectTable.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quon {

// Who a sound-server stream belongs to, read from the stream's properties and its client's (the
// PulseAudio backend reads a sink input's properties the same way, without a client).
//
// The bundle id of a process is the first of these that is present and not empty:
//   1. the Flatpak application id (`pipewire.access.portal.app_id` on the client, set by the
//      portal access module for sandboxed clients; `application.flatpak.id` where a client says it);
//   2. `application.id`, which a few native clients set to their reverse-DNS id;
//   3. `application.process.binary` (the executable's name).
// The first two are stable across restarts and shared by every process of one application; the
// binary name is the last resort because helpers and wrappers often run under other names. Which
// desktop application a process belongs to is the running-application workspace's question (it
// reads the session's processes and desktop entries), not the stream's.
//
// The name is the one the application declares (`application.name`), else the executable's; the
// icon is `application.icon_name` (PulseAudio's key; native PipeWire clients write
// `application.icon-name`). Names that audio plug-ins make up for a program that declared
// none ("PipeWire ALSA [aplay]", "ALSA plug-in [aplay]", "SDL Application") count as no name.
struct PipeWireAppIdentity {
    using Properties = std::map<std::string, std::string>;

    std::int32_t pid = 0;
    std::string bundleID;
    std::string name;
    std::string iconName;

    // `node` are the stream node's properties, `client` its client's (may be empty). The pid is
    // `application.process.id` of the node, else of the client; 0 when neither has a usable one
    // (`pipewire.sec.pid` is not used: through the pulse protocol it is the server's own pid).
    static PipeWireAppIdentity of(const Properties& node, const Properties& client);

    // What the process object table lists of the process: bundle id, name and icon.
    void describe(ProcessObjectTable::Live& process) const;

    // The program name inside a plug-in's made-up application name ("PipeWire ALSA [aplay]" →
    // "aplay"), empty for a plug-in's generic name, else the name itself.
    static std::string declaredName(std::string_view applicationName);
};

} // namespace quon
