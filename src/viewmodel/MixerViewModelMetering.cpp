// Live level metering: runs only while the popover is on screen. The tick writes into the level
// store, never into the channel list, so it wakes the level bars and nothing else.

#include "viewmodel/MixerViewModel.h"

#include "viewmodel/AudioLevelMeterStore.h"

namespace quon {

namespace {

std::vector<std::string> idsOf(const std::vector<AudioAppChannel>& channels) {
    std::vector<std::string> ids;
    ids.reserve(channels.size());
    for (const AudioAppChannel& channel : channels)
        ids.push_back(channel.id);
    return ids;
}

} // namespace

void MixerViewModel::updateLiveMeteringLifecycle() {
    if (isMenuBarPopoverVisible_) {
        syncPassiveMeteringWithCurrentChannels();
        startMeterTimer();
        if (!isRefreshing_) refreshHardwareAndProcesses();
        return;
    }
    meterTimer_.cancel();
    meterTimer_ = {};
    // Stopping the passive meter destroys a tap: never on the main thread.
    backgroundExecutor_.submit([engine = mixerEngine_] { engine->stopPassiveMetering(); });
    levelStore_->reset();
}

void MixerViewModel::syncPassiveMeteringWithCurrentChannels() {
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    backgroundExecutor_.submit(
        [weak, engine = mixerEngine_, gate = teardownGate_, channels = channels_, &mainLoop = mainLoop_] {
            {
                // A start that runs after teardown would leave a meter running with nobody to stop it.
                MutexLock gateLock(gate->mutex);
                if (gate->tornDown) return;
                engine->setPassiveMeteringEnabled(true, channels);
            }
            mainLoop.post([weak, ids = idsOf(channels)] {
                auto self = weak.lock();
                if (!self || self->isTornDown_ || !self->isMenuBarPopoverVisible_) return;
                self->levelStore_->update(ids, *self->mixerEngine_);
            });
        });
}

void MixerViewModel::startMeterTimer() {
    if (meterTimer_.isValid()) return;
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    meterTimer_ = mainLoop_.repeat(meterInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->meterTick();
    });
}

void MixerViewModel::meterTick() {
    if (!isMenuBarPopoverVisible_) return;
    // The second condition lets the bars fall back to zero after the meters stopped.
    if (!mixerEngine_->hasAnyLiveMeters() && !levelStore_->hasAnyNonZeroLevel()) return;
    // Element-wise assignment reuses the strings' buffers: a steady tick allocates nothing here.
    meterTickIDs_.resize(channels_.size());
    for (std::size_t i = 0; i < channels_.size(); ++i)
        meterTickIDs_[i] = channels_[i].id;
    levelStore_->update(meterTickIDs_, *mixerEngine_);
}

} // namespace quon
