/*
 * Converts four-character codes to and from their text, and gives the byte size the hardware layer
 * reports for each kind of property value.
 */
#include "core/hal/AudioHardware.h"

namespace quon {

std::string fourCharCodeText(std::uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

std::uint32_t fourCharCodeFromText(const std::string& text) {
    // Any other length gives 0. Each char is widened through unsigned char so no sign bits spread
    // into the code.
    if (text.size() != 4) return 0;
    std::uint32_t code = 0;
    for (char c : text)
        code = (code << 8) | static_cast<unsigned char>(c);
    return code;
}

std::uint32_t audioPropertyValueByteSize(const AudioPropertyValue& value) {
    struct Visitor {
        std::uint32_t operator()(std::monostate) const { return 0; }
        std::uint32_t operator()(std::uint32_t) const { return 4; }
        std::uint32_t operator()(float) const { return 4; }
        std::uint32_t operator()(double) const { return 8; }
        std::uint32_t operator()(std::int32_t) const { return 4; }
        // A string counts as a fixed 8-byte reference, whatever its length.
        std::uint32_t operator()(const std::string&) const { return 8; }
        std::uint32_t operator()(const std::vector<AudioObjectID>& ids) const {
            return static_cast<std::uint32_t>(ids.size() * 4);
        }
        std::uint32_t operator()(const AudioStreamConfiguration& configuration) const {
            // For example, two buffers give 8 + 2 × 16 = 40 bytes.
            return static_cast<std::uint32_t>(8 + 16 * configuration.bufferChannelCounts.size());
        }
        std::uint32_t operator()(const AudioDeviceProfileList& profiles) const {
            return static_cast<std::uint32_t>(32 * profiles.size());
        }
    };
    return std::visit(Visitor{}, value);
}

} // namespace quon
