/*
 * A simulated login-item flag guarded by one mutex. While setFailing(true) is in effect,
 * setEnabled reports failure and leaves the flag unchanged.
 */
#include "kit/system/QuonLaunchAtLogin.h"

namespace quon {

bool QuonSimulatedLaunchAtLogin::isEnabled() const {
    MutexLock guard(lock_);
    return enabled_;
}

bool QuonSimulatedLaunchAtLogin::setEnabled(bool enabled) {
    MutexLock guard(lock_);
    if (failing_) return false;
    enabled_ = enabled;
    return true;
}

void QuonSimulatedLaunchAtLogin::setFailing(bool failing) {
    MutexLock guard(lock_);
    failing_ = failing;
}

} // namespace quon
