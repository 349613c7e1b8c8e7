// Feeds arbitrary bytes, read as JSON, to the aggregate device description check. Whatever passes
// must have the shape the check promises and survive its own JSON form unchanged; whatever fails
// must fail with one of the two statuses the hardware layer reports for a bad description.
#include "core/hal/AggregateDeviceDescription.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return 0;
    const auto parsed = quon::AggregateDeviceDescription::parse(json);
    if (!parsed.ok()) {
        const auto status = parsed.error();
        if (status != quon::AudioStatus::illegalOperation && status != quon::AudioStatus::unsupportedOperation)
            __builtin_trap();
        return 0;
    }
    const auto& description = parsed.value();
    if (description.uid.empty() || !description.isPrivate || description.subDeviceUIDs.size() > 1 ||
        (description.subDeviceUIDs.empty() && description.taps.empty()))
        __builtin_trap();
    const auto again = quon::AggregateDeviceDescription::parse(description.toJSON());
    if (!again.ok() || !(again.value() == description)) __builtin_trap();
    return 0;
}
