// The mixer's side of the suite buses. The refresh cycle and the channel controls call these at
// the points where the suite must hear about a change; the buses themselves arrive with the suite
// integration.
#include "viewmodel/MixerViewModel.h"

namespace quon {

void MixerViewModel::startSuiteBusIntegration() {
    // Nothing to join yet: commands from sibling applications are not received.
}

void MixerViewModel::drainPendingSuiteCommandsIfReady() {
    if (!hasCompletedInitialRefresh_) return;
    pendingSuiteCommands_.clear();
}

void MixerViewModel::publishSuiteMixerTelemetry(bool forceNotify) {
    // The signature decides whether peers are woken: channel ids with their playing and mute flags.
    std::string signature;
    for (const auto& channel : channels_) {
        if (!signature.empty()) signature += '|';
        signature += channel.id;
        signature += channel.isRunningOutput ? ":1" : ":0";
        signature += channel.isMuted ? ":1" : ":0";
    }
    if (!forceNotify && signature == lastPublishedSignature_) return;
    lastPublishedSignature_ = std::move(signature);
}

} // namespace quon
