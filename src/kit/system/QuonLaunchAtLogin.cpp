#include "kit/system/QuonLaunchAtLogin.h"

namespace quon {

bool QuonSimulatedLaunchAtLogin::isEnabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

bool QuonSimulatedLaunchAtLogin::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    if (failing_) return false;
    enabled_ = enabled;
    return true;
}

void QuonSimulatedLaunchAtLogin::setFailing(bool failing) {
    std::lock_guard guard(lock_);
    failing_ = failing;
}

} // namespace quon
