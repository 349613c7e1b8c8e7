#pragma once

#include "core/hal/AudioHardware.h"

#include <memory>
#include <optional>
#include <vector>

namespace quon {

// The hardware objects of one aggregate-device session (a tap session or the metering session):
// its process taps, its private aggregate device, its I/O proc and the reference the callback holds
// on its client data. Releasing them follows the one teardown order every session uses:
//   stop the I/O proc, destroy it, destroy the aggregate, destroy the tap(s), drop the callback's
//   reference last.
// A failing call does not stop the order (the object it failed on is left to the layer, nothing else
// leaks). Move-only; release() runs at most once, and the destructor runs it for what is still held.
//
// Not thread-safe: the owning session serialises access (its teardown lock).
class AggregateSessionObjects {
public:
    AggregateSessionObjects() = default;
    explicit AggregateSessionObjects(AudioHardware& hardware) : hardware_(&hardware) {}
    ~AggregateSessionObjects() { release(); }
    AggregateSessionObjects(AggregateSessionObjects&& other) noexcept;
    AggregateSessionObjects& operator=(AggregateSessionObjects&& other) noexcept;
    AggregateSessionObjects(const AggregateSessionObjects&) = delete;
    AggregateSessionObjects& operator=(const AggregateSessionObjects&) = delete;

    void adoptTap(AudioObjectID tap) {
        if (tap != 0) taps_.push_back(tap);
    }
    void adoptAggregate(AudioObjectID aggregate) { aggregate_ = aggregate; }
    // The proc and the reference its callback holds on the client data (may be the session itself).
    void adoptIOProc(AudioDeviceIOProcID proc, std::shared_ptr<void> callbackReference) {
        ioProc_ = proc;
        callbackReference_ = std::move(callbackReference);
    }

    // Starts the registered proc; the status of the call (illegalOperation without a proc).
    OSStatus start();

    [[nodiscard]] const std::vector<AudioObjectID>& taps() const { return taps_; }
    [[nodiscard]] AudioObjectID aggregate() const { return aggregate_; }
    [[nodiscard]] std::optional<AudioDeviceIOProcID> ioProc() const {
        return ioProc_ != 0 ? std::optional<AudioDeviceIOProcID>(ioProc_) : std::nullopt;
    }
    [[nodiscard]] bool holdsAnything() const {
        return !taps_.empty() || aggregate_ != 0 || ioProc_ != 0 || callbackReference_ != nullptr;
    }

    // Releases everything in the fixed order. Dropping the callback's reference may destroy the
    // session that owned these objects, so callers move them to a local first and touch nothing of
    // the session afterwards.
    void release() noexcept;

private:
    AudioHardware* hardware_ = nullptr;
    std::vector<AudioObjectID> taps_;
    AudioObjectID aggregate_ = 0;
    AudioDeviceIOProcID ioProc_ = 0;
    std::shared_ptr<void> callbackReference_;
};

} // namespace quon
