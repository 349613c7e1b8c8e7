#include "platform/pipewire/PipeWireAudioHardwareImpl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__clang__)
// PipeWire's public SPA macros (pod builders and parsers) expand to GNU statement expressions,
// which clang's -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

using namespace pw;

namespace {

// Below any priority the session manager or a device gives a node.
constexpr const char* privateSinkPriority = "-100000";

std::string lowercase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Which side of a stereo tap a stream channel feeds: 0 left, 1 right, 2 both (mono and centre
// channels, and channels without a position).
int sideOf(const std::string& channel) {
    if (channel == "FL" || channel == "RL" || channel == "SL" || channel == "FLC" || channel == "FLW") return 0;
    if (channel == "FR" || channel == "RR" || channel == "SR" || channel == "FRC" || channel == "FRW") return 1;
    return 2;
}

// The filter's real-time process callback: gathers the taps' input into the aggregate's input
// list, hands the device-bound ports' buffers out as its output list, and runs the procs. It only
// touches preallocated storage and atomics.
void onFilterProcess(void* data, spa_io_position* position) {
    auto* aggregate = static_cast<Aggregate*>(data);
    aggregate->inCallback.store(true);
    if (aggregate->hooks.begin != nullptr) aggregate->hooks.begin(aggregate->hooks.context);
    std::uint32_t frames = position != nullptr ? static_cast<std::uint32_t>(position->clock.duration) : 0;
    frames = std::min(frames, Aggregate::maxFrames);

    for (std::size_t t = 0; t < aggregate->taps.size(); ++t) {
        const auto* left = static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->inPorts[2 * t], frames));
        const auto* right = static_cast<const float*>(pw_filter_get_dsp_buffer(aggregate->inPorts[2 * t + 1], frames));
        float* out = aggregate->inputScratch.data() + t * 2 * Aggregate::maxFrames;
        AudioBuffer& buffer = aggregate->inputBuffers[t];
        if (aggregate->taps[t].isMono) {
            for (std::uint32_t i = 0; i < frames; ++i)
                out[i] = 0.5f * ((left != nullptr ? left[i] : 0.0f) + (right != nullptr ? right[i] : 0.0f));
            buffer.dataByteSize = frames * 4;
        } else {
            for (std::uint32_t i = 0; i < frames; ++i) {
                out[2 * i] = left != nullptr ? left[i] : 0.0f;
                out[2 * i + 1] = right != nullptr ? right[i] : 0.0f;
            }
            buffer.dataByteSize = frames * 8;
        }
    }
    for (std::size_t c = 0; c < aggregate->outPorts.size(); ++c) {
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(aggregate->outPorts[c], frames));
        AudioBuffer& buffer = aggregate->outputBuffers[c];
        buffer.data = out != nullptr ? out : aggregate->outputScratch.data();
        buffer.dataByteSize = frames * 4;
        std::memset(buffer.data, 0, frames * sizeof(float));
    }

    AudioBufferList input{static_cast<std::uint32_t>(aggregate->inputBuffers.size()), aggregate->inputBuffers.data()};
    AudioBufferList output{static_cast<std::uint32_t>(aggregate->outputBuffers.size()),
                           aggregate->outputBuffers.data()};
    AudioTimeStamp now;
    if (position != nullptr) {
        now.sampleTime = static_cast<double>(position->clock.position);
        now.hostTime = position->clock.nsec;
    }
    for (auto& slot : aggregate->procs) {
        if (!slot.running.load()) continue;
        slot.function(aggregate->id, &now, &input, &now, &output, &now, slot.clientData);
    }
    if (aggregate->hooks.end != nullptr) aggregate->hooks.end(aggregate->hooks.context);
    aggregate->inCallback.store(false);
}

void onFilterStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* aggregate = static_cast<Aggregate*>(data);
    if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED) aggregate->failed = true;
    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING)
        aggregate->nodeID = pw_filter_get_node_id(aggregate->filter);
    pw_thread_loop_signal(aggregate->owner->loop, false);
}

const pw_filter_events filterEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = onFilterStateChanged;
    events.process = onFilterProcess;
    return events;
}();

} // namespace

// ------------------------------------------------------------------------------------------------
// Taps

bool PipeWireAudioHardware::Impl::tapSelectsLocked(const TapDescription& tap, std::int32_t pid) const {
    if (pid <= 0 || pid == ownPID) return false;
    const bool listed = std::any_of(tap.processes.begin(), tap.processes.end(),
                                    [&](std::uint32_t object) { return pidOfProcessObject(object) == pid; });
    return tap.selection == TapDescription::Selection::processes ? listed : !listed;
}

OSStatus PipeWireAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID& outTapID) {
    LoopLock lock(impl_->loop);
    if (!impl_->established) return AudioStatus::notRunning;
    if (description.uuid.empty()) return AudioStatus::illegalOperation;
    for (const auto& [id, tap] : impl_->taps)
        if (tap.uuid == description.uuid) return AudioStatus::illegalOperation;
    const AudioObjectID id = tapIDBase + impl_->nextTapSequence++;
    impl_->taps.emplace(id, description);
    outTapID = id;
    return AudioStatus::ok;
}

OSStatus PipeWireAudioHardware::destroyProcessTap(AudioObjectID tap) {
    LoopLock lock(impl_->loop);
    // An aggregate built on the tap keeps its copy of the description and runs on.
    return impl_->taps.erase(tap) == 0 ? AudioStatus::badObject : AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// Aggregates

pw_proxy* PipeWireAudioHardware::Impl::createLinkLocked(std::uint32_t outNode, std::uint32_t outPort,
                                                        std::uint32_t inNode, std::uint32_t inPort) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
}

bool PipeWireAudioHardware::Impl::linkToDeviceLocked(Aggregate& aggregate) {
    if (aggregate.deviceName.empty()) return true;
    const Node* device = nodeByName(aggregate.deviceName);
    if (device == nullptr) return false;
    const std::vector<const Port*> playback = playbackPortsInOrder(ports, device->id);
    std::map<std::string, std::uint32_t> ourOutputs; // port name → global id
    for (const auto& [id, port] : ports)
        if (port.node == aggregate.nodeID && port.output) ourOutputs[port.name] = port.id;
    if (ourOutputs.size() < aggregate.outChannels.size()) return false;
    for (std::size_t c = 0; c < aggregate.outChannels.size(); ++c) {
        const Port* target = nullptr;
        for (const Port* port : playback)
            if (port->channel == aggregate.outChannels[c]) target = port;
        if (target == nullptr && c < playback.size()) target = playback[c];
        if (target == nullptr) continue;
        auto found = ourOutputs.find("output_" + std::to_string(c));
        if (found == ourOutputs.end()) return false;
        if (auto* proxy = createLinkLocked(aggregate.nodeID, found->second, device->id, target->id))
            aggregate.deviceLinks.push_back(proxy);
    }
    return true;
}

OSStatus PipeWireAudioHardware::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    LoopLock lock(impl_->loop);
    Impl& impl = *impl_;
    if (!impl.established) return AudioStatus::notRunning;
    if (!description.is_object()) return AudioStatus::illegalOperation;
    const auto uid = description.find(AggregateDeviceKey::uid);
    const auto name = description.find(AggregateDeviceKey::name);
    const auto isPrivate = description.find(AggregateDeviceKey::isPrivate);
    if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty())
        return AudioStatus::illegalOperation;
    if (name == description.end() || !name->is_string()) return AudioStatus::illegalOperation;
    // A public aggregate would be a device every application could pick; only private ones exist.
    if (isPrivate == description.end() || !isPrivate->is_boolean() || !isPrivate->get<bool>())
        return AudioStatus::unsupportedOperation;
    for (const auto& [id, other] : impl.aggregates)
        if (other->uid == uid->get<std::string>()) return AudioStatus::illegalOperation;

    auto aggregate = std::make_unique<Aggregate>();
    aggregate->owner = &impl;
    aggregate->hooks = impl.options.realtimeCycleHooks;
    aggregate->uid = uid->get<std::string>();
    std::string suffix = aggregate->uid;
    if (auto dot = suffix.find_last_of('.'); dot != std::string::npos) suffix = suffix.substr(dot + 1);
    aggregate->nodeName = std::string(ownNodePrefix) + "agg." + lowercase(suffix);

    const Node* device = nullptr;
    if (auto subs = description.find(AggregateDeviceKey::subDeviceList); subs != description.end()) {
        if (!subs->is_array()) return AudioStatus::illegalOperation;
        if (subs->size() > 1) return AudioStatus::unsupportedOperation;
        for (const auto& entry : *subs) {
            auto subUID = entry.is_object() ? entry.find(AggregateDeviceKey::subDeviceUID) : entry.end();
            if (!entry.is_object() || subUID == entry.end() || !subUID->is_string())
                return AudioStatus::illegalOperation;
            device = impl.nodeByName(subUID->get<std::string>());
            if (device == nullptr || device->kind != NodeKind::sink) return AudioStatus::badDevice;
            aggregate->deviceName = device->name();
        }
    }
    if (auto taps = description.find(AggregateDeviceKey::tapList); taps != description.end()) {
        if (!taps->is_array()) return AudioStatus::illegalOperation;
        for (const auto& entry : *taps) {
            auto tapUID = entry.is_object() ? entry.find(AggregateDeviceKey::tapUID) : entry.end();
            if (!entry.is_object() || tapUID == entry.end() || !tapUID->is_string())
                return AudioStatus::illegalOperation;
            auto found = std::find_if(impl.taps.begin(), impl.taps.end(),
                                      [&](const auto& tap) { return tap.second.uuid == tapUID->get<std::string>(); });
            if (found == impl.taps.end()) return AudioStatus::badObject;
            aggregate->tapIDs.push_back(found->first);
            aggregate->taps.push_back(found->second);
        }
    }
    if (device == nullptr && aggregate->taps.empty()) return AudioStatus::illegalOperation;
    if (device != nullptr) {
        // Output buffer c of the I/O proc is the device's channel c: left first, not whichever port
        // the daemon happened to register first.
        for (const Port* port : playbackPortsInOrder(impl.ports, device->id))
            aggregate->outChannels.push_back(port->channel);
        if (aggregate->outChannels.empty()) aggregate->outChannels = {"FL", "FR"};
    }

    // Moved streams need a sink the session manager can route them to: a private null sink whose
    // monitor feeds the filter in the same graph cycle. Metering-only filters need none; they are
    // linked to the streams by us. The session manager ranks sinks by their session priority when
    // it picks the default output, a new stream's target, and (on a machine without a microphone)
    // the sink monitor that becomes the default input; ours must lose every time.
    const bool movesStreams = std::any_of(aggregate->taps.begin(), aggregate->taps.end(),
                                          [](const auto& tap) { return tap.muteBehavior != TapMuteBehavior::unmuted; });
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Filter", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME,
        aggregate->nodeName.c_str(), PW_KEY_NODE_DESCRIPTION, name->get<std::string>().c_str(), PW_KEY_NODE_VIRTUAL,
        "true", PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_PRIORITY_SESSION, "0", "quonmixer.owner.pid",
        std::to_string(impl.ownPID).c_str(), nullptr);
    const std::string filterName = aggregate->nodeName + ".dsp";
    pw_properties_set(props, PW_KEY_NODE_NAME, filterName.c_str());
    aggregate->filter = pw_filter_new(impl.core, filterName.c_str(), props);
    if (aggregate->filter == nullptr) return AudioStatus::unspecified;
    pw_filter_add_listener(aggregate->filter, &aggregate->filterListener, &filterEvents, aggregate.get());

    for (std::size_t t = 0; t < aggregate->taps.size(); ++t) {
        for (const char* channel : {"FL", "FR"}) {
            const std::string portName = "input_" + std::to_string(t) + "_" + channel;
            pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                         portName.c_str(), PW_KEY_AUDIO_CHANNEL, channel, nullptr);
            aggregate->inPorts.push_back(pw_filter_add_port(aggregate->filter, PW_DIRECTION_INPUT,
                                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0));
        }
    }
    for (std::size_t c = 0; c < aggregate->outChannels.size(); ++c) {
        const std::string portName = "output_" + std::to_string(c);
        pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                                                     portName.c_str(), nullptr);
        if (!aggregate->outChannels[c].empty())
            pw_properties_set(portProps, PW_KEY_AUDIO_CHANNEL, aggregate->outChannels[c].c_str());
        aggregate->outPorts.push_back(pw_filter_add_port(aggregate->filter, PW_DIRECTION_OUTPUT,
                                                         PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, portProps, nullptr, 0));
    }
    // Real-time storage, sized once.
    aggregate->inputScratch.assign(std::max<std::size_t>(aggregate->taps.size(), 1) * 2 * Aggregate::maxFrames, 0.0f);
    aggregate->outputScratch.assign(Aggregate::maxFrames, 0.0f);
    aggregate->inputBuffers.resize(aggregate->taps.size());
    for (std::size_t t = 0; t < aggregate->taps.size(); ++t) {
        aggregate->inputBuffers[t].numberChannels = aggregate->taps[t].isMono ? 1 : 2;
        aggregate->inputBuffers[t].data = aggregate->inputScratch.data() + t * 2 * Aggregate::maxFrames;
    }
    aggregate->outputBuffers.resize(aggregate->outChannels.size());
    for (auto& buffer : aggregate->outputBuffers)
        buffer.numberChannels = 1;

    const AudioObjectID id = aggregateIDBase + impl.nextAggregateSequence++;
    aggregate->id = id;
    Aggregate& stored = *aggregate;
    impl.aggregates.emplace(id, std::move(aggregate));

    if (pw_filter_connect(stored.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        impl.destroyAggregateLocked(id);
        return AudioStatus::unspecified;
    }
    if (movesStreams) {
        pw_properties* sinkProps = pw_properties_new(
            PW_KEY_FACTORY_NAME, "support.null-audio-sink", PW_KEY_NODE_NAME, stored.nodeName.c_str(),
            PW_KEY_NODE_DESCRIPTION, name->get<std::string>().c_str(), PW_KEY_MEDIA_CLASS, "Audio/Sink",
            PW_KEY_OBJECT_LINGER, "false", PW_KEY_NODE_VIRTUAL, "true", PW_KEY_PRIORITY_SESSION, privateSinkPriority,
            PW_KEY_PRIORITY_DRIVER, "0", "audio.position", "FL,FR", "monitor.channel-volumes", "false",
            "quonmixer.owner.pid", std::to_string(impl.ownPID).c_str(), nullptr);
        // The session manager keeps the volume of every sink without device routes under its node
        // name, for good. Ours are named anew for each tap, so its state would grow with every tap
        // and outlive us; a sink whose volume its routes keep is left alone, and ours has no volume
        // worth keeping.
        pw_properties_set(sinkProps, "device.routes", "1");
        stored.sink = static_cast<pw_proxy*>(
            pw_core_create_object(impl.core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &sinkProps->dict, 0));
        pw_properties_free(sinkProps);
        if (stored.sink == nullptr) {
            impl.destroyAggregateLocked(id);
            return AudioStatus::unspecified;
        }
    }
    // Wait until the daemon lists the nodes and all their ports, then wire them up.
    const std::size_t portCount = stored.inPorts.size() + stored.outPorts.size();
    auto portsOf = [&](std::uint32_t node, bool monitor) {
        return static_cast<std::size_t>(std::count_if(impl.ports.begin(), impl.ports.end(), [&](const auto& port) {
            return port.second.node == node && (!monitor || port.second.monitor);
        }));
    };
    const bool ready = impl.waitLocked([&] {
        if (stored.failed) return true;
        if (stored.nodeID == SPA_ID_INVALID || impl.nodes.count(stored.nodeID) == 0) return false;
        if (portsOf(stored.nodeID, false) < portCount) return false;
        if (!movesStreams) return true;
        const Node* sink = impl.nodeByName(stored.nodeName);
        return sink != nullptr && portsOf(sink->id, true) >= 2;
    });
    if (!ready || stored.failed || !impl.linkToDeviceLocked(stored)) {
        impl.destroyAggregateLocked(id);
        return AudioStatus::badDevice;
    }
    if (movesStreams) {
        const Node* sink = impl.nodeByName(stored.nodeName);
        for (const auto& [portID, port] : impl.ports) {
            if (port.node != sink->id || !port.monitor) continue;
            // The private sink carries the moved streams of the first tap that moves.
            for (std::size_t t = 0; t < stored.taps.size(); ++t) {
                if (stored.taps[t].muteBehavior == TapMuteBehavior::unmuted) continue;
                impl.linkMeterPortLocked(stored, t, port);
                break;
            }
        }
    }
    // Metering taps listen to the streams of their processes from the start.
    for (std::size_t t = 0; t < stored.taps.size(); ++t) {
        if (stored.taps[t].muteBehavior != TapMuteBehavior::unmuted) continue;
        for (const auto& [portID, port] : impl.ports) {
            auto node = impl.nodes.find(port.node);
            if (node == impl.nodes.end() || node->second->kind != NodeKind::stream || !port.output) continue;
            if (impl.tapSelectsLocked(stored.taps[t], node->second->pid)) impl.linkMeterPortLocked(stored, t, port);
        }
    }
    impl.roundTripLocked();
    outDeviceID = id;
    return AudioStatus::ok;
}

void PipeWireAudioHardware::Impl::linkMeterPortLocked(Aggregate& aggregate, std::size_t tapIndex, const Port& port) {
    if (aggregate.nodeID == SPA_ID_INVALID || aggregate.meterLinkedPorts.count(port.id) > 0) return;
    const int side = sideOf(port.channel);
    for (int s = 0; s < 2; ++s) {
        if (side != 2 && side != s) continue;
        const std::string wanted = "input_" + std::to_string(tapIndex) + (s == 0 ? "_FL" : "_FR");
        for (const auto& [id, ours] : ports) {
            if (ours.node != aggregate.nodeID || ours.output || ours.name != wanted) continue;
            if (auto* proxy = createLinkLocked(port.node, port.id, aggregate.nodeID, ours.id))
                aggregate.meterLinks[port.node].push_back(proxy);
        }
    }
    aggregate.meterLinkedPorts.insert(port.id);
}

void PipeWireAudioHardware::Impl::portAppearedLocked(const Port& port) {
    if (!port.output) return;
    auto node = nodes.find(port.node);
    if (node == nodes.end() || node->second->kind != NodeKind::stream) return;
    for (auto& [id, aggregate] : aggregates) {
        for (std::size_t t = 0; t < aggregate->taps.size(); ++t) {
            if (aggregate->taps[t].muteBehavior == TapMuteBehavior::unmuted &&
                tapSelectsLocked(aggregate->taps[t], node->second->pid))
                linkMeterPortLocked(*aggregate, t, port);
        }
    }
}

void PipeWireAudioHardware::Impl::streamAppearedLocked(Node& stream) {
    // Ports that appeared before the stream's pid was known.
    for (const auto& [portID, port] : ports)
        if (port.node == stream.id) portAppearedLocked(port);
    // A new stream of a process whose sound we are processing joins at once.
    for (auto& [id, aggregate] : aggregates) {
        if (!aggregate->movesActive) continue;
        for (const auto& tap : aggregate->taps) {
            if (tap.muteBehavior != TapMuteBehavior::unmuted && tapSelectsLocked(tap, stream.pid)) {
                moveStreamLocked(*aggregate, stream.id);
                break;
            }
        }
    }
}

void PipeWireAudioHardware::Impl::moveStreamLocked(Aggregate& aggregate, std::uint32_t streamNode) {
    if (metadata == nullptr || aggregate.moved.count(streamNode) > 0) return;
    SavedTarget saved;
    if (auto entries = metadataEntries.find(streamNode); entries != metadataEntries.end()) {
        if (auto object = entries->second.find("target.object"); object != entries->second.end())
            saved.object = object->second;
    }
    // A target that already names one of our nodes is not worth restoring.
    if (saved.object && saved.object->second.rfind(ownNodePrefix, 0) == 0) saved.object.reset();
    aggregate.moved.emplace(streamNode, saved);
    aggregate.returning.erase(streamNode);
    if (auto node = nodes.find(streamNode); node != nodes.end()) holdLatencyLocked(aggregate, *node->second);
    pw_metadata_set_property(metadata, streamNode, "target.object", "Spa:String", aggregate.nodeName.c_str());
}

// The session manager moves a stream by unlinking it from the device and then linking it to our
// private sink. In between, the stream is its own driver's only follower, so when it asked for the
// smallest latency of the device's group (a browser's 512 frames beside a file player's 4800), the
// device's quantum rises and falls again within milliseconds. PipeWire 0.3.65 clients that do not
// process on the real-time thread and resample (pw-play of a 44.1 kHz file) can stop being asked
// for audio on such a double change and never recover, although the graph still schedules them.
// The filter stays in the device's group the whole time, so declaring the stream's latency on it
// keeps the group's quantum where it was; the latency guard holds it too, for the moment after a
// crash of ours when the filter is gone. Only ever lowered: raising it could itself change the
// quantum of a group that a smaller latency no longer needs.
void PipeWireAudioHardware::Impl::holdLatencyLocked(Aggregate& aggregate, const Node& stream) {
    auto found = stream.props.find(PW_KEY_NODE_LATENCY);
    if (found == stream.props.end() || aggregate.filter == nullptr) return;
    std::uint32_t num = 0;
    std::uint32_t denom = 0;
    if (std::sscanf(found->second.c_str(), "%u/%u", &num, &denom) != 2 || num == 0 || denom == 0) return;
    const bool lower = aggregate.heldLatencyDenom == 0 || std::uint64_t{num} * aggregate.heldLatencyDenom <
                                                              std::uint64_t{aggregate.heldLatencyNum} * denom;
    if (!lower) return;
    aggregate.heldLatencyNum = num;
    aggregate.heldLatencyDenom = denom;
    const std::string latency = std::to_string(num) + "/" + std::to_string(denom);
    pw_properties* props = pw_properties_new(PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    pw_filter_update_properties(aggregate.filter, nullptr, &props->dict);
    pw_properties_free(props);
    if (latencyGuard) latencyGuard->hold(aggregate.id, aggregate.deviceName, num, denom);
}

LinkWatch::LinkWatch(pw_registry* registry, std::uint32_t id, PipeWireAudioHardware::Impl* owner) : owner_(owner) {
    static const pw_link_events events = [] {
        pw_link_events table{};
        table.version = PW_VERSION_LINK_EVENTS;
        table.info = &LinkWatch::onInfo;
        return table;
    }();
    proxy_ = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    if (proxy_ != nullptr) pw_link_add_listener(reinterpret_cast<pw_link*>(proxy_), &listener_, &events, this);
}

LinkWatch::~LinkWatch() {
    if (proxy_ == nullptr) return;
    spa_hook_remove(&listener_);
    pw_proxy_destroy(proxy_);
}

void LinkWatch::onInfo(void* data, const pw_link_info* info) {
    auto* watch = static_cast<LinkWatch*>(data);
    if (info != nullptr && (info->change_mask & PW_LINK_CHANGE_MASK_STATE) != 0) watch->state_ = info->state;
    pw_thread_loop_signal(watch->owner_->loop, false);
}

void PipeWireAudioHardware::Impl::waitForStreamsBackLocked(const Aggregate& aggregate,
                                                           const std::vector<std::uint32_t>& streams) {
    const Node* sink = nodeByName(aggregate.nodeName);
    if (sink == nullptr || streams.empty() || registry == nullptr) return;
    const std::uint32_t sinkID = sink->id;
    auto back = [&](const Node& stream) {
        bool joined = false;
        for (auto& [id, link] : links) {
            if (link.outNode != stream.id || link.inNode == aggregate.nodeID) continue;
            if (link.inNode == sinkID) return false;
            // A new link counts once it carries sound: until then the stream is not scheduled
            // with its new target, and our filter's latency is still needed in the device's group.
            if (!link.watch) link.watch = std::make_unique<LinkWatch>(registry, id, this);
            const pw_link_state state = link.watch->state();
            joined = joined || state == PW_LINK_STATE_ACTIVE || state == PW_LINK_STATE_ERROR ||
                     (state == PW_LINK_STATE_PAUSED && !stream.running);
        }
        return joined;
    };
    constexpr std::chrono::milliseconds longest{1000};
    waitLocked(
        [&] {
            return std::all_of(streams.begin(), streams.end(), [&](std::uint32_t stream) {
                auto node = nodes.find(stream);
                return node == nodes.end() || back(*node->second);
            });
        },
        longest);
}

void PipeWireAudioHardware::Impl::startMovesLocked(Aggregate& aggregate) {
    if (aggregate.movesActive) return;
    aggregate.movesActive = true;
    for (auto& [id, node] : nodes) {
        if (node->kind != NodeKind::stream) continue;
        for (const auto& tap : aggregate.taps) {
            if (tap.muteBehavior != TapMuteBehavior::unmuted && tapSelectsLocked(tap, node->pid)) {
                moveStreamLocked(aggregate, id);
                break;
            }
        }
    }
}

// The session manager keeps, per application, the device the user last chose for it, and takes it
// from the stream's target keys each time one changes: our target.object (a node name, which it does
// not keep) made it forget that choice. A device named by target.node alone (as it restores one when
// the application starts) is therefore written back as a target.object by serial, which it keeps
// again; neither the route nor the stream's own keys change otherwise.
void PipeWireAudioHardware::Impl::giveBackTargetLocked(std::uint32_t stream,
                                                       const std::optional<std::pair<std::string, std::string>>& saved) {
    if (metadata == nullptr) return;
    if (saved) {
        pw_metadata_set_property(metadata, stream, "target.object", saved->first.c_str(), saved->second.c_str());
        return;
    }
    std::string serial;
    if (auto entries = metadataEntries.find(stream); entries != metadataEntries.end()) {
        if (auto byID = entries->second.find("target.node"); byID != entries->second.end()) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(byID->second.second.c_str(), &end, 10);
            if (end != byID->second.second.c_str() && *end == '\0') {
                if (auto target = nodes.find(static_cast<std::uint32_t>(id)); target != nodes.end()) {
                    if (auto found = target->second->props.find(PW_KEY_OBJECT_SERIAL);
                        found != target->second->props.end())
                        serial = found->second;
                }
            }
        }
    }
    if (serial.empty()) {
        pw_metadata_set_property(metadata, stream, "target.object", nullptr, nullptr);
    } else {
        pw_metadata_set_property(metadata, stream, "target.object", "Spa:Id", serial.c_str());
    }
}

void PipeWireAudioHardware::Impl::restoreMovesLocked(Aggregate& aggregate) {
    if (!aggregate.movesActive) return;
    aggregate.movesActive = false;
    if (metadata != nullptr) {
        for (const auto& [stream, saved] : aggregate.moved) {
            if (nodes.count(stream) > 0) giveBackTargetLocked(stream, saved.object);
        }
    }
    for (const auto& [stream, saved] : aggregate.moved)
        aggregate.returning.insert(stream);
    aggregate.moved.clear();
}

void PipeWireAudioHardware::Impl::stopProcAndWait(Aggregate& aggregate, ProcSlot& slot) {
    slot.running.store(false);
    // The callback raises inCallback before it reads any running flag, so once it reads false
    // here the proc is not running and will not be called again.
    while (aggregate.inCallback.load())
        std::this_thread::yield();
}

void PipeWireAudioHardware::Impl::destroyAggregateLocked(AudioObjectID id) {
    auto found = aggregates.find(id);
    if (found == aggregates.end()) return;
    std::unique_ptr<Aggregate> aggregate = std::move(found->second);
    aggregates.erase(found);
    for (auto& slot : aggregate->procs)
        stopProcAndWait(*aggregate, slot);
    // The streams playing into our sink go back first, while the filter still holds their latency
    // in the device's group (see holdLatencyLocked); only then do our nodes go.
    restoreMovesLocked(*aggregate);
    std::set<std::uint32_t> leaving = aggregate->returning;
    if (const Node* sink = nodeByName(aggregate->nodeName); sink != nullptr) {
        for (const auto& [linkID, link] : links) {
            auto stream = nodes.find(link.outNode);
            if (link.inNode == sink->id && stream != nodes.end() && stream->second->kind == NodeKind::stream)
                leaving.insert(link.outNode);
        }
    }
    waitForStreamsBackLocked(*aggregate, {leaving.begin(), leaving.end()});
    for (auto& [node, proxies] : aggregate->meterLinks)
        for (auto* proxy : proxies)
            pw_proxy_destroy(proxy);
    for (auto* proxy : aggregate->deviceLinks)
        pw_proxy_destroy(proxy);
    if (aggregate->filter != nullptr) {
        spa_hook_remove(&aggregate->filterListener);
        pw_filter_destroy(aggregate->filter);
    }
    if (aggregate->sink != nullptr) pw_proxy_destroy(aggregate->sink);
    // Let the daemon apply the restored targets and remove the node before the caller goes on.
    roundTripLocked();
    if (latencyGuard) latencyGuard->release(aggregate->id);
}

OSStatus PipeWireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    LoopLock lock(impl_->loop);
    if (impl_->aggregates.count(device) == 0) return AudioStatus::badObject;
    impl_->destroyAggregateLocked(device);
    return AudioStatus::ok;
}

// ------------------------------------------------------------------------------------------------
// I/O procs

OSStatus PipeWireAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                               AudioDeviceIOProcID& outProcID) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end()) return AudioStatus::badDevice;
    if (proc == nullptr) return AudioStatus::illegalOperation;
    for (auto& slot : found->second->procs) {
        if (slot.id != 0) continue;
        slot.id = impl_->nextProcID++;
        slot.function = proc;
        slot.clientData = clientData;
        outProcID = slot.id;
        return AudioStatus::ok;
    }
    return AudioStatus::unsupportedOperation;
}

namespace {
ProcSlot* slotOf(Aggregate& aggregate, AudioDeviceIOProcID proc) {
    for (auto& slot : aggregate.procs)
        if (proc != 0 && slot.id == proc) return &slot;
    return nullptr;
}
} // namespace

OSStatus PipeWireAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end()) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    ProcSlot* slot = slotOf(aggregate, proc);
    if (slot == nullptr) return AudioStatus::illegalOperation;
    if (aggregate.failed || !impl_->connected) return AudioStatus::notRunning;
    slot->running.store(true);
    impl_->startMovesLocked(aggregate);
    return AudioStatus::ok;
}

OSStatus PipeWireAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end()) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    ProcSlot* slot = slotOf(aggregate, proc);
    if (slot == nullptr) return AudioStatus::illegalOperation;
    Impl::stopProcAndWait(aggregate, *slot);
    if (!aggregate.anyRunning()) {
        impl_->restoreMovesLocked(aggregate);
        impl_->roundTripLocked();
    }
    return AudioStatus::ok;
}

OSStatus PipeWireAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) {
    LoopLock lock(impl_->loop);
    auto found = impl_->aggregates.find(device);
    if (found == impl_->aggregates.end()) return AudioStatus::badDevice;
    Aggregate& aggregate = *found->second;
    ProcSlot* slot = slotOf(aggregate, proc);
    if (slot == nullptr) return AudioStatus::illegalOperation;
    Impl::stopProcAndWait(aggregate, *slot);
    if (!aggregate.anyRunning()) impl_->restoreMovesLocked(aggregate);
    slot->function = nullptr;
    slot->clientData = nullptr;
    slot->id = 0;
    return AudioStatus::ok;
}

} // namespace quon
