/*
 * Maps each popover tab to its fixed raw string and back, comparing strings exactly, letter case
 * included.
 */
#include "viewmodel/MixerTab.h"

namespace quon {

std::string_view rawValue(MixerTab tab) {
    switch (tab) {
    case MixerTab::mixer:
        return "mixer";
    case MixerTab::equalizer:
        return "equalizer";
    case MixerTab::bluetoothMic:
        return "bluetoothMic";
    }
    // Reached only for a value outside the three enumerators.
    return "mixer";
}

std::optional<MixerTab> parseMixerTab(std::string_view raw) {
    for (MixerTab tab : allMixerTabs)
        if (rawValue(tab) == raw) return tab;
    return std::nullopt;
}

} // namespace quon
