#pragma once

#include "runtime/MainLoop.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"
#include "viewmodel/MixerControl.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quon {

// The mixer's control interface on the user's session D-Bus: it turns method calls into
// MixerControl requests and MixerControl's announcements into signals, nothing more.
//
// Wire format (the introspection data is installed as
// share/dbus-1/interfaces/com.quonlabs.QuonMixer1.xml):
//   bus name     com.quonlabs.QuonMixer
//   object path  /com/quonlabs/QuonMixer
//   interface    com.quonlabs.QuonMixer1
// Lists are arrays of a{sv} dictionaries so that a later field never changes a signature. A refused
// request is answered with org.freedesktop.DBus.Error.InvalidArgs and MixerControl's message.
// Properties announce themselves with PropertiesChanged; ChannelsChanged() says the channel list
// (any channel's values) changed. Both follow MixerControl's coalescing (at most ten a second).
//
// Threads: one thread reads the connection. Method calls are parsed there and carried out on the
// main loop (where MixerControl lives), which then writes the reply. Property reads are answered on
// the bus thread from a copy that the main loop refreshes at each announcement. `shared_->mutex`
// guards the connection and that copy; the main loop takes it only to write a reply, a signal or the
// copy, never while calling MixerControl.
class SessionBusControlService {
public:
    static constexpr const char* busName = "com.quonlabs.QuonMixer";
    static constexpr const char* objectPath = "/com/quonlabs/QuonMixer";
    static constexpr const char* interfaceName = "com.quonlabs.QuonMixer1";

    // Connects to the session bus at `address` (or the user's), exports the object and takes the bus
    // name. Fails when no bus is reachable or another program owns the name; the error says which.
    // Call on the main loop's thread; `control` and `mainLoop` must outlive the service.
    static Result<std::unique_ptr<SessionBusControlService>, std::string>
    start(std::shared_ptr<MixerControl> control, MainLoop& mainLoop, std::optional<std::string> address = std::nullopt);

    // Gives the name up and closes the connection. Requests still queued on the main loop are
    // dropped unanswered (their callers see the connection close).
    ~SessionBusControlService();
    SessionBusControlService(const SessionBusControlService&) = delete;
    SessionBusControlService& operator=(const SessionBusControlService&) = delete;

    // What the bus thread and the main loop share; public only for the sd-bus callbacks in the .cpp.
    struct Shared;

private:
    struct Callbacks;
    SessionBusControlService(std::shared_ptr<Shared> shared, std::shared_ptr<MixerControl> control);
    void run();
    // Main loop: copies what the properties read, then emits the signals for `changes`.
    void publish(MixerControlChanges changes);

    const std::shared_ptr<Shared> shared_;
    const std::shared_ptr<MixerControl> control_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace quon
