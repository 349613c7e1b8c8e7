#pragma once

// Private to the PulseAudio backend: the mirrored server state and the chains. Included only by the
// backend's own .cpp files, never by a public header.

#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseCardProfiles.h"
#include "platform/pulse/PulseLatencyController.h"
#include "platform/shared/GuardProcess.h"
#include "platform/shared/ProcessObjectTable.h"
#include "platform/shared/PropertyListenerRegistry.h"
#include "runtime/QuonMutex.h"

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quon {

class DispatchQueue;

namespace pulse {

using Properties = std::map<std::string, std::string>;

Properties copyProplist(const pa_proplist* list);

// The pid in "quonmixer.owner.pid=<pid>" inside a module argument; 0 when it has none.
std::int32_t ownerInArgument(const std::string& argument);
bool processIsAlive(std::int32_t pid);

// What a noise shield of ours left in its module argument: its processed source
// ("source_name=quonmixer.voice.…") and the default input it replaced (empty when it noted none).
struct ShieldLeftover {
    std::string source;
    std::string previousDefault;
};
std::optional<ShieldLeftover> shieldLeftoverInArgument(const std::string& argument);
// 16 for "16.1"; 0 when the text does not start with a number.
int majorVersionOf(const std::string& version);

// Object ids this backend hands out, in disjoint ranges so that an id says what it names. Sink and
// source indices are separate sequences on the server.
inline constexpr AudioObjectID sinkIDBase = 0x0100000;      // + sink index
inline constexpr AudioObjectID sourceIDBase = 0x0800000;    // + source index
inline constexpr AudioObjectID processIDBase = 0x2000000;   // + sequence number of the pid
inline constexpr AudioObjectID tapIDBase = 0x3000000;       // + sequence number
inline constexpr AudioObjectID aggregateIDBase = 0x4000000; // + sequence number
inline constexpr const char* ownPrefix = "quonmixer.";
// In our null sinks' module argument and on every stream of ours: the pid of the process that made it.
inline constexpr const char* ownerKey = "quonmixer.owner.pid";
// In a noise shield's source properties: the default input before the shield made its source the default.
inline constexpr const char* previousDefaultSourceKey = "quonmixer.previous.source";
inline constexpr const char* shieldSourcePrefix = "quonmixer.voice.";
// The stream-restore entry that says where event sounds go.
inline constexpr const char* eventRoleEntry = "sink-input-by-media-role:event";

// Holds a threaded main loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

struct Device {
    std::uint32_t index = PA_INVALID_INDEX;
    bool isSink = true;
    std::string name;
    std::string description;
    Properties props;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    pa_cvolume volume{};
    bool mute = false;
    std::uint32_t monitorOfSink = PA_INVALID_INDEX; // sources only
    std::string monitorSourceName;                  // sinks only
    std::uint32_t card = PA_INVALID_INDEX;          // the card it belongs to, if any
    [[nodiscard]] bool isOurs() const { return name.rfind(ownPrefix, 0) == 0; }
};

struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    Properties props;
    bool corked = false;
    std::int32_t pid = 0;
    bool ours = false; // one of our own playback streams
    // The volume the application's stream plays at ('pvol' of its process); absent for streams
    // without one (passthrough).
    bool hasVolume = false;
    pa_cvolume volume{};
};

struct RestoreEntry {
    pa_channel_map map{};
    pa_cvolume volume{};
    std::string device;
    bool mute = false;
};

struct ProcSlot {
    AudioDeviceIOProcID id = 0;
    AudioDeviceIOProc function = nullptr;
    void* clientData = nullptr;
    bool running = false;
};

struct Chain;

// A peak-detecting monitor stream on one sink input, feeding one metering tap.
struct MeterStream {
    Chain* chain = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t sinkInput = PA_INVALID_INDEX;
    std::size_t tap = 0;
    float peak = 0.0f;
};

// The real-time half of an aggregate: a connection of its own whose loop thread runs the streams'
// callbacks and the I/O procs. Everything here is guarded by `loop`'s lock (the loop thread holds it
// while it dispatches), taken after the main loop's lock, never before it. The callbacks touch only
// this struct's preallocated storage.
struct Chain {
    static constexpr std::uint32_t maxFrames = 4096;
    static constexpr std::size_t maxProcs = 4;
    static constexpr std::uint32_t meterFrames = 16;

    ~Chain();

    PulseAudioHardware::Impl* owner = nullptr;
    AudioObjectID aggregateID = 0;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool contextFailed = false;

    // Processing chain (an aggregate with a device).
    pa_stream* record = nullptr;
    pa_stream* playback = nullptr;
    std::uint32_t rate = 48000;
    bool monoTap = false;
    std::optional<PulseLatencyController> controller;
    double sampleTime = 0;

    // Metering (an aggregate without a device).
    std::map<std::uint32_t, std::unique_ptr<MeterStream>> meters;
    pa_time_event* meterTimer = nullptr;
    std::vector<bool> monoTaps;

    std::array<ProcSlot, maxProcs> procs;
    std::vector<float> inputScratch;
    std::vector<float> outputScratch;
    std::vector<float> silence; // maxFrames of stereo zeros: the controller's padding
    std::vector<AudioBuffer> inputBuffers;
    AudioBuffer outputBuffer{};

    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> overflows{0};
    std::uint64_t droppedFrames = 0; // left out by the latency controller
    bool realtime = false;
    std::string realtimeFailure;

    [[nodiscard]] bool anyRunning() const;
    // Calls the running procs with the chain's buffers (loop thread, lock held).
    void runProcs(std::uint32_t frames, AudioBufferList* output);
};

struct Aggregate {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    std::string sinkName;   // our null sink; empty for a metering aggregate
    std::string deviceName; // the output device; empty for a metering aggregate
    std::uint32_t moduleIndex = PA_INVALID_INDEX;
    std::vector<AudioObjectID> tapIDs;
    std::vector<TapDescription> taps;
    // Sink inputs we moved into our sink, with the name of the sink each was on before.
    std::map<std::uint32_t, std::string> moved;
    bool movesActive = false;
    std::unique_ptr<Chain> chain;
};

} // namespace pulse

// Everything below is guarded by the main loop's lock: the loop thread holds it while it dispatches
// events, and every public call takes it. Functions ending in Locked expect it held. Only
// `listeners` has a lock of its own, taken after the loop lock and never while a
// listener block runs.
struct PulseAudioHardware::Impl {
    ~Impl();

    // Told "bye" at the end of the destructor, once nothing of ours is left in the server.
    GuardProcess crashGuard;

    PulseAudioHardware::Options options;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::int32_t ownPID = 0;
    // The context is connected (set before its first wait, cleared when it fails).
    bool connected = false;
    // The mirror is complete and subscribed: the devices and processes it holds are the server's.
    // Listeners hear of changes only while it holds; losing the server clears it.
    bool established = false;
    // The destructor runs: waits end at once and no reconnect starts.
    bool stopping = false;
    int leftoversCleaned = 0;
    int reconnects = 0;

    std::string serverName;
    std::string serverVersion;
    std::string defaultSinkName;
    std::string defaultSourceName;

    std::map<std::uint32_t, pulse::Device> sinks;
    std::map<std::uint32_t, pulse::Device> sources;
    std::map<std::uint32_t, pulse::SinkInput> sinkInputs;
    std::map<std::uint32_t, pulse::Card> cards;
    std::map<std::uint32_t, pulse::SourceOutput> sourceOutputs;

    bool hasStreamRestore = false;
    std::map<std::string, pulse::RestoreEntry> restoreEntries;
    std::map<std::string, pulse::RestoreEntry> restoreReading; // filled while a read runs
    std::string localAlertDeviceName;                          // chosen here on a server without stream-restore

    ProcessObjectTable processes{pulse::processIDBase};

    std::map<AudioObjectID, TapDescription> taps;
    AudioObjectID nextTapSequence = 1;
    std::map<AudioObjectID, std::unique_ptr<pulse::Aggregate>> aggregates;
    AudioObjectID nextAggregateSequence = 1;
    AudioDeviceIOProcID nextProcID = 1;

    PropertyListenerRegistry listeners;

    // Reconnecting after the server went away: a thread of its own (never a real-time one) waits
    // for `reconnectWanted`, then tries again with a growing delay. Its mutex is taken after the
    // loop lock, never before it.
    std::thread reconnectThread;
    Mutex reconnectMutex;
    ConditionVariable reconnectWake;
    bool reconnectWanted GUARDED_BY(reconnectMutex) = false;
    bool reconnectStop GUARDED_BY(reconnectMutex) = false;

    // Connection and waiting.
    // Makes a new context (dropping a dead one), connects, reads the server and subscribes; sets
    // `established` on success. `refusedPipeWire` is set when the server is pipewire-pulse,
    // `refusedOld` when it is older than oldestMajorVersion.
    bool establishLocked(std::string& error, bool* refusedPipeWire, bool* refusedOld);
    // The context failed after it was established (loop thread): forget the server's objects, tell
    // the listeners, and wake the reconnect thread.
    void connectionLostLocked();
    // Tells the listeners that every list and default may have changed.
    void publishEverythingLocked();
    void reconnectLoop();
    void stopReconnecting();
    bool waitLocked(const std::function<bool()>& done);
    bool waitOperationLocked(pa_operation* operation);
    bool roundTripLocked();
    void cleanLeftoversLocked();
    // Unloads the null sinks of this process that no aggregate holds: on a busy server a load can
    // outlast its wait (the sink appears after we gave up on it) and so can an unload. Run when an
    // aggregate goes and before the backend disconnects, so that none stays for the session.
    void unloadStrayAggregateSinksLocked();
    // The sink names of aggregates being made (loaded, or loading, and not yet listed).
    std::set<std::string> sinksBeingMade;
    void log(QuonLogLevel level, const std::string& message) const;

    // Mirror (loop thread).
    void handleSubscription(pa_subscription_event_type_t event, std::uint32_t index);
    void handleDevice(pulse::Device device);
    void removeDevice(bool isSink, std::uint32_t index);
    void handleSinkInput(const pa_sink_input_info& info);
    void removeSinkInput(std::uint32_t index);
    // Sets the volume of every stream of the pid (each scaled, keeping its balance); unspecified
    // when none took it.
    OSStatus setStreamVolumeLocked(std::int32_t pid, float scalar);
    // The highest stream volume written: the server's 150 %, as far as its own mixer goes.
    static constexpr float maxStreamVolume = 1.5f;
    void handleServerInfo(const pa_server_info& info);
    void handleRestoreEntriesRead();
    void writeRestoreEntryLocked(const std::string& name, const pulse::RestoreEntry& entry);
    void readRestoreEntriesLocked();
    void refreshProcessesLocked();
    void notifyLocked(AudioObjectID object, const AudioObjectPropertyAddress& address);

    // Queries.
    [[nodiscard]] const pulse::Device* deviceOf(AudioObjectID object) const;
    [[nodiscard]] const pulse::Device* sinkByName(const std::string& name) const;
    [[nodiscard]] const pulse::Device* sourceByName(const std::string& name) const;
    [[nodiscard]] std::string alertDeviceNameLocked() const;
    [[nodiscard]] std::int32_t pidOfProcessObject(AudioObjectID object) const;
    OSStatus readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioPropertyValue& outValue,
                        bool& outSettable) const;
    static std::uint32_t transportOf(const pulse::Properties& props);

    // Cards and who records from a source (PulseCardProfiles.cpp).
    // Reads every card and source output (establishing, after the sinks and sources).
    bool listCardsAndRecordersLocked();
    // A card or source-output subscription event (loop thread).
    void handleCardOrRecorderEvent(bool isCard, bool removed, std::uint32_t index);
    void handleCard(pulse::Card card);
    // 'prf#', 'prof' and 'orec' of a device; nullopt for every other property.
    std::optional<OSStatus> readCardPropertyLocked(const pulse::Device& device,
                                                   const AudioObjectPropertyAddress& address,
                                                   AudioPropertyValue& outValue, bool& outSettable) const;
    // Waits for the server's answer (not on the loop thread).
    OSStatus setCardProfileLocked(const pulse::Device& device, const std::string& name);

    // Taps, chains and moves (PulseTaps.cpp).
    [[nodiscard]] bool tapSelectsLocked(const TapDescription& tap, const pulse::SinkInput& input) const;
    void sinkInputAppearedLocked(const pulse::SinkInput& input);
    void moveSinkInputLocked(pulse::Aggregate& aggregate, const pulse::SinkInput& input);
    void startMovesLocked(pulse::Aggregate& aggregate);
    void restoreMovesLocked(pulse::Aggregate& aggregate);
    void addMeterStreamLocked(pulse::Aggregate& aggregate, std::size_t tap, const pulse::SinkInput& input);
    void removeMeterStreamLocked(pulse::Aggregate& aggregate, std::uint32_t sinkInput);
    void sinkInputMovedLocked(const pulse::SinkInput& input);
    void destroyAggregateLocked(AudioObjectID id);
    std::unique_ptr<pulse::Chain> startChainLocked(pulse::Aggregate& aggregate, OSStatus& status);
};

} // namespace quon
