#pragma once

#include "kit/system/QuonNotificationCenter.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace quon {

class QuonAppLogger;

// The suite's notification centre across processes, on the user's session D-Bus.
//
// Wire format (for sibling tools):
//   object path  /com/quonlabs/Suite
//   interface    com.quonlabs.Suite
//   signal       Notification(s name, s payload) — one signal per posted notification; payload is
//                empty when the poster gives none.
// Posting needs no bus name. Receivers add a match rule per observed name:
//   type='signal',path='/com/quonlabs/Suite',interface='com.quonlabs.Suite',member='Notification',arg0='<name>'
// (without arg0 for observers of every name). Try it with
//   dbus-monitor --session "type='signal',interface='com.quonlabs.Suite'"
//   dbus-send --session --type=signal /com/quonlabs/Suite com.quonlabs.Suite.Notification
//             string:com.quonlabs.suite.command.quonmixer string:   (one line)
//
// A notification posted here also reaches this process's own observers, through the bus, like any
// other: every delivery takes the same road. The object of a notification is carried when it holds
// a std::string (the payload); observers receive a non-empty payload as a std::string object.
//
// Threading: one internal thread reads the connection. Received notifications are handed to the
// `deliver` executor chosen by the caller (typically the main loop's post), and observers run
// there. Any thread may post, add or remove observers. `busMutex_` guards the sd-bus connection
// and the match table; no observer, executor or logger is called while it is held.
class SessionBusNotificationCenter final : public QuonNotificationCenter {
public:
    using Executor = std::function<void(std::function<void()>)>;

    static constexpr const char* objectPath = "/com/quonlabs/Suite";
    static constexpr const char* interfaceName = "com.quonlabs.Suite";
    static constexpr const char* signalName = "Notification";

    // Connects to the session bus at `address`, or else at DBUS_SESSION_BUS_ADDRESS (or
    // $XDG_RUNTIME_DIR/bus). The error describes why no bus was reachable. `logger` (optional, not
    // owned, must outlive the centre) hears once when the connection is lost later.
    static Result<std::shared_ptr<SessionBusNotificationCenter>, std::string>
    connect(Executor deliver, std::optional<std::string> address = std::nullopt, QuonAppLogger* logger = nullptr);

    ~SessionBusNotificationCenter() override;
    SessionBusNotificationCenter(const SessionBusNotificationCenter&) = delete;
    SessionBusNotificationCenter& operator=(const SessionBusNotificationCenter&) = delete;

    // Emits the signal; never blocks on the bus (the connection thread writes what the socket does
    // not take at once). Signals still queued are written when the centre is destroyed.
    void post(std::string_view name, std::any object = {}) override;
    // Installs the match rule before it returns, so that a signal sent after this call is received.
    [[nodiscard]] QuonObserverToken addObserver(std::string_view name, Callback callback) override;
    void removeObserver(QuonObserverToken token) override;

    // False once the connection has been lost.
    [[nodiscard]] bool isConnected() const { return connected_.load(); }

private:
    struct PrivateTag {};

public:
    SessionBusNotificationCenter(PrivateTag, sd_bus* bus, int wakeFd, Executor deliver, QuonAppLogger* logger);

private:
    struct Match {
        sd_bus_slot* slot = nullptr;
        int observers = 0;
    };
    struct Received {
        std::string name;
        std::string payload;
    };

    // The sd-bus filter callback (defined with the sd-bus types in the .cpp).
    struct Filter;
    void run();
    void wake() const;
    void acquireMatch(const std::string& name) REQUIRES(busMutex_);
    void releaseMatch(const std::string& name) REQUIRES(busMutex_);

    const Executor deliver_;
    QuonAppLogger* const logger_;
    // Observers live here; the bus thread hands each received notification to `deliver_`, which
    // posts it to this centre on the caller's queue. Held by shared pointer so that delivery work
    // still queued after this centre is gone stays valid.
    const std::shared_ptr<QuonInProcessNotificationCenter> local_ = std::make_shared<QuonInProcessNotificationCenter>();
    const int wakeFd_; // eventfd: tells the bus thread to re-check the connection or stop

    // Guards bus_, filterSlot_, matches_, tokenNames_ and received_. Taken by posters, observer
    // registration and the bus thread (around sd_bus_process only; never while waiting in poll).
    mutable Mutex busMutex_;
    sd_bus* bus_ GUARDED_BY(busMutex_) = nullptr;
    sd_bus_slot* filterSlot_ GUARDED_BY(busMutex_) = nullptr;
    std::map<std::string, Match, std::less<>> matches_ GUARDED_BY(busMutex_);   // by observed name ("" = every name)
    std::map<QuonObserverToken, std::string> tokenNames_ GUARDED_BY(busMutex_); // which name each observer watches
    std::vector<Received> received_ GUARDED_BY(busMutex_);                      // filled by onMessage, drained by run()

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{true};
    std::thread thread_;
};

// The suite's notification centre for this process: the session bus one when a session bus is
// reachable; otherwise an in-process centre, after one warning in `logger` that suite
// notifications are off (the status and command files keep working; siblings then only see
// changes when they re-read on their own).
std::shared_ptr<QuonNotificationCenter> makeSuiteNotificationCenter(SessionBusNotificationCenter::Executor deliver,
                                                                    QuonAppLogger* logger);

} // namespace quon
