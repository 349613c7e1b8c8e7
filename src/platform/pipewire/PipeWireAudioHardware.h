#pragma once

#include "core/hal/AudioHardware.h"
#include "kit/system/QuonUserDefaults.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quon {

// The hardware layer on a native PipeWire graph (libpipewire-0.3, one pw_thread_loop).
//
// Mapping:
// - devices are the audio sink and source nodes: uid = node.name, name = node.description,
//   transport from device.bus / device.form-factor / device.api, rate from audio.rate (else the
//   graph clock), streams from the node's playback (sink) or capture (source) ports, volume and
//   mute from the node's Props (channelVolumes, mute; the scalar is the cube root of the linear
//   gain, as desktop volume sliders show it);
// - the defaults come from the "default" metadata (default.audio.sink / default.audio.source);
//   writing one sets default.configured.audio.*, which the session manager applies;
// - the alert device is where event sounds play: the sink chosen for them (kept in the user
//   defaults, so a restart of the mixer or of the daemon keeps it) while it exists, else the
//   default output; 0 chooses the default output again. Event streams (media.role Event or
//   Notification, which pipewire-pulse makes of libpulse's "event", or with an event.id as
//   libcanberra sets) get the chosen sink's name as their target.object in the "default" metadata,
//   as they appear. Following the default, losing the chosen sink and destroying the backend take
//   our targets back (only those still as we set them), so the session manager plays them on the
//   default output. Other streams are never touched;
// - a device's card profiles ('prf#', 'prof') are the EnumProfile and Profile params of its card
//   (the Audio/Device object named by device.id); a switch sets a saved Profile param
//   (PipeWireProfiles.cpp). A source is recorded from elsewhere ('orec') while a node that is not
//   ours is linked to it;
// - a process object is a pid with at least one output stream node (application.process.id),
//   running while one of its streams is running; see PipeWireAppIdentity for the bundle id;
// - a tap is a description kept here; the aggregate device made from it is a pw_filter node with
//   two input ports per tap and one output port per channel of the sub-device, linked to the
//   device's playback ports, so it runs in the device's own graph cycle (no added latency). The
//   I/O proc runs inside the filter's real-time process callback;
// - a "muted when tapped" tap moves the tapped streams while a proc runs: their target.object in
//   the default metadata is set to the filter node's name (the session manager relinks them), and
//   the previous target is restored when the proc stops. New streams of a tapped process join at
//   once. An "unmuted" tap links the streams' outputs to the filter in addition to their device;
// - every node of ours is named "quonmixer.*". At start, targets that name such a node (left by a
//   run that crashed) are reset to the default, and any that appears later without a live filter
//   behind it is reset too. The private sink carries a very low session priority, so the session
//   manager never picks it (or its monitor) as a default device;
// - when the daemon goes away (it crashed or was restarted), every device, process and default
//   disappears and the listeners hear so, so the engine tears its sessions down. Aggregates made
//   before lose their nodes and stay until destroyed, but never run again. A thread of the backend
//   reconnects with a growing delay; once connected it reads the graph anew and tells the
//   listeners, so the next refresh builds the sessions again. A process keeps its object id.
//
// Thread-safety: every call may be made from any thread except an I/O proc and a listener block
// that runs on the loop thread (listeners run on their own queues). State is guarded by the
// thread loop's lock.
class PipeWireAudioHardware final : public AudioHardware {
public:
    struct Options {
        // Remote to connect to; empty = the default (PIPEWIRE_REMOTE, else "pipewire-0").
        std::string remoteName;
        // Where the alert device chosen for event sounds is kept between runs; without a store the
        // choice lasts as long as the backend.
        std::shared_ptr<QuonUserDefaults> userDefaults;
        // How long start-up and filter creation wait for the daemon.
        std::chrono::milliseconds timeout{3000};
        // When the daemon goes away, the first attempt to reconnect follows after this delay; each
        // failed attempt doubles it, up to `reconnectDelayMax`. A server restarted after an update
        // is back within seconds, and the mixer should be back within 3 s of it answering: an
        // attempt at least every 0.5 s leaves most of that for mirroring the graph and applying
        // the saved settings again. A failed attempt is one connect refused by a local socket, so
        // the cost while no server runs is two wake-ups a second.
        std::chrono::milliseconds reconnectDelay{250};
        std::chrono::milliseconds reconnectDelayMax{500};
        // Called on the real-time thread at the start and the end of every cycle of every filter
        // node, around everything the backend does there (tests count allocations with it). Must
        // be real-time safe itself.
        struct RealtimeCycleHooks {
            void (*begin)(void* context) = nullptr;
            void (*end)(void* context) = nullptr;
            void* context = nullptr;
        } realtimeCycleHooks;
        // The latency guard program (see PipeWireLatencyGuard.h), started when a stream is first
        // moved; empty: none.
        std::string latencyGuardProgram;
    };

    // Connects and reads the graph; an error text when the daemon does not answer.
    static std::unique_ptr<PipeWireAudioHardware> connect(const Options& options, std::string* error = nullptr);
    // True when a PipeWire daemon answers on the default socket within `timeout`.
    static bool isAvailable(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

    ~PipeWireAudioHardware() override;
    PipeWireAudioHardware(const PipeWireAudioHardware&) = delete;
    PipeWireAudioHardware& operator=(const PipeWireAudioHardware&) = delete;

    [[nodiscard]] bool supportsProcessTaps() const override;
    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                bool& outSettable) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t& outDataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             AudioPropertyValue& outValue) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             const AudioPropertyValue& value) override;
    OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      DispatchQueue& queue, AudioObjectPropertyListenerBlock block) override;
    OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         DispatchQueue& queue, const AudioObjectPropertyListenerBlock& block) override;
    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID& outProcID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override;

    // --- Inspection (tests and diagnostics) ----------------------------------------------------
    // The version of the daemon ("0.3.65").
    [[nodiscard]] std::string serverVersion() const;
    // Names of the nodes of the whole graph whose name starts with "quonmixer." (ours or left over).
    [[nodiscard]] std::vector<std::string> ownNodeNames() const;
    // Names of the nodes a stream node of `pid` is linked to (its outputs' peers), sorted.
    [[nodiscard]] std::vector<std::string> linkedTargetsOfProcess(std::int32_t pid) const;
    // Ids of the stream nodes of `pid`.
    [[nodiscard]] std::vector<std::uint32_t> streamNodesOfProcess(std::int32_t pid) const;
    // Waits until the daemon has processed every request sent so far.
    bool roundTrip();
    // How many crashed-run leftovers (targets naming our nodes) the start-up cleaned.
    [[nodiscard]] int leftoversCleanedAtStart() const;
    // Connected to the daemon with the mirror complete (false from the moment the daemon goes away
    // until a reconnect has read the graph again).
    [[nodiscard]] bool isConnected() const;
    // How many times the backend has reconnected after losing the daemon.
    [[nodiscard]] int reconnectCount() const;

    struct Impl;

private:
    explicit PipeWireAudioHardware(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace quon
