/*
 * Serves the mixer's control object on the session bus, with two threads sharing one sd-bus
 * connection. The bus thread runs sd_bus_process under Shared's mutex. Each method handler reads
 * its arguments, wraps the MixerControl call in a Request and posts it to the main loop, together
 * with a HeldCall that keeps the message alive. The main loop runs the request, then locks the
 * mutex to build and send the reply, and wakes the bus thread through the eventfd so that queued
 * output gets written. Property reads are answered on the bus thread from ControlProperties, which
 * publish refreshes and announces on each MixerControl change.
 */
#include "control/SessionBusControlService.h"

#include "platform/linux/SessionBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quon {

namespace {

// Takes sd-bus's negative error convention, so r = -EINVAL gives strerror(EINVAL); a caller
// holding a positive errno negates it first.
std::string errnoText(int negativeError) { return std::strerror(-negativeError); }

// Writes a reply's values; called on the main loop with the connection's lock held.
using ReplyWriter = std::function<int(sd_bus_message*)>;
// Carried out on the main loop: the request, then (on success) what the reply holds.
using Request = std::function<Result<ReplyWriter, MixerControlError>(MixerControl&)>;

// Used by requests whose method returns nothing: it appends no values, and its 0 counts as success
// where run checks r >= 0.
ReplyWriter emptyReply() {
    return [](sd_bus_message*) { return 0; };
}

// Runs a request that answers nothing.
Request plain(std::function<MixerControlResult(MixerControl&)> request) {
    // QUON_TRY_OK leaves early with MixerControl's error, which run turns into an error reply; on
    // success the reply carries no values.
    return [request = std::move(request)](MixerControl& control) -> Result<ReplyWriter, MixerControlError> {
        QUON_TRY_OK(request(control));
        return emptyReply();
    };
}

// Writes one channel as an a{sv} dictionary. Each step runs only while r is non-negative, so the
// first failing append stops the chain and its negative errno is returned. Booleans go in as int
// because sd-bus reads a 'b' vararg as int.
int appendChannel(sd_bus_message* m, const MixerControlChannel& c) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "id", "s", c.id.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "name", "s", c.name.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "desktop_id", "s", c.desktopID.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "icon", "s", c.icon.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "volume", "d", c.volume);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "muted", "b", static_cast<int>(c.muted));
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "solo", "b", static_cast<int>(c.solo));
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "pan", "d", c.pan);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "eq", "s", c.eq.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "device", "s", c.device.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "playing", "b", static_cast<int>(c.playing));
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "locked", "b", static_cast<int>(c.locked));
    // Only a channel with a ceiling has the key.
    if (r >= 0 && c.ceiling) r = sd_bus_message_append(m, "{sv}", "ceiling", "d", *c.ceiling);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Same chained-error pattern as appendChannel, for one device's dictionary.
int appendDevice(sd_bus_message* m, const MixerControlDevice& d) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "uid", "s", d.uid.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "name", "s", d.name.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "output", "b", static_cast<int>(d.output));
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "input", "b", static_cast<int>(d.input));
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "default_output", "b", static_cast<int>(d.defaultOutput));
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// A scene's dictionary holds only its id and its name.
int appendScene(sd_bus_message* m, const MixerControlScene& s) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "id", "s", s.id.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "name", "s", s.name.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Returns a ReplyWriter that owns the list and writes it as aa{sv}. The items are moved into the
// lambda, so the writer can run after the MixerControl call has returned. Two channels give an
// array of two dictionaries; an empty list gives an empty array.
template <class T> ReplyWriter listReply(std::vector<T> items, int (*append)(sd_bus_message*, const T&)) {
    return [items = std::move(items), append](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "a{sv}");
        for (const auto& item : items)
            if (r >= 0) r = append(m, item);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    };
}

} // namespace

// What the properties read, refreshed by the main loop at each announcement.
struct ControlProperties {
    // start fills this with readProperties before the object is exported, so these defaults are
    // never what a first Get returns.
    double masterVolume = 0;
    std::string outputDevice;
    double maxChannelVolume = 1;
    std::string language = "en";
    // Scene names in the order that MixerControl::scenes lists them.
    std::vector<std::string> sceneNames;
};

// Co-owned by the service and by every HeldCall, so it outlives the service while posted requests
// remain. shared_from_this is how a handler, which only gets the raw userdata pointer, takes its
// share.
struct SessionBusControlService::Shared : std::enable_shared_from_this<Shared> {
    MainLoop& mainLoop;
    // Weak, so a request that runs after MixerControl is gone is refused with a message instead of
    // calling into it.
    const std::weak_ptr<MixerControl> control;
    const int wakeFd; // eventfd: tells the bus thread to write queued replies, re-check, or stop

    // Guards the connection, the exported object and the properties' copy. Taken by the bus thread
    // around sd_bus_process (never while it waits in poll) and by the main loop to reply and emit.
    Mutex mutex;
    sd_bus* bus GUARDED_BY(mutex) = nullptr; // null once the service stopped
    // Owns the object's export; released before the connection is closed.
    sd_bus_slot* objectSlot GUARDED_BY(mutex) = nullptr;
    ControlProperties properties GUARDED_BY(mutex);

    // Takes ownership of both the eventfd and the connection. The destructor closes only the
    // eventfd; the connection is closed by whoever stops the service.
    Shared(MainLoop& loop, std::weak_ptr<MixerControl> c, int fd, sd_bus* b)
        : mainLoop(loop), control(std::move(c)), wakeFd(fd), bus(b) {}
    ~Shared() { ::close(wakeFd); }

    // Adds one to the eventfd's counter, which makes it readable for the bus thread's poll. The
    // result is ignored: a write fails only for a full counter, and a full counter is already
    // readable.
    void wake() const {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }
};

namespace {

// A method call held until the main loop answers it. Released under the connection's lock: the
// message belongs to the connection, which the bus thread uses at the same time.
struct HeldCall {
    // Keeps Shared, and with it the mutex and wakeFd, alive until the message is released.
    std::shared_ptr<SessionBusControlService::Shared> shared;
    sd_bus_message* message = nullptr;

    // Takes its own reference to the call, so the message survives sd_bus_process returning.
    HeldCall(std::shared_ptr<SessionBusControlService::Shared> s, sd_bus_message* m)
        : shared(std::move(s)), message(sd_bus_message_ref(m)) {}
    // Runs on whichever thread drops the last HeldCall, normally the main loop once the posted
    // lambda is destroyed, so it takes the lock before touching the message.
    ~HeldCall() {
        MutexLock lock(shared->mutex);
        sd_bus_message_unref(message);
    }
    // Not copyable, so the reference is dropped exactly once; sharing goes through shared_ptr
    // instead.
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
};

} // namespace

// The sd-bus entry points. All are static because the vtable takes plain function pointers, and
// each one reaches Shared through userdata.
struct SessionBusControlService::Callbacks {
    // The vtable's userdata: the service's shared state, alive while the object is exported.
    static Shared& owner(void* userdata) { return *static_cast<Shared*>(userdata); }

    // Common core of every method: keeps the call, posts the request to the main loop and returns
    // at once, so the bus thread never waits on MixerControl.
    static int run(sd_bus_message* call, void* userdata, Request request) {
        Shared& shared = owner(userdata);
        shared.mutex.assertHeld(); // sd_bus_process runs under it
        // Created under the lock, so taking the message reference cannot race with the bus
        // thread's use of the connection.
        auto held = std::make_shared<HeldCall>(shared.shared_from_this(), call);
        shared.mainLoop.post([held, request = std::move(request)] {
            Shared& s = *held->shared;
            // Locking the weak pointer decides between running the request and refusing it with
            // the shutdown message.
            auto control = s.control.lock();
            Result<ReplyWriter, MixerControlError> outcome =
                control ? request(*control)
                        : Result<ReplyWriter, MixerControlError>(fail(MixerControlError{"the mixer is shutting down"}));
            // The lock is taken only after MixerControl has run, so the bus thread can keep
            // processing while the request works.
            MutexLock lock(s.mutex);
            // The service has stopped, so the call goes unanswered and HeldCall only releases it.
            if (s.bus == nullptr) return;
            // MixerControl's text goes through "%s", so a percent sign in it is never read as a
            // format directive.
            if (!outcome) {
                (void)sd_bus_reply_method_errorf(held->message, SD_BUS_ERROR_INVALID_ARGS, "%s",
                                                 outcome.error().message.c_str());
            } else {
                sd_bus_message* reply = nullptr;
                // The return is built from the held call so that it reaches the right caller; the
                // ReplyWriter then appends the values.
                int r = sd_bus_message_new_method_return(held->message, &reply);
                if (r >= 0) r = outcome.value()(reply);
                // If building the reply failed, the caller gets an SD_BUS_ERROR_FAILED error with
                // the errno text instead of a half-written reply.
                if (r >= 0) {
                    (void)sd_bus_send(s.bus, reply, nullptr);
                } else {
                    (void)sd_bus_reply_method_errorf(held->message, SD_BUS_ERROR_FAILED, "cannot build the reply: %s",
                                                     errnoText(r).c_str());
                }
                // Unref on a null message is allowed, which covers the case where
                // sd_bus_message_new_method_return failed.
                sd_bus_message_unref(reply);
            }
            s.wake(); // the bus thread writes what the socket did not take at once
        });
        // A positive return tells sd_bus_process that the call was handled; the answer follows
        // later from the main loop.
        return 1;
    }

    // Reads the call's arguments (sd-bus has checked the signature) or answers a read failure.
    template <class... Args> static bool read(sd_bus_message* call, const char* types, Args*... values) {
        // The string pointers it fills point into the message; the handlers copy them into
        // std::string before posting.
        return sd_bus_message_read(call, types, values...) >= 0;
    }

    // The list methods read nothing on the bus thread: the list is fetched on the main loop and
    // written by listReply's writer.
    static int listChannels(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return run(call, userdata, [](MixerControl& c) -> Result<ReplyWriter, MixerControlError> {
            return listReply<MixerControlChannel>(c.channels(), &appendChannel);
        });
    }
    static int listDevices(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return run(call, userdata, [](MixerControl& c) -> Result<ReplyWriter, MixerControlError> {
            return listReply<MixerControlDevice>(c.devices(), &appendDevice);
        });
    }
    static int listScenes(sd_bus_message* call, void* userdata, sd_bus_error*) {
        return run(call, userdata, [](MixerControl& c) -> Result<ReplyWriter, MixerControlError> {
            return listReply<MixerControlScene>(c.scenes(), &appendScene);
        });
    }

    // A method taking a channel id and a double.
    static int channelDouble(sd_bus_message* call, void* userdata,
                             MixerControlResult (MixerControl::*op)(std::string_view, double)) {
        // The read order must match the vtable's "sd" input signature.
        const char* id = nullptr;
        double value = 0;
        // A negative return makes sd-bus answer the call with an error itself, and nothing is
        // posted to the main loop.
        if (!read(call, "sd", &id, &value)) return -EINVAL;
        // op is a member pointer, so one helper serves SetVolume, StepVolume, SetPan and
        // SetCeiling. id is copied because the lambda runs after this handler returns.
        return run(call, userdata,
                   plain([id = std::string(id), value, op](MixerControl& c) { return (c.*op)(id, value); }));
    }
    // Two strings, used by SetEqualizer and Route.
    static int channelText(sd_bus_message* call, void* userdata,
                           MixerControlResult (MixerControl::*op)(std::string_view, std::string_view)) {
        const char* id = nullptr;
        const char* text = nullptr;
        if (!read(call, "ss", &id, &text)) return -EINVAL;
        return run(call, userdata, plain([id = std::string(id), text = std::string(text), op](MixerControl& c) {
                       return (c.*op)(id, text);
                   }));
    }
    // One string, which serves as a channel id here and also as a device uid or a scene id or name
    // for the other methods that use this helper.
    static int channelOnly(sd_bus_message* call, void* userdata,
                           MixerControlResult (MixerControl::*op)(std::string_view)) {
        const char* id = nullptr;
        if (!read(call, "s", &id)) return -EINVAL;
        return run(call, userdata, plain([id = std::string(id), op](MixerControl& c) { return (c.*op)(id); }));
    }
    static int onlyDouble(sd_bus_message* call, void* userdata, MixerControlResult (MixerControl::*op)(double)) {
        double value = 0;
        if (!read(call, "d", &value)) return -EINVAL;
        return run(call, userdata, plain([value, op](MixerControl& c) { return (c.*op)(value); }));
    }
    // Used by Panic, MuteAll and UnmuteAll, which have no arguments to read.
    static int noArguments(sd_bus_message* call, void* userdata, MixerControlResult (MixerControl::*op)()) {
        return run(call, userdata, plain([op](MixerControl& c) { return (c.*op)(); }));
    }

    static int setVolume(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelDouble(m, u, &MixerControl::setVolume);
    }
    static int stepVolume(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelDouble(m, u, &MixerControl::stepVolume);
    }
    static int setPan(sd_bus_message* m, void* u, sd_bus_error*) { return channelDouble(m, u, &MixerControl::setPan); }
    // A boolean is read into an int, as sd-bus requires, and turned into bool on the main loop.
    static int setMuted(sd_bus_message* m, void* u, sd_bus_error*) {
        const char* id = nullptr;
        int muted = 0;
        if (!read(m, "sb", &id, &muted)) return -EINVAL;
        return run(m, u, plain([id = std::string(id), muted](MixerControl& c) { return c.setMuted(id, muted != 0); }));
    }
    static int setLocked(sd_bus_message* m, void* u, sd_bus_error*) {
        const char* id = nullptr;
        int locked = 0;
        if (!read(m, "sb", &id, &locked)) return -EINVAL;
        return run(m, u,
                   plain([id = std::string(id), locked](MixerControl& c) { return c.setLocked(id, locked != 0); }));
    }
    static int setCeiling(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelDouble(m, u, &MixerControl::setCeiling);
    }
    static int clearCeiling(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::clearCeiling);
    }
    static int toggleMute(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::toggleMute);
    }
    static int toggleSolo(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::toggleSolo);
    }
    static int setEqualizer(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelText(m, u, &MixerControl::setEqualizer);
    }
    static int route(sd_bus_message* m, void* u, sd_bus_error*) { return channelText(m, u, &MixerControl::route); }
    static int setMasterVolume(sd_bus_message* m, void* u, sd_bus_error*) {
        return onlyDouble(m, u, &MixerControl::setMasterVolume);
    }
    static int stepMasterVolume(sd_bus_message* m, void* u, sd_bus_error*) {
        return onlyDouble(m, u, &MixerControl::stepMasterVolume);
    }
    static int selectOutputDevice(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::selectOutputDevice);
    }
    static int recallScene(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::recallScene);
    }
    static int saveScene(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::saveScene);
    }
    static int deleteScene(sd_bus_message* m, void* u, sd_bus_error*) {
        return channelOnly(m, u, &MixerControl::deleteScene);
    }
    static int panic(sd_bus_message* m, void* u, sd_bus_error*) { return noArguments(m, u, &MixerControl::panic); }
    static int muteAll(sd_bus_message* m, void* u, sd_bus_error*) { return noArguments(m, u, &MixerControl::muteAll); }
    static int unmuteAll(sd_bus_message* m, void* u, sd_bus_error*) {
        return noArguments(m, u, &MixerControl::unmuteAll);
    }

    // Property reads: from the copy, on the bus thread, inside sd_bus_process (lock held).
    static ControlProperties& properties(void* userdata) {
        Shared& shared = owner(userdata);
        shared.mutex.assertHeld(); // sd_bus_process or an emission from the main loop holds it
        return shared.properties;
    }
    static int getMasterVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                               sd_bus_error*) {
        // Answers from the copy, so a Get never waits for the main loop and shows MixerControl as
        // it was at the last publish.
        return sd_bus_message_append(reply, "d", properties(userdata).masterVolume);
    }
    static int getOutputDevice(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                               sd_bus_error*) {
        return sd_bus_message_append(reply, "s", properties(userdata).outputDevice.c_str());
    }
    static int getMaxChannelVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                   void* userdata, sd_bus_error*) {
        return sd_bus_message_append(reply, "d", properties(userdata).maxChannelVolume);
    }
    static int getLanguage(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "s", properties(userdata).language.c_str());
    }
    static int getSceneNames(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                             sd_bus_error*) {
        // An empty scene list gives an empty array of strings.
        const auto& names = properties(userdata).sceneNames;
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const auto& name : names)
            if (r >= 0) r = sd_bus_message_append(reply, "s", name.c_str());
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }

    // Built once as a function-local static because sd-bus keeps the pointer for as long as the
    // object is exported. Each method's input signature must match what its handler reads.
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD_WITH_NAMES("ListChannels", "", "", "aa{sv}", SD_BUS_PARAM(channels), listChannels, 0),
            SD_BUS_METHOD_WITH_NAMES("ListDevices", "", "", "aa{sv}", SD_BUS_PARAM(devices), listDevices, 0),
            SD_BUS_METHOD_WITH_NAMES("ListScenes", "", "", "aa{sv}", SD_BUS_PARAM(scenes), listScenes, 0),
            SD_BUS_METHOD_WITH_NAMES("SetVolume", "sd", SD_BUS_PARAM(channel) SD_BUS_PARAM(volume), "", "", setVolume,
                                     0),
            SD_BUS_METHOD_WITH_NAMES("StepVolume", "sd", SD_BUS_PARAM(channel) SD_BUS_PARAM(delta), "", "", stepVolume,
                                     0),
            SD_BUS_METHOD_WITH_NAMES("SetMuted", "sb", SD_BUS_PARAM(channel) SD_BUS_PARAM(muted), "", "", setMuted, 0),
            SD_BUS_METHOD_WITH_NAMES("ToggleMute", "s", SD_BUS_PARAM(channel), "", "", toggleMute, 0),
            SD_BUS_METHOD_WITH_NAMES("ToggleSolo", "s", SD_BUS_PARAM(channel), "", "", toggleSolo, 0),
            SD_BUS_METHOD_WITH_NAMES("SetPan", "sd", SD_BUS_PARAM(channel) SD_BUS_PARAM(pan), "", "", setPan, 0),
            SD_BUS_METHOD_WITH_NAMES("SetEqualizer", "ss", SD_BUS_PARAM(channel) SD_BUS_PARAM(choice), "", "",
                                     setEqualizer, 0),
            SD_BUS_METHOD_WITH_NAMES("Route", "ss", SD_BUS_PARAM(channel) SD_BUS_PARAM(device), "", "", route, 0),
            SD_BUS_METHOD_WITH_NAMES("SetLocked", "sb", SD_BUS_PARAM(channel) SD_BUS_PARAM(locked), "", "", setLocked,
                                     0),
            SD_BUS_METHOD_WITH_NAMES("SetCeiling", "sd", SD_BUS_PARAM(channel) SD_BUS_PARAM(ceiling), "", "",
                                     setCeiling, 0),
            SD_BUS_METHOD_WITH_NAMES("ClearCeiling", "s", SD_BUS_PARAM(channel), "", "", clearCeiling, 0),
            SD_BUS_METHOD_WITH_NAMES("SetMasterVolume", "d", SD_BUS_PARAM(volume), "", "", setMasterVolume, 0),
            SD_BUS_METHOD_WITH_NAMES("StepMasterVolume", "d", SD_BUS_PARAM(delta), "", "", stepMasterVolume, 0),
            SD_BUS_METHOD_WITH_NAMES("SelectOutputDevice", "s", SD_BUS_PARAM(device), "", "", selectOutputDevice, 0),
            SD_BUS_METHOD_WITH_NAMES("RecallScene", "s", SD_BUS_PARAM(scene), "", "", recallScene, 0),
            SD_BUS_METHOD_WITH_NAMES("SaveScene", "s", SD_BUS_PARAM(name), "", "", saveScene, 0),
            SD_BUS_METHOD_WITH_NAMES("DeleteScene", "s", SD_BUS_PARAM(scene), "", "", deleteScene, 0),
            SD_BUS_METHOD("Panic", "", "", panic, 0),
            SD_BUS_METHOD("MuteAll", "", "", muteAll, 0),
            SD_BUS_METHOD("UnmuteAll", "", "", unmuteAll, 0),
            SD_BUS_PROPERTY("MasterVolume", "d", getMasterVolume, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("OutputDevice", "s", getOutputDevice, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("MaxChannelVolume", "d", getMaxChannelVolume, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("Language", "s", getLanguage, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("SceneNames", "as", getSceneNames, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_SIGNAL("ChannelsChanged", "", 0),
            SD_BUS_SIGNAL("DevicesChanged", "", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }
};

namespace {

// Runs on the main loop, where MixerControl lives, both from start and from publish.
ControlProperties readProperties(const MixerControl& control) {
    ControlProperties p;
    p.masterVolume = control.masterVolume();
    p.outputDevice = control.outputDeviceUID();
    p.maxChannelVolume = control.maxChannelVolume();
    p.language = control.language();
    for (const auto& scene : control.scenes())
        p.sceneNames.push_back(scene.name);
    return p;
}

} // namespace

Result<std::unique_ptr<SessionBusControlService>, std::string>
SessionBusControlService::start(std::shared_ptr<MixerControl> control, MainLoop& mainLoop,
                                std::optional<std::string> address) {
    // QUON_TRY returns the opener's error text as it is, so an unreachable bus fails before
    // anything else is created.
    QUON_TRY(bus, sessionbus::open(address));
    int r = 0;
    // Non-blocking, so the drain loop in run stops when the counter is empty instead of blocking.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        const int error = errno;
        // Shared does not exist yet, so the connection is closed here by hand.
        sd_bus_close_unref(bus);
        // errno is positive, so it is negated to fit errnoText.
        return fail("cannot create an eventfd: " + errnoText(-error));
    }
    // From here on, every failing path returns with shared still owning wakeFd, which ~Shared
    // closes.
    auto shared = std::make_shared<Shared>(mainLoop, control, wakeFd, bus);
    {
        // The fields are GUARDED_BY the mutex, so they are written under it even though the bus
        // thread does not exist yet.
        MutexLock lock(shared->mutex);
        // The properties are copied before the object is exported, so the first Get already sees
        // real values.
        shared->properties = readProperties(*control);
        // userdata is the raw Shared pointer; the slot keeps the export alive until the destructor
        // releases it.
        r = sd_bus_add_object_vtable(shared->bus, &shared->objectSlot, objectPath, interfaceName, Callbacks::vtable(),
                                     shared.get());
        if (r < 0) {
            // std::exchange leaves bus null, so nothing later touches the closed connection.
            sd_bus_close_unref(std::exchange(shared->bus, nullptr));
            return fail("cannot export " + std::string(objectPath) + ": " + errnoText(r));
        }
        // Synchronous: a second mixer learns at once that the name is taken.
        r = sd_bus_request_name(shared->bus, busName, 0);
        if (r < 0) {
            sd_bus_slot_unref(std::exchange(shared->objectSlot, nullptr));
            sd_bus_close_unref(std::exchange(shared->bus, nullptr));
            // With flags 0 the name is neither queued nor taken over: a name owned elsewhere gives
            // -EEXIST, and a name this connection already owns gives -EALREADY.
            if (r == -EEXIST || r == -EALREADY)
                return fail(std::string("another program already owns ") + busName + " on the session bus");
            return fail(std::string("cannot take the name ") + busName + ": " + errnoText(r));
        }
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<SessionBusControlService> service(
        new SessionBusControlService(std::move(shared), std::move(control)));
    return service;
}

SessionBusControlService::SessionBusControlService(std::shared_ptr<Shared> shared,
                                                   std::shared_ptr<MixerControl> control)
    : shared_(std::move(shared)), control_(std::move(control)) {
    // Installed before the thread starts; publish runs wherever MixerControl announces, which is
    // the main loop.
    control_->setChangeHandler([this](MixerControlChanges changes) { publish(changes); });
    // The thread captures this, so the service must stay where it is; it is non-copyable and lives
    // behind unique_ptr.
    thread_ = std::thread([this] { run(); });
}

// Order matters. The handler is cleared so that no publish runs during teardown, the thread is
// stopped and joined so that it no longer processes, and only then are the slot and the connection
// released under the lock.
SessionBusControlService::~SessionBusControlService() {
    control_->setChangeHandler({});
    stopping_ = true;
    shared_->wake();
    thread_.join();
    // Setting bus to null here is what queued requests check for; any that run later drop their
    // calls unanswered.
    MutexLock lock(shared_->mutex);
    sd_bus_slot_unref(std::exchange(shared_->objectSlot, nullptr));
    // Writes the replies still queued, then leaves the bus (which gives the name up).
    sd_bus_flush_close_unref(std::exchange(shared_->bus, nullptr));
}

// MixerControl is read before the lock is taken, which keeps the lock out of MixerControl calls.
void SessionBusControlService::publish(MixerControlChanges changes) {
    ControlProperties fresh = readProperties(*control_);
    std::vector<const char*> names;
    if (contains(changes, MixerControlChange::masterVolume)) names.push_back("MasterVolume");
    if (contains(changes, MixerControlChange::outputDevice)) names.push_back("OutputDevice");
    if (contains(changes, MixerControlChange::maxChannelVolume)) names.push_back("MaxChannelVolume");
    if (contains(changes, MixerControlChange::language)) names.push_back("Language");
    if (contains(changes, MixerControlChange::scenes)) names.push_back("SceneNames");
    // sd_bus_emit_properties_changed_strv wants a null-terminated list, so the vector always ends
    // in nullptr and size > 1 means at least one name. Example: masterVolume plus channels gives
    // {"MasterVolume", nullptr}, which emits one PropertiesChanged and one ChannelsChanged.
    names.push_back(nullptr);
    {
        MutexLock lock(shared_->mutex);
        // The service has stopped: nothing is emitted and the copy is left as it is.
        if (shared_->bus == nullptr) return;
        // The copy is replaced first because the PropertiesChanged emission calls the getters,
        // which read it to supply the new values.
        shared_->properties = std::move(fresh);
        if (names.size() > 1)
            (void)sd_bus_emit_properties_changed_strv(shared_->bus, objectPath, interfaceName,
                                                      const_cast<char**>(names.data()));
        if (contains(changes, MixerControlChange::channels))
            (void)sd_bus_emit_signal(shared_->bus, objectPath, interfaceName, "ChannelsChanged", "");
        if (contains(changes, MixerControlChange::devices))
            (void)sd_bus_emit_signal(shared_->bus, objectPath, interfaceName, "DevicesChanged", "");
    }
    // Emitting may leave messages queued; the wake makes the bus thread check its poll events
    // again and write them.
    shared_->wake();
}

// The bus thread handles everything pending under the lock, then polls without the lock on the
// eventfd and the connection until either is ready or sd-bus's timeout passes.
void SessionBusControlService::run() {
    while (!stopping_.load()) {
        int fd = -1;
        int events = 0;
        std::uint64_t deadline = std::numeric_limits<std::uint64_t>::max();
        {
            MutexLock lock(shared_->mutex);
            int r = 0;
            // sd_bus_process handles one message per call and returns a positive value while more
            // may be pending, so it is repeated until it returns 0.
            do {
                r = sd_bus_process(shared_->bus, nullptr);
            } while (r > 0);
            // A lost bus (r < 0) leaves the thread waiting for the stop: the mixer goes on without
            // remote control, as it does when the bus was never there.
            if (r >= 0) {
                // Read under the lock because the main loop may have queued output; the events ask
                // for POLLOUT only while something is waiting to be written.
                fd = sd_bus_get_fd(shared_->bus);
                events = sd_bus_get_events(shared_->bus);
                // sd_bus_get_timeout gives an absolute monotonic deadline, with UINT64_MAX meaning
                // none; if the call fails, the thread waits without a deadline.
                if (sd_bus_get_timeout(shared_->bus, &deadline) < 0)
                    deadline = std::numeric_limits<std::uint64_t>::max();
            }
        }
        // The wake eventfd is always slot 0. With no connection fd, only that slot is passed and
        // the poll waits without a timeout until the stop wakes it.
        pollfd fds[2] = {{shared_->wakeFd, POLLIN, 0}, {fd, static_cast<short>(events < 0 ? 0 : events), 0}};
        const int count = fd >= 0 ? 2 : 1;
        const int timeout = fd >= 0 ? sessionbus::pollTimeoutMilliseconds(deadline) : -1;
        // EINTR only repeats the loop; any other poll failure ends the thread.
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR) break;
        // Reading an eventfd returns its counter and resets it to zero, and with the fd
        // non-blocking the next read fails and ends the loop, so any number of wakes costs one
        // pass.
        std::uint64_t drained = 0;
        while (::read(shared_->wakeFd, &drained, sizeof drained) > 0) {
        }
    }
}

} // namespace quon
