/*
 * Checks the text forms of a hotkey descriptor, the rewriting of symbol shortcuts inside labels,
 * and the JSON codec. A key code with no known name still gets a display text but no portal
 * trigger. Decoding requires both fields as non-negative integers that fit in 32 unsigned bits,
 * and equal descriptors hash alike.
 */
#include "kit/hotkeys/QuonHotkeyDescriptor.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace quon {
namespace {

TEST(HotkeyDescriptorTest, PlatformTexts) {
    struct Case {
        QuonHotkeyDescriptor descriptor;
        std::string display;
        std::optional<std::string> trigger;
    };
    // The last case has no trigger and shows the numeric fallback in its display text.
    const Case cases[] = {
        {{46, 0x1900}, "Ctrl+Alt+Super+M", "CTRL+ALT+LOGO+m"},
        {{29, 0x1900}, "Ctrl+Alt+Super+0", "CTRL+ALT+LOGO+0"},
        {{40, 0x1900}, "Ctrl+Alt+Super+K", "CTRL+ALT+LOGO+k"},
        {{0, QuonHotkeyDescriptor::cmdShiftFlag}, "Shift+Super+A", "SHIFT+LOGO+a"},
        {{49, QuonHotkeyDescriptor::cmdOptionFlag}, "Alt+Super+Space", "ALT+LOGO+space"},
        {{122, 0}, "F1", "F1"},
        {{200, 0x1000}, "Ctrl+Key 200", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.descriptor.displayText(), c.display);
        EXPECT_EQ(c.descriptor.portalTrigger(), c.trigger) << c.display;
    }
    EXPECT_EQ(platformShortcutText("Mute Microphone (⌃⌥⌘K)"), "Mute Microphone (Ctrl+Alt+Super+K)");
    // Every symbol run in the text is replaced, not just the first one.
    EXPECT_EQ(platformShortcutText("⌃⌥⌘M · ⌃⌥⌘0"), "Ctrl+Alt+Super+M · Ctrl+Alt+Super+0");
    EXPECT_EQ(platformShortcutText("Scan Audio Apps"), "Scan Audio Apps");
}

TEST(HotkeyDescriptorTest, JSONRoundTripAndStrictDecoding) {
    const QuonHotkeyDescriptor m{46, 0x1900};
    // Keys come out in sorted order in compact form.
    EXPECT_EQ(toJSON(m).dump(), R"({"carbonModifiers":6400,"keyCode":46})");
    auto back = hotkeyDescriptorFromJSON(toJSON(m));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), m);

    // Missing field, negative value, string, 2^32, and an array instead of an object.
    for (const char* bad :
         {R"({"keyCode":46})", R"({"carbonModifiers":6400})", R"({"keyCode":-1,"carbonModifiers":0})",
          R"({"keyCode":"46","carbonModifiers":0})", R"({"keyCode":4294967296,"carbonModifiers":0})", R"([46,6400])"}) {
        EXPECT_FALSE(hotkeyDescriptorFromJSON(nlohmann::json::parse(bad)).ok()) << bad;
    }
    // The duplicate m collapses, so hashing and equality agree.
    std::unordered_set<QuonHotkeyDescriptor> set{m, {29, 0x1900}, m};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
} // namespace quon
