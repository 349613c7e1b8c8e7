#pragma once

#include "core/hal/AudioHardware.h"
#include "kit/logging/QuonLogLevel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The hardware layer on a PulseAudio server (libpulse, threaded main loops).
//
// Mapping:
// - devices are the sinks and the sources that are not monitors: uid = name, name = description,
//   transport from device.bus / device.form_factor / device.api (bluez = Bluetooth), rate from the
//   sample spec, one interleaved buffer of all channels, volume and mute per channel and main (the
//   scalar is PulseAudio's volume / PA_VOLUME_NORM, i.e. the cube root of the linear gain);
// - the defaults come from the server info; the alert device is the device of the stream-restore
//   entry of the "event" media role (where event sounds go); a server without module-stream-restore
//   or without such an entry uses the default output, and a choice made here on such a server is
//   kept in this process only;
// - a device's card profiles ('prf#', 'prof') are those of its card (pa_card_info); a switch waits
//   for the server's answer (PulseCardProfiles.cpp). A source is recorded from elsewhere ('orec')
//   while a source output that is not ours records from it;
// - a process object is a pid with at least one sink input (application.process.id), running while
//   one of them is not corked; the bundle id follows PipeWireAppIdentity's order;
// - a tap is a description kept here. The aggregate of one tap and an output device is a chain: a
//   private null sink (module-null-sink, float32 stereo at the device's rate) that the tapped
//   sink inputs are moved into while an I/O proc runs ("muted when tapped"), a record stream on its
//   monitor and a playback stream to the device, both on a connection of their own whose loop
//   thread is made real-time (rtkit when the scheduler refuses; else it runs at normal priority and
//   says so in the log). The I/O proc runs in the record callback; a latency controller corrects
//   drift through the playback rate and drops what an underrun added;
// - an aggregate of taps without a device meters: one peak-detecting monitor stream per sink input
//   of the tapped processes, the procs called 25 times a second with each tap's latest peak;
// - after every move the stream-restore entry of the moved stream is rewritten without a device, so
//   a restarted application goes to the default sink and nothing routes into our sinks once we are
//   gone. When a proc stops, every moved stream goes back to the sink it was on (or the default);
// - our null sinks are named "quonmixer.*" and their module argument carries
//   "quonmixer.owner.pid=<pid>". At start, such modules whose process is gone (a crashed run) are
//   unloaded and entries naming our sinks are cleared. The crash guard does the same as soon as a
//   run of ours dies (see PulseCrashGuard.h).
// The chain is refused on pipewire-pulse (server name containing "PipeWire"): there it adds tens of
// milliseconds and glitches, and the PipeWire backend does the job in the graph.
//
// - when the server goes away (it crashed or was restarted), every device, process and default
//   disappears and the listeners hear so, so the engine tears its sessions down; aggregates made
//   before stay until destroyed but never run again. A thread of the backend reconnects with a
//   growing delay; once connected it reads the server anew and tells the listeners, so the next
//   refresh builds the sessions again. A process keeps its object id across the reconnect.
//
// Thread-safety: every call may be made from any thread except an I/O proc or a listener block
// (listeners run on their own queues). State is guarded by the main loop's lock; each chain's
// real-time state by its own loop's lock, always taken after the main one.
class PulseAudioHardware final : public AudioHardware {
public:
    using LogSink = std::function<void(QuonLogLevel level, std::string_view message)>;

    struct Options {
        // Server to connect to; empty = libpulse's default (PULSE_SERVER, else the user's socket).
        std::string server;
        // How long connecting and each setup step wait for the server.
        std::chrono::milliseconds timeout{3000};
        // Record fragment of the private sink's monitor and target latency of the playback stream.
        // With 20 ms fragments against a 30 ms target the queue dipped to 10 ms between fragments
        // and underran several times a second on an idle machine; 10 ms fragments keep it full
        // (about +15 ms added in all).
        std::chrono::milliseconds recordFragment{10};
        std::chrono::milliseconds playbackLatency{30};
        // Held above the latency the playback stream settles at (see PulseLatencyController). On an
        // idle machine the settled latency alone (about +12 ms added) underran 0 to 3 times a
        // minute; 5 ms more (about +16.6 ms) none in any minute measured.
        std::chrono::milliseconds latencyMargin{5};
        // When the server goes away, the first attempt to reconnect follows after this delay; each
        // failed attempt doubles it, up to `reconnectDelayMax`. A server restarted after an update
        // is back within seconds, and the mixer should be back within 3 s of it answering: an
        // attempt at least every 0.5 s leaves most of that for mirroring the graph and applying
        // the saved settings again. A failed attempt is one connect refused by a local socket, so
        // the cost while no server runs is two wake-ups a second.
        std::chrono::milliseconds reconnectDelay{250};
        std::chrono::milliseconds reconnectDelayMax{500};
        // Where the backend says what it could not do (no real-time priority, a failed chain). Empty
        // = the application log.
        LogSink log;
        // The crash guard program (PulseCrashGuard.h), started beside the backend once connected;
        // empty: none, and what a crash leaves is cleaned at the next start only.
        std::string crashGuardProgram;
    };

    // Connects and reads the server; an error text when no server answers, it is pipewire-pulse
    // (`*refusedPipeWire` is then set) or older than PulseAudio 15 (`*refusedOld` is then set).
    static std::unique_ptr<PulseAudioHardware> connect(const Options& options, std::string* error = nullptr,
                                                       bool* refusedPipeWire = nullptr, bool* refusedOld = nullptr);
    // The oldest PulseAudio the backend runs on.
    static constexpr int oldestMajorVersion = 15;

    ~PulseAudioHardware() override;
    PulseAudioHardware(const PulseAudioHardware&) = delete;
    PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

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

    // --- Inspection (tests, diagnostics, the latency measurement) ------------------------------
    // "PulseAudio 16.1".
    [[nodiscard]] std::string serverDescription() const;
    // Names of the sinks whose name starts with "quonmixer." (ours or left over), sorted.
    [[nodiscard]] std::vector<std::string> ownSinkNames() const;
    // Names of the sinks the sink inputs of `pid` play into, sorted and without repeats.
    [[nodiscard]] std::vector<std::string> sinksOfProcess(std::int32_t pid) const;
    // How many sink inputs `pid` has.
    [[nodiscard]] std::size_t streamCountOfProcess(std::int32_t pid) const;
    // Waits until the server has answered every request sent so far.
    bool roundTrip();
    // Connected to the server with the mirror complete (false from the moment the server goes
    // away until a reconnect has read it again).
    [[nodiscard]] bool isConnected() const;
    // How many times the backend has reconnected after losing the server.
    [[nodiscard]] int reconnectCount() const;
    // What the start-up cleaned: modules of a crashed run and stream-restore entries naming our sinks.
    [[nodiscard]] int leftoversCleanedAtStart() const;

    struct ChainStatistics {
        std::uint64_t underruns = 0;     // of the playback stream to the device
        std::uint64_t overflows = 0;     // of the record stream
        std::uint64_t droppedFrames = 0; // by the latency controller
        std::uint32_t playbackRate = 0;  // what the playback stream claims now
        double latencyMilliseconds = 0;  // smoothed playback latency
        double targetMilliseconds = 0;   // the latency the controller holds (0 while it learns it)
        bool realtime = false;           // the chain's thread runs at real-time priority
    };
    // One entry per aggregate with an output device, in the order they were made.
    [[nodiscard]] std::vector<ChainStatistics> chainStatistics() const;

    struct Impl;

private:
    explicit PulseAudioHardware(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace quon
