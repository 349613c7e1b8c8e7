// Controls of the mixer as a whole. The master volume and the output-device choice live here; the
// remaining studio controls (input and alert devices, microphone, panic mute, switches, language,
// full reset) arrive with the studio-controls work and use the same state.
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <algorithm>
#include <cmath>

namespace quon {

void MixerViewModel::setMasterVolume(double volume) {
    // A refresh within the edit-wins window keeps this value instead of the hardware's.
    lastMasterVolumeEditDate_ = now();
    const double clamped = std::clamp(volume, 0.0, 1.0);
    assign(masterVolume_, clamped, MixerProperty::masterVolume);
    engineCoordinator().updateMasterVolume(static_cast<float>(clamped));
}

void MixerViewModel::stepMasterVolume(double delta) {
    const double target = std::clamp(masterVolume_ + delta, 0.0, 1.0);
    if (std::abs(target - masterVolume_) > 0.001) setMasterVolume(target);
}

void MixerViewModel::selectOutputDevice(const AudioDeviceInfo& device) {
    if (!deviceManager_->setDefaultOutputDevice(device.id)) return;
    const bool profileApplied = applySavedDeviceProfileIfPresent(device);
    refreshHardwareAndProcesses();
    // A profile shows its own notice.
    if (!profileApplied) showToast(t("Output: " + device.name, "Çıkış: " + device.name), false);
}

} // namespace quon
