/*
 * A test decorator over an AudioHardware that can make one chosen call fail. Ten object-lifecycle
 * and property-read methods go through `take`, which bumps a per-kind atomic counter. When the
 * armed fault's kind and target count match, `take` consumes the fault and returns its status
 * instead of forwarding the call. `armFault` turns a relative count into an absolute target from
 * the current counter, so it must be called before the calls it aims at. `fired` reports whether
 * the last armed fault hit, and `disarm` drops one that did not; listener, settable and set calls
 * pass straight through uncounted.
 */
#pragma once

#include "core/hal/AudioHardware.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

namespace quon::test {

// Forwards every call to another hardware layer, counts the calls of each kind and fails the n-th
// call of one chosen kind (without forwarding it, so a failed destroy leaves its object alive, as a
// real failed call would). Thread-safe: the engine's listener queue calls it too.
class FaultInjectingHardware final : public AudioHardware {
public:
    // One entry per faultable call; `count` must stay last because `callKinds` and the counter
    // array are sized by it.
    enum class Call {
        getPropertyData,
        getPropertyDataSize,
        createProcessTap,
        destroyProcessTap,
        createAggregateDevice,
        destroyAggregateDevice,
        createIOProcID,
        deviceStart,
        deviceStop,
        destroyIOProcID,
        count
    };
    static constexpr std::size_t callKinds = static_cast<std::size_t>(Call::count);

    explicit FaultInjectingHardware(AudioHardware& inner) : inner_(inner) {}

    // Fails the n-th call (1-based, counted from now) of `call` with `status`.
    void armFault(Call call, std::uint64_t n, OSStatus status = -1) {
        std::lock_guard lock(mutex_);
        // The target is absolute: with 3 createProcessTap calls already made and n = 2, the fault
        // hits call 5. Arming again replaces any pending fault.
        armed_ = Armed{call, calls_[index(call)].load() + n, status};
        // Reset so that fired reflects only this arming.
        fired_ = false;
    }
    void disarm() {
        std::lock_guard lock(mutex_);
        armed_.reset();
    }
    [[nodiscard]] bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }
    // Reads the atomic without the mutex, so while other threads are still calling, the value may
    // already be behind.
    [[nodiscard]] std::uint64_t calls(Call call) const { return calls_[index(call)].load(); }

    // The calls not listed in Call are forwarded unconditionally and never counted, so they cannot
    // be failed.
    [[nodiscard]] bool supportsProcessTaps() const override { return inner_.supportsProcessTaps(); }
    bool hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override { return inner_.hasProperty(o, a); }
    OSStatus isPropertySettable(AudioObjectID o, const AudioObjectPropertyAddress& a, bool& s) override {
        return inner_.isPropertySettable(o, a, s);
    }
    OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, std::uint32_t& s) override {
        // On a fault the out-parameter is left untouched and the inner layer never sees the call.
        if (auto f = take(Call::getPropertyDataSize)) return *f;
        return inner_.getPropertyDataSize(o, a, s);
    }
    OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, AudioPropertyValue& v) override {
        if (auto f = take(Call::getPropertyData)) return *f;
        return inner_.getPropertyData(o, a, v);
    }
    OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a,
                             const AudioPropertyValue& v) override {
        return inner_.setPropertyData(o, a, v);
    }
    OSStatus addPropertyListenerBlock(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue& q,
                                      AudioObjectPropertyListenerBlock b) override {
        return inner_.addPropertyListenerBlock(o, a, q, std::move(b));
    }
    OSStatus removePropertyListenerBlock(AudioObjectID o, const AudioObjectPropertyAddress& a, DispatchQueue& q,
                                         const AudioObjectPropertyListenerBlock& b) override {
        return inner_.removePropertyListenerBlock(o, a, q, b);
    }
    OSStatus createProcessTap(const TapDescription& d, AudioObjectID& out) override {
        if (auto f = take(Call::createProcessTap)) return *f;
        return inner_.createProcessTap(d, out);
    }
    OSStatus destroyProcessTap(AudioObjectID tap) override {
        if (auto f = take(Call::destroyProcessTap)) return *f;
        return inner_.destroyProcessTap(tap);
    }
    OSStatus createAggregateDevice(const nlohmann::json& d, AudioObjectID& out) override {
        if (auto f = take(Call::createAggregateDevice)) return *f;
        return inner_.createAggregateDevice(d, out);
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        if (auto f = take(Call::destroyAggregateDevice)) return *f;
        return inner_.destroyAggregateDevice(device);
    }
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* data,
                            AudioDeviceIOProcID& out) override {
        if (auto f = take(Call::createIOProcID)) return *f;
        return inner_.createIOProcID(device, proc, data, out);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override {
        if (auto f = take(Call::deviceStart)) return *f;
        return inner_.deviceStart(device, proc);
    }
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override {
        if (auto f = take(Call::deviceStop)) return *f;
        return inner_.deviceStop(device, proc);
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override {
        if (auto f = take(Call::destroyIOProcID)) return *f;
        return inner_.destroyIOProcID(device, proc);
    }

private:
    struct Armed {
        Call call;
        std::uint64_t atCall;
        OSStatus status;
    };
    static std::size_t index(Call call) { return static_cast<std::size_t>(call); }

    // The increment happens outside the lock, so counting needs no mutex. Each call gets a
    // distinct count n, so only the one call whose n equals atCall can match. A status of 0 is
    // still returned as a fault: the inner call is skipped while the caller sees success.
    std::optional<OSStatus> take(Call call) {
        const auto n = ++calls_[index(call)];
        std::lock_guard lock(mutex_);
        if (!armed_ || armed_->call != call || armed_->atCall != n) return std::nullopt;
        fired_ = true;
        const auto status = armed_->status;
        // Clearing the armed fault makes it one-shot.
        armed_.reset();
        return status;
    }

    AudioHardware& inner_;
    // Zero-initialised per-kind counters, indexed by the Call value.
    std::array<std::atomic<std::uint64_t>, callKinds> calls_{};
    // Mutable so that the const fired() can lock it.
    mutable std::mutex mutex_;
    std::optional<Armed> armed_;
    bool fired_ = false;
};

} // namespace quon::test
