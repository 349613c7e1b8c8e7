/*
 * Runs a separate guard process that reads "hold" and "release" lines from a control descriptor
 * and, for each device that has holds, keeps a passive filter node declaring the smallest held
 * node.latency, linked from that device's first monitor port. The registry listener mirrors every
 * node's name and every port, and each new node or port retries the wiring of all anchors. Each
 * read of input ends in apply(), which rebuilds the anchor set from the holds. At end of input the
 * guard quits at once if nothing is held, otherwise one second later. The mixer's half keeps its
 * own copy of the holds and sends all of them again to a newly started guard.
 */
#include "platform/pipewire/PipeWireLatencyGuard.h"

#include "platform/pipewire/PipeWireGraph.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#if defined(__clang__)
// PipeWire's loop macros expand to GNU statement expressions, which clang's -Wpedantic reports at
// every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

namespace {

// ------------------------------------------------------------------------------------------------
// The guard process

struct GuardPort {
    // Only what wire needs to choose a device's monitor output and an anchor's input: owning node
    // (SPA_ID_INVALID when the port has no node.id), direction, monitor flag and port name.
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    std::string name;
};

struct Guard;

// What the guard declares in one device's group: a filter node with one input, fed by the
// device's first monitor port, whose node.latency is the smallest held for that device.
struct DeviceAnchor {
    Guard* guard = nullptr;
    std::string device;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    void* port = nullptr;
    // Stays SPA_ID_INVALID until the filter reaches paused or streaming; wire does nothing before
    // then.
    std::uint32_t nodeID = SPA_ID_INVALID;
    // The "num/denom" text last declared; apply compares against it to skip an update when nothing
    // changed.
    std::string latency;
    // The single link from the device's monitor; once set, wire never makes another.
    pw_proxy* link = nullptr;

    // The listener is removed before the filter is destroyed, so onAnchorState is not called for
    // this anchor during teardown.
    ~DeviceAnchor() {
        if (link != nullptr) pw_proxy_destroy(link);
        if (filter != nullptr) {
            spa_hook_remove(&listener);
            pw_filter_destroy(filter);
        }
    }
};

// One hold per token; several tokens can name the same device, and apply keeps only the smallest
// fraction among them.
struct HeldLatency {
    std::string device;
    std::uint32_t num = 0;
    std::uint32_t denom = 0;
};

struct Guard {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // Every node's global id to its node.name; a node without a name maps to an empty string.
    std::map<std::uint32_t, std::string> nodeNames;
    std::map<std::uint32_t, GuardPort> ports;
    std::map<std::uint32_t, HeldLatency> holds;
    // Keyed by device node name, so there is at most one anchor per device.
    std::map<std::string, std::unique_ptr<DeviceAnchor>> anchors;
    // Bytes read but not yet ended by a newline; a line split across reads is completed by the
    // next read.
    std::string input;
    spa_source* inputSource = nullptr;
    // Set only at end of input while holds remain.
    spa_source* quitTimer = nullptr;

    void apply();
    void wire(DeviceAnchor& anchor);
};

// Runs on every state change; wire returns early once linked, so repeated paused/streaming
// transitions add no second link.
void onAnchorState(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* anchor = static_cast<DeviceAnchor*>(data);
    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
        anchor->nodeID = pw_filter_get_node_id(anchor->filter);
        anchor->guard->wire(*anchor);
    }
}

const pw_filter_events anchorEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = onAnchorState;
    return events;
}();

// Finds the device's node id by name (the last match if several nodes share it), then picks the
// device's monitor output with the smallest port name, e.g. monitor_FL before monitor_FR, and the
// anchor's single input port. If any piece is not registered yet it returns without linking;
// onGuardGlobal calls it again as globals arrive.
void Guard::wire(DeviceAnchor& anchor) {
    if (anchor.link != nullptr || anchor.nodeID == SPA_ID_INVALID) return;
    std::uint32_t deviceID = SPA_ID_INVALID;
    for (const auto& [id, name] : nodeNames)
        if (name == anchor.device) deviceID = id;
    const GuardPort* from = nullptr;
    std::uint32_t fromID = 0;
    std::uint32_t toID = 0;
    for (const auto& [id, port] : ports) {
        if (port.node == deviceID && port.output && port.monitor && (from == nullptr || port.name < from->name)) {
            from = &port;
            fromID = id;
        }
        if (port.node == anchor.nodeID && !port.output) toID = id;
    }
    if (from == nullptr || toID == 0) return;
    // With linger off, the link belongs to the guard's connection and goes away with it.
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", deviceID);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", fromID);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", anchor.nodeID);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", toID);
    anchor.link = static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
}

// Reduces the holds to the smallest fraction per device by cross-multiplying: 128/44100 against
// 256/48000 gives 128×48000 = 6,144,000 < 256×44100 = 11,289,600, so 128/44100 is kept. Anchors of
// devices no longer held are destroyed with their filter and link, new devices get an anchor, and
// changed ones have node.latency updated in place.
void Guard::apply() {
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> smallest;
    for (const auto& [token, held] : holds) {
        auto found = smallest.find(held.device);
        // Both products are taken in 64 bits, since two 32-bit values can overflow 32 bits.
        if (found == smallest.end() ||
            std::uint64_t{held.num} * found->second.second < std::uint64_t{found->second.first} * held.denom)
            smallest[held.device] = {held.num, held.denom};
    }
    for (auto it = anchors.begin(); it != anchors.end();)
        it = smallest.count(it->first) == 0 ? anchors.erase(it) : std::next(it);
    for (const auto& [device, latency] : smallest) {
        const std::string text = std::to_string(latency.first) + "/" + std::to_string(latency.second);
        auto& anchor = anchors[device];
        if (!anchor) {
            anchor = std::make_unique<DeviceAnchor>();
            anchor->guard = this;
            anchor->device = device;
            anchor->latency = text;
            // Every anchor of one guard gets this same node name; only the group it is linked into
            // tells them apart.
            const std::string name = std::string(pw::ownNodePrefix) + "guard." + std::to_string(::getpid());
            // Passive, so the anchor does not by itself keep the device running; node.latency is
            // declared from creation.
            pw_properties* props =
                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP",
                                  PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_VIRTUAL, "true", PW_KEY_NODE_LATENCY,
                                  text.c_str(), PW_KEY_NODE_PASSIVE, "true", nullptr);
            anchor->filter = pw_filter_new(core, name.c_str(), props);
            if (anchor->filter == nullptr) continue;
            pw_filter_add_listener(anchor->filter, &anchor->listener, &anchorEvents, anchor.get());
            // No process event is registered, so the port's buffers are never read; the port
            // exists only to be linked.
            anchor->port = pw_filter_add_port(
                anchor->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, "input", nullptr),
                nullptr, 0);
            // Connection is asynchronous: the node id arrives later through onAnchorState.
            pw_filter_connect(anchor->filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        } else if (anchor->latency != text) {
            anchor->latency = text;
            pw_properties* props = pw_properties_new(PW_KEY_NODE_LATENCY, text.c_str(), nullptr);
            pw_filter_update_properties(anchor->filter, nullptr, &props->dict);
            pw_properties_free(props);
        }
        // For a new anchor this returns at once, since its node id is not known yet.
        wire(*anchor);
    }
}

// Only nodes and ports are mirrored; any other type returns before the rewiring loop.
void onGuardGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                   const spa_dict* props) {
    auto* guard = static_cast<Guard*>(data);
    if (props == nullptr || type == nullptr) return;
    const std::string kind = type;
    if (kind == PW_TYPE_INTERFACE_Node) {
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        guard->nodeNames[id] = name != nullptr ? name : "";
    } else if (kind == PW_TYPE_INTERFACE_Port) {
        GuardPort port;
        const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        const char* monitor = spa_dict_lookup(props, PW_KEY_PORT_MONITOR);
        const char* name = spa_dict_lookup(props, PW_KEY_PORT_NAME);
        port.node = node != nullptr ? static_cast<std::uint32_t>(std::strtoul(node, nullptr, 10)) : SPA_ID_INVALID;
        port.output = direction != nullptr && std::string(direction) == "out";
        port.monitor = monitor != nullptr && std::string(monitor) == "true";
        port.name = name != nullptr ? name : "";
        guard->ports[id] = port;
    } else {
        return;
    }
    for (auto& [device, anchor] : guard->anchors)
        guard->wire(*anchor);
}

// The id is erased from both maps; anchors and their links are left alone.
void onGuardGlobalRemove(void* data, std::uint32_t id) {
    auto* guard = static_cast<Guard*>(data);
    guard->nodeNames.erase(id);
    guard->ports.erase(id);
}

const pw_registry_events guardRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGuardGlobal;
    events.global_remove = onGuardGlobalRemove;
    return events;
}();

void onGuardCoreError(void* data, std::uint32_t id, int, int, const char*) {
    // The daemon went away: there is no group left to hold anything in.
    if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<Guard*>(data)->loop);
}

const pw_core_events guardCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onGuardCoreError;
    return events;
}();

void onQuitTimer(void* data, std::uint64_t) { pw_main_loop_quit(static_cast<Guard*>(data)->loop); }

// Reads up to 512 bytes, parses every complete line, then calls apply once. Example: "hold 7 256
// 48000 alsa_output.x\n" stores token 7 as 256/48000 on device "alsa_output.x"; the device name is
// the rest of the line and may contain spaces.
void onGuardInput(void* data, int fd, std::uint32_t) {
    auto* guard = static_cast<Guard*>(data);
    char chunk[512];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    // An interrupted or empty non-blocking read is retried at the next readiness.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        // The mixer is gone. After a clean end it holds nothing; after a crash, the streams it
        // moved are being relinked right now, which takes milliseconds: hold on for a second.
        pw_loop* loop = pw_main_loop_get_loop(guard->loop);
        // The source is destroyed so the loop stops reporting the closed descriptor.
        pw_loop_destroy_source(loop, guard->inputSource);
        guard->inputSource = nullptr;
        if (guard->holds.empty()) {
            pw_main_loop_quit(guard->loop);
            return;
        }
        // One-shot timer: a one-second delay and no interval.
        guard->quitTimer = pw_loop_add_timer(loop, onQuitTimer, guard);
        timespec after{1, 0};
        pw_loop_update_timer(loop, guard->quitTimer, &after, nullptr, false);
        return;
    }
    guard->input.append(chunk, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = guard->input.find('\n')) != std::string::npos) {
        // The line is removed from the buffer before parsing, so a malformed line is dropped for
        // good.
        std::istringstream line(guard->input.substr(0, end));
        guard->input.erase(0, end + 1);
        std::string verb;
        std::uint32_t token = 0;
        line >> verb >> token;
        if (verb == "hold") {
            HeldLatency held;
            line >> held.num >> held.denom;
            // Skips the single space before the name, so getline keeps the rest of the line
            // intact.
            line.get();
            std::getline(line, held.device);
            if (line.fail() && !line.eof()) continue;
            // A zero in either part of the fraction or an empty device name is ignored; the same
            // token sent again replaces its earlier hold.
            if (held.num == 0 || held.denom == 0 || held.device.empty()) continue;
            guard->holds[token] = held;
        } else if (verb == "release") {
            guard->holds.erase(token);
        }
    }
    // Runs after every read, even one that completed no line.
    guard->apply();
}

} // namespace

// Sets up loop, context, core, registry listener and the input source, runs until one of the quit
// paths fires, then tears down. Returns 1 when the loop or core could not be made, 0 after a run.
int runPipeWireLatencyGuard(int controlFD) {
    pw_init(nullptr, nullptr);
    Guard guard;
    guard.loop = pw_main_loop_new(nullptr);
    if (guard.loop == nullptr) return 1;
    pw_loop* loop = pw_main_loop_get_loop(guard.loop);
    guard.context = pw_context_new(loop, nullptr, 0);
    guard.core = guard.context != nullptr ? pw_context_connect(guard.context, nullptr, 0) : nullptr;
    int code = 1;
    if (guard.core != nullptr) {
        pw_core_add_listener(guard.core, &guard.coreListener, &guardCoreEvents, &guard);
        guard.registry = pw_core_get_registry(guard.core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(guard.registry, &guard.registryListener, &guardRegistryEvents, &guard);
        guard.inputSource =
            pw_loop_add_io(loop, controlFD, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false, onGuardInput, &guard);
        pw_main_loop_run(guard.loop);
        code = 0;
        // Anchors go before the core disconnects, since their filters and links were made through
        // it.
        guard.anchors.clear();
        spa_hook_remove(&guard.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(guard.registry));
        spa_hook_remove(&guard.coreListener);
        pw_core_disconnect(guard.core);
    }
    // The input source is still present here when the loop quit through a core error or the timer
    // never started.
    if (guard.inputSource != nullptr) pw_loop_destroy_source(loop, guard.inputSource);
    if (guard.quitTimer != nullptr) pw_loop_destroy_source(loop, guard.quitTimer);
    if (guard.context != nullptr) pw_context_destroy(guard.context);
    pw_main_loop_destroy(guard.loop);
    pw_deinit();
    return code;
}

// ------------------------------------------------------------------------------------------------
// The mixer's end

PipeWireLatencyGuardClient::~PipeWireLatencyGuardClient() = default;

// Example: token 3 with 256/48000 on device "d" gives "hold 3 256 48000 d\n".
std::string PipeWireLatencyGuardClient::holdLine(std::uint32_t token, const Hold& hold) {
    return "hold " + std::to_string(token) + " " + std::to_string(hold.num) + " " + std::to_string(hold.denom) + " " +
           hold.device + "\n";
}

// Ignored without a program, with an empty name, or with a name containing a newline, which would
// split the line. The hold is recorded before sending, so if starting a new guard fails it is
// still sent after a later successful restart, together with every other hold.
void PipeWireLatencyGuardClient::hold(std::uint32_t token, const std::string& deviceNodeName, std::uint32_t num,
                                      std::uint32_t denom) {
    if (program_.empty() || deviceNodeName.empty() || deviceNodeName.find('\n') != std::string::npos) return;
    Hold& held = holds_[token];
    held = {deviceNodeName, num, denom};
    if (!guard_.send(holdLine(token, held))) {
        // The guard went away (or never started): a new one gets every hold.
        if (!guard_.start(program_)) return;
        // Resent without checking each send; this includes the hold just recorded.
        for (const auto& [each, entry] : holds_)
            guard_.send(holdLine(each, entry));
    }
}

// An unknown token sends nothing; a known one is dropped locally whether or not the send succeeds.
void PipeWireLatencyGuardClient::release(std::uint32_t token) {
    if (holds_.erase(token) == 0) return;
    guard_.send("release " + std::to_string(token) + "\n");
}

} // namespace quon
