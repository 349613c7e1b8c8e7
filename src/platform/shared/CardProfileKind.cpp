#include "platform/shared/CardProfileKind.h"

#include <array>

namespace quon {

namespace {

// True when `name` is `stem` or `stem` followed by a separator and a variant ("-msbc", "_aac").
bool isStemOrVariant(std::string_view name, std::string_view stem) {
    if (name.substr(0, stem.size()) != stem) return false;
    return name.size() == stem.size() || name[stem.size()] == '-' || name[stem.size()] == '_';
}

} // namespace

AudioDeviceProfileKind cardProfileKind(std::string_view name) {
    for (std::string_view stem : {"a2dp-sink", "a2dp_sink"})
        if (isStemOrVariant(name, stem)) return AudioDeviceProfileKind::a2dp;
    constexpr std::array<std::string_view, 4> headsetStems = {"headset-head-unit", "headset_head_unit",
                                                              "handsfree-head-unit", "handsfree_head_unit"};
    for (std::string_view stem : headsetStems)
        if (isStemOrVariant(name, stem)) return AudioDeviceProfileKind::headset;
    return AudioDeviceProfileKind::other;
}

} // namespace quon
