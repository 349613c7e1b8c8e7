/*
 * A map-backed store guarded by one mutex; std::less<> lets string_view keys be looked up without
 * building a std::string.
 */
#include "kit/system/QuonUserDefaults.h"

namespace quon {

std::optional<std::string> QuonInMemoryUserDefaults::string(std::string_view key) const {
    MutexLock guard(lock_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

bool QuonInMemoryUserDefaults::set(std::string_view key, std::string_view value) {
    MutexLock guard(lock_);
    values_.insert_or_assign(std::string(key), std::string(value));
    // Always true, since there is no persistent store that could fail.
    return true;
}

bool QuonInMemoryUserDefaults::remove(std::string_view key) {
    MutexLock guard(lock_);
    // Removing a missing key is not an error and still reports true.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    return true;
}

} // namespace quon
