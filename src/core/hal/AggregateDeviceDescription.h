#pragma once

#include "core/hal/AudioHardware.h"
#include "runtime/Result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quon {

// A private aggregate device description (the JSON object of AggregateDeviceKey keys) after
// checking its shape. Says nothing about whether the devices and taps it names exist.
struct AggregateDeviceDescription {
    struct TapEntry {
        std::string uid;
        std::optional<bool> driftCompensation;

        bool operator==(const TapEntry&) const = default;
    };

    std::string name;
    std::string uid;
    bool isPrivate = true;
    std::optional<std::string> mainSubDeviceUID;
    // At most one sub-device: the mixer never combines two output devices.
    std::vector<std::string> subDeviceUIDs;
    std::vector<TapEntry> taps;

    // A pure check of the description's shape. Errors, as the hardware layer reports them:
    //   illegalOperation — not an object; a key other than name, uid, master, private, subdevices
    //     and taps; name missing or not a string; uid missing, empty or not a string; private missing
    //     or not a boolean; a malformed sub-device or tap entry; a master that is not the sub-device's
    //     uid; neither a sub-device nor a tap;
    //   unsupportedOperation — a public aggregate, or more than one sub-device.
    static Result<AggregateDeviceDescription, OSStatus> parse(const nlohmann::json& description);

    // The JSON form; parse(toJSON()) gives back an equal value.
    [[nodiscard]] nlohmann::json toJSON() const;

    bool operator==(const AggregateDeviceDescription&) const = default;
};

} // namespace quon
