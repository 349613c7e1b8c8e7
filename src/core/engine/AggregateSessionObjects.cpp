/*
 * Moves and releases the hardware objects of one session. A move empties the source, so the
 * source's destructor finds nothing to release; move-assignment first releases whatever the target
 * held. release() clears every handle before making any hardware call, so a second call, or the
 * destructor after an explicit release, does nothing.
 */
#include "core/engine/AggregateSessionObjects.h"

#include <utility>

namespace quon {

AggregateSessionObjects::AggregateSessionObjects(AggregateSessionObjects&& other) noexcept
    : hardware_(other.hardware_), taps_(std::exchange(other.taps_, {})), aggregate_(std::exchange(other.aggregate_, 0)),
      ioProc_(std::exchange(other.ioProc_, 0)), callbackReference_(std::exchange(other.callbackReference_, {})) {}

AggregateSessionObjects& AggregateSessionObjects::operator=(AggregateSessionObjects&& other) noexcept {
    if (this == &other) return *this;
    release();
    hardware_ = other.hardware_;
    taps_ = std::exchange(other.taps_, {});
    aggregate_ = std::exchange(other.aggregate_, 0);
    ioProc_ = std::exchange(other.ioProc_, 0);
    callbackReference_ = std::exchange(other.callbackReference_, {});
    return *this;
}

OSStatus AggregateSessionObjects::start() {
    if (hardware_ == nullptr || ioProc_ == 0 || aggregate_ == 0) return AudioStatus::illegalOperation;
    return hardware_->deviceStart(aggregate_, ioProc_);
}

void AggregateSessionObjects::release() noexcept {
    // Everything moves to locals first: the last step may destroy the object that owns `this`.
    const auto taps = std::exchange(taps_, {});
    const AudioObjectID aggregate = std::exchange(aggregate_, 0);
    const AudioDeviceIOProcID proc = std::exchange(ioProc_, 0);
    auto callbackReference = std::exchange(callbackReference_, {});
    AudioHardware* hardware = hardware_;
    if (hardware != nullptr) {
        // The proc is stopped and destroyed before the aggregate it runs on is destroyed.
        if (proc != 0) {
            // Stopped even when it never started: a failed start may have left it half running.
            hardware->deviceStop(aggregate, proc);
            hardware->destroyIOProcID(aggregate, proc);
        }
        if (aggregate != 0) hardware->destroyAggregateDevice(aggregate);
        // Taps are destroyed only when the layer reports process-tap support.
        if (!taps.empty() && hardware->supportsProcessTaps()) {
            for (auto tap : taps)
                hardware->destroyProcessTap(tap);
        }
    }
    // Reset last, after every hardware call, because this may destroy the owner of `this`.
    callbackReference.reset();
}

} // namespace quon
