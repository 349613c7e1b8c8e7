#pragma once

#include "runtime/Result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// One key combination, in the vocabulary the mixer's shortcuts are written in: a virtual key code
// of the ANSI keyboard layout and a modifier mask (command 0x100, shift 0x200, option 0x800,
// control 0x1000). On Linux command is the Super key and option is Alt, so ⌃⌥⌘M is grabbed and
// shown as Ctrl+Alt+Super+M. Encoded as {"carbonModifiers": n, "keyCode": n}, both required.
struct QuonHotkeyDescriptor {
    std::uint32_t keyCode = 0;
    std::uint32_t carbonModifiers = 0;

    static constexpr std::uint32_t commandFlag = 0x100;
    static constexpr std::uint32_t shiftFlag = 0x200;
    static constexpr std::uint32_t capsLockFlag = 0x400;
    static constexpr std::uint32_t optionFlag = 0x800;
    static constexpr std::uint32_t controlFlag = 0x1000;
    static constexpr std::uint32_t cmdShiftFlag = commandFlag | shiftFlag;   // 768
    static constexpr std::uint32_t cmdOptionFlag = commandFlag | optionFlag; // 2304

    bool operator==(const QuonHotkeyDescriptor&) const = default;

    // The combination of the key with that X keysym name ("m", "F5", "space"; letters in lower
    // case) and the modifiers; absent for a key this table does not know.
    static std::optional<QuonHotkeyDescriptor> fromKeysym(std::string_view keysym, std::uint32_t modifiers);
    // The key's name as an X keysym name for the US layout ("m", "0", "F5", "space"), or absent for
    // a key code this table does not know.
    [[nodiscard]] std::optional<std::string_view> keysymName() const;
    // The shortcut as this platform writes it: "Ctrl+Alt+Super+M". An unknown key code shows as
    // "Key <code>".
    [[nodiscard]] std::string displayText() const;
    // The trigger in the freedesktop shortcut notation the desktop portal takes: "CTRL+ALT+LOGO+m".
    // Absent for an unknown key code.
    [[nodiscard]] std::optional<std::string> portalTrigger() const;
};

nlohmann::json toJSON(const QuonHotkeyDescriptor& descriptor);
Result<QuonHotkeyDescriptor, std::string> hotkeyDescriptorFromJSON(const nlohmann::json& json);

// Every "⌃⌥⌘" in a user-visible text written with the mixer's own symbols becomes the platform's
// "Ctrl+Alt+Super+": "Mute Microphone (⌃⌥⌘K)" → "Mute Microphone (Ctrl+Alt+Super+K)".
std::string platformShortcutText(std::string_view text);

} // namespace quon

template <> struct std::hash<quon::QuonHotkeyDescriptor> {
    std::size_t operator()(const quon::QuonHotkeyDescriptor& d) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{d.keyCode} << 32) | d.carbonModifiers);
    }
};
