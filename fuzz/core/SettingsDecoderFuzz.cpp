// Feeds arbitrary bytes to the settings document decoder. Whatever decodes must encode again and
// decode to an equal value, in both layouts: a value that does not survive its own file would be
// lost on the next start.
#include "core/model/MixerSettingsCodec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = quon::decodeMixerSettings(text);
    if (!decoded.ok()) return 0;
    for (bool pretty : {true, false}) {
        const auto encoded = quon::encodeMixerSettings(decoded.value(), pretty);
        if (!encoded.ok()) __builtin_trap();
        const auto again = quon::decodeMixerSettings(encoded.value());
        if (!again.ok() || !(again.value() == decoded.value())) __builtin_trap();
    }
    return 0;
}
