/*
 * Maps each palette to its name and to its colours through two switches that list every enumerator
 * in the same order; both fall back to deepCoral for a value outside the enumeration.
 */
#include "kit/design/QuonTheme.h"

namespace quon {

std::string_view rawValue(QuonProductPalette palette) {
    switch (palette) {
    case QuonProductPalette::deepViolet:
        return "deepViolet";
    case QuonProductPalette::deepCrimson:
        return "deepCrimson";
    case QuonProductPalette::deepAmber:
        return "deepAmber";
    case QuonProductPalette::deepEmerald:
        return "deepEmerald";
    case QuonProductPalette::deepCobalt:
        return "deepCobalt";
    case QuonProductPalette::deepIndigo:
        return "deepIndigo";
    case QuonProductPalette::deepAbyss:
        return "deepAbyss";
    case QuonProductPalette::deepCoral:
        return "deepCoral";
    case QuonProductPalette::deepCyan:
        return "deepCyan";
    }
    // Reached only by a value cast from an integer outside the enumerators; it names the same
    // palette that the colour fallback below uses.
    return "deepCoral";
}

QuonPaletteColors colors(QuonProductPalette palette) {
    // make builds the accent from its first hex value and the three ground stops from the rest, in
    // order top-left, middle, bottom-right, all fully opaque.
    auto make = [](std::uint32_t accent, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return QuonPaletteColors{QuonColor::rgb(accent), {QuonColor::rgb(a), QuonColor::rgb(b), QuonColor::rgb(c)}};
    };
    switch (palette) {
    case QuonProductPalette::deepViolet:
        return make(0xA98BFF, 0x462A7D, 0x311F59, 0x1D133B);
    case QuonProductPalette::deepCrimson:
        return make(0xFF6B9D, 0x7A2248, 0x4A1634, 0x240D1D);
    case QuonProductPalette::deepAmber:
        return make(0xFFA95C, 0x783C1E, 0x4A2515, 0x24130C);
    case QuonProductPalette::deepEmerald:
        return make(0x47E6C1, 0x156256, 0x103F3D, 0x0B2124);
    case QuonProductPalette::deepCobalt:
        return make(0x5CC4FF, 0x1D4E89, 0x16335E, 0x0D1C38);
    case QuonProductPalette::deepIndigo:
        return make(0x7CA4FF, 0x24347A, 0x182356, 0x0D1433);
    case QuonProductPalette::deepAbyss:
        return make(0x66D9EF, 0x1F4A5C, 0x153445, 0x0C1F2B);
    case QuonProductPalette::deepCoral:
        return make(0xF472D0, 0x6E1F63, 0x471645, 0x240B26);
    case QuonProductPalette::deepCyan:
        return make(0x38E8FF, 0x0D5668, 0x0B3A4A, 0x07202B);
    }
    // Same values as the deepCoral case, so an out-of-range palette gets a matching name and
    // colours.
    return make(0xF472D0, 0x6E1F63, 0x471645, 0x240B26);
}

} // namespace quon
