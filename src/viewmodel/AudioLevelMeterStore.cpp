/*
 * Keeps the last meter levels per channel plus a master level, refreshing them from the engine on
 * each update and calling the change hook only when a value differs visibly. update reads every
 * fresh level into the reused scratch vector, compares it with the stored map, and rebuilds the
 * whole map only when the set of ids, a metering flag or a visible level changed. The master level
 * is compared and assigned on its own path. reset returns both to silence, notifying only for what
 * was not already empty or zero.
 */
#include "viewmodel/AudioLevelMeterStore.h"

#include "core/engine/ProcessTapMixerEngine.h"

#include <cmath>

namespace quon {

ChannelAudioLevel AudioLevelMeterStore::level(const std::string& channelID) const {
    auto it = channelLevels_.find(channelID);
    return it == channelLevels_.end() ? ChannelAudioLevel::silent() : it->second;
}

bool AudioLevelMeterStore::hasAnyNonZeroLevel() const {
    if (masterRMS_ > 0.0f) return true;
    for (const auto& [id, level] : channelLevels_) {
        if (level.outputRMS > 0.0f || level.inputRMS > 0.0f) return true;
    }
    return false;
}

bool AudioLevelMeterStore::differsVisibly(float a, float b) {
    // A move to or from exactly zero always counts, even below the threshold: 0.0005 against 0
    // returns true here although the difference of 0.0005 is under 0.001.
    if ((a == 0.0f) != (b == 0.0f)) return true;
    return std::fabs(a - b) > visibleDifference;
}

void AudioLevelMeterStore::update(const std::vector<std::string>& channelIDs, const ProcessTapMixerEngine& engine) {
    scratch_.clear();
    scratch_.reserve(channelIDs.size());
    for (const std::string& id : channelIDs) {
        scratch_.push_back({engine.rmsLevel(id), engine.inputRMSLevel(id), engine.isMeteringActive(id)});
    }

    // Channel ids are unique (one channel per application), so the new map has one entry per id.
    bool changed = channelIDs.size() != channelLevels_.size();
    // The loop stops at the first difference. scratch_[i] belongs to channelIDs[i] because both
    // are filled in the same order.
    for (std::size_t i = 0; i < channelIDs.size() && !changed; ++i) {
        auto it = channelLevels_.find(channelIDs[i]);
        if (it == channelLevels_.end()) {
            changed = true;
            break;
        }
        const ChannelAudioLevel& stored = it->second;
        const ChannelAudioLevel& fresh = scratch_[i];
        // When both levels move by 0.001 or less and the flag is unchanged, changed stays false
        // and the stored values keep their older numbers.
        changed = stored.isMeteringActive != fresh.isMeteringActive ||
                  differsVisibly(stored.outputRMS, fresh.outputRMS) || differsVisibly(stored.inputRMS, fresh.inputRMS);
    }

    // Computed on every tick, whether or not a channel changed.
    const float master = engine.combinedMasterRMS(channelIDs);

    if (changed) {
        std::map<std::string, ChannelAudioLevel> levels;
        for (std::size_t i = 0; i < channelIDs.size(); ++i)
            levels.insert_or_assign(channelIDs[i], scratch_[i]);
        // The map is replaced as a whole, so the hook fires once per tick for all channels
        // together.
        assignChannelLevels(std::move(levels));
    }
    // Compared against the stored master, not the previous tick. A slow drift therefore assigns
    // once its total since the last assignment passes 0.001.
    if (differsVisibly(master, masterRMS_)) assignMasterRMS(master);
}

void AudioLevelMeterStore::reset() {
    if (!channelLevels_.empty()) assignChannelLevels({});
    if (masterRMS_ != 0.0f) assignMasterRMS(0.0f);
}

void AudioLevelMeterStore::assignChannelLevels(std::map<std::string, ChannelAudioLevel> levels) {
    channelLevels_ = std::move(levels);
    if (onChange_) onChange_(Property::channelLevels);
}

void AudioLevelMeterStore::assignMasterRMS(float value) {
    masterRMS_ = value;
    if (onChange_) onChange_(Property::masterRMS);
}

} // namespace quon
