#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quon {

// An sRGB colour with an opacity; the theme's colours are plain data so that any toolkit can draw
// them.
struct QuonColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    double opacity = 1.0;

    static constexpr QuonColor rgb(std::uint32_t hex) {
        return {static_cast<std::uint8_t>((hex >> 16) & 0xFF), static_cast<std::uint8_t>((hex >> 8) & 0xFF),
                static_cast<std::uint8_t>(hex & 0xFF), 1.0};
    }
    static constexpr QuonColor white(double opacity) { return {255, 255, 255, opacity}; }
    [[nodiscard]] constexpr QuonColor withOpacity(double value) const { return {red, green, blue, value}; }
    constexpr bool operator==(const QuonColor&) const = default;
};

// The glass design's colour tokens shared by the suite's applications.
struct QuonGlassTokens {
    static constexpr QuonColor surface1 = QuonColor::white(0.06);
    static constexpr QuonColor surface2 = QuonColor::white(0.10);
    static constexpr QuonColor surface3 = QuonColor::white(0.16);
    static constexpr QuonColor borderSubtle = QuonColor::white(0.14);
    static constexpr QuonColor borderStrong = QuonColor::white(0.28);
    static constexpr QuonColor textPrimary = QuonColor::white(0.96);
    static constexpr QuonColor textSecondary = QuonColor::white(0.72);
    static constexpr QuonColor textMuted = QuonColor::white(0.50);
    static constexpr QuonColor success = QuonColor::rgb(0x3EE6A8);
    static constexpr QuonColor warning = QuonColor::rgb(0xFFB84D);
    static constexpr QuonColor danger = QuonColor::rgb(0xFF647C);
    static constexpr QuonColor accentViolet = QuonColor::rgb(0xA98BFF);
    static constexpr QuonColor accentCyan = QuonColor::rgb(0x38E8FF);
};

// Each application's accent and background: the accent colour and three ground stops (top-left,
// middle, bottom-right). The raw value is the case name.
enum class QuonProductPalette {
    deepViolet,
    deepCrimson,
    deepAmber,
    deepEmerald,
    deepCobalt,
    deepIndigo,
    deepAbyss,
    deepCoral,
    deepCyan
};

struct QuonPaletteColors {
    QuonColor accentColor;
    std::array<QuonColor, 3> groundStops;
};

std::string_view rawValue(QuonProductPalette palette);
QuonPaletteColors colors(QuonProductPalette palette);

} // namespace quon
