#pragma once

#include "kit/hotkeys/QuonHotkeyBackend.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace quon {

// Global shortcuts through the desktop portal's GlobalShortcuts interface (Wayland sessions, where
// no program may grab keys itself). One portal session per backend; every change of the set
// binds the whole set again, each shortcut with its preferred trigger ("CTRL+ALT+LOGO+m"). The
// desktop decides: it may ask the user, or assign another trigger; a refusal arrives later and is
// only logged by the portal, so registerHotKey succeeds once the request is sent.
//
// Threads: one thread reads the bus; Activated signals become press-handler calls on it.
// `mutex_` guards the bus, the session and the shortcut table; the handler is called with only
// `handlerMutex_` held.
class PortalHotkeyBackend final : public QuonHotkeyBackend {
public:
    // Connects to the session bus at `address` (or the user's) and checks that the portal offers
    // GlobalShortcuts; the error says why not.
    static Result<std::shared_ptr<PortalHotkeyBackend>, std::string>
    connect(std::optional<std::string> address = std::nullopt);

    ~PortalHotkeyBackend() override;
    PortalHotkeyBackend(const PortalHotkeyBackend&) = delete;
    PortalHotkeyBackend& operator=(const PortalHotkeyBackend&) = delete;

    [[nodiscard]] std::string name() const override { return "desktop portal GlobalShortcuts"; }
    [[nodiscard]] std::optional<std::string> unavailableReason() const override;
    Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) override;
    void unregisterHotKey(QuonHotKeyID id) override;
    void setPressHandler(PressHandler handler) override;

private:
    struct PrivateTag {};

public:
    PortalHotkeyBackend(PrivateTag, sd_bus* bus, int wakeFd);

private:
    struct Callbacks;
    void createSessionLocked() REQUIRES(mutex_);
    void bindLocked() REQUIRES(mutex_);
    void run();
    void wake() const;
    // Both run inside sd_bus_process on the bus thread, with mutex_ held.
    void onSessionCreated(std::string sessionHandle) REQUIRES(mutex_);
    void onActivated(const std::string& shortcutID) REQUIRES(mutex_);

    const int wakeFd_;
    mutable Mutex mutex_;
    sd_bus* bus_ GUARDED_BY(mutex_) = nullptr;
    sd_bus_slot* activatedSlot_ GUARDED_BY(mutex_) = nullptr;
    sd_bus_slot* responseSlot_ GUARDED_BY(mutex_) = nullptr;
    std::string sessionHandle_ GUARDED_BY(mutex_);                              // empty until the portal answered
    std::map<QuonHotKeyID, QuonHotkeyDescriptor> shortcuts_ GUARDED_BY(mutex_); // what is bound (or to be bound)
    std::string failure_ GUARDED_BY(mutex_);                                    // set when the session was refused
    std::vector<QuonHotKeyID> pendingPresses_ GUARDED_BY(mutex_);               // filled inside sd_bus_process
    int requestCounter_ GUARDED_BY(mutex_) = 0;

    // Held while the handler runs, so that replacing it waits for a press being handled.
    Mutex handlerMutex_;
    PressHandler handler_ GUARDED_BY(handlerMutex_);

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The global-shortcut backend for this session: on Wayland the desktop portal (when it offers
// GlobalShortcuts), on X11 key grabs on the root window, otherwise an unavailable backend whose
// reason says what was tried.
std::shared_ptr<QuonHotkeyBackend> makeDefaultHotkeyBackend();

} // namespace quon
