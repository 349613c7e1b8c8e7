/*
 * Mirrors a PulseAudio server's sinks, sources, playback streams, defaults and stream-restore
 * entries into in-memory maps, and serves them as audio objects whose properties can be read, set
 * and listened to. A threaded main loop runs every libpulse callback with the loop lock held;
 * public methods take the same lock, and waitLocked lets a request's answer arrive by releasing
 * the lock while it waits, up to a timeout. connect establishes a context, refuses PipeWire and
 * too-old servers, lists everything, subscribes to changes and cleans what dead processes left
 * behind. On loss the mirror is emptied and a reconnect thread retries with a growing delay.
 * Listeners hear of changes only while the connection is established.
 */
#include "platform/pulse/PulseAudioHardwareImpl.h"
#include "platform/pulse/PulseCrashGuard.h"

#include "core/hal/AudioHardwareReads.h"

#include "kit/logging/QuonAppLogger.h"
#include "platform/pipewire/PipeWireAppIdentity.h"
#include "runtime/DispatchQueue.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace quon {

namespace pulse {

// Copies every key of a libpulse property list whose value can be read as a string; keys that
// pa_proplist_gets cannot give as text are skipped, and a null list gives an empty map.
Properties copyProplist(const pa_proplist* list) {
    Properties properties;
    if (list == nullptr) return properties;
    void* state = nullptr;
    // The iteration state starts null and pa_proplist_iterate returns null after the last key.
    while (const char* key = pa_proplist_iterate(list, &state)) {
        if (const char* text = pa_proplist_gets(list, key)) properties[key] = text;
    }
    return properties;
}

namespace {

// A missing key and an empty value both give an empty string, so callers cannot tell them apart.
std::string value(const Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// Accepts only text that is entirely a positive decimal int32: "1234" gives 1234, while "", "0",
// "-5", "12a", "1234 " and values too large for int32 all give 0, which callers treat as no
// process.
std::int32_t parsePID(const std::string& text) {
    std::int32_t parsed = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc() || ptr != end || parsed <= 0) return 0;
    return parsed;
}

} // namespace

// Finds the first "<ownerKey>=" in a module argument and parses the run of digits after it; with
// "<ownerKey>=4321 sink_name=x" the result is 4321, and no digits or no key gives 0.
std::int32_t ownerInArgument(const std::string& argument) {
    const std::string key = std::string(ownerKey) + "=";
    const auto at = argument.find(key);
    if (at == std::string::npos) return 0;
    std::size_t end = at + key.size();
    // Stops at the first non-digit, so a blank or quote after the number ends it.
    while (end < argument.size() && std::isdigit(static_cast<unsigned char>(argument[end])) != 0)
        ++end;
    return parsePID(argument.substr(at + key.size(), end - at - key.size()));
}

// kill with signal 0 only tests for the process; EPERM means it exists but belongs to someone
// else, so it still counts as alive. Non-positive PIDs are rejected first because kill treats them
// as process groups.
bool processIsAlive(std::int32_t pid) {
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
    // A process that has exited and is not yet reaped still answers kill(); it owns nothing any
    // more. Its state follows the last ')' of /proc/<pid>/stat (the name may hold one).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false; // gone since kill() answered
    std::ostringstream read;
    read << stat.rdbuf();
    const std::string text = read.str();
    const std::size_t close = text.rfind(')');
    // A stat line that cannot be parsed counts as alive, so nothing of a possibly live process is
    // unloaded.
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    // With "123 (a) b) S 1 ..." the last ')' is found, and two characters after it is the state
    // letter 'S'.
    const char state = text[close + 2];
    return state != 'Z' && state != 'X';
}

// Reads the shield's source name and the default it replaced from a module argument. A key counts
// only at the start or after a blank or quote, so "xsource_name=" is not taken for "source_name=".
// Only a source starting with shieldSourcePrefix makes a leftover; anything else gives nullopt.
std::optional<ShieldLeftover> shieldLeftoverInArgument(const std::string& argument) {
    // Names in our arguments are plain (no blanks or quotes), so a value ends at one of those.
    const auto valueAfter = [&](const std::string& key) -> std::string {
        std::size_t at = argument.find(key);
        while (at != std::string::npos && at > 0 && argument[at - 1] != ' ' && argument[at - 1] != '"' &&
               argument[at - 1] != '\'')
            at = argument.find(key, at + 1);
        if (at == std::string::npos) return {};
        const std::size_t start = at + key.size();
        // When no blank or quote follows, find_first_of gives npos and substr takes the rest of
        // the argument.
        return argument.substr(start, argument.find_first_of(" \"'", start) - start);
    };
    ShieldLeftover leftover{valueAfter("source_name="), valueAfter(std::string(previousDefaultSourceKey) + "=")};
    if (leftover.source.rfind(shieldSourcePrefix, 0) != 0) return std::nullopt;
    return leftover;
}

// Reads the leading number of a version string: "15.0" gives 15; text that does not start with
// digits gives 0, which is below any positive minimum and so is refused.
int majorVersionOf(const std::string& version) {
    int major = 0;
    const auto* end = version.data() + version.size();
    auto [ptr, error] = std::from_chars(version.data(), end, major);
    return error == std::errc() ? major : 0;
}

} // namespace pulse

using namespace pulse;

// ------------------------------------------------------------------------------------------------
// Callbacks (main loop thread, lock held)

namespace {

using Impl = PulseAudioHardware::Impl;

// Every callback gets the Impl through the userdata pointer registered with its request.
Impl* implOf(void* data) { return static_cast<PulseAudioHardware::Impl*>(data); }

// Only the current context marks the connection lost; a replaced context has its callbacks cleared
// first. connectionLostLocked runs only once the connection was established, so a failed first
// attempt or reconnect attempt just ends its wait.
void onContextState(pa_context* context, void* data) {
    auto* impl = implOf(data);
    const pa_context_state_t state = pa_context_get_state(context);
    if (context == impl->context && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
        impl->connected = false;
        if (impl->established) impl->connectionLostLocked();
    }
    // Signalled in every state so that any waitLocked loop re-checks its condition and the
    // connected flag.
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Subscription events arrive on the loop thread with the lock held and go straight to the mirror.
void onSubscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* data) {
    implOf(data)->handleSubscription(event, index);
}

// Fills the fields sinks and sources share; null name or description become empty strings.
Device deviceFrom(bool isSink, std::uint32_t index, const char* name, const char* description, const pa_proplist* props,
                  const pa_sample_spec& spec, const pa_cvolume& volume, int mute) {
    Device device;
    device.index = index;
    device.isSink = isSink;
    device.name = name != nullptr ? name : "";
    device.description = description != nullptr ? description : "";
    device.props = copyProplist(props);
    device.rate = spec.rate;
    device.channels = spec.channels;
    device.volume = volume;
    device.mute = mute != 0;
    return device;
}

// libpulse calls once per sink and once more with a nonzero eol; each call signals so that a
// waiting list request sees its end.
void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* impl = implOf(data);
    if (eol == 0 && info != nullptr) {
        Device device = deviceFrom(true, info->index, info->name, info->description, info->proplist, info->sample_spec,
                                   info->volume, info->mute);
        // A sink keeps the name of its monitor source; a sink without one gets an empty name.
        device.monitorSourceName = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        device.card = info->card;
        impl->handleDevice(std::move(device));
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Sources also note the sink they monitor; monitor sources are stored but never listed as devices.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* impl = implOf(data);
    if (eol == 0 && info != nullptr) {
        Device device = deviceFrom(false, info->index, info->name, info->description, info->proplist, info->sample_spec,
                                   info->volume, info->mute);
        device.monitorOfSink = info->monitor_of_sink;
        device.card = info->card;
        impl->handleDevice(std::move(device));
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Each stream is passed whole to handleSinkInput, which derives the owner PID and volume state.
void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* impl = implOf(data);
    if (eol == 0 && info != nullptr) impl->handleSinkInput(*info);
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// roundTripLocked depends on this answer: it refreshes server name, version and both defaults.
void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
    auto* impl = implOf(data);
    if (info != nullptr) impl->handleServerInfo(*info);
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// The result is not read; the call only wakes whoever waits for the operation.
void onSuccess(pa_context*, int, void* data) { pa_threaded_mainloop_signal(implOf(data)->loop, 0); }

// Any positive extension version counts as module-stream-restore being present.
void onRestoreTest(pa_context*, std::uint32_t version, void* data) {
    auto* impl = implOf(data);
    impl->hasStreamRestore = version > 0;
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Entries collect in restoreReading and replace restoreEntries only when the list ends, so readers
// never see half a table. Entries without a name are dropped. Any nonzero eol, whether end or
// error, finishes the read.
void onRestoreRead(pa_context*, const pa_ext_stream_restore_info* info, int eol, void* data) {
    auto* impl = implOf(data);
    if (eol == 0 && info != nullptr && info->name != nullptr) {
        RestoreEntry entry;
        entry.map = info->channel_map;
        entry.volume = info->volume;
        entry.device = info->device != nullptr ? info->device : "";
        entry.mute = info->mute != 0;
        impl->restoreReading[info->name] = entry;
    } else if (eol != 0) {
        impl->handleRestoreEntriesRead();
    }
    pa_threaded_mainloop_signal(impl->loop, 0);
}

// Any change to the stream-restore table triggers a full re-read.
void onRestoreChanged(pa_context*, void* data) { implOf(data)->readRestoreEntriesLocked(); }

// A copy of one loaded module, kept because the strings in the callback's info are only used
// during the callback.
struct ModuleRecord {
    std::uint32_t index;
    std::string name;
    std::string argument;
};

// The userdata is a pair on the caller's stack: the Impl, whose loop is signalled, and the list
// being filled. The caller waits for the operation before the pair goes out of scope.
void onModuleInfo(pa_context*, const pa_module_info* info, int eol, void* data) {
    auto* list = static_cast<std::pair<Impl*, std::vector<ModuleRecord>>*>(data);
    if (eol == 0 && info != nullptr)
        list->second.push_back(
            {info->index, info->name != nullptr ? info->name : "", info->argument != nullptr ? info->argument : ""});
    pa_threaded_mainloop_signal(list->first->loop, 0);
}

// A one-shot flag that the timeout timer of waitLocked sets; it lives on that method's stack.
struct TimerFlag {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

// Fires once when the deadline passes and wakes the waiting loop so that it sees the flag.
void onWaitTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
    auto* flag = static_cast<TimerFlag*>(data);
    flag->expired = true;
    pa_threaded_mainloop_signal(flag->loop, 0);
}

} // namespace

// ------------------------------------------------------------------------------------------------
// Connection

PulseAudioHardware::Impl::~Impl() {
    // A null loop means connect failed before the loop existed, so there is nothing to stop or
    // free.
    if (loop == nullptr) return;
    {
        // Before the reconnect thread stops (which ends every wait at once), so that the unloads
        // are answered and the stray sinks found.
        LoopLock lock(loop);
        // Each destroyAggregateLocked call must take its entry out of the map, or this loop would
        // not end.
        while (!aggregates.empty())
            destroyAggregateLocked(aggregates.begin()->first);
        // Also unloads sinks of ours that no aggregate holds, while the connection can still
        // answer.
        unloadStrayAggregateSinksLocked();
    }
    // After the cleanup above: stopping ends every wait, so nothing more could be answered after
    // this.
    stopReconnecting();
    {
        LoopLock lock(loop);
        if (context != nullptr) {
            // From here on no server event changes the mirror while it is torn down.
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            // Writes still on their way (the alert device's restore entry, a volume) would be cut
            // off by the disconnect: wait until the server has answered them all. A server that
            // goes away meanwhile cancels the wait.
            if (pa_context_get_state(context) == PA_CONTEXT_READY) {
                // A captureless lambda, so it converts to the plain callback pointer libpulse
                // expects.
                const auto wake = [](pa_operation*, void* userdata) {
                    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
                };
                // pa_context_drain gives null when nothing is pending, and then there is nothing
                // to wait for.
                if (pa_operation* drain = pa_context_drain(context, nullptr, nullptr)) {
                    pa_operation_set_state_callback(drain, wake, loop);
                    while (pa_operation_get_state(drain) == PA_OPERATION_RUNNING)
                        pa_threaded_mainloop_wait(loop);
                    pa_operation_unref(drain);
                }
            }
            // The state callback is cleared before the disconnect so the terminating context does
            // not run connectionLostLocked and wake the reconnect thread.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
        }
    }
    // The loop is stopped outside the lock, as libpulse requires, and the context is unreferenced
    // only after, so no callback can run while it goes away.
    pa_threaded_mainloop_stop(loop);
    if (context != nullptr) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    // The crash guard gets the farewell message before it is finished.
    crashGuard.send(pulseCrashGuardBye);
    crashGuard.finish();
}

// Two flags end two kinds of waits: stopping, under the loop lock, ends waitLocked loops, and
// reconnectStop, under the mutex, ends the condition-variable waits of reconnectLoop. The join
// runs with neither lock held, since the reconnect thread takes both.
void PulseAudioHardware::Impl::stopReconnecting() {
    {
        // Ends a wait of an attempt in progress at once.
        LoopLock lock(loop);
        stopping = true;
        pa_threaded_mainloop_signal(loop, 0);
    }
    {
        MutexLock lock(reconnectMutex);
        reconnectStop = true;
    }
    reconnectWake.notify_all();
    if (reconnectThread.joinable()) reconnectThread.join();
}

// Messages go to the log sink of the options when one is set, otherwise to the shared application
// logger under "audio".
void PulseAudioHardware::Impl::log(QuonLogLevel level, const std::string& message) const {
    if (options.log) {
        options.log(level, message);
    } else {
        QuonAppLogger::shared("QuonMixer").log(level, "audio", message);
    }
}

// Must be called with the loop lock held; pa_threaded_mainloop_wait releases it while waiting, so
// callbacks run and the mirror may change in the meantime. The wait ends when done() holds, the
// timeout passes, the connection drops or stopping is set; a timeout of 3000 ms arms a timer
// 3,000,000 µs ahead. The result is done() at the end.
bool PulseAudioHardware::Impl::waitLocked(const std::function<bool()>& done) {
    if (done()) return true;
    TimerFlag flag{loop};
    // Without a context no timer is armed, and only done(), a dropped connection or stopping ends
    // the wait.
    pa_time_event* timer = nullptr;
    if (context != nullptr)
        timer = pa_context_rttime_new(
            context, pa_rtclock_now() + static_cast<pa_usec_t>(options.timeout.count()) * PA_USEC_PER_MSEC, onWaitTimer,
            &flag);
    // Every callback signals the loop, so the condition is checked again after each answer.
    while (!done() && !flag.expired && connected && !stopping)
        pa_threaded_mainloop_wait(loop);
    // The timer is freed whether it fired or not, because its flag lives on this stack frame.
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return done();
}

// A null operation means the request could not be sent and counts as failed. On a timeout the
// operation is cancelled so that its callback cannot later write into data the caller has
// released, such as the module list of cleanLeftoversLocked.
bool PulseAudioHardware::Impl::waitOperationLocked(pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool done = waitLocked([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
}

// Besides the ordering guarantee, the answer refreshes server name, version and both defaults
// through onServerInfo.
bool PulseAudioHardware::Impl::roundTripLocked() {
    if (!connected) return false;
    // Requests are answered in order: once this one is, every earlier one is too.
    return waitOperationLocked(pa_context_get_server_info(context, onServerInfo, this));
}

// Both refusal flags are reset first, so callers can read them after any failure; error gets a
// text only on failure.
std::unique_ptr<PulseAudioHardware> PulseAudioHardware::connect(const Options& options, std::string* error,
                                                                bool* refusedPipeWire, bool* refusedOld) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<PulseAudioHardware> {
        if (error != nullptr) *error = text;
        return nullptr;
    };
    if (refusedPipeWire != nullptr) *refusedPipeWire = false;
    if (refusedOld != nullptr) *refusedOld = false;
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->ownPID = static_cast<std::int32_t>(::getpid());
    impl->loop = pa_threaded_mainloop_new();
    // Returning destroys impl, and ~Impl frees whatever part of the loop was made.
    if (impl->loop == nullptr) return fail("cannot create the PulseAudio loop");
    if (pa_threaded_mainloop_start(impl->loop) < 0) return fail("cannot start the PulseAudio loop");
    {
        LoopLock lock(impl->loop);
        std::string why;
        if (!impl->establishLocked(why, refusedPipeWire, refusedOld)) return fail(why);
    }
    // The reconnect thread starts only after the first connection succeeded; its raw pointer stays
    // valid because ~Impl joins the thread before freeing anything.
    impl->reconnectThread = std::thread([raw = impl.get()] { raw->reconnectLoop(); });
    if (!options.crashGuardProgram.empty()) {
        // The crash guard program gets this process's PID and, when one is set, the server to
        // connect to.
        std::vector<std::string> arguments{std::to_string(impl->ownPID)};
        if (!options.server.empty()) arguments.push_back(options.server);
        if (!impl->crashGuard.start(options.crashGuardProgram, arguments))
            impl->log(QuonLogLevel::warn, "cannot start the crash guard " + options.crashGuardProgram +
                                                 "; what a crash leaves is cleaned at the next start");
    }
    // The constructor taking an Impl is private to the class, so make_unique cannot be used here.
    return std::unique_ptr<PulseAudioHardware>(new PulseAudioHardware(std::move(impl)));
}

// Used both for the first connection and for each reconnect attempt. established stays false until
// the mirror is full, so notifyLocked keeps listeners quiet while the maps refill.
bool PulseAudioHardware::Impl::establishLocked(std::string& error, bool* refusedPipeWire, bool* refusedOld) {
    established = false;
    // Callbacks are cleared before the old context is disconnected so it cannot reach
    // onContextState or the mirror.
    if (context != nullptr) {
        // The dead context of the server that went away (or of a failed attempt).
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "QuonMixer");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quonmixer");
    // Tags our client with our PID under ownerKey; streams carrying this key count as ours in
    // handleSinkInput.
    pa_proplist_sets(props, ownerKey, std::to_string(ownPID).c_str());
    context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "QuonMixer", props);
    pa_proplist_free(props);
    if (context == nullptr) {
        error = "cannot create the PulseAudio context";
        return false;
    }
    pa_context_set_state_callback(context, onContextState, this);
    // PA_CONTEXT_NOAUTOSPAWN: when no server runs, the attempt fails instead of starting one.
    if (pa_context_connect(context, options.server.empty() ? nullptr : options.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        error = std::string("no PulseAudio server answers (") + pa_strerror(pa_context_errno(context)) + ")";
        return false;
    }
    // Set before the wait because waitLocked gives up as soon as connected is false.
    connected = true;
    // Ends on READY or on any failed or terminated state, whichever comes first.
    const bool ready = waitLocked([&] {
        const auto state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context) != PA_CONTEXT_READY) {
        connected = false;
        error = "no PulseAudio server answers";
        return false;
    }
    // The round trip also fills serverName and serverVersion, which the checks below need.
    if (!roundTripLocked()) {
        error = "the PulseAudio server does not answer";
        return false;
    }
    // A server name containing "PipeWire" is PipeWire's PulseAudio layer, which this backend
    // refuses.
    if (serverName.find("PipeWire") != std::string::npos) {
        if (refusedPipeWire != nullptr) *refusedPipeWire = true;
        error = "the server is " + serverName + "; the monitor chain is not used there (the PipeWire backend is)";
        return false;
    }
    // Only the major number is compared: "13.99.1" counts as 13.
    if (majorVersionOf(serverVersion) < PulseAudioHardware::oldestMajorVersion) {
        if (refusedOld != nullptr) *refusedOld = true;
        error =
            "PulseAudio " + serverVersion + " is older than " + std::to_string(PulseAudioHardware::oldestMajorVersion);
        return false;
    }

    // Subscribing before listing means changes made while the lists are read still arrive;
    // handleDevice and handleSinkInput simply replace what is stored.
    pa_context_set_subscribe_callback(context, onSubscription, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
    // The && stops at the first request that fails or times out.
    bool listed = waitOperationLocked(pa_context_subscribe(context, mask, onSuccess, this));
    listed = listed && waitOperationLocked(pa_context_get_sink_info_list(context, onSinkInfo, this));
    listed = listed && waitOperationLocked(pa_context_get_source_info_list(context, onSourceInfo, this));
    listed = listed && waitOperationLocked(pa_context_get_sink_input_info_list(context, onSinkInputInfo, this));
    listed = listed && listCardsAndRecordersLocked();
    if (!listed) {
        error = "the PulseAudio server does not answer";
        return false;
    }
    // module-stream-restore is optional: without it moves are not remembered and the alert device
    // is the default output.
    hasStreamRestore = false;
    // The answer is not checked; without one hasStreamRestore stays false.
    waitOperationLocked(pa_ext_stream_restore_test(context, onRestoreTest, this));
    if (hasStreamRestore) {
        pa_ext_stream_restore_set_subscribe_cb(context, onRestoreChanged, this);
        waitOperationLocked(pa_ext_stream_restore_subscribe(context, 1, onSuccess, this));
        // readRestoreEntriesLocked does not wait; the round trip after it returns only once the
        // read list has arrived, since requests are answered in order.
        readRestoreEntriesLocked();
        roundTripLocked();
    }
    // Runs on every establish, so a reconnect to a restarted server also cleans what dead
    // processes left there.
    cleanLeftoversLocked();
    // Any wait above may have seen the server go away.
    if (!connected) {
        error = "the PulseAudio server went away";
        return false;
    }
    established = true;
    return true;
}

// Runs on the loop thread from onContextState. Every map of the mirror is emptied, since indices
// of the old server mean nothing on the next one.
void PulseAudioHardware::Impl::connectionLostLocked() {
    log(QuonLogLevel::warn, "lost the PulseAudio server; reconnecting");
    sinks.clear();
    sources.clear();
    sinkInputs.clear();
    cards.clear();
    sourceOutputs.clear();
    defaultSinkName.clear();
    defaultSourceName.clear();
    restoreEntries.clear();
    restoreReading.clear();
    localAlertDeviceName.clear();
    // With no streams left, the process table empties too and sends its own notices.
    refreshProcessesLocked();
    // What we made lived in the old server and went with it: an aggregate made before never runs
    // again, and nothing of its may be undone on the next server, where the module index and the
    // stream indices name other objects.
    for (auto& [id, aggregate] : aggregates) {
        aggregate->moduleIndex = PA_INVALID_INDEX;
        aggregate->moved.clear();
        aggregate->movesActive = false;
    }
    // Must come before established turns false; notifyLocked drops every notice once it is false,
    // and listeners would never hear that the lists emptied.
    publishEverythingLocked();
    established = false;
    {
        // The mutex is taken while the loop lock is held, the same order reconnectLoop uses, so
        // the two cannot deadlock.
        MutexLock lock(reconnectMutex);
        reconnectWanted = true;
    }
    reconnectWake.notify_all();
}

// Tells listeners to re-read the device list, process list and all three defaults; used after a
// loss and after a successful reconnect.
void PulseAudioHardware::Impl::publishEverythingLocked() {
    for (auto selector : {AudioSelector::deviceList, AudioSelector::processList, AudioSelector::defaultOutputDevice,
                          AudioSelector::defaultSystemOutputDevice, AudioSelector::defaultInputDevice})
        notifyLocked(kAudioObjectSystemObject, {selector});
}

// Runs on its own thread. It sleeps until a reconnect is wanted, waits the current delay, then
// tries under the loop lock. Each failure doubles the delay up to reconnectDelayMax: with 1 s and
// 8 s the waits are 1, 2, 4, 8, 8 s; a success resets it.
void PulseAudioHardware::Impl::reconnectLoop() {
    auto delay = options.reconnectDelay;
    bool saidFailure = false;
    for (;;) {
        {
            MutexLock lock(reconnectMutex);
            // The wait ends when a stop is asked or a loss has been reported.
            reconnectWake.wait(lock, [&]() REQUIRES(reconnectMutex) { return reconnectStop || reconnectWanted; });
            if (reconnectStop) return;
            // wait_for returns true when the stop predicate holds, so a stop during the delay ends
            // the thread at once.
            if (reconnectWake.wait_for(lock, delay, [&]() REQUIRES(reconnectMutex) { return reconnectStop; })) return;
        }
        LoopLock lock(loop);
        // ~Impl may have set stopping between the delay and taking the loop lock.
        if (stopping) return;
        std::string error;
        bool refused = false;
        // One flag serves both refusal outputs; refusals are handled like any other failure here.
        if (establishLocked(error, &refused, &refused)) {
            ++reconnects;
            saidFailure = false;
            delay = options.reconnectDelay;
            log(QuonLogLevel::info, "reconnected to PulseAudio " + serverVersion);
            publishEverythingLocked();
        } else {
            // Only the first failure of a run is logged, so a long outage does not flood the log.
            if (!saidFailure) log(QuonLogLevel::warn, "cannot reconnect to PulseAudio yet: " + error);
            saidFailure = true;
            delay = std::min(delay * 2, options.reconnectDelayMax);
        }
        MutexLock wantLock(reconnectMutex);
        // After a success the thread sleeps until the next loss; after a failure it tries again.
        reconnectWanted = !established;
    }
}

// Unloads modules whose argument names an owner PID that is neither ours nor alive; for example a
// module with owner 4321 is unloaded once 4321 has exited. Restore entries that still route to our
// sinks lose their device. The count goes to leftoversCleaned.
void PulseAudioHardware::Impl::cleanLeftoversLocked() {
    // Lives on this stack; waitOperationLocked cancels the request if it times out, so the
    // callback never sees the pair after this method returns.
    std::pair<Impl*, std::vector<ModuleRecord>> modules{this, {}};
    waitOperationLocked(pa_context_get_module_info_list(context, onModuleInfo, &modules));
    int cleaned = 0;
    for (const auto& module : modules.second) {
        const std::int32_t owner = ownerInArgument(module.argument);
        if (owner == 0 || owner == ownPID || processIsAlive(owner)) continue;
        // Read before the unload, because the wait lets a server change of default arrive and
        // replace defaultSourceName.
        const std::string defaultBefore = defaultSourceName;
        // Unloading the sink sends what still plays into it to the default sink.
        waitOperationLocked(pa_context_unload_module(context, module.index, onSuccess, this));
        ++cleaned;
        // A noise shield's source was the default input: the server picks any other now; give the
        // one back that the shield replaced, unless someone chose another input meanwhile.
        if (auto shield = shieldLeftoverInArgument(module.argument);
            shield && !shield->previousDefault.empty() && defaultBefore == shield->source)
            waitOperationLocked(
                pa_context_set_default_source(context, shield->previousDefault.c_str(), onSuccess, this));
    }
    // Entries naming a sink of ours (a crash between a move and its rewrite): without a device.
    for (const auto& [name, entry] : restoreEntries) {
        if (entry.device.rfind(ownPrefix, 0) != 0) continue;
        RestoreEntry cleared = entry;
        cleared.device.clear();
        writeRestoreEntryLocked(name, cleared);
        ++cleaned;
    }
    // Overwritten by every establish, so after a reconnect it holds that reconnect's count.
    leftoversCleaned = cleaned;
    // Restore writes are not waited for one by one; the round trip waits for all of them.
    if (cleaned > 0) roundTripLocked();
}

PulseAudioHardware::PulseAudioHardware(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Looks for null sinks loaded with our PID and our aggregate prefix that no aggregate holds and no
// aggregate is still making, and unloads them.
void PulseAudioHardware::Impl::unloadStrayAggregateSinksLocked() {
    if (!connected || stopping) return;
    std::pair<Impl*, std::vector<ModuleRecord>> modules{this, {}};
    // When the module list cannot be read, nothing is unloaded.
    if (!waitOperationLocked(pa_context_get_module_info_list(context, onModuleInfo, &modules))) return;
    const std::string sinkPrefix = std::string("sink_name=") + ownPrefix + "agg.";
    for (const auto& module : modules.second) {
        if (module.name != "module-null-sink" || ownerInArgument(module.argument) != ownPID ||
            module.argument.find(sinkPrefix) == std::string::npos)
            continue;
        // Waits give the loop's lock up: an aggregate being made elsewhere meanwhile has its sink
        // loaded before it is listed.
        const bool held = std::any_of(aggregates.begin(), aggregates.end(),
                                      [&](const auto& entry) { return entry.second->moduleIndex == module.index; });
        if (held) continue;
        // A sink being made matches only when "sink_name=<name> " appears with a blank after the
        // name.
        const bool beingMade = std::any_of(sinksBeingMade.begin(), sinksBeingMade.end(), [&](const std::string& name) {
            return module.argument.find("sink_name=" + name + " ") != std::string::npos;
        });
        if (beingMade) continue;
        log(QuonLogLevel::info, "unloading a sink of ours that no aggregate holds (module " +
                                    std::to_string(module.index) + ")");
        waitOperationLocked(pa_context_unload_module(context, module.index, onSuccess, this));
    }
}

PulseAudioHardware::~PulseAudioHardware() = default;

// Server version as reported by the latest server info answer; empty before one arrives.
std::string PulseAudioHardware::serverDescription() const {
    LoopLock lock(impl_->loop);
    return "PulseAudio " + impl_->serverVersion;
}

bool PulseAudioHardware::roundTrip() {
    LoopLock lock(impl_->loop);
    return impl_->roundTripLocked();
}

// The count of the latest establish, under the loop lock.
int PulseAudioHardware::leftoversCleanedAtStart() const {
    LoopLock lock(impl_->loop);
    return impl_->leftoversCleaned;
}

// Names of sinks that isOurs() marks, sorted, including those hidden from the device list.
std::vector<std::string> PulseAudioHardware::ownSinkNames() const {
    LoopLock lock(impl_->loop);
    std::vector<std::string> names;
    for (const auto& [index, sink] : impl_->sinks)
        if (sink.isOurs()) names.push_back(sink.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Sinks the given process plays into; a stream whose sink is not in the mirror shows as "#" and
// its index, for example "#7". The set removes repeats and sorts the names.
std::vector<std::string> PulseAudioHardware::sinksOfProcess(std::int32_t pid) const {
    LoopLock lock(impl_->loop);
    std::set<std::string> names;
    for (const auto& [index, input] : impl_->sinkInputs) {
        if (input.pid != pid) continue;
        auto sink = impl_->sinks.find(input.sink);
        names.insert(sink != impl_->sinks.end() ? sink->second.name : "#" + std::to_string(input.sink));
    }
    return {names.begin(), names.end()};
}

// Counts every stream with that PID, our own streams included.
std::size_t PulseAudioHardware::streamCountOfProcess(std::int32_t pid) const {
    LoopLock lock(impl_->loop);
    return static_cast<std::size_t>(std::count_if(impl_->sinkInputs.begin(), impl_->sinkInputs.end(),
                                                  [&](const auto& entry) { return entry.second.pid == pid; }));
}

// ------------------------------------------------------------------------------------------------
// Mirror

void PulseAudioHardware::Impl::handleSubscription(pa_subscription_event_type_t event, std::uint32_t index) {
    // Runs on the loop thread with the lock held. Removals update the mirror at once; new and
    // changed objects are re-read, and their info callbacks update the mirror when answers arrive.
    // Nothing waits here, so each operation is released right away.
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* operation = nullptr;
    switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (removed) {
            removeDevice(true, index);
        } else {
            operation = pa_context_get_sink_info_by_index(context, index, onSinkInfo, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (removed) {
            removeDevice(false, index);
        } else {
            operation = pa_context_get_source_info_by_index(context, index, onSourceInfo, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        if (removed) {
            removeSinkInput(index);
        } else {
            operation = pa_context_get_sink_input_info(context, index, onSinkInputInfo, this);
        }
        break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
        operation = pa_context_get_server_info(context, onServerInfo, this);
        break;
    case PA_SUBSCRIPTION_EVENT_CARD:
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        // Cards and recording streams are handled in one place, the bool telling which.
        handleCardOrRecorderEvent(facility == PA_SUBSCRIPTION_EVENT_CARD, removed, index);
        break;
    default:
        break;
    }
    if (operation != nullptr) pa_operation_unref(operation);
}

// Inserts or replaces a device by index. Its object ID is the base plus the index: sink 5 becomes
// sinkIDBase + 5. Our own sinks and monitor sources are stored but cause no notices, matching
// their absence from the device list.
void PulseAudioHardware::Impl::handleDevice(Device device) {
    auto& map = device.isSink ? sinks : sources;
    const AudioObjectID id = (device.isSink ? sinkIDBase : sourceIDBase) + device.index;
    const AudioObjectPropertyScope scope = device.isSink ? AudioScope::output : AudioScope::input;
    auto found = map.find(device.index);
    const bool isNew = found == map.end();
    // A volume change is any difference in channel volumes or in mute between the stored and new
    // device.
    const bool volumeChanged =
        !isNew && (!pa_cvolume_equal(&found->second.volume, &device.volume) || found->second.mute != device.mute);
    const bool listed = device.isSink ? !device.isOurs() : device.monitorOfSink == PA_INVALID_INDEX;
    // Stored even when not listed, so sinkByName and sourceByName still find our sinks and
    // monitors.
    map[device.index] = std::move(device);
    if (!listed) return;
    if (isNew) notifyLocked(kAudioObjectSystemObject, {AudioSelector::deviceList});
    if (volumeChanged) {
        // All three volume properties are notified, because main volume and scalar both derive
        // from the channel volumes.
        notifyLocked(id, {AudioSelector::virtualMainVolume, scope, AudioElement::main});
        notifyLocked(id, {AudioSelector::volumeScalar, scope, AudioElement::main});
        notifyLocked(id, {AudioSelector::mute, scope, AudioElement::main});
    }
}

// Unknown indices are ignored; only listed devices trigger a device-list notice.
void PulseAudioHardware::Impl::removeDevice(bool isSink, std::uint32_t index) {
    auto& map = isSink ? sinks : sources;
    auto found = map.find(index);
    if (found == map.end()) return;
    const bool listed = isSink ? !found->second.isOurs() : found->second.monitorOfSink == PA_INVALID_INDEX;
    // A removed alert device falls back to the default sink in alertDeviceNameLocked.
    if (isSink && localAlertDeviceName == found->second.name) localAlertDeviceName.clear();
    map.erase(found);
    if (listed) notifyLocked(kAudioObjectSystemObject, {AudioSelector::deviceList});
}

// Builds the mirror's copy of a stream. The owner PID comes from the process-id property, 0 when
// absent or malformed; a non-empty ownerKey property marks the stream as ours.
void PulseAudioHardware::Impl::handleSinkInput(const pa_sink_input_info& info) {
    SinkInput input;
    input.index = info.index;
    input.sink = info.sink;
    input.props = copyProplist(info.proplist);
    input.corked = info.corked != 0;
    input.pid = parsePID(value(input.props, PA_PROP_APPLICATION_PROCESS_ID));
    input.ours = !value(input.props, ownerKey).empty();
    input.hasVolume = info.has_volume != 0;
    input.volume = info.volume;
    auto known = sinkInputs.find(info.index);
    const bool isNew = known == sinkInputs.end();
    // A move is a known stream now reported on another sink.
    const bool moved = !isNew && known->second.sink != input.sink;
    const bool volumeChanged = !isNew && (known->second.hasVolume != input.hasVolume ||
                                          !pa_cvolume_equal(&known->second.volume, &input.volume));
    sinkInputs[info.index] = input;
    // The process table is refreshed before the hooks below, so they see it current.
    refreshProcessesLocked();
    // Volume changes of our own streams are not published as process volumes.
    if (volumeChanged && !input.ours) {
        if (const auto* process = processes.find(input.pid))
            notifyLocked(process->id, hal::globalAddress(AudioSelector::processStreamVolume));
    }
    // The hooks get the entry stored in the map, not the local copy.
    if (isNew) sinkInputAppearedLocked(sinkInputs[info.index]);
    if (moved) sinkInputMovedLocked(sinkInputs[info.index]);
}

// Sets every volume-bearing stream of another application with that PID. The scalar is clamped to
// [0, maxStreamVolume], NaN becoming 0, then scaled by PA_VOLUME_NORM (65536): 0.5 gives 32768.
OSStatus PulseAudioHardware::Impl::setStreamVolumeLocked(std::int32_t pid, float scalar) {
    scalar = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, maxStreamVolume);
    const auto volume = static_cast<pa_volume_t>(std::lround(scalar * static_cast<float>(PA_VOLUME_NORM)));
    bool anySet = false;
    for (auto& [index, input] : sinkInputs) {
        if (input.pid != pid || input.ours || !input.hasVolume) continue;
        pa_cvolume volumes = input.volume;
        // Like the device's main volume: every channel scaled, the balance between them kept.
        if (pa_cvolume_max(&volumes) == PA_VOLUME_MUTED) {
            pa_cvolume_set(&volumes, volumes.channels, volume);
        } else {
            pa_cvolume_scale(&volumes, volume);
        }
        pa_operation* operation = pa_context_set_sink_input_volume(context, index, &volumes, onSuccess, this);
        // A request that could not be sent leaves that stream's mirror unchanged.
        if (operation == nullptr) continue;
        pa_operation_unref(operation);
        // The mirror takes the value at once so that a read right after sees it.
        input.volume = volumes;
        anySet = true;
    }
    // No stream of the process could be set, either because it has none with a volume or every
    // request failed.
    if (!anySet) return AudioStatus::unspecified;
    if (const auto* process = processes.find(pid))
        notifyLocked(process->id, hal::globalAddress(AudioSelector::processStreamVolume));
    return AudioStatus::ok;
}

// Unknown indices are ignored; a known one is also forgotten by each aggregate's moves and meter
// streams.
void PulseAudioHardware::Impl::removeSinkInput(std::uint32_t index) {
    if (sinkInputs.erase(index) == 0) return;
    for (auto& [id, aggregate] : aggregates) {
        aggregate->moved.erase(index);
        removeMeterStreamLocked(*aggregate, index);
    }
    refreshProcessesLocked();
}

// Runs for every server info answer, round trips included, so it compares against the stored
// defaults and notifies only real changes.
void PulseAudioHardware::Impl::handleServerInfo(const pa_server_info& info) {
    serverName = info.server_name != nullptr ? info.server_name : "";
    serverVersion = info.server_version != nullptr ? info.server_version : "";
    const std::string sink = info.default_sink_name != nullptr ? info.default_sink_name : "";
    const std::string source = info.default_source_name != nullptr ? info.default_source_name : "";
    if (sink != defaultSinkName) {
        // The alert device can fall back to the default sink, so it is compared before and after
        // the change.
        const std::string alertBefore = alertDeviceNameLocked();
        defaultSinkName = sink;
        // While establishing, the notices wait for publishEverythingLocked.
        if (established) {
            notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultOutputDevice});
            if (alertDeviceNameLocked() != alertBefore)
                notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice});
        }
    }
    if (source != defaultSourceName) {
        defaultSourceName = source;
        if (established) notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultInputDevice});
    }
}

// Starts a read without waiting; the answers collect through onRestoreRead. Does nothing without
// stream-restore or a connection.
void PulseAudioHardware::Impl::readRestoreEntriesLocked() {
    if (!hasStreamRestore || !connected) return;
    restoreReading.clear();
    if (pa_operation* operation = pa_ext_stream_restore_read(context, onRestoreRead, this))
        pa_operation_unref(operation);
}

// Swaps the finished read in. Clearing the device of entries that route to our sinks makes the
// server send a change notice and another read; that read finds no such entries, so the cycle
// ends.
void PulseAudioHardware::Impl::handleRestoreEntriesRead() {
    const std::string alertBefore = alertDeviceNameLocked();
    restoreEntries = std::move(restoreReading);
    restoreReading.clear();
    if (established && alertDeviceNameLocked() != alertBefore)
        notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice});
    // During establish, cleanLeftoversLocked does this clearing instead.
    if (!established) return;
    // The server saves a move into our sink as the stream's device; nothing may route there once we
    // are gone, so the entry loses its device (the stream itself stays where it is).
    for (const auto& [name, entry] : restoreEntries) {
        if (entry.device.rfind(ownPrefix, 0) != 0) continue;
        RestoreEntry cleared = entry;
        cleared.device.clear();
        writeRestoreEntryLocked(name, cleared);
    }
}

// Replaces one entry on the server; an empty device becomes null, meaning the entry names no
// device. The mirror is not updated here.
void PulseAudioHardware::Impl::writeRestoreEntryLocked(const std::string& name, const RestoreEntry& entry) {
    if (!hasStreamRestore || !connected) return;
    pa_ext_stream_restore_info info{};
    info.name = name.c_str();
    info.channel_map = entry.map;
    info.volume = entry.volume;
    info.device = entry.device.empty() ? nullptr : entry.device.c_str();
    info.mute = entry.mute ? 1 : 0;
    // PA_UPDATE_REPLACE updates only the named entry; apply_immediately is 0, so playing streams
    // are not moved.
    if (pa_operation* operation = pa_ext_stream_restore_write(context, PA_UPDATE_REPLACE, &info, 1, 0, onSuccess, this))
        pa_operation_unref(operation);
}

// Groups other applications' streams by PID; a process is running when any of its streams is
// uncorked. A PID 900 with one corked and one playing stream is running. Its identity comes from
// the first stream seen for that PID.
void PulseAudioHardware::Impl::refreshProcessesLocked() {
    std::map<std::int32_t, ProcessObjectTable::Live> live;
    for (const auto& [index, input] : sinkInputs) {
        if (input.ours || input.pid <= 0) continue;
        auto [it, inserted] = live.try_emplace(input.pid);
        it->second.running = it->second.running || !input.corked;
        if (inserted) PipeWireAppIdentity::of(input.props, {}).describe(it->second);
    }
    // The table sends its own notices through notifyLocked, so nothing is heard while not
    // established.
    processes.update(
        live, [&](AudioObjectID object, const AudioObjectPropertyAddress& address) { notifyLocked(object, address); });
}

// Delegates to the process table; an unknown object gives whatever pidOf returns, which readLocked
// treats 0 as no process.
std::int32_t PulseAudioHardware::Impl::pidOfProcessObject(AudioObjectID object) const {
    return processes.pidOf(object);
}

// ------------------------------------------------------------------------------------------------
// Listeners

void PulseAudioHardware::Impl::notifyLocked(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    // While the mirror is filled (at start and after a reconnect) its state is partial; the
    // listeners hear once it is complete.
    if (established) listeners.notify(object, address);
}

// Listener registration does not take the loop lock.
OSStatus PulseAudioHardware::addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                      DispatchQueue& queue, AudioObjectPropertyListenerBlock block) {
    return impl_->listeners.add(object, address, queue, std::move(block));
}

OSStatus PulseAudioHardware::removePropertyListenerBlock(AudioObjectID object,
                                                         const AudioObjectPropertyAddress& address,
                                                         DispatchQueue& queue,
                                                         const AudioObjectPropertyListenerBlock& block) {
    return impl_->listeners.remove(object, address, queue, block);
}

// ------------------------------------------------------------------------------------------------
// Properties

bool PulseAudioHardware::supportsProcessTaps() const {
    // Reports the established state under the loop lock.
    LoopLock lock(impl_->loop);
    return impl_->established;
}

// An open context still refilling its mirror counts as not connected.
bool PulseAudioHardware::isConnected() const {
    LoopLock lock(impl_->loop);
    return impl_->established;
}

int PulseAudioHardware::reconnectCount() const {
    LoopLock lock(impl_->loop);
    return impl_->reconnects;
}

// Object IDs fall in ranges: [sinkIDBase, sourceIDBase) are sinks, [sourceIDBase, processIDBase)
// sources. Our own sinks and monitor sources give null, so they cannot be read or set as devices.
const Device* PulseAudioHardware::Impl::deviceOf(AudioObjectID object) const {
    if (object >= sinkIDBase && object < sourceIDBase) {
        auto found = sinks.find(object - sinkIDBase);
        return found != sinks.end() && !found->second.isOurs() ? &found->second : nullptr;
    }
    if (object >= sourceIDBase && object < processIDBase) {
        auto found = sources.find(object - sourceIDBase);
        return found != sources.end() && found->second.monitorOfSink == PA_INVALID_INDEX ? &found->second : nullptr;
    }
    return nullptr;
}

// A linear search that also finds our own sinks; callers filter with isOurs() where needed.
const Device* PulseAudioHardware::Impl::sinkByName(const std::string& name) const {
    for (const auto& [index, sink] : sinks)
        if (sink.name == name) return &sink;
    return nullptr;
}

// A linear search that also finds monitor sources.
const Device* PulseAudioHardware::Impl::sourceByName(const std::string& name) const {
    for (const auto& [index, source] : sources)
        if (source.name == name) return &source;
    return nullptr;
}

// With stream-restore, the event-role entry's device wins when it names a sink in the mirror;
// without it, a choice kept only in memory wins. Otherwise the alert device is the default sink.
std::string PulseAudioHardware::Impl::alertDeviceNameLocked() const {
    if (hasStreamRestore) {
        auto entry = restoreEntries.find(eventRoleEntry);
        if (entry != restoreEntries.end() && !entry->second.device.empty() && sinkByName(entry->second.device))
            return entry->second.device;
    } else if (!localAlertDeviceName.empty()) {
        return localAlertDeviceName;
    }
    return defaultSinkName;
}

// Checks in order Bluetooth, USB, built-in, virtual, unknown: bus "usb" with form factor
// "internal" gives USB, and a device without an API property counts as virtual.
std::uint32_t PulseAudioHardware::Impl::transportOf(const Properties& props) {
    const std::string bus = value(props, PA_PROP_DEVICE_BUS);
    const std::string api = value(props, PA_PROP_DEVICE_API);
    const std::string formFactor = value(props, PA_PROP_DEVICE_FORM_FACTOR);
    if (bus == "bluetooth" || api == "bluez" || !value(props, "bluez.path").empty())
        return AudioTransportCode::bluetooth;
    if (bus == "usb") return AudioTransportCode::usb;
    if (bus == "pci" || bus == "isa" || formFactor == "internal" || formFactor == "speaker")
        return AudioTransportCode::builtIn;
    if (api.empty() || value(props, PA_PROP_DEVICE_CLASS) == "abstract") return AudioTransportCode::virtualDevice;
    return AudioTransportCode::unknown;
}

// The one resolver behind hasProperty, isPropertySettable, getPropertyDataSize, getPropertyData
// and setPropertyData. outSettable stays false unless a branch says otherwise, and an unknown
// object gives badObject.
OSStatus PulseAudioHardware::Impl::readLocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioPropertyValue& outValue, bool& outSettable) const {
    outSettable = false;
    const auto selector = address.selector;
    if (object == kAudioObjectSystemObject) {
        if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
        // Listed devices are the sinks that are not ours and the sources that are not monitors.
        if (selector == AudioSelector::deviceList) {
            std::vector<AudioObjectID> ids;
            for (const auto& [index, sink] : sinks)
                if (!sink.isOurs()) ids.push_back(sinkIDBase + index);
            for (const auto& [index, source] : sources)
                if (source.monitorOfSink == PA_INVALID_INDEX) ids.push_back(sourceIDBase + index);
            outValue = std::move(ids);
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::processList) {
            outValue = processes.ids();
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::defaultOutputDevice || selector == AudioSelector::defaultSystemOutputDevice) {
            const Device* sink =
                sinkByName(selector == AudioSelector::defaultOutputDevice ? defaultSinkName : alertDeviceNameLocked());
            outSettable = true;
            // 0 stands for no device when the default is missing from the mirror or is one of our
            // sinks.
            outValue = sink != nullptr && !sink->isOurs() ? sinkIDBase + sink->index : 0u;
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::defaultInputDevice) {
            const Device* source = sourceByName(defaultSourceName);
            outSettable = true;
            outValue =
                source != nullptr && source->monitorOfSink == PA_INVALID_INDEX ? sourceIDBase + source->index : 0u;
            return AudioStatus::ok;
        }
        return AudioStatus::unknownProperty;
    }
    if (const Device* device = deviceOf(object)) {
        // Card properties are tried first; a returned status ends the read.
        if (auto status = readCardPropertyLocked(*device, address, outValue, outSettable)) return *status;
        if (address.scope == AudioScope::global) {
            if (selector == AudioSelector::objectName) {
                outValue = device->description.empty() ? device->name : device->description;
            } else if (selector == AudioSelector::deviceUID) {
                outValue = device->name;
            } else if (selector == AudioSelector::transportType) {
                outValue = transportOf(device->props);
            } else if (selector == AudioSelector::nominalSampleRate) {
                outValue = static_cast<double>(device->rate);
            } else {
                return AudioStatus::unknownProperty;
            }
            return AudioStatus::ok;
        }
        if (address.scope != AudioScope::input && address.scope != AudioScope::output)
            return AudioStatus::unknownProperty;
        // True when a sink is asked in output scope or a source in input scope; stream
        // configuration answers both scopes, the other one with no buffers.
        const bool ownScope = (address.scope == AudioScope::output) == device->isSink;
        if (selector == AudioSelector::streamConfiguration) {
            AudioStreamConfiguration layout;
            if (ownScope) layout.bufferChannelCounts = {device->channels};
            outValue = std::move(layout);
            return AudioStatus::ok;
        }
        if (!ownScope) return AudioStatus::unknownProperty;
        // Non-main elements number channels from 1: for a stereo device element 2 reads values[1]
        // and element 3 is refused.
        const auto count = static_cast<AudioObjectPropertyElement>(device->volume.channels);
        if (selector == AudioSelector::virtualMainVolume || selector == AudioSelector::volumeScalar) {
            if (selector == AudioSelector::virtualMainVolume && address.element != AudioElement::main)
                return AudioStatus::unknownProperty;
            if (count == 0 || address.element > count) return AudioStatus::unknownProperty;
            const pa_volume_t volume = address.element == AudioElement::main
                                           ? pa_cvolume_max(&device->volume)
                                           : device->volume.values[address.element - 1];
            outSettable = true;
            // Capped at 1.0, so a server volume of 98304 (150%) reads as 1.0.
            outValue = std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
            return AudioStatus::ok;
        }
        if (selector == AudioSelector::mute) {
            if (address.element != AudioElement::main) return AudioStatus::unknownProperty;
            outSettable = true;
            outValue = static_cast<std::uint32_t>(device->mute ? 1 : 0);
            return AudioStatus::ok;
        }
        return AudioStatus::unknownProperty;
    }
    // Only the stream volume is handled here; every other process property goes to the process
    // table.
    if (object >= processIDBase && object < tapIDBase) {
        if (selector != AudioSelector::processStreamVolume || address.scope != AudioScope::global)
            return processes.read(object, address, outValue);
        const std::int32_t pid = processes.pidOf(object);
        if (pid == 0 || processes.find(pid) == nullptr) return AudioStatus::badObject;
        // The process volume is the loudest channel of its loudest stream, not capped, so it can
        // read above 1.0.
        std::optional<pa_volume_t> loudest;
        for (const auto& [index, input] : sinkInputs)
            if (input.pid == pid && !input.ours && input.hasVolume)
                loudest = std::max(loudest.value_or(PA_VOLUME_MUTED), pa_cvolume_max(&input.volume));
        // A process whose streams carry no volume has no such property.
        if (!loudest) return AudioStatus::unknownProperty;
        outSettable = true;
        outValue = static_cast<float>(*loudest) / static_cast<float>(PA_VOLUME_NORM);
        return AudioStatus::ok;
    }
    // Taps answer only their UID and name in global scope.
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
                outValue = aggregate.name;
            } else if (selector == AudioSelector::deviceUID) {
                outValue = aggregate.uid;
            } else if (selector == AudioSelector::transportType) {
                outValue = AudioTransportCode::aggregate;
            } else if (selector == AudioSelector::nominalSampleRate) {
                // Before the chain exists the rate reads as 48000.
                outValue = static_cast<double>(aggregate.chain ? aggregate.chain->rate : 48000);
            } else {
                return AudioStatus::unknownProperty;
            }
            return AudioStatus::ok;
        }
        if (selector != AudioSelector::streamConfiguration) return AudioStatus::unknownProperty;
        AudioStreamConfiguration layout;
        if (address.scope == AudioScope::input) {
            // One input buffer per tap: 1 channel for a mono tap, 2 otherwise.
            for (const auto& tap : aggregate.taps)
                layout.bufferChannelCounts.push_back(tap.isMono ? 1 : 2);
        } else if (address.scope == AudioScope::output) {
            // Output is one stereo buffer, only when the aggregate has an output device name.
            if (!aggregate.deviceName.empty()) layout.bufferChannelCounts = {2};
        } else {
            return AudioStatus::unknownProperty;
        }
        outValue = std::move(layout);
        return AudioStatus::ok;
    }
    return AudioStatus::badObject;
}

// A property exists exactly when readLocked can produce it.
bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue ignored;
    bool settable = false;
    return impl_->readLocked(object, address, ignored, settable) == AudioStatus::ok;
}

OSStatus PulseAudioHardware::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                bool& outSettable) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue ignored;
    bool settable = false;
    const OSStatus status = impl_->readLocked(object, address, ignored, settable);
    if (status != AudioStatus::ok) return status;
    outSettable = settable;
    return AudioStatus::ok;
}

// The size is that of the value actually read, so a list property's size follows its current
// length.
OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& outDataSize) {
    LoopLock lock(impl_->loop);
    AudioPropertyValue read;
    bool settable = false;
    const OSStatus status = impl_->readLocked(object, address, read, settable);
    if (status != AudioStatus::ok) return status;
    outDataSize = audioPropertyValueByteSize(read);
    return AudioStatus::ok;
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioPropertyValue& outValue) {
    LoopLock lock(impl_->loop);
    bool settable = false;
    AudioPropertyValue read;
    const OSStatus status = impl_->readLocked(object, address, read, settable);
    if (status == AudioStatus::ok) outValue = std::move(read);
    return status;
}

// Checks before writing, through readLocked: the property must exist and be settable, the new
// value must hold the same variant type as the current one (a float for volumes, a uint32 for mute
// and defaults), and the connection must be established.
OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             const AudioPropertyValue& newValue) {
    LoopLock lock(impl_->loop);
    Impl& impl = *impl_;
    AudioPropertyValue current;
    bool settable = false;
    const OSStatus status = impl.readLocked(object, address, current, settable);
    if (status != AudioStatus::ok) return status;
    if (!settable) return AudioStatus::illegalOperation;
    if (current.index() != newValue.index()) return AudioStatus::badPropertySize;
    if (!impl.established) return AudioStatus::notRunning;

    if (object == kAudioObjectSystemObject) {
        // The new value is a device ID; it must be a listed device of the right kind, a sink for
        // both default outputs and a source for the default input.
        const Device* device = impl.deviceOf(std::get<std::uint32_t>(newValue));
        const bool wantsSink = address.selector != AudioSelector::defaultInputDevice;
        if (device == nullptr || device->isSink != wantsSink) return AudioStatus::badDevice;
        if (address.selector == AudioSelector::defaultSystemOutputDevice) {
            // Without stream-restore the alert device is kept only in memory, so it is lost on a
            // reconnect.
            if (!impl.hasStreamRestore) {
                impl.localAlertDeviceName = device->name;
                impl.notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice});
                return AudioStatus::ok;
            }
            // Keeps the entry's volume, mute and channel map and changes only its device.
            RestoreEntry entry;
            if (auto found = impl.restoreEntries.find(eventRoleEntry); found != impl.restoreEntries.end())
                entry = found->second;
            entry.device = device->name;
            impl.writeRestoreEntryLocked(eventRoleEntry, entry);
            // Read back at once; the server's change notice confirms it.
            impl.restoreEntries[eventRoleEntry] = entry;
            impl.notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice});
            return AudioStatus::ok;
        }
        // The mirror's default changes only when the server's change event arrives.
        pa_operation* operation =
            wantsSink ? pa_context_set_default_sink(impl.context, device->name.c_str(), onSuccess, &impl)
                      : pa_context_set_default_source(impl.context, device->name.c_str(), onSuccess, &impl);
        if (operation == nullptr) return AudioStatus::unspecified;
        pa_operation_unref(operation);
        return AudioStatus::ok;
    }

    // The mirror takes the new value at once, so a read right after the write sees it; the server's
    // change event confirms it.
    if (address.selector == AudioSelector::processStreamVolume)
        return impl.setStreamVolumeLocked(impl.processes.pidOf(object), std::get<float>(newValue));
    // deviceOf gives a pointer into the mirror's maps, which this write updates in place.
    auto* device = const_cast<Device*>(impl.deviceOf(object));
    if (device == nullptr) return AudioStatus::badObject;
    // The profile belongs to the device's card and is set there.
    if (address.selector == AudioSelector::deviceActiveProfile)
        return impl.setCardProfileLocked(*device, std::get<std::string>(newValue));
    pa_operation* operation = nullptr;
    if (address.selector == AudioSelector::mute) {
        // Any nonzero value mutes.
        const int muted = std::get<std::uint32_t>(newValue) != 0 ? 1 : 0;
        operation = device->isSink
                        ? pa_context_set_sink_mute_by_index(impl.context, device->index, muted, onSuccess, &impl)
                        : pa_context_set_source_mute_by_index(impl.context, device->index, muted, onSuccess, &impl);
        device->mute = muted != 0;
    } else {
        float scalar = std::get<float>(newValue);
        // Device volumes are capped at 1.0 (PA_VOLUME_NORM), unlike stream volumes, which may
        // reach maxStreamVolume.
        scalar = std::isnan(scalar) ? 0.0f : std::clamp(scalar, 0.0f, 1.0f);
        const auto volume = static_cast<pa_volume_t>(std::lround(scalar * static_cast<float>(PA_VOLUME_NORM)));
        pa_cvolume volumes = device->volume;
        if (address.element == AudioElement::main) {
            // The main volume scales every channel and keeps the balance between them.
            if (pa_cvolume_max(&volumes) == PA_VOLUME_MUTED) {
                pa_cvolume_set(&volumes, volumes.channels, volume);
            } else {
                pa_cvolume_scale(&volumes, volume);
            }
        } else {
            // readLocked has already checked that the element names an existing channel.
            volumes.values[address.element - 1] = volume;
        }
        operation =
            device->isSink
                ? pa_context_set_sink_volume_by_index(impl.context, device->index, &volumes, onSuccess, &impl)
                : pa_context_set_source_volume_by_index(impl.context, device->index, &volumes, onSuccess, &impl);
        device->volume = volumes;
    }
    // A request that could not be sent reports unspecified.
    if (operation == nullptr) return AudioStatus::unspecified;
    pa_operation_unref(operation);
    const AudioObjectPropertyScope scope = device->isSink ? AudioScope::output : AudioScope::input;
    // All three are notified whatever changed, since main volume and scalar both derive from the
    // channel volumes.
    for (auto selector : {AudioSelector::virtualMainVolume, AudioSelector::volumeScalar, AudioSelector::mute})
        impl.notifyLocked(object, {selector, scope, AudioElement::main});
    return AudioStatus::ok;
}

} // namespace quon
