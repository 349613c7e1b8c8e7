#pragma once

#include "viewmodel/ChannelAudioLevel.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quon {

class ProcessTapMixerEngine;

// The levels the meter bars read, kept apart from the view model so that the meter tick (about
// 16 times a second while the popover is open) wakes only the bars, never the channel list.
// Assigns (and notifies) only when a value changed visibly: by more than 0.001, or to or from
// exactly 0 so that a bar always reaches zero.
//
// Threads: main thread only, like the view model that owns it.
class AudioLevelMeterStore {
public:
    enum class Property { channelLevels, masterRMS };
    using ChangeHook = std::function<void(Property)>;

    static constexpr float visibleDifference = 0.001f;

    [[nodiscard]] const std::map<std::string, ChannelAudioLevel>& channelLevels() const { return channelLevels_; }
    [[nodiscard]] float masterRMS() const { return masterRMS_; }

    // Called after each assignment with the property that was assigned.
    void setChangeHook(ChangeHook hook) { onChange_ = std::move(hook); }

    // The stored level, or silent when there is none.
    [[nodiscard]] ChannelAudioLevel level(const std::string& channelID) const;
    [[nodiscard]] bool hasAnyNonZeroLevel() const;

    // Takes new levels for exactly these channels (ids no longer given are dropped) and the master
    // level over them.
    void update(const std::vector<std::string>& channelIDs, const ProcessTapMixerEngine& engine);
    void reset();

    // Whether two levels differ visibly (see the class comment).
    [[nodiscard]] static bool differsVisibly(float a, float b);

private:
    void assignChannelLevels(std::map<std::string, ChannelAudioLevel> levels);
    void assignMasterRMS(float value);

    std::map<std::string, ChannelAudioLevel> channelLevels_;
    float masterRMS_ = 0.0f;
    ChangeHook onChange_;
    // Reused between ticks so that an unchanged tick allocates nothing.
    std::vector<ChannelAudioLevel> scratch_;
};

} // namespace quon
