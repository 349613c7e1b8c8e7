#pragma once

#include "kit/hotkeys/QuonHotkeyDescriptor.h"
#include "runtime/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quon {

// The four-character signature under which the mixer's hot keys are registered ('QUON').
inline constexpr std::uint32_t quonHotkeySignature =
    (std::uint32_t{'Q'} << 24) | (std::uint32_t{'U'} << 16) | (std::uint32_t{'O'} << 8) | std::uint32_t{'N'};

// What a press carries: the signature and id it was registered under.
struct QuonHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    bool operator==(const QuonHotKeyID&) const = default;
    auto operator<=>(const QuonHotKeyID&) const = default;
};

// The system side of global hot keys: grabs a key combination for the whole desktop and reports
// its presses. Implementations: key grabs on the X11 root window, the desktop portal's
// GlobalShortcuts session, an unavailable one (no desktop), and fakes in tests.
//
// Threads: registerHotKey/unregisterHotKey/setPressHandler are called on the owner's thread. The
// press handler may be called on any thread (a backend's event thread); setPressHandler returns
// only when no call of the previous handler is running, so an owner that clears the handler
// before it goes away is never called afterwards.
class QuonHotkeyBackend {
public:
    // Returns whether the press was handled; an unhandled press is left to other listeners.
    using PressHandler = std::function<bool(QuonHotKeyID)>;

    virtual ~QuonHotkeyBackend() = default;

    // A short name for logs ("X11 key grabs").
    [[nodiscard]] virtual std::string name() const = 0;
    // Why no shortcut can work here, or absent when the backend can register them.
    [[nodiscard]] virtual std::optional<std::string> unavailableReason() const = 0;
    // Takes the combination for the whole desktop. Fails when the system refuses it: another
    // program holds it, this backend already holds it, or the key has no place on the keyboard.
    virtual Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) = 0;
    // Releases what was registered under `id`; an unknown id is ignored.
    virtual void unregisterHotKey(QuonHotKeyID id) = 0;
    virtual void setPressHandler(PressHandler handler) = 0;
};

// A backend for a session where no global shortcut can work: every registration fails with the
// reason given.
class QuonUnavailableHotkeyBackend final : public QuonHotkeyBackend {
public:
    explicit QuonUnavailableHotkeyBackend(std::string reason) : reason_(std::move(reason)) {}
    [[nodiscard]] std::string name() const override { return "unavailable"; }
    [[nodiscard]] std::optional<std::string> unavailableReason() const override { return reason_; }
    Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor&, QuonHotKeyID) override {
        return fail(reason_);
    }
    void unregisterHotKey(QuonHotKeyID) override {}
    void setPressHandler(PressHandler) override {}

private:
    std::string reason_;
};

} // namespace quon
