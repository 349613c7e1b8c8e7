#pragma once

#include "kit/hotkeys/QuonHotkeyBackend.h"
#include "runtime/QuonMutex.h"
#include "runtime/Result.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;
struct _XCBKeySymbols;

namespace quon {

// Global hot keys as passive key grabs on the X11 root window (X11 sessions, XWayland does not
// deliver them). Each combination is grabbed four times: as is, and with Caps Lock, with Num Lock
// and with both, so that a lit lock key does not swallow the shortcut. Super, Num Lock and Alt
// are looked up in the server's modifier map.
//
// Threads: one event thread waits on the connection's descriptor (poll, no timer) and calls the
// press handler for every grabbed key press that is not a key-repeat. Registration runs on the
// owner's thread; `mutex_` guards the grab table and the handler, and the handler is called with
// `handlerMutex_` held (never `mutex_`), which is what lets setPressHandler wait out a running call.
class X11HotkeyBackend final : public QuonHotkeyBackend {
public:
    // Connects to `display` (or $DISPLAY). The error says why no X server was reachable.
    static Result<std::shared_ptr<X11HotkeyBackend>, std::string>
    connect(std::optional<std::string> display = std::nullopt);

    ~X11HotkeyBackend() override;
    X11HotkeyBackend(const X11HotkeyBackend&) = delete;
    X11HotkeyBackend& operator=(const X11HotkeyBackend&) = delete;

    [[nodiscard]] std::string name() const override { return "X11 key grabs"; }
    [[nodiscard]] std::optional<std::string> unavailableReason() const override;
    Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) override;
    void unregisterHotKey(QuonHotKeyID id) override;
    void setPressHandler(PressHandler handler) override;

private:
    struct PrivateTag {};

public:
    X11HotkeyBackend(PrivateTag, xcb_connection_t* connection, std::uint32_t root, int wakeFd);

private:
    struct Grab {
        QuonHotkeyDescriptor descriptor;
        std::vector<std::uint8_t> keycodes;
        std::uint16_t modifiers = 0;
    };

    void readModifierMap() REQUIRES(mutex_);
    void ungrab(const Grab& grab);
    void run();
    void wake() const;
    void onKeyPress(std::uint8_t keycode, std::uint16_t state, std::uint32_t time);

    xcb_connection_t* const connection_;
    const std::uint32_t root_;
    const int wakeFd_;
    _XCBKeySymbols* symbols_ GUARDED_BY(mutex_) = nullptr; // replaced when the keymap changes
    std::uint16_t altMask_ = 0;
    std::uint16_t superMask_ = 0;
    std::uint16_t numLockMask_ = 0;

    Mutex mutex_;
    std::map<QuonHotKeyID, Grab> grabs_ GUARDED_BY(mutex_);
    Mutex handlerMutex_; // held while the handler runs
    PressHandler handler_ GUARDED_BY(handlerMutex_);

    // Key-repeat detection (event thread only): a repeat arrives as a release and a press of the
    // same key with the same server time.
    std::uint8_t lastReleaseKeycode_ = 0;
    std::uint32_t lastReleaseTime_ = 0;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{true};
    std::thread thread_;
};

} // namespace quon
