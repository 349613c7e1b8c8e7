#pragma once

// Private to the PipeWire backend.

#include "platform/pipewire/PipeWireAppIdentity.h"
#include "platform/pipewire/PipeWireGraph.h"
#include "platform/pipewire/PipeWireLatencyGuard.h"
#include "platform/shared/ProcessObjectTable.h"
#include "platform/shared/PropertyListenerRegistry.h"
#include "runtime/QuonMutex.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quon {

// Holds the thread loop's (recursive) lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pw_thread_loop* loop_;
};

// Everything below is guarded by the thread loop's lock: the loop thread holds it while it
// dispatches events, and every public call takes it. Functions ending in Locked expect it held.
// Only `listeners` has a lock of its own, taken after the loop lock and never while a listener
// block runs. The real-time callback takes neither (see Aggregate).
struct PipeWireAudioHardware::Impl {
    ~Impl();

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    std::uint32_t metadataID = SPA_ID_INVALID;
    PipeWireAudioHardware::Options options;
    std::int32_t ownPID = 0;
    int lastDoneSeq = -1;
    // The core's connection is up (set when connecting, cleared when the daemon goes away).
    bool connected = false;
    // The mirror is complete: the devices and processes it holds are the daemon's. Listeners hear
    // of changes only while it holds; losing the daemon clears it.
    bool established = false;
    // The destructor runs: no reconnect starts.
    bool stopping = false;
    int leftoversCleaned = 0;
    int reconnects = 0;
    double graphRate = 48000.0;
    std::string serverVersion;

    std::map<std::uint32_t, std::unique_ptr<pw::Node>> nodes;
    std::map<std::uint32_t, pw::Port> ports;
    std::map<std::uint32_t, pw::Link> links;
    std::map<std::uint32_t, std::unique_ptr<pw::Client>> clients;
    std::map<std::uint32_t, std::unique_ptr<pw::Card>> cards;
    // subject → key → (type, value) of the "default" metadata.
    std::map<std::uint32_t, std::map<std::string, std::pair<std::string, std::string>>> metadataEntries;
    std::string defaultSinkName;
    std::string defaultSourceName;
    // Event sounds (PipeWireAlerts.cpp). The sink the user chose for them, by node name; empty:
    // they follow the default output. Kept across reconnects and in the user defaults.
    std::string alertDeviceName;
    // The event streams we gave a target.object, with the value we wrote: only those are ever
    // reset, and only while they still hold that value.
    std::map<std::uint32_t, std::string> alertRoutes;
    // The target event streams get now: the chosen sink while it exists, else empty (the default).
    std::string alertTarget;
    // The alert device the listeners last heard of (node name).
    std::string alertPublished;

    ProcessObjectTable processes{pw::processIDBase};
    // The identity of each pid that has stream nodes now; forgotten with its last node, so that
    // the thousands of short-lived players of a long session (notification sounds, previews)
    // leave nothing behind.
    std::map<std::int32_t, PipeWireAppIdentity> identityByPID;

    std::map<AudioObjectID, TapDescription> taps;
    AudioObjectID nextTapSequence = 1;
    std::map<AudioObjectID, std::unique_ptr<pw::Aggregate>> aggregates;
    AudioObjectID nextAggregateSequence = 1;
    AudioDeviceIOProcID nextProcID = 1;

    PropertyListenerRegistry listeners;
    // Declares the moved streams' latency beyond our own life (see PipeWireLatencyGuard.h).
    std::unique_ptr<PipeWireLatencyGuardClient> latencyGuard;

    // Reconnecting after the daemon went away: a thread of its own (never a real-time one) waits
    // for `reconnectWanted`, releases what belonged to the dead daemon, then tries again with a
    // growing delay. Its mutex is taken after the loop lock, never before it.
    std::thread reconnectThread;
    Mutex reconnectMutex;
    ConditionVariable reconnectWake;
    bool reconnectWanted GUARDED_BY(reconnectMutex) = false;
    bool reconnectStop GUARDED_BY(reconnectMutex) = false;

    // Connection.
    // Connects a new core, reads the graph and cleans what a crashed run left; sets `established`
    // on success. On failure nothing of the attempt is kept.
    bool establishLocked(std::string& error);
    // The core's connection broke (loop thread, inside the core's error event): wakes the
    // reconnect thread, which does the rest outside the event.
    void connectionBrokeLocked();
    // Forgets the dead daemon's objects, tells the listeners, and disconnects the old core.
    void connectionLostLocked();
    // Destroys every proxy of the current core, the core itself, and empties the mirror.
    void releaseConnectionLocked();
    // What an aggregate made on the daemon that went away: its node, links and moves are gone.
    void forgetServerObjectsLocked(pw::Aggregate& aggregate);
    // Tells the listeners that every list and default may have changed.
    void publishEverythingLocked();
    void reconnectLoop();
    void stopReconnecting();
    void log(const std::string& message) const;
    bool waitLocked(const std::function<bool()>& done);
    bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool roundTripLocked();
    void cleanLeftoversLocked();

    // Registry and events (loop thread).
    void handleGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void handleGlobalRemove(std::uint32_t id);
    void handleNodeInfo(pw::Node& node, const pw_node_info* info);
    void handleClientInfo(pw::Client& client, const pw_client_info* info);
    void handleNodeProps(pw::Node& node, const spa_pod* param);
    void handleRoute(pw::Card& card, const spa_pod* param);
    void notifyVolumeLocked(const pw::Node& node);
    // Sets the volume of every stream node of the pid (each scaled, keeping its balance);
    // unspecified when none took it.
    OSStatus setStreamVolumeLocked(std::int32_t pid, float scalar);
    // The highest stream volume written ('pvol', cubic): the desktop's 150 %.
    static constexpr float maxStreamVolume = 1.5f;
    void handleMetadata(std::uint32_t subject, const char* key, const char* type, const char* value);
    void refreshStreamIdentityLocked(pw::Node& node);
    void refreshProcessesLocked();
    void notifyLocked(AudioObjectID object, const AudioObjectPropertyAddress& address);

    // Queries.
    [[nodiscard]] pw::Node* nodeByName(const std::string& name) const;
    [[nodiscard]] pw::Node* deviceNode(AudioObjectID object) const;
    // The card of a sink or source node and its active route, when the node is a card's (a real
    // card's volume is the route's); null for virtual devices.
    [[nodiscard]] pw::Card* cardOf(const pw::Node& node) const;
    [[nodiscard]] pw::Route* routeOf(const pw::Node& node) const;
    [[nodiscard]] std::int32_t pidOfProcessObject(AudioObjectID object) const;
    [[nodiscard]] std::uint32_t deviceChannelCount(const pw::Node& node, bool playbackSide) const;
    OSStatus readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioPropertyValue& outValue,
                        bool& outSettable) const;
    static std::uint32_t transportOf(const pw::Properties& props);

    // Card profiles and who records from a source (PipeWireProfiles.cpp).
    // An EnumProfile or Profile param of a card (loop thread).
    void handleCardProfile(pw::Card& card, std::uint32_t id, std::uint32_t enumerationIndex, const spa_pod* param);
    // 'prf#', 'prof' and 'orec' of a device node; nullopt for every other property.
    std::optional<OSStatus> readCardPropertyLocked(const pw::Node& node, const AudioObjectPropertyAddress& address,
                                                   AudioPropertyValue& outValue, bool& outSettable) const;
    OSStatus setCardProfileLocked(const pw::Node& node, const std::string& name);
    // Made by this process: named "quonmixer.*" or made through our own connection.
    [[nodiscard]] bool isOwnNodeLocked(const pw::Node& node) const;
    // A node other than ours is linked to the source's output.
    [[nodiscard]] bool isRecordedByOthersLocked(const pw::Node& source) const;

    // Event sounds (PipeWireAlerts.cpp).
    // The choice kept in the user defaults; empty without a store or a choice.
    [[nodiscard]] std::string storedAlertDevice() const;
    // Sets the alert device (a sink's object id, or 0 to follow the default output), keeps it in the
    // user defaults and moves the event streams there.
    OSStatus chooseAlertDeviceLocked(AudioObjectID device);
    // The sink event sounds play on: the chosen one while it exists, else the default output.
    [[nodiscard]] std::string alertSinkNameLocked() const;
    // A stream that appeared or whose properties changed gets the route of event sounds; a sink that
    // appeared may be the chosen one.
    void alertNodeChangedLocked(pw::Node& node);
    void alertNodeRemovedLocked(const pw::Node& node);
    // Brings every event stream to the current route when it changed (always with `force`), and tells
    // the listeners when the alert device did.
    void applyAlertRouteLocked(bool force = false);
    // Sets (or, with an empty target, takes back) our target.object of one event stream.
    void setAlertTargetLocked(std::uint32_t stream, const std::string& target);
    // Takes back every target we set (the backend goes), and waits until the daemon has them.
    void releaseAlertRoutesLocked();
    // The daemon went away: its stream ids name nothing any more.
    void forgetAlertRoutesLocked();

    // Taps and aggregates (PipeWireTaps.cpp).
    [[nodiscard]] bool tapSelectsLocked(const TapDescription& tap, std::int32_t pid) const;
    void streamAppearedLocked(pw::Node& stream);
    void portAppearedLocked(const pw::Port& port);
    void linkMeterPortLocked(pw::Aggregate& aggregate, std::size_t tapIndex, const pw::Port& port);
    void moveStreamLocked(pw::Aggregate& aggregate, std::uint32_t streamNode);
    void holdLatencyLocked(pw::Aggregate& aggregate, const pw::Node& stream);
    // Waits (at most a second: a stream the session manager does not link again must not hold up
    // a quit) until the session manager has linked every one of `streams` to a node other than our
    // private sink and filter.
    void waitForStreamsBackLocked(const pw::Aggregate& aggregate, const std::vector<std::uint32_t>& streams);
    void startMovesLocked(pw::Aggregate& aggregate);
    void restoreMovesLocked(pw::Aggregate& aggregate);
    // Gives a stream back a target.object of its own: `saved` (what it had before we moved it) when
    // there is one, else the node its target.node names, else none.
    void giveBackTargetLocked(std::uint32_t stream, const std::optional<std::pair<std::string, std::string>>& saved);
    pw_proxy* createLinkLocked(std::uint32_t outNode, std::uint32_t outPort, std::uint32_t inNode,
                               std::uint32_t inPort);
    bool linkToDeviceLocked(pw::Aggregate& aggregate);
    void destroyAggregateLocked(AudioObjectID id);
    static void stopProcAndWait(pw::Aggregate& aggregate, pw::ProcSlot& slot);
};

} // namespace quon
