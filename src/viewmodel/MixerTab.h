#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quon {

// The popover tab in front. `bluetoothMic` is the Settings tab (the Bluetooth guard, the microphone
// and every other setting that is not a channel control); its raw value is the tab's id.
enum class MixerTab { mixer, equalizer, bluetoothMic };

inline constexpr std::array<MixerTab, 3> allMixerTabs = {MixerTab::mixer, MixerTab::equalizer, MixerTab::bluetoothMic};

// "mixer", "equalizer", "bluetoothMic"; also the tab's id.
std::string_view rawValue(MixerTab tab);
// The tab with that raw value; absent for any other string.
std::optional<MixerTab> parseMixerTab(std::string_view raw);

} // namespace quon
