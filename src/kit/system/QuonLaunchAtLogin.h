#pragma once

#include "runtime/QuonMutex.h"

namespace quon {

// The application's login item: whether it starts when the user logs in. The state lives in the
// platform (on Linux an XDG autostart entry) and is read fresh on every isEnabled() call, never
// cached, so a change made outside the application shows at once. Callable from any thread.
class QuonLaunchAtLogin {
public:
    virtual ~QuonLaunchAtLogin() = default;
    [[nodiscard]] virtual bool isEnabled() const = 0;
    // Registers (true) or unregisters (false) the login item; true when the platform reports
    // success. Registering when already registered reports what the platform reports.
    virtual bool setEnabled(bool enabled) = 0;
};

// The simulated world's login item: a flag, with a switch that makes the next calls fail.
class QuonSimulatedLaunchAtLogin final : public QuonLaunchAtLogin {
public:
    [[nodiscard]] bool isEnabled() const override;
    bool setEnabled(bool enabled) override;
    void setFailing(bool failing);

private:
    mutable Mutex lock_;
    bool enabled_ GUARDED_BY(lock_) = false;
    bool failing_ GUARDED_BY(lock_) = false;
};

} // namespace quon
