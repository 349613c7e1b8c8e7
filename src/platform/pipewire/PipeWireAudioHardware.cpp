/*
 * Connects to a PipeWire daemon on its own thread loop and mirrors its nodes, ports, links,
 * clients, cards and default metadata, filled from registry and proxy events. It exposes the
 * mirror as audio objects: sinks and sources as devices numbered from deviceIDBase, processes
 * built from their streams' pids, plus taps and aggregates. Event handlers run on the loop thread
 * with the loop lock held, and public calls take it through LoopLock. A separate reconnect thread
 * waits for a broken connection, tears the mirror down and retries establishLocked with a growing
 * delay. Listeners hear changes only while the connection is established.
 */
#include "platform/pipewire/PipeWireAudioHardwareImpl.h"

#include "kit/logging/QuonAppLogger.h"
#include "platform/pipewire/PipeWireAppIdentity.h"
#include "runtime/DispatchQueue.h"

#include <spa/param/audio/raw.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cmath>
#include <mutex> // std::call_once
#include <optional>

#if defined(__clang__)
// PipeWire's public SPA macros (pod builders and parsers) expand to GNU statement expressions,
// which clang's -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

namespace pw {

// Items with a null key or value are skipped; a later duplicate key overwrites an earlier one.
Properties copyDict(const spa_dict* dict) {
    Properties properties;
    if (dict == nullptr) return properties;
    for (std::uint32_t i = 0; i < dict->n_items; ++i) {
        const auto& item = dict->items[i];
        if (item.key != nullptr && item.value != nullptr) properties[item.key] = item.value;
    }
    return properties;
}

std::string Node::name() const {
    auto found = props.find(PW_KEY_NODE_NAME);
    return found == props.end() ? std::string() : found->second;
}

// rfind with position 0 can only match at the start, so this is a starts-with test on the node
// name.
bool Node::isOurs() const { return name().rfind(ownNodePrefix, 0) == 0; }

// Collects the node's input ports that are not monitors and sorts them by port index; the stable
// sort keeps the map's id order among equal indices, such as several unparsable ones.
std::vector<const Port*> playbackPortsInOrder(const std::map<std::uint32_t, Port>& ports, std::uint32_t node) {
    std::vector<const Port*> playback;
    for (const auto& [id, port] : ports)
        if (port.node == node && !port.output && !port.monitor) playback.push_back(&port);
    std::stable_sort(playback.begin(), playback.end(),
                     [](const Port* a, const Port* b) { return a->index < b->index; });
    return playback;
}

// True when at least one proc slot reports running; an aggregate with no slots gives false.
bool Aggregate::anyRunning() const {
    return std::any_of(procs.begin(), procs.end(), [](const ProcSlot& slot) { return slot.running.load(); });
}

namespace {

std::string value(const Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

NodeKind kindOf(const Properties& properties) {
    const std::string mediaClass = value(properties, PW_KEY_MEDIA_CLASS);
    // Nodes whose name starts with ownNodePrefix are classed as other before their media class is
    // read, so they never appear as devices or streams.
    if (value(properties, PW_KEY_NODE_NAME).rfind(ownNodePrefix, 0) == 0) return NodeKind::other;
    if (mediaClass == "Audio/Sink") return NodeKind::sink;
    if (mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual") return NodeKind::source;
    if (mediaClass == "Stream/Output/Audio") return NodeKind::stream;
    return NodeKind::other;
}

// Empty text or any trailing non-digit ("12a") gives SPA_ID_INVALID; "42" gives 42.
std::uint32_t parseID(const std::string& text) {
    if (text.empty()) return SPA_ID_INVALID;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') return SPA_ID_INVALID;
    return static_cast<std::uint32_t>(parsed);
}

// The node name inside a default-node metadata value ({"name": "…"}).
std::string nameFromJSON(const char* text) {
    if (text == nullptr) return {};
    // Parsed without exceptions: malformed JSON, a non-object, or a missing or non-string name all
    // give an empty name.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return {};
    auto name = parsed.find("name");
    if (name == parsed.end() || !name->is_string()) return {};
    return name->get<std::string>();
}

} // namespace
} // namespace pw

using namespace pw;

// ------------------------------------------------------------------------------------------------
// Event tables

namespace {

// Records the sequence number of a finished core sync; roundTripLocked waits until lastDoneSeq
// reaches the number it sent, and the signal wakes it to check.
void onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
    if (id == PW_ID_CORE) impl->lastDoneSeq = seq;
    pw_thread_loop_signal(impl->loop, false);
}

// Keeps the daemon's version string for serverVersion and the reconnect log line; info without a
// version leaves the previous one.
void onCoreInfo(void* data, const pw_core_info* info) {
    auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
    if (info != nullptr && info->version != nullptr) impl->serverVersion = info->version;
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    auto* impl = static_cast<PipeWireAudioHardware::Impl*>(data);
    // The connection itself broke (the daemon crashed or was restarted): errors of single objects
    // come with their own id.
    if (id == PW_ID_CORE && res == -EPIPE && impl->connected) impl->connectionBrokeLocked();
    // Signalled after any error, so a waiter checks connected again and stops waiting on a dead
    // connection.
    pw_thread_loop_signal(impl->loop, false);
}

// The event tables are built once at static initialization and zero-filled, so unused callbacks
// stay null, and each carries the version PipeWire checks before calling a member.
const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.info = onCoreInfo;
    events.done = onCoreDone;
    events.error = onCoreError;
    return events;
}();

// The permissions and interface version offered with the global are not used; only its id, type
// and properties are.
void onRegistryGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                      const spa_dict* props) {
    static_cast<PipeWireAudioHardware::Impl*>(data)->handleGlobal(id, type, props);
}

void onRegistryGlobalRemove(void* data, std::uint32_t id) {
    static_cast<PipeWireAudioHardware::Impl*>(data)->handleGlobalRemove(id);
}

const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onRegistryGlobal;
    events.global_remove = onRegistryGlobalRemove;
    return events;
}();

// Node proxies carry the Node itself as listener data, and Node::owner leads back to the Impl.
void onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Node*>(data);
    node->owner->handleNodeInfo(*node, info);
}

// Only Props params are passed on; any other param the node sends is dropped.
void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    auto* node = static_cast<Node*>(data);
    if (id == SPA_PARAM_Props && param != nullptr) node->owner->handleNodeProps(*node, param);
}

const pw_node_events nodeEvents = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = onNodeInfo;
    events.param = onNodeParam;
    return events;
}();

void onClientInfo(void* data, const pw_client_info* info) {
    auto* client = static_cast<Client*>(data);
    client->owner->handleClientInfo(*client, info);
}

const pw_client_events clientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = onClientInfo;
    return events;
}();

// Route params feed per-device volume and mute; EnumProfile and Profile params both go to
// handleCardProfile, with the id telling which one arrived.
void onCardParam(void* data, int, std::uint32_t id, std::uint32_t index, std::uint32_t, const spa_pod* param) {
    auto* card = static_cast<Card*>(data);
    if (id == SPA_PARAM_Route && param != nullptr) card->owner->handleRoute(*card, param);
    if ((id == SPA_PARAM_EnumProfile || id == SPA_PARAM_Profile) && param != nullptr)
        card->owner->handleCardProfile(*card, id, index, param);
}

const pw_device_events cardEvents = [] {
    pw_device_events events{};
    events.version = PW_VERSION_DEVICE_EVENTS;
    events.param = onCardParam;
    return events;
}();

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type, const char* text) {
    static_cast<PipeWireAudioHardware::Impl*>(data)->handleMetadata(subject, key, type, text);
    return 0;
}

const pw_metadata_events metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = onMetadataProperty;
    return events;
}();

// Ensures pw_init runs once per process, before the first connection.
std::once_flag initOnce;

} // namespace

// ------------------------------------------------------------------------------------------------
// Connection

PipeWireAudioHardware::Impl::~Impl() {
    if (loop == nullptr) return;
    // The reconnect thread is stopped and joined first, so it cannot start a new connection while
    // this one is torn down.
    stopReconnecting();
    {
        LoopLock lock(loop);
        // Aggregates and alert routes are taken down while the core is still connected, since both
        // act through its proxies and metadata; only then is the connection released.
        while (!aggregates.empty())
            destroyAggregateLocked(aggregates.begin()->first);
        releaseAlertRoutesLocked();
        releaseConnectionLocked();
    }
    // pw_thread_loop_stop is called without the loop lock held, and the context is destroyed only
    // after the loop thread has stopped.
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
}

// Destroys every proxy of the current core and clears all mirrored state, including the default
// names and alert bookkeeping. It then refreshes processes; with no nodes left, the process table
// empties.
void PipeWireAudioHardware::Impl::releaseConnectionLocked() {
    // Our listeners sit in the proxies' hook lists: unhook and destroy the proxies before the core
    // goes, which would free what is left of them under our hooks.
    for (auto& [id, node] : nodes) {
        if (node->proxy != nullptr) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
    }
    nodes.clear();
    for (auto& [id, client] : clients) {
        if (client->proxy != nullptr) {
            spa_hook_remove(&client->listener);
            pw_proxy_destroy(client->proxy);
        }
    }
    clients.clear();
    for (auto& [id, card] : cards) {
        if (card->proxy != nullptr) {
            spa_hook_remove(&card->listener);
            pw_proxy_destroy(card->proxy);
        }
    }
    cards.clear();
    // The metadata and registry handles are proxies underneath, so they are destroyed the same
    // way, and their pointers are nulled so later calls see them as gone.
    if (metadata != nullptr) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
    }
    // Link watches hold proxies of this core too.
    links.clear();
    if (registry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    connected = false;
    ports.clear();
    links.clear();
    metadataEntries.clear();
    metadataID = SPA_ID_INVALID;
    defaultSinkName.clear();
    defaultSourceName.clear();
    // Only the bookkeeping is dropped here, because the metadata proxy that could undo the routes
    // is already gone.
    forgetAlertRoutesLocked();
    refreshProcessesLocked();
}

// Drops an aggregate's links, filter and sink proxy once the daemon is gone and marks it failed;
// the Aggregate itself stays in aggregates.
void PipeWireAudioHardware::Impl::forgetServerObjectsLocked(Aggregate& aggregate) {
    aggregate.failed = true;
    for (auto& [node, proxies] : aggregate.meterLinks)
        for (auto* proxy : proxies)
            pw_proxy_destroy(proxy);
    aggregate.meterLinks.clear();
    aggregate.meterLinkedPorts.clear();
    for (auto* proxy : aggregate.deviceLinks)
        pw_proxy_destroy(proxy);
    aggregate.deviceLinks.clear();
    if (aggregate.filter != nullptr) {
        // Takes the node out of the data loop first, so the callback is not running once it returns.
        spa_hook_remove(&aggregate.filterListener);
        pw_filter_destroy(aggregate.filter);
        aggregate.filter = nullptr;
    }
    aggregate.inPorts.clear();
    aggregate.outPorts.clear();
    if (aggregate.sink != nullptr) pw_proxy_destroy(aggregate.sink);
    aggregate.sink = nullptr;
    aggregate.nodeID = SPA_ID_INVALID;
    // The stream ids of the dead daemon name nothing (or something else) on the next one.
    aggregate.moved.clear();
    aggregate.returning.clear();
    aggregate.movesActive = false;
}

// Runs from the core error callback on the loop thread. It only flags the break and wakes the
// reconnect thread, which does the teardown under the loop lock itself.
void PipeWireAudioHardware::Impl::connectionBrokeLocked() {
    connected = false;
    {
        MutexLock lock(reconnectMutex);
        reconnectWanted = true;
    }
    reconnectWake.notify_all();
}

void PipeWireAudioHardware::Impl::connectionLostLocked() {
    // Aggregates drop their proxies first, while the core those proxies belong to still exists.
    for (auto& [id, aggregate] : aggregates)
        forgetServerObjectsLocked(*aggregate);
    releaseConnectionLocked();
    // Heard only when the mirror was complete; an attempt that broke half-way told nobody anything.
    publishEverythingLocked();
    established = false;
}

void PipeWireAudioHardware::Impl::publishEverythingLocked() {
    for (auto selector : {AudioSelector::deviceList, AudioSelector::processList, AudioSelector::defaultOutputDevice,
                          AudioSelector::defaultSystemOutputDevice, AudioSelector::defaultInputDevice})
        notifyLocked(kAudioObjectSystemObject, {selector});
}

// Sets stopping under the loop lock and reconnectStop under reconnectMutex, each checked by
// reconnectLoop at its matching stage, so the thread leaves wherever it waits; then joins it.
void PipeWireAudioHardware::Impl::stopReconnecting() {
    {
        LoopLock lock(loop);
        stopping = true;
        pw_thread_loop_signal(loop, false);
    }
    {
        MutexLock lock(reconnectMutex);
        reconnectStop = true;
    }
    reconnectWake.notify_all();
    if (reconnectThread.joinable()) reconnectThread.join();
}

// Each pass waits for a break, tears the mirror down at once, sleeps for the current delay, then
// tries establishLocked. A failure doubles the delay up to reconnectDelayMax and success resets
// it; with a reconnectDelay of 1 s, failing attempts wait 1, 2 and then 4 s.
void PipeWireAudioHardware::Impl::reconnectLoop() {
    auto delay = options.reconnectDelay;
    for (;;) {
        {
            MutexLock lock(reconnectMutex);
            // Sleeps until a break is reported or shutdown begins.
            reconnectWake.wait(lock, [&]() REQUIRES(reconnectMutex) { return reconnectStop || reconnectWanted; });
            if (reconnectStop) return;
        }
        {
            // At once: the engine must stop using the dead daemon's objects before anything else.
            LoopLock lock(loop);
            if (stopping) return;
            // A core that is still set with connected false marks a break not yet handled;
            // connectionLostLocked nulls core, so later passes skip this.
            if (core != nullptr && !connected) {
                if (established) log("lost the PipeWire daemon; reconnecting");
                connectionLostLocked();
            }
        }
        {
            MutexLock lock(reconnectMutex);
            // With a predicate, wait_for returns true only when reconnectStop was set; a plain
            // timeout returns false and moves on to the attempt.
            if (reconnectWake.wait_for(lock, delay, [&]() REQUIRES(reconnectMutex) { return reconnectStop; })) return;
        }
        LoopLock lock(loop);
        if (stopping) return;
        std::string error;
        if (core == nullptr && establishLocked(error)) {
            ++reconnects;
            delay = options.reconnectDelay;
            log("reconnected to PipeWire " + serverVersion);
            publishEverythingLocked();
        } else {
            delay = std::min(delay * 2, options.reconnectDelayMax);
        }
        MutexLock wantLock(reconnectMutex);
        // reconnectWanted stays true while not established, so the next pass skips the wait for a
        // break and retries after the doubled delay.
        reconnectWanted = !established;
    }
}

bool PipeWireAudioHardware::Impl::waitLocked(const std::function<bool()>& done) {
    return waitLocked(done, options.timeout);
}

// Waits on the loop's condition, with the loop lock released, until done() holds, the connection
// breaks or the deadline passes. On timeout it returns done() once more, so a result that arrived
// at the last moment still counts.
bool PipeWireAudioHardware::Impl::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    timespec deadline{};
    // The deadline is absolute: a timeout of 200 ms adds 200 000 000 ns to the loop's clock.
    pw_thread_loop_get_time(loop, &deadline, static_cast<std::int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
    while (!done()) {
        // Every event handler signals the loop, so a broken connection ends the wait at the next
        // signal rather than at the deadline.
        if (!connected) return false;
        if (pw_thread_loop_timed_wait_full(loop, &deadline) != 0) return done();
    }
    return true;
}

bool PipeWireAudioHardware::Impl::roundTripLocked() {
    if (core == nullptr || !connected) return false;
    // The daemon answers a sync with done only after handling the requests sent before it, so
    // lastDoneSeq reaching seq means their replies and events have been processed.
    const int seq = pw_core_sync(core, PW_ID_CORE, 0);
    return waitLocked([&] { return lastDoneSeq >= seq; });
}

std::unique_ptr<PipeWireAudioHardware> PipeWireAudioHardware::connect(const Options& options, std::string* error) {
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->latencyGuard = std::make_unique<PipeWireLatencyGuardClient>(options.latencyGuardProgram);
    impl->ownPID = static_cast<std::int32_t>(::getpid());
    impl->loop = pw_thread_loop_new("quonmixer-pipewire", nullptr);
    if (impl->loop == nullptr) {
        if (error != nullptr) *error = "cannot create the PipeWire loop";
        return nullptr;
    }
    impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
    if (impl->context == nullptr || pw_thread_loop_start(impl->loop) < 0) {
        if (error != nullptr) *error = "cannot start the PipeWire loop";
        return nullptr;
    }
    {
        LoopLock lock(impl->loop);
        // The stored alert device is loaded before the first connection, so the alert route can be
        // applied as soon as the sinks and the default metadata appear.
        impl->alertDeviceName = impl->storedAlertDevice();
        std::string why;
        if (!impl->establishLocked(why)) {
            if (error != nullptr) *error = why;
            return nullptr;
        }
    }
    // The reconnect thread starts only after a successful first connection. It holds a raw
    // pointer, which stays valid because the Impl destructor joins the thread before the Impl
    // goes.
    impl->reconnectThread = std::thread([raw = impl.get()] { raw->reconnectLoop(); });
    return std::unique_ptr<PipeWireAudioHardware>(new PipeWireAudioHardware(std::move(impl)));
}

bool PipeWireAudioHardware::Impl::establishLocked(std::string& error) {
    // Cleared first, so notifyLocked stays silent while the registry fills the mirror.
    established = false;
    pw_properties* props = nullptr;
    if (!options.remoteName.empty()) props = pw_properties_new(PW_KEY_REMOTE_NAME, options.remoteName.c_str(), nullptr);
    core = pw_context_connect(context, props, 0);
    if (core == nullptr) {
        error = "no PipeWire daemon answers";
        return false;
    }
    connected = true;
    // Reset so that round trips on the new core compare only against its own done sequence
    // numbers.
    lastDoneSeq = -1;
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    // The first round trip delivers the globals, the second what binding them returned.
    if (!roundTripLocked() || !roundTripLocked()) {
        releaseConnectionLocked();
        error = "the PipeWire daemon does not answer";
        return false;
    }
    // Stale targets are cleared only after both round trips, when nodes and metadata are known, so
    // a target that names one of our live nodes is not taken for a leftover.
    cleanLeftoversLocked();
    // The daemon can break during the writes and round trip of cleanLeftoversLocked; onCoreError
    // then clears connected.
    if (!connected) {
        releaseConnectionLocked();
        error = "the PipeWire daemon went away";
        return false;
    }
    established = true;
    return true;
}

void PipeWireAudioHardware::Impl::log(const std::string& message) const {
    QuonAppLogger::shared("QuonMixer").log(QuonLogLevel::info, "audio", message);
}

// Tests by connecting fully with default options apart from the timeout, then dropping the
// connection at once; any failure counts as unavailable.
bool PipeWireAudioHardware::isAvailable(std::chrono::milliseconds timeout) {
    Options options;
    options.timeout = timeout;
    return connect(options) != nullptr;
}

PipeWireAudioHardware::PipeWireAudioHardware(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWireAudioHardware::~PipeWireAudioHardware() = default;

std::string PipeWireAudioHardware::serverVersion() const {
    LoopLock lock(impl_->loop);
    // Until the core info event has given a version, the client library's own version is returned.
    return impl_->serverVersion.empty() ? pw_get_library_version() : impl_->serverVersion;
}

bool PipeWireAudioHardware::roundTrip() {
    LoopLock lock(impl_->loop);
    return impl_->roundTripLocked();
}

int PipeWireAudioHardware::leftoversCleanedAtStart() const {
    LoopLock lock(impl_->loop);
    return impl_->leftoversCleaned;
}

bool PipeWireAudioHardware::isConnected() const {
    LoopLock lock(impl_->loop);
    return impl_->established;
}

int PipeWireAudioHardware::reconnectCount() const {
    LoopLock lock(impl_->loop);
    return impl_->reconnects;
}

std::vector<std::string> PipeWireAudioHardware::ownNodeNames() const {
    LoopLock lock(impl_->loop);
    std::vector<std::string> names;
    for (const auto& [id, node] : impl_->nodes)
        if (node->isOurs()) names.push_back(node->name());
    // Sorted so that the list does not depend on node ids.
    std::sort(names.begin(), names.end());
    return names;
}

// Names of the nodes that any stream of the process feeds through a link, each listed once in set
// order; links whose ends are not mirrored are skipped.
std::vector<std::string> PipeWireAudioHardware::linkedTargetsOfProcess(std::int32_t pid) const {
    LoopLock lock(impl_->loop);
    std::set<std::string> names;
    for (const auto& [id, link] : impl_->links) {
        auto out = impl_->nodes.find(link.outNode);
        auto in = impl_->nodes.find(link.inNode);
        if (out == impl_->nodes.end() || in == impl_->nodes.end()) continue;
        if (out->second->kind == NodeKind::stream && out->second->pid == pid) names.insert(in->second->name());
    }
    return {names.begin(), names.end()};
}

std::vector<std::uint32_t> PipeWireAudioHardware::streamNodesOfProcess(std::int32_t pid) const {
    LoopLock lock(impl_->loop);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, node] : impl_->nodes)
        if (node->kind == NodeKind::stream && node->pid == pid) ids.push_back(id);
    return ids;
}

// ------------------------------------------------------------------------------------------------
// Registry

void PipeWireAudioHardware::Impl::handleGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
    // Adds one registry global to the mirror by type. Nodes, clients, audio cards and the default
    // metadata are bound to proxies for their events; ports and links are only recorded from the
    // global's properties.
    const std::string typeName = type == nullptr ? "" : type;
    Properties props = copyDict(dict);
    if (typeName == PW_TYPE_INTERFACE_Node) {
        auto node = std::make_unique<Node>();
        node->owner = this;
        node->id = id;
        node->kind = kindOf(props);
        node->props = std::move(props);
        Node& stored = *node;
        // The Node lives on the heap, so the reference and the listener data pointer stay valid
        // however the map changes.
        nodes[id] = std::move(node);
        // Only sinks, sources and streams are bound; other nodes, ours included, stay as bare
        // property maps that nodeByName can still find.
        if (stored.kind != NodeKind::other) {
            stored.proxy =
                static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            if (stored.proxy != nullptr) {
                pw_node_add_listener(reinterpret_cast<pw_node*>(stored.proxy), &stored.listener, &nodeEvents, &stored);
                // A stream's props carry the volume its application set ('pvol' of its process).
                std::uint32_t params[] = {SPA_PARAM_Props};
                pw_node_subscribe_params(reinterpret_cast<pw_node*>(stored.proxy), params, 1);
            }
        }
        if (stored.kind == NodeKind::stream) refreshStreamIdentityLocked(stored);
        if (stored.kind == NodeKind::sink || stored.kind == NodeKind::source)
            notifyLocked(kAudioObjectSystemObject, {AudioSelector::deviceList});
        // Every node goes through the alert logic: a sink may be the chosen alert device
        // returning, and a stream may be an event stream that needs routing.
        alertNodeChangedLocked(stored);
    } else if (typeName == PW_TYPE_INTERFACE_Port) {
        Port port;
        port.id = id;
        port.node = parseID(value(props, PW_KEY_NODE_ID));
        port.output = value(props, PW_KEY_PORT_DIRECTION) == "out";
        port.monitor = value(props, PW_KEY_PORT_MONITOR) == "true";
        port.index = parseID(value(props, PW_KEY_PORT_ID));
        port.channel = value(props, PW_KEY_AUDIO_CHANNEL);
        port.name = value(props, PW_KEY_PORT_NAME);
        ports[id] = port;
        portAppearedLocked(ports[id]);
    } else if (typeName == PW_TYPE_INTERFACE_Link) {
        Link link;
        link.id = id;
        link.outNode = parseID(value(props, PW_KEY_LINK_OUTPUT_NODE));
        link.inNode = parseID(value(props, PW_KEY_LINK_INPUT_NODE));
        links[id] = std::move(link);
    } else if (typeName == PW_TYPE_INTERFACE_Client) {
        // The global lists few properties; the process ones come with the client's info.
        auto client = std::make_unique<Client>();
        client->owner = this;
        client->id = id;
        client->props = std::move(props);
        client->proxy =
            static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
        if (client->proxy != nullptr)
            pw_client_add_listener(reinterpret_cast<pw_client*>(client->proxy), &client->listener, &clientEvents,
                                   client.get());
        clients[id] = std::move(client);
    } else if (typeName == PW_TYPE_INTERFACE_Device) {
        // Only devices with media class Audio/Device become cards; others are ignored, and their
        // later removal matches nothing.
        if (value(props, PW_KEY_MEDIA_CLASS) == "Audio/Device") {
            auto card = std::make_unique<Card>();
            card->owner = this;
            card->id = id;
            card->proxy =
                static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, 0));
            if (card->proxy != nullptr) {
                pw_device_add_listener(reinterpret_cast<pw_device*>(card->proxy), &card->listener, &cardEvents,
                                       card.get());
                // A card's volumes and mute arrive in its Route params; its available and active
                // profiles arrive in EnumProfile and Profile.
                std::uint32_t params[] = {SPA_PARAM_Route, SPA_PARAM_EnumProfile, SPA_PARAM_Profile};
                pw_device_subscribe_params(reinterpret_cast<pw_device*>(card->proxy), params, 3);
            }
            cards[id] = std::move(card);
        }
    } else if (typeName == PW_TYPE_INTERFACE_Metadata) {
        // Only the first metadata named "default" is bound; another one is ignored while the first
        // is held.
        if (value(props, PW_KEY_METADATA_NAME) == "default" && metadata == nullptr) {
            metadataID = id;
            metadata = static_cast<pw_metadata*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
            if (metadata != nullptr) pw_metadata_add_listener(metadata, &metadataListener, &metadataEvents, this);
            // Forced, so every known event stream gets its target now that there is metadata to
            // write it into.
            applyAlertRouteLocked(true);
        }
    }
    // Each global wakes waitLocked callers, whose conditions may depend on the new object.
    pw_thread_loop_signal(loop, false);
}

// The id is looked up in nodes, ports, links, cards, clients and finally the metadata, stopping at
// the first that holds it.
void PipeWireAudioHardware::Impl::handleGlobalRemove(std::uint32_t id) {
    if (auto found = nodes.find(id); found != nodes.end()) {
        // The node is moved out before erasing, so it can still be read for notifications and the
        // alert logic after it leaves the map.
        std::unique_ptr<Node> node = std::move(found->second);
        nodes.erase(found);
        if (node->proxy != nullptr) {
            spa_hook_remove(&node->listener);
            pw_proxy_destroy(node->proxy);
        }
        for (auto& [aggregateID, aggregate] : aggregates) {
            // A removed stream is dropped from every aggregate's moved and returning sets and its
            // meter links are destroyed; a removed aggregate sink marks that aggregate failed.
            aggregate->moved.erase(id);
            aggregate->returning.erase(id);
            if (auto made = aggregate->meterLinks.find(id); made != aggregate->meterLinks.end()) {
                for (auto* proxy : made->second)
                    pw_proxy_destroy(proxy);
                aggregate->meterLinks.erase(made);
            }
            if (aggregate->nodeID == id) aggregate->failed = true;
        }
        metadataEntries.erase(id);
        if (node->kind == NodeKind::sink || node->kind == NodeKind::source)
            notifyLocked(kAudioObjectSystemObject, {AudioSelector::deviceList});
        alertNodeRemovedLocked(*node);
        // Only the removal of a stream can change the process table.
        if (node->kind == NodeKind::stream) refreshProcessesLocked();
    } else if (auto port = ports.find(id); port != ports.end()) {
        for (auto& [aggregateID, aggregate] : aggregates)
            aggregate->meterLinkedPorts.erase(id);
        ports.erase(port);
    } else if (links.erase(id) > 0) {
    } else if (auto card = cards.find(id); card != cards.end()) {
        if (card->second->proxy != nullptr) {
            spa_hook_remove(&card->second->listener);
            pw_proxy_destroy(card->second->proxy);
        }
        cards.erase(card);
    } else if (auto client = clients.find(id); client != clients.end()) {
        if (client->second->proxy != nullptr) {
            spa_hook_remove(&client->second->listener);
            pw_proxy_destroy(client->second->proxy);
        }
        clients.erase(client);
    } else if (id == metadataID && metadata != nullptr) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        metadataEntries.clear();
    }
    pw_thread_loop_signal(loop, false);
}

void PipeWireAudioHardware::Impl::handleNodeInfo(Node& node, const pw_node_info* info) {
    if (info == nullptr) return;
    // Props are merged key by key, so keys an update leaves out keep their old values.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        for (auto& [key, text] : copyDict(info->props))
            node.props[key] = text;
        if (node.kind == NodeKind::stream) refreshStreamIdentityLocked(node);
        alertNodeChangedLocked(node);
    }
    if ((info->change_mask & PW_NODE_CHANGE_MASK_STATE) != 0) {
        // Only the RUNNING state counts as running; refreshProcessesLocked turns this into each
        // process's running flag.
        node.running = info->state == PW_NODE_STATE_RUNNING;
        if (node.kind == NodeKind::stream) refreshProcessesLocked();
    }
    pw_thread_loop_signal(loop, false);
}

// A client's process properties usually arrive only with its info, so streams naming this client
// are identified again now; the id is compared as decimal text against each stream's client id
// property.
void PipeWireAudioHardware::Impl::handleClientInfo(Client& client, const pw_client_info* info) {
    if (info == nullptr || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0 || info->props == nullptr) return;
    for (auto& [key, text] : copyDict(info->props))
        client.props[key] = text;
    const std::string clientID = std::to_string(client.id);
    for (auto& [id, node] : nodes)
        if (node->kind == NodeKind::stream && value(node->props, PW_KEY_CLIENT_ID) == clientID)
            refreshStreamIdentityLocked(*node);
    pw_thread_loop_signal(loop, false);
}

// Reads channel volumes and mute from a Props param into the node, and notifies only when one of
// them actually changed.
void PipeWireAudioHardware::Impl::handleNodeProps(Node& node, const spa_pod* param) {
    if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop = nullptr;
    bool changed = false;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_PROP_channelVolumes) {
            float volumes[SPA_AUDIO_MAX_CHANNELS];
            // At most SPA_AUDIO_MAX_CHANNELS values are copied; a count of 0 leaves the stored
            // volumes as they were.
            const std::uint32_t count =
                spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
            if (count > 0) {
                std::vector<float> fresh(volumes, volumes + count);
                changed = changed || fresh != node.volumes;
                node.volumes = std::move(fresh);
                // hasProps records that the node has reported its own volume at least once, which
                // readLocked needs before it offers a volume without a card route.
                node.hasProps = true;
            }
        } else if (prop->key == SPA_PROP_mute) {
            bool muted = false;
            if (spa_pod_get_bool(&prop->value, &muted) >= 0) {
                changed = changed || muted != node.mute;
                node.mute = muted;
                node.hasProps = true;
            }
        }
    }
    if (changed) notifyVolumeLocked(node);
}

// A stream's change is heard as its process's stream volume, our own streams excepted; a device's
// change as its main volume, scalar volume and mute in the device's scope.
void PipeWireAudioHardware::Impl::notifyVolumeLocked(const Node& node) {
    if (node.kind == NodeKind::stream) {
        if (node.isOurs()) return;
        if (const auto* process = processes.find(node.pid))
            notifyLocked(process->id, {AudioSelector::processStreamVolume, AudioScope::global, AudioElement::main});
        return;
    }
    const AudioObjectPropertyScope scope = node.kind == NodeKind::source ? AudioScope::input : AudioScope::output;
    // Device object ids are the node id plus deviceIDBase; deviceNode reverses this.
    const AudioObjectID device = deviceIDBase + node.id;
    notifyLocked(device, {AudioSelector::virtualMainVolume, scope, AudioElement::main});
    notifyLocked(device, {AudioSelector::volumeScalar, scope, AudioElement::main});
    notifyLocked(device, {AudioSelector::mute, scope, AudioElement::main});
}

// Keeps the latest route for each card device and notifies the sink or source nodes using it, but
// only when its volumes, mute or route index differ from before.
void PipeWireAudioHardware::Impl::handleRoute(Card& card, const spa_pod* param) {
    auto route = Route::parse(param);
    if (!route) return;
    auto [it, inserted] = card.routes.try_emplace(route->device, *route);
    const bool changed = inserted || it->second.volumes != route->volumes || it->second.mute != route->mute ||
                         it->second.index != route->index;
    it->second = std::move(*route);
    if (!changed) return;
    for (const auto& [id, node] : nodes)
        if ((node->kind == NodeKind::sink || node->kind == NodeKind::source) && routeOf(*node) == &it->second)
            notifyVolumeLocked(*node);
}

Card* PipeWireAudioHardware::Impl::cardOf(const Node& node) const {
    auto found = cards.find(parseID(value(node.props, PW_KEY_DEVICE_ID)));
    return found == cards.end() ? nullptr : found->second.get();
}

// A node reaches its route through two properties: its device id names the card and
// card.profile.device names the route on it. Either one missing gives null, and the node's own
// props are used instead.
Route* PipeWireAudioHardware::Impl::routeOf(const Node& node) const {
    Card* card = cardOf(node);
    if (card == nullptr) return nullptr;
    const std::uint32_t cardDevice = parseID(value(node.props, "card.profile.device"));
    if (cardDevice == SPA_ID_INVALID) return nullptr;
    auto found = card->routes.find(static_cast<std::int32_t>(cardDevice));
    return found == card->routes.end() ? nullptr : &found->second;
}

// A null key clears all of the subject's entries and a null value removes that key; otherwise the
// entry is stored with its type, empty for a null type.
void PipeWireAudioHardware::Impl::handleMetadata(std::uint32_t subject, const char* key, const char* type,
                                                 const char* text) {
    if (key == nullptr) {
        metadataEntries.erase(subject);
    } else if (text == nullptr) {
        metadataEntries[subject].erase(key);
    } else {
        metadataEntries[subject][key] = {type == nullptr ? "" : type, text};
    }
    // The defaults live on subject PW_ID_CORE as JSON objects; a cleared value gives an empty
    // name, which no node matches.
    if (subject == PW_ID_CORE && key != nullptr) {
        const std::string name = key;
        if (name == "default.audio.sink") {
            defaultSinkName = nameFromJSON(text);
            notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultOutputDevice});
            // A new default sink changes where event sounds go whenever no chosen alert sink is
            // present.
            applyAlertRouteLocked();
        } else if (name == "default.audio.source") {
            defaultSourceName = nameFromJSON(text);
            notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultInputDevice});
        }
    }
    // A saved target that names a node of ours that no longer exists (a crashed run): the stream gets
    // its own target back (or none, the default), so it is never left routed into a dead node.
    if (established && key != nullptr && text != nullptr && std::string(key) == "target.object" &&
        std::string(text).rfind(ownNodePrefix, 0) == 0 && nodeByName(text) == nullptr)
        giveBackTargetLocked(subject, std::nullopt);
    pw_thread_loop_signal(loop, false);
}

void PipeWireAudioHardware::Impl::cleanLeftoversLocked() {
    if (metadata == nullptr) return;
    std::vector<std::pair<std::uint32_t, std::string>> stale;
    for (const auto& [subject, entries] : metadataEntries) {
        for (const auto& [key, entry] : entries) {
            if ((key == "target.object" || key == "target.node") && entry.second.rfind(ownNodePrefix, 0) == 0 &&
                nodeByName(entry.second) == nullptr)
                stale.emplace_back(subject, key);
        }
    }
    for (const auto& [subject, key] : stale) {
        if (key == "target.object") {
            giveBackTargetLocked(subject, std::nullopt);
        } else {
            pw_metadata_set_property(metadata, subject, key.c_str(), nullptr, nullptr);
        }
    }
    // The count is reported by leftoversCleanedAtStart and is overwritten on every connection.
    leftoversCleaned = static_cast<int>(stale.size());
    // A round trip makes the daemon apply the clears before establishLocked continues.
    if (!stale.empty()) roundTripLocked();
}

// A linear search over all nodes, ours included; when names repeat, the first in map order wins.
Node* PipeWireAudioHardware::Impl::nodeByName(const std::string& name) const {
    for (const auto& [id, node] : nodes)
        if (node->name() == name) return node.get();
    return nullptr;
}

// Ids below deviceIDBase or from processIDBase upward are not devices, and a node that is neither
// sink nor source gives null, so streams never pass as devices.
Node* PipeWireAudioHardware::Impl::deviceNode(AudioObjectID object) const {
    if (object < deviceIDBase || object >= processIDBase) return nullptr;
    auto found = nodes.find(object - deviceIDBase);
    if (found == nodes.end()) return nullptr;
    const NodeKind kind = found->second->kind;
    return kind == NodeKind::sink || kind == NodeKind::source ? found->second.get() : nullptr;
}

void PipeWireAudioHardware::Impl::refreshStreamIdentityLocked(Node& node) {
    const Properties* clientProps = nullptr;
    if (auto client = clients.find(parseID(value(node.props, PW_KEY_CLIENT_ID))); client != clients.end())
        clientProps = &client->second->props;
    // An empty map stands for the client of a stream whose client is not mirrored.
    static const Properties none;
    const auto identity = PipeWireAppIdentity::of(node.props, clientProps ? *clientProps : none);
    // True only when the stream goes from no pid to a pid, so streamAppearedLocked does not run
    // again on every later props update.
    const bool identified = node.pid <= 0 && identity.pid > 0;
    node.pid = identity.pid;
    // Each refreshed stream overwrites the identity stored for its pid, so the last one refreshed
    // decides the process's name and icon.
    if (node.pid > 0) identityByPID[node.pid] = identity;
    refreshProcessesLocked();
    // The registry's global carries few properties; the pid usually arrives with the node's info.
    if (identified) streamAppearedLocked(node);
}

// Rebuilds the live processes from all streams with a pid; a process is running if any of its
// streams runs. Pids with no stream left lose their identity before the table is updated with a
// callback that notifies through notifyLocked.
void PipeWireAudioHardware::Impl::refreshProcessesLocked() {
    std::map<std::int32_t, ProcessObjectTable::Live> live;
    for (const auto& [id, node] : nodes) {
        if (node->kind != NodeKind::stream || node->pid <= 0) continue;
        auto& process = live[node->pid];
        process.running = process.running || node->running;
        identityByPID[node->pid].describe(process);
    }
    std::erase_if(identityByPID, [&](const auto& entry) { return !live.contains(entry.first); });
    processes.update(
        live, [&](AudioObjectID object, const AudioObjectPropertyAddress& address) { notifyLocked(object, address); });
}

std::int32_t PipeWireAudioHardware::Impl::pidOfProcessObject(AudioObjectID object) const {
    return processes.pidOf(object);
}

// ------------------------------------------------------------------------------------------------
// Listeners

void PipeWireAudioHardware::Impl::notifyLocked(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // While the mirror is filled (at start and after a reconnect) its state is partial; the
    // listeners hear once it is complete.
    if (established) listeners.notify(object, address);
}

OSStatus PipeWireAudioHardware::addPropertyListenerBlock(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address,
                                                         DispatchQueue& queue, AudioObjectPropertyListenerBlock block) {
    return impl_->listeners.add(object, address, queue, std::move(block));
}

OSStatus PipeWireAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                            const AudioObjectPropertyAddress& address,
                                                            DispatchQueue& queue,
                                                            const AudioObjectPropertyListenerBlock& block) {
    return impl_->listeners.remove(object, address, queue, block);
}

// ------------------------------------------------------------------------------------------------
// Properties

bool PipeWireAudioHardware::supportsProcessTaps() const {
    LoopLock lock(impl_->loop);
    return impl_->established;
}

std::uint32_t PipeWireAudioHardware::Impl::deviceChannelCount(const Node& node, bool playbackSide) const {
    std::uint32_t count = 0;
    for (const auto& [id, port] : ports) {
        if (port.node != node.id || port.monitor) continue;
        if (playbackSide ? !port.output : port.output) ++count;
    }
    if (count > 0) return count;
    const auto channels = parseID(value(node.props, PW_KEY_AUDIO_CHANNELS));
    return channels == SPA_ID_INVALID || channels == 0 ? 2 : channels;
}

// Answers every property read and gates has, size and set calls too. The object id range selects
// the kind (system object, device node, process, tap, aggregate), and outSettable tells
// setPropertyData what may be written.
OSStatus PipeWireAudioHardware::Impl::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioPropertyValue& outValue, bool& outSettable) const {
    outSettable = false;
    const auto selector = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::deviceList) {
            std::vector<AudioObjectID> ids;
            for (const auto& [id, node] : nodes)
                if (node->kind == NodeKind::sink || node->kind == NodeKind::source) ids.push_back(deviceIDBase + id);
            outValue = std::move(ids);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::processList) {
            outValue = processes.ids();
            return AudioStatus::ok;
        }
        auto idOf = [&](const std::string& name, NodeKind kind) -> std::uint32_t {
            const Node* node = nodeByName(name);
            // 0 means no device, given when the default's name matches no node of the expected
            // kind.
            return node != nullptr && node->kind == kind ? deviceIDBase + node->id : 0;
        };
        if (selector == AudioSelector::defaultOutputDevice) {
            outSettable = true;
            outValue = idOf(defaultSinkName, NodeKind::sink);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::defaultSystemOutputDevice) {
            outSettable = true;
            // The system output follows the chosen alert sink while it is present, else the
            // default sink.
            outValue = idOf(alertSinkNameLocked(), NodeKind::sink);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::defaultInputDevice) {
            outSettable = true;
            outValue = idOf(defaultSourceName, NodeKind::source);
            return AudioStatus::ok;
        }
        return AudioStatus::unknownProperty;
    }
    if (const Node* node = deviceNode(object)) {
        // A status from readCardPropertyLocked ends the read; no status moves on to the node's own
        // properties.
        if (auto status = readCardPropertyLocked(*node, address, outValue, outSettable)) return *status;
        const bool isSink = node->kind == NodeKind::sink;
        if (address.scope == AudioScope::global) {
            if (selector == AudioSelector::objectName) {
                std::string name = value(node->props, PW_KEY_NODE_DESCRIPTION);
                if (name.empty()) name = value(node->props, PW_KEY_NODE_NICK);
                if (name.empty()) name = node->name();
                outValue = std::move(name);
            } else if (selector == AudioSelector::deviceUID) {
                outValue = node->name();
            } else if (selector == AudioSelector::transportType) {
                outValue = transportOf(node->props);
            } else if (selector == AudioSelector::nominalSampleRate) {
                const auto rate = parseID(value(node->props, PW_KEY_AUDIO_RATE));
                // A missing or zero rate reports the graph's rate.
                outValue = rate == SPA_ID_INVALID || rate == 0 ? graphRate : static_cast<double>(rate);
            } else {
                return AudioStatus::unknownProperty;
            }
            return AudioStatus::ok;
        }
        if (address.scope != AudioScope::input && address.scope != AudioScope::output)
            return AudioStatus::unknownProperty;
        // ownScope is output on a sink and input on a source; the other scope gets an empty stream
        // configuration and no volume.
        const bool ownScope = (address.scope == AudioScope::output) == isSink;
        if (selector == AudioSelector::streamConfiguration) {
            AudioStreamConfiguration layout;
            // One single-channel buffer per channel, counted from the node's ports on its own
            // side, else audio.channels, else 2.
            if (ownScope) layout.bufferChannelCounts.assign(deviceChannelCount(*node, isSink), 1);
            outValue = std::move(layout);
            return AudioStatus::ok;
        }
        // A card's route holds what the user hears; the node's own props are a software volume.
        const Route* route = routeOf(*node);
        // With no route, and before the node has reported Props, there is no volume to show, so
        // the property does not exist.
        if (!ownScope || (!node->hasProps && route == nullptr)) return AudioStatus::unknownProperty;
        const std::vector<float>& volumes =
            route != nullptr && !route->volumes.empty() ? route->volumes : node->volumes;
        // A route that reports mute decides it; otherwise the node's own mute counts.
        const bool muted = route != nullptr && route->mute ? *route->mute : node->mute;
        const auto count = static_cast<AudioObjectPropertyElement>(volumes.size());
        if (selector == AudioSelector::virtualMainVolume || selector == AudioSelector::volumeScalar) {
            if (selector == AudioSelector::virtualMainVolume && address.element != AudioElement::main)
                return AudioStatus::unknownProperty;
            // Channel elements count from 1, so with two volumes elements 1 and 2 are channels and
            // any element above 2 is refused.
            if (volumes.empty() || address.element > count) return AudioStatus::unknownProperty;
            float linear = 0.0f;
            if (address.element == AudioElement::main) {
                for (float v : volumes)
                    linear = std::max(linear, v);
            } else {
                linear = volumes[address.element - 1];
            }
            outSettable = true;
            // Volumes are reported as the cube root of the linear gain, with main being the
            // loudest channel: a gain of 0.125 reads as 0.5, and setPropertyData cubes it back.
            outValue = std::cbrt(std::max(linear, 0.0f));
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::mute) {
            if (address.element != AudioElement::main) return AudioStatus::unknownProperty;
            outSettable = true;
            outValue = static_cast<std::uint32_t>(muted ? 1 : 0);
            return AudioStatus::ok;
        }
        return AudioStatus::unknownProperty;
    }
    // Process objects span processIDBase up to tapIDBase; every selector except the global stream
    // volume is answered by the process table.
    if (object >= processIDBase && object < tapIDBase) {
        if (selector != AudioSelector::processStreamVolume || address.scope != AudioScope::global)
            return processes.read(object, address, outValue);
        const std::int32_t pid = processes.pidOf(object);
        if (pid == 0 || processes.find(pid) == nullptr) return AudioStatus::badObject;
        // The process volume is the loudest channel of any of its streams, ours excepted, again as
        // a cube root; a process whose streams have reported no volume has none.
        std::optional<float> loudest;
        for (const auto& [id, node] : nodes) {
            if (node->kind != NodeKind::stream || node->pid != pid || node->isOurs() || node->volumes.empty()) continue;
            loudest = std::max(loudest.value_or(0.0f), *std::max_element(node->volumes.begin(), node->volumes.end()));
        }
        if (!loudest) return AudioStatus::unknownProperty;
        outSettable = true;
        outValue = std::cbrt(std::max(*loudest, 0.0f));
        return AudioStatus::ok;
    }
    if (auto tap = taps.find(object); tap != taps.end()) {
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        if (selector == AudioSelector::tapUID) {
            outValue = tap->second.uuid;
        } else if (selector == AudioSelector::objectName) {
            outValue = tap->second.name;
        } else {
            return AudioStatus::unknownProperty;
        }
        return AudioStatus::ok;
    }
    if (auto found = aggregates.find(object); found != aggregates.end()) {
        const Aggregate& aggregate = *found->second;
        if (address.scope == AudioScope::global) {
            if (selector == AudioSelector::objectName) {
                outValue = aggregate.nodeName;
            } else if (selector == AudioSelector::deviceUID) {
                outValue = aggregate.uid;
            } else if (selector == AudioSelector::transportType) {
                outValue = AudioTransportCode::aggregate;
            } else if (selector == AudioSelector::nominalSampleRate) {
                outValue = graphRate;
            } else {
                return AudioStatus::unknownProperty;
            }
            return AudioStatus::ok;
        }
        if (selector != AudioSelector::streamConfiguration) return AudioStatus::unknownProperty;
        AudioStreamConfiguration layout;
        if (address.scope == AudioScope::input) {
            // An aggregate's input is one buffer per tap, 1 channel for a mono tap and 2
            // otherwise; its output is one single-channel buffer per output channel.
            for (const auto& tap : aggregate.taps)
                layout.bufferChannelCounts.push_back(tap.isMono ? 1 : 2);
        } else if (address.scope == AudioScope::output) {
            layout.bufferChannelCounts.assign(aggregate.outChannels.size(), 1);
        } else {
            return AudioStatus::unknownProperty;
        }
        outValue = std::move(layout);
        return AudioStatus::ok;
    }
    return AudioStatus::badObject;
}

// Checked in order, first match wins: Bluetooth by bus, API or address; USB by bus; built-in by
// pci or isa bus or an internal or speaker form factor; virtual for the null sink factory,
// node.virtual or no device API; otherwise unknown.
std::uint32_t PipeWireAudioHardware::Impl::transportOf(const Properties& props) {
    const std::string bus = value(props, "device.bus");
    const std::string api = value(props, PW_KEY_DEVICE_API);
    const std::string formFactor = value(props, "device.form-factor");
    const std::string factory = value(props, PW_KEY_FACTORY_NAME);
    if (bus == "bluetooth" || api.rfind("bluez5", 0) == 0 || value(props, "api.bluez5.address") != "")
        return AudioTransportCode::bluetooth;
    if (bus == "usb") return AudioTransportCode::usb;
    if (bus == "pci" || bus == "isa" || formFactor == "internal" || formFactor == "speaker")
        return AudioTransportCode::builtIn;
    if (factory == "support.null-audio-sink" || value(props, PW_KEY_NODE_VIRTUAL) == "true" || api.empty())
        return AudioTransportCode::virtualDevice;
    return AudioTransportCode::unknown;
}

// A property exists exactly when it reads with status ok; the value read is discarded.
bool PipeWireAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue ignored;
    bool settable = false;
    const OSStatus status = impl_->readLocked(object, address, ignored, settable);
    return status == AudioStatus::ok;
}

// Settability comes from the same read, so a property that cannot be read reports its read error
// rather than being shown as read-only.
OSStatus PipeWireAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   bool& outSettable) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue ignored;
    bool settable = false;
    const OSStatus status = impl_->readLocked(object, address, ignored, settable);
    if (status != AudioStatus::ok) return status;
    outSettable = settable;
    return AudioStatus::ok;
}

OSStatus PipeWireAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    std::uint32_t& outDataSize) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue read;
    bool settable = false;
    const OSStatus status = impl_->readLocked(object, address, read, settable);
    if (status != AudioStatus::ok) return status;
    // The size is that of the value actually read, so list properties are sized by their current
    // contents.
    outDataSize = audioPropertyValueByteSize(read);
    return AudioStatus::ok;
}

OSStatus PipeWireAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                AudioPropertyValue& outValue) {
    LoopLock lock(impl_->loop);
    bool settable = false;
    AudioPropertyValue read;
    const OSStatus status = impl_->readLocked(object, address, read, settable);
    // outValue is left untouched when the read fails.
    if (status == AudioStatus::ok) outValue = std::move(read);
    return status;
}

// Reads first, so the same checks apply: an unknown property fails as in a read, a read-only one
// gives illegalOperation, and a value of another variant type than the one read gives
// badPropertySize.
OSStatus PipeWireAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                const AudioPropertyValue& newValue) {
    LoopLock lock(impl_->loop);
    Impl& impl = *impl_;
    AudioPropertyValue current;
    bool settable = false;
    const OSStatus status = impl.readLocked(object, address, current, settable);
    if (status != AudioStatus::ok) return status;
    if (!settable) return AudioStatus::illegalOperation;
    if (current.index() != newValue.index()) return AudioStatus::badPropertySize;
    // No write is sent over a broken connection.
    if (!impl.connected) return AudioStatus::notRunning;

    if (object == kAudioObjectSystemObject) {
        if (address.selector == AudioSelector::defaultSystemOutputDevice)
            return impl.chooseAlertDeviceLocked(std::get<std::uint32_t>(newValue));
        const Node* node = impl.deviceNode(std::get<std::uint32_t>(newValue));
        // Default output and input must name a device that is a sink or a source respectively.
        const bool wantsSink = address.selector != AudioSelector::defaultInputDevice;
        if (node == nullptr || (node->kind == NodeKind::sink) != wantsSink) return AudioStatus::badDevice;
        if (impl.metadata == nullptr) return AudioStatus::notRunning;
        // The configured key is written, not default.audio.sink; defaultSinkName changes only when
        // the daemon's metadata later reports the new default.
        const std::string json = nlohmann::json{{"name", node->name()}}.dump();
        pw_metadata_set_property(impl.metadata, PW_ID_CORE,
                                 wantsSink ? "default.configured.audio.sink" : "default.configured.audio.source",
                                 "Spa:String:JSON", json.c_str());
        // Returns ok once the write is queued, without a round trip.
        return AudioStatus::ok;
    }

    if (address.selector == AudioSelector::processStreamVolume)
        return impl.setStreamVolumeLocked(impl.processes.pidOf(object), std::get<float>(newValue));
    Node* node = impl.deviceNode(object);
    if (node == nullptr || node->proxy == nullptr) return AudioStatus::badObject;
    if (address.selector == AudioSelector::deviceActiveProfile)
        return impl.setCardProfileLocked(*node, std::get<std::string>(newValue));
    Route* route = impl.routeOf(*node);
    Card* card = route != nullptr ? impl.cardOf(*node) : nullptr;
    std::optional<bool> muted;
    std::optional<std::vector<float>> volumes;
    if (address.selector == AudioSelector::mute) {
        muted = std::get<std::uint32_t>(newValue) != 0;
    } else {
        float scalar = std::get<float>(newValue);
        // NaN becomes 0 and the value is clamped to 0..1 before cubing, so 0.5 gives a linear gain
        // of 0.125.
        scalar = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, 1.0f);
        const float linear = scalar * scalar * scalar;
        // A volume write starts from the current per-channel gains, so setting one channel leaves
        // the others unchanged.
        volumes = route != nullptr && !route->volumes.empty() ? route->volumes : node->volumes;
        if (address.element == AudioElement::main) {
            std::fill(volumes->begin(), volumes->end(), linear);
        } else {
            (*volumes)[address.element - 1] = linear;
        }
    }
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    if (card != nullptr && card->proxy != nullptr) {
        // A real card: through its route, as desktop sliders do, so the hardware mixer moves.
        spa_pod* pod =
            Route::buildVolumeChange(builder, route->index, route->device, volumes ? &*volumes : nullptr, muted);
        if (pod == nullptr) return AudioStatus::unspecified;
        pw_device_set_param(reinterpret_cast<pw_device*>(card->proxy), SPA_PARAM_Route, 0, pod);
        // The route mirror is updated at once, so a read right after the set sees the new value
        // before the card's route event arrives.
        if (muted) route->mute = muted;
        if (volumes) route->volumes = std::move(*volumes);
        return AudioStatus::ok;
    }
    spa_pod_frame frame{};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
    // Without a card, only the mute or the volumes go into a Props param on the node, and the node
    // mirror is updated at once in the same way.
    if (muted) {
        spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
        spa_pod_builder_bool(&builder, *muted);
        node->mute = *muted;
    } else {
        spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
        spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, static_cast<std::uint32_t>(volumes->size()),
                              volumes->data());
        node->volumes = std::move(*volumes);
    }
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    // The node's Props event that follows updates the mirror again through handleNodeProps.
    pw_node_set_param(reinterpret_cast<pw_node*>(node->proxy), SPA_PARAM_Props, 0, pod);
    return AudioStatus::ok;
}

// Sets each of the process's streams that has reported volumes, ours excepted, to one level: the
// scalar is clamped to 0..maxStreamVolume and cubed.
OSStatus PipeWireAudioHardware::Impl::setStreamVolumeLocked(std::int32_t pid, float scalar) {
    scalar = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, maxStreamVolume);
    const float linear = scalar * scalar * scalar;
    bool anySet = false;
    for (auto& [id, node] : nodes) {
        if (node->kind != NodeKind::stream || node->pid != pid || node->isOurs() || node->volumes.empty() ||
            node->proxy == nullptr)
            continue;
        // Every channel scaled, the balance between them kept, as a device's main volume.
        std::vector<float> volumes = node->volumes;
        const float loudest = *std::max_element(volumes.begin(), volumes.end());
        for (float& volume : volumes)
            volume = loudest > 0.0f ? volume * linear / loudest : linear;
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof(buffer));
        spa_pod_frame frame{};
        spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
        spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
        spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, static_cast<std::uint32_t>(volumes.size()),
                              volumes.data());
        auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&builder, &frame));
        pw_node_set_param(reinterpret_cast<pw_node*>(node->proxy), SPA_PARAM_Props, 0, pod);
        node->volumes = std::move(volumes);
        anySet = true;
    }
    // When no stream was set, the call gives unspecified and nobody is notified.
    if (!anySet) return AudioStatus::unspecified;
    if (const auto* process = processes.find(pid))
        notifyLocked(process->id, {AudioSelector::processStreamVolume, AudioScope::global, AudioElement::main});
    return AudioStatus::ok;
}

} // namespace quon
