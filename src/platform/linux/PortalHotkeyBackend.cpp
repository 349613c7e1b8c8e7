/*
 * Provides global hotkeys through the desktop portal's GlobalShortcuts interface over sd-bus, and
 * picks the session's default hotkey backend. connect() probes the portal's "version" property and
 * creates a wake eventfd; the constructor subscribes to Activated, requests a session, and only
 * then starts the bus thread. The portal answers on a per-request Response signal:
 * onSessionCreated stores the session handle and binds the whole shortcut table, and every later
 * register or unregister binds it again. The bus thread dispatches messages under mutex_, collects
 * matched presses, and calls the handler afterwards under handlerMutex_ alone. wake() interrupts
 * its poll so that newly queued calls and shutdown are seen.
 */
#include "platform/linux/PortalHotkeyBackend.h"

#include "platform/linux/SessionBus.h"
#include "platform/linux/X11HotkeyBackend.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quon {

namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// For example, id 7 becomes "quon-7"; onActivated matches the portal's shortcut id against this
// same name.
std::string shortcutName(QuonHotKeyID id) { return "quon-" + std::to_string(id.id); }

// The request object the portal will answer on: /org/freedesktop/portal/desktop/request/<sender
// without ':' and with '.' as '_'>/<token>. Subscribing before the call means no answer is missed.
std::string requestPath(sd_bus* bus, const std::string& token) {
    // The return of sd_bus_get_unique_name is ignored, so without a unique name the sender segment
    // is empty. For example, ":1.42" with token "quonmixer1" gives ".../request/1_42/quonmixer1".
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    std::string sender = unique != nullptr ? unique : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(portalPath) + "/request/" + sender + "/" + token;
}

} // namespace

// Static trampolines for sd-bus; userdata is the backend pointer passed when each match was added.
struct PortalHotkeyBackend::Callbacks {
    // (u response, a{sv} results) on the request object; results carry "session_handle".
    static int response(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<PortalHotkeyBackend*>(userdata);
        // Whatever sd_bus_message_read leaves in code decides the branch taken below; if the read
        // itself fails, the answer is dropped and onSessionCreated is never called.
        std::uint32_t code = 1;
        if (sd_bus_message_read(message, "u", &code) < 0) return 0;
        std::string handle;
        // Results are parsed only on code 0; any other code yields an empty handle, which
        // onSessionCreated treats as a refusal.
        if (code == 0 && sd_bus_message_enter_container(message, 'a', "{sv}") >= 0) {
            while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(message, "s", &key);
                if (key != nullptr && std::strcmp(key, "session_handle") == 0) {
                    const char* value = nullptr;
                    // Documented as a string; some portals send an object path.
                    if (sd_bus_message_read(message, "v", "s", &value) < 0)
                        sd_bus_message_read(message, "v", "o", &value);
                    if (value != nullptr) handle = value;
                } else {
                    sd_bus_message_skip(message, "v");
                }
                // Leaving each dict entry moves the loop on to the next one.
                sd_bus_message_exit_container(message);
            }
            sd_bus_message_exit_container(message);
        }
        self->mutex_.assertHeld(); // sd_bus_process runs under it
        self->onSessionCreated(code == 0 ? handle : std::string());
        return 0;
    }
    // (o session_handle, s shortcut_id, t timestamp, a{sv} options)
    static int activated(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<PortalHotkeyBackend*>(userdata);
        const char* session = nullptr;
        const char* shortcut = nullptr;
        // The session path is read only to reach the shortcut id and is not compared against
        // sessionHandle_.
        if (sd_bus_message_read(message, "os", &session, &shortcut) < 0 || shortcut == nullptr) return 0;
        self->mutex_.assertHeld(); // sd_bus_process runs under it
        self->onActivated(shortcut);
        return 0;
    }
};

Result<std::shared_ptr<PortalHotkeyBackend>, std::string>
PortalHotkeyBackend::connect(std::optional<std::string> address) {
    // QUON_TRY returns the bus-opening error directly as this function's failure.
    QUON_TRY(bus, sessionbus::open(address));
    int r = 0;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    std::uint32_t version = 0;
    // Reading the property doubles as the probe: a failing read means there is no usable
    // GlobalShortcuts interface, and the bus is closed before returning.
    r = sd_bus_get_property_trivial(bus, portalService, portalPath, shortcutsInterface, "version", &error, 'u',
                                    &version);
    if (r < 0) {
        std::string reason = "the desktop portal offers no GlobalShortcuts interface";
        if (error.message != nullptr) reason += std::string(" (") + error.message + ")";
        sd_bus_error_free(&error);
        sd_bus_close_unref(bus);
        return fail(reason);
    }
    // Non-blocking, so wake() never stalls a caller; run() drains the counter after each poll.
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        sd_bus_close_unref(bus);
        return fail(std::string("eventfd: ") + std::strerror(errno));
    }
    // PrivateTag is private, so only connect() can build one, and only after both checks have
    // passed.
    return std::make_shared<PortalHotkeyBackend>(PrivateTag{}, bus, wakeFd);
}

PortalHotkeyBackend::PortalHotkeyBackend(PrivateTag, sd_bus* bus, int wakeFd) : wakeFd_(wakeFd), bus_(bus) {
    {
        // Both registrations happen under mutex_ before the thread exists; the thread starts last
        // because run() uses bus_ and the slots.
        MutexLock lock(mutex_);
        sd_bus_match_signal(bus_, &activatedSlot_, portalService, portalPath, shortcutsInterface, "Activated",
                            &Callbacks::activated, this);
        createSessionLocked();
    }
    thread_ = std::thread([this] { run(); });
}

PortalHotkeyBackend::~PortalHotkeyBackend() {
    // Setting the flag and then waking makes run() leave poll and see the flag; joining before
    // locking guarantees the bus thread no longer touches bus_ during the Close call and teardown.
    stopping_ = true;
    wake();
    thread_.join();
    MutexLock lock(mutex_);
    if (!sessionHandle_.empty())
        sd_bus_call_method(bus_, portalService, sessionHandle_.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, "");
    // Slots are released before the bus that owns them is closed.
    sd_bus_slot_unref(activatedSlot_);
    sd_bus_slot_unref(responseSlot_);
    sd_bus_flush_close_unref(bus_);
    ::close(wakeFd_);
}

void PortalHotkeyBackend::createSessionLocked() {
    // Each request gets a fresh token ("quonmixer1", "quonmixer2", …). Replacing responseSlot_
    // means only the latest CreateSession's Response is handled.
    const std::string token = "quonmixer" + std::to_string(++requestCounter_);
    sd_bus_slot_unref(responseSlot_);
    responseSlot_ = nullptr;
    sd_bus_match_signal(bus_, &responseSlot_, portalService, requestPath(bus_, token).c_str(),
                        "org.freedesktop.portal.Request", "Response", &Callbacks::response, this);
    sd_bus_call_method_async(bus_, nullptr, portalService, portalPath, shortcutsInterface, "CreateSession", nullptr,
                             nullptr, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token", "s",
                             "quonmixer");
}

void PortalHotkeyBackend::onSessionCreated(std::string sessionHandle) {
    // Runs inside sd_bus_process, with mutex_ held.
    if (sessionHandle.empty()) {
        // A non-empty failure_ makes registerHotKey fail and unavailableReason report it from now
        // on.
        failure_ = "the desktop refused a global-shortcut session";
        return;
    }
    sessionHandle_ = std::move(sessionHandle);
    bindLocked();
}

void PortalHotkeyBackend::bindLocked() {
    if (sessionHandle_.empty()) return; // bound once the session exists
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_, &call, portalService, portalPath, shortcutsInterface, "BindShortcuts") < 0)
        return;
    sd_bus_message_append(call, "o", sessionHandle_.c_str());
    sd_bus_message_open_container(call, 'a', "(sa{sv})");
    // The whole table is sent in map order on every call. registerHotKey only admits descriptors
    // with a portal trigger, so the empty fallback stays unused for them.
    for (const auto& [id, descriptor] : shortcuts_) {
        const std::string name = shortcutName(id);
        const std::string description = "QuonMixer " + descriptor.displayText();
        const std::string trigger = descriptor.portalTrigger().value_or("");
        sd_bus_message_append(call, "(sa{sv})", name.c_str(), 2, "description", "s", description.c_str(),
                              "preferred_trigger", "s", trigger.c_str());
    }
    sd_bus_message_close_container(call);
    // No callback is attached to the reply and no Response match is added for this token, so the
    // desktop's verdict is not observed here.
    const std::string token = "quonmixer" + std::to_string(++requestCounter_);
    // The empty string is the parent_window argument that BindShortcuts takes before its options.
    sd_bus_message_append(call, "s", "");
    sd_bus_message_append(call, "a{sv}", 1, "handle_token", "s", token.c_str());
    sd_bus_call_async(bus_, nullptr, call, nullptr, nullptr, 0);
    sd_bus_message_unref(call);
    // The bus thread may be blocked in poll with events computed before this call was queued;
    // waking it recomputes them so the message gets written.
    wake();
}

std::optional<std::string> PortalHotkeyBackend::unavailableReason() const {
    MutexLock lock(mutex_);
    if (!failure_.empty()) return failure_;
    return std::nullopt;
}

Result<void, std::string> PortalHotkeyBackend::registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) {
    // Rejected before locking; the key code is all the message can name.
    if (!descriptor.portalTrigger()) return fail("no key for key code " + std::to_string(descriptor.keyCode));
    MutexLock lock(mutex_);
    if (!failure_.empty()) return fail(failure_);
    // Any registered descriptor that equals this one is refused, even under the same id; a
    // different descriptor under an existing id replaces it.
    for (const auto& [held, d] : shortcuts_)
        if (d == descriptor) return fail(descriptor.displayText() + " is already registered");
    shortcuts_[id] = descriptor;
    bindLocked();
    return {};
}

void PortalHotkeyBackend::unregisterHotKey(QuonHotKeyID id) {
    MutexLock lock(mutex_);
    // An unknown id changes nothing and sends no request.
    if (shortcuts_.erase(id) > 0) bindLocked();
}

void PortalHotkeyBackend::setPressHandler(PressHandler handler) {
    // Blocks while run() is calling the old handler, because run() holds handlerMutex_ for the
    // whole batch.
    MutexLock lock(handlerMutex_);
    handler_ = std::move(handler);
}

void PortalHotkeyBackend::onActivated(const std::string& shortcutID) {
    // Runs inside sd_bus_process with mutex_ held: find the id, call the handler after unlocking.
    for (const auto& [id, descriptor] : shortcuts_) {
        // Names are unique per id, so at most one entry matches; an unknown shortcut id queues
        // nothing.
        if (shortcutName(id) != shortcutID) continue;
        pendingPresses_.push_back(id);
    }
}

void PortalHotkeyBackend::wake() const {
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter; a failed write is ignored, since any pending count already
    // makes poll return.
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void PortalHotkeyBackend::run() {
    while (!stopping_) {
        int fd = -1;
        int events = 0;
        std::uint64_t timeoutUsec = std::numeric_limits<std::uint64_t>::max();
        std::vector<QuonHotKeyID> presses;
        {
            MutexLock lock(mutex_);
            // Dispatches every ready message; the Response and Activated callbacks run inside this
            // loop with mutex_ held.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // Presses are moved out so the handler runs after mutex_ is released, letting it call
            // registerHotKey or unregisterHotKey without deadlocking.
            presses.swap(pendingPresses_);
            fd = sd_bus_get_fd(bus_);
            events = sd_bus_get_events(bus_);
            // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, with UINT64_MAX
            // meaning none; an error is treated as none.
            if (sd_bus_get_timeout(bus_, &timeoutUsec) < 0) timeoutUsec = std::numeric_limits<std::uint64_t>::max();
        }
        if (!presses.empty()) {
            MutexLock lock(handlerMutex_);
            for (const auto& id : presses)
                if (handler_) handler_(id);
        }
        int timeout = -1;
        if (timeoutUsec != std::numeric_limits<std::uint64_t>::max()) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // Example: a deadline of 5,000,500 µs at now 5,000,000 gives (500 + 999) / 1000 = 1
            // ms. Rounding up keeps poll from waking before the deadline, and the wait is capped
            // at 60,000 ms.
            const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000ULL +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1000ULL;
            timeout = timeoutUsec <= nowUsec
                          ? 0
                          : static_cast<int>(std::min<std::uint64_t>((timeoutUsec - nowUsec + 999) / 1000, 60'000));
        }
        // A negative event mask becomes 0, and when the bus has no fd only the eventfd is polled.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, static_cast<short>(events < 0 ? 0 : events), 0}};
        // A poll error other than EINTR ends the thread; the destructor's join still returns.
        if (::poll(fds, fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            // Reading resets the eventfd counter so the next poll can block again.
            [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

std::shared_ptr<QuonHotkeyBackend> makeDefaultHotkeyBackend() {
    std::string tried;
    // A non-empty WAYLAND_DISPLAY tries the portal first; its failure is kept with a "Wayland: "
    // prefix and X11 is tried next.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        auto portal = PortalHotkeyBackend::connect();
        if (portal) return portal.value();
        tried = "Wayland: " + portal.error();
    }
    auto x11 = X11HotkeyBackend::connect();
    if (x11) return x11.value();
    // The reason reads, for example, "Wayland: <portal error>; <X11 error>", or only the X11 error
    // outside Wayland.
    tried += (tried.empty() ? "" : "; ") + x11.error();
    return std::make_shared<QuonUnavailableHotkeyBackend>(tried);
}

} // namespace quon
