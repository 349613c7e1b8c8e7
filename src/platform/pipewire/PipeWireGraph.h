#pragma once

// Private to the PipeWire backend: the mirrored graph and the filter-node aggregates. Included only
// by the backend's own .cpp files, never by a public header.

#include "core/hal/AudioHardware.h"
#include "platform/pipewire/PipeWireAudioHardware.h"
#include "platform/pipewire/PipeWireProfiles.h"
#include "platform/pipewire/PipeWireRoute.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon {

class DispatchQueue;

namespace pw {

using Properties = std::map<std::string, std::string>;

Properties copyDict(const spa_dict* dict);

// Object ids this backend hands out, in disjoint ranges so that an id says what it names.
inline constexpr AudioObjectID deviceIDBase = 0x0100000;    // + PipeWire global id of the node
inline constexpr AudioObjectID processIDBase = 0x2000000;   // + sequence number of the pid
inline constexpr AudioObjectID tapIDBase = 0x3000000;       // + sequence number
inline constexpr AudioObjectID aggregateIDBase = 0x4000000; // + sequence number
inline constexpr const char* ownNodePrefix = "quonmixer.";

enum class NodeKind { sink, source, stream, other };

struct Node {
    PipeWireAudioHardware::Impl* owner = nullptr;
    std::uint32_t id = 0;
    NodeKind kind = NodeKind::other;
    Properties props;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool running = false;
    bool hasProps = false;
    std::vector<float> volumes; // linear, per channel
    bool mute = false;
    std::int32_t pid = 0; // streams only
    [[nodiscard]] std::string name() const;
    [[nodiscard]] bool isOurs() const;
};

struct Client {
    PipeWireAudioHardware::Impl* owner = nullptr;
    std::uint32_t id = 0;
    Properties props;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
};

// A sound card (an Audio/Device object), its active routes by the card device they serve, and its
// profiles.
struct Card {
    PipeWireAudioHardware::Impl* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::map<std::int32_t, Route> routes;
    CardProfiles profiles;
};

struct Port {
    std::uint32_t id = 0;    // global id: says nothing about the port's place on its node
    std::uint32_t index = 0; // port.id: its place among the node's ports of its direction
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;
    std::string name;
};

// The playback (input, non-monitor) ports of `node` in channel order. Global ids come in whatever
// order the daemon registered the ports (playback_FR can come before playback_FL).
std::vector<const Port*> playbackPortsInOrder(const std::map<std::uint32_t, Port>& ports, std::uint32_t node);

// A bound link whose state we follow; unbinds itself. Only links we wait on are bound.
class LinkWatch {
public:
    LinkWatch(pw_registry* registry, std::uint32_t id, PipeWireAudioHardware::Impl* owner);
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    [[nodiscard]] pw_link_state state() const { return state_; }

private:
    static void onInfo(void* data, const pw_link_info* info);
    PipeWireAudioHardware::Impl* owner_;
    pw_proxy* proxy_ = nullptr;
    spa_hook listener_{};
    pw_link_state state_ = PW_LINK_STATE_INIT;
};

struct Link {
    std::uint32_t id = 0;
    std::uint32_t outNode = 0;
    std::uint32_t inNode = 0;
    std::unique_ptr<LinkWatch> watch; // bound on demand (see Impl::waitForStreamsBackLocked)
};

// A target of a stream in the "default" metadata before we moved it.
struct SavedTarget {
    std::optional<std::pair<std::string, std::string>> object; // type, value of target.object
};

struct ProcSlot {
    AudioDeviceIOProcID id = 0;
    AudioDeviceIOProc function = nullptr;
    void* clientData = nullptr;
    std::atomic<bool> running{false};
};

// One aggregate device: a pw_filter with the taps' inputs and the sub-device's outputs.
struct Aggregate {
    static constexpr std::uint32_t maxFrames = 8192;
    static constexpr std::size_t maxProcs = 4;

    PipeWireAudioHardware::Impl* owner = nullptr;
    AudioObjectID id = 0;
    std::string uid;
    std::string nodeName;
    std::string deviceName; // sub-device node name, empty for a tap-only aggregate
    std::vector<AudioObjectID> tapIDs;
    std::vector<TapDescription> taps;
    std::vector<std::string> outChannels;

    pw_filter* filter = nullptr;
    pw_proxy* sink = nullptr; // the private null sink moved streams play into (named nodeName)
    spa_hook filterListener{};
    std::vector<void*> inPorts; // two per tap: left, right
    std::vector<void*> outPorts;
    std::uint32_t nodeID = SPA_ID_INVALID;
    bool failed = false;
    std::vector<pw_proxy*> deviceLinks;
    // Links we made from a stream node's ports into ours (unmuted taps), by stream node.
    std::map<std::uint32_t, std::vector<pw_proxy*>> meterLinks;
    std::set<std::uint32_t> meterLinkedPorts; // stream output ports already linked
    // Streams we moved here, with what their target was before.
    std::map<std::uint32_t, SavedTarget> moved;
    // Streams sent back to their targets since; the aggregate's nodes stay until they play there.
    std::set<std::uint32_t> returning;
    bool movesActive = false;
    // The smallest node.latency (num/denom) of the streams we moved, declared on the filter: see
    // holdLatencyLocked.
    std::uint32_t heldLatencyNum = 0;
    std::uint32_t heldLatencyDenom = 0;

    // Real-time state. Procs are written under the loop lock while not running; the callback reads
    // a slot only after seeing its running flag.
    std::array<ProcSlot, maxProcs> procs;
    std::atomic<bool> inCallback{false};
    // Copied from the options at creation, never changed.
    PipeWireAudioHardware::Options::RealtimeCycleHooks hooks;
    std::vector<float> inputScratch;  // taps × 2 × maxFrames
    std::vector<float> outputScratch; // maxFrames, for a port without a buffer
    std::vector<AudioBuffer> inputBuffers;
    std::vector<AudioBuffer> outputBuffers;

    [[nodiscard]] bool anyRunning() const;
};

} // namespace pw
} // namespace quon
