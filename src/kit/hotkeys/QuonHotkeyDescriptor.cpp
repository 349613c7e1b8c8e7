/*
 * Translates between key codes and X keysym names through one fixed table. From that it builds a
 * descriptor's shown text, its portal trigger and its JSON form. fromKeysym and keysymName scan
 * keyTable linearly and stop at the first match. Codes and names are each unique and every lookup
 * scans the whole table, so the entries need not be in code order. displayKey turns a keysym into
 * the label shown to the user.
 */
#include "kit/hotkeys/QuonHotkeyDescriptor.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <limits>
#include <utility>

namespace quon {

namespace {

// Virtual key codes of the ANSI layout and the X keysym name of the key they sit on.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 74> keyTable{{
    {0, "a"},        {1, "s"},          {2, "d"},
    {3, "f"},        {4, "h"},          {5, "g"},
    {6, "z"},        {7, "x"},          {8, "c"},
    {9, "v"},        {11, "b"},         {12, "q"},
    {13, "w"},       {14, "e"},         {15, "r"},
    {16, "y"},       {17, "t"},         {18, "1"},
    {19, "2"},       {20, "3"},         {21, "4"},
    {22, "6"},       {23, "5"},         {24, "equal"},
    {25, "9"},       {26, "7"},         {27, "minus"},
    {28, "8"},       {29, "0"},         {30, "bracketright"},
    {31, "o"},       {32, "u"},         {33, "bracketleft"},
    {34, "i"},       {35, "p"},         {36, "Return"},
    {37, "l"},       {38, "j"},         {39, "apostrophe"},
    {40, "k"},       {41, "semicolon"}, {42, "backslash"},
    {43, "comma"},   {44, "slash"},     {45, "n"},
    {46, "m"},       {47, "period"},    {48, "Tab"},
    {49, "space"},   {50, "grave"},     {51, "BackSpace"},
    {53, "Escape"},  {96, "F5"},        {97, "F6"},
    {98, "F7"},      {99, "F3"},        {100, "F8"},
    {101, "F9"},     {103, "F11"},      {109, "F10"},
    {111, "F12"},    {115, "Home"},     {116, "Prior"},
    {117, "Delete"}, {118, "F4"},       {119, "End"},
    {120, "F2"},     {121, "Next"},     {122, "F1"},
    {123, "Left"},   {124, "Right"},    {125, "Down"},
    {126, "Up"},     {10, "section"},
}};

std::string displayKey(std::string_view keysym) {
    // A one-character keysym is upper-cased: "m" shows as "M", while "1" stays "1".
    if (keysym.size() == 1)
        return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(keysym[0]))));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> names{{
        {"equal", "="},
        {"minus", "-"},
        {"bracketright", "]"},
        {"bracketleft", "["},
        {"apostrophe", "'"},
        {"semicolon", ";"},
        {"backslash", "\\"},
        {"comma", ","},
        {"slash", "/"},
        {"period", "."},
        {"grave", "`"},
        {"space", "Space"},
        {"BackSpace", "Backspace"},
        {"Prior", "Page Up"},
        {"Next", "Page Down"},
        {"section", "§"},
    }};
    // Names that are longer than one character and not in this list, such as "F5", "Tab" or
    // "Return", are shown as they are.
    for (const auto& [sym, shown] : names)
        if (sym == keysym) return std::string(shown);
    return std::string(keysym);
}

} // namespace

std::optional<QuonHotkeyDescriptor> QuonHotkeyDescriptor::fromKeysym(std::string_view keysym, std::uint32_t modifiers) {
    // The modifiers are copied unchecked; only the key name has to be known.
    for (const auto& [code, name] : keyTable)
        if (name == keysym) return QuonHotkeyDescriptor{code, modifiers};
    return std::nullopt;
}

std::optional<std::string_view> QuonHotkeyDescriptor::keysymName() const {
    for (const auto& [code, name] : keyTable)
        if (code == keyCode) return name;
    return std::nullopt;
}

std::string QuonHotkeyDescriptor::displayText() const {
    std::string text;
    // Modifiers appear in a fixed order whatever the mask, and capsLockFlag and unknown bits are
    // not shown. Example: keyCode 46 with 0x1000|0x800|0x100 gives "Ctrl+Alt+Super+M", and keyCode
    // 52 with 0x200 gives "Shift+Key 52".
    if (carbonModifiers & controlFlag) text += "Ctrl+";
    if (carbonModifiers & optionFlag) text += "Alt+";
    if (carbonModifiers & shiftFlag) text += "Shift+";
    if (carbonModifiers & commandFlag) text += "Super+";
    const auto name = keysymName();
    return text + (name ? displayKey(*name) : "Key " + std::to_string(keyCode));
}

std::optional<std::string> QuonHotkeyDescriptor::portalTrigger() const {
    const auto name = keysymName();
    // Without a keysym name there is nothing the portal could bind, so no trigger is made.
    if (!name) return std::nullopt;
    std::string text;
    if (carbonModifiers & controlFlag) text += "CTRL+";
    if (carbonModifiers & optionFlag) text += "ALT+";
    if (carbonModifiers & shiftFlag) text += "SHIFT+";
    if (carbonModifiers & commandFlag) text += "LOGO+";
    // The keysym stays in lower case, unlike in displayText: keyCode 46 with controlFlag gives
    // "CTRL+m".
    return text + std::string(*name);
}

nlohmann::json toJSON(const QuonHotkeyDescriptor& descriptor) {
    return nlohmann::json{{"keyCode", descriptor.keyCode}, {"carbonModifiers", descriptor.carbonModifiers}};
}

Result<QuonHotkeyDescriptor, std::string> hotkeyDescriptorFromJSON(const nlohmann::json& json) {
    // Keys other than keyCode and carbonModifiers are ignored; a missing one fails with its name.
    if (!json.is_object()) return fail(std::string("a hot key must be an object"));
    QuonHotkeyDescriptor descriptor;
    for (const auto& [key, field] : {std::pair<const char*, std::uint32_t*>{"keyCode", &descriptor.keyCode},
                                     {"carbonModifiers", &descriptor.carbonModifiers}}) {
        const auto it = json.find(key);
        if (it == json.end()) return fail(std::string("hot key: missing \"") + key + "\"");
        // Read through the stored number itself: GCC's -O3 sees a null path inside json::get.
        const auto* number = it->get_ptr<const nlohmann::json::number_unsigned_t*>();
        // get_ptr yields null unless the value is stored as an unsigned integer. So a negative,
        // fractional, string or boolean value is rejected, along with one above 4294967295.
        if (number == nullptr || *number > std::numeric_limits<std::uint32_t>::max())
            return fail(std::string("hot key: \"") + key + "\" must be an unsigned 32-bit number");
        *field = static_cast<std::uint32_t>(*number);
    }
    return descriptor;
}

std::string platformShortcutText(std::string_view text) {
    static constexpr std::string_view symbols = "⌃⌥⌘";
    std::string out;
    std::size_t from = 0;
    // find compares bytes, and each of the three symbols takes three bytes in UTF-8, so from skips
    // the whole nine-byte run. A lone "⌘" or a differently ordered run is left as it is.
    for (std::size_t at = text.find(symbols); at != std::string_view::npos; at = text.find(symbols, from)) {
        out.append(text.substr(from, at - from));
        out += "Ctrl+Alt+Super+";
        from = at + symbols.size();
    }
    // Appends whatever follows the last match, or the whole text when there is none.
    out.append(text.substr(from));
    return out;
}

} // namespace quon
