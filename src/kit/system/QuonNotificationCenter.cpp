/*
 * Implements the in-process notification centre and its RAII registration handle. addObserver
 * stores shared Observer records under lock_. post snapshots the matching records under that lock,
 * then calls each one outside it, recording the posting thread in the record's callers.
 * removeObserver unlinks the record and waits on its condition variable until only the removing
 * thread remains inside the callback. QuonObservation holds only a weak reference, so a handle
 * that outlives its centre does nothing on reset.
 */
#include "kit/system/QuonNotificationCenter.h"

#include <algorithm>

namespace quon {

const std::shared_ptr<QuonNotificationCenter>& QuonNotificationCenter::defaultCenter() {
    // A function-local static: created once on first use, with initialisation made thread-safe by
    // the language.
    static const std::shared_ptr<QuonNotificationCenter> center = std::make_shared<QuonInProcessNotificationCenter>();
    return center;
}

QuonObservation& QuonObservation::operator=(QuonObservation&& other) noexcept {
    if (this != &other) {
        // Drops this handle's own registration before taking over the other's. The exchange leaves
        // `other` with token 0, so its destructor removes nothing.
        reset();
        center_ = std::move(other.center_);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

void QuonObservation::reset() {
    if (token_ != 0) {
        // When the centre is already destroyed there is nothing to remove; the token is cleared
        // either way.
        if (auto center = center_.lock()) center->removeObserver(token_);
    }
    token_ = 0;
    center_.reset();
}

QuonObservation observe(const std::shared_ptr<QuonNotificationCenter>& center, std::string_view name,
                        QuonNotificationCenter::Callback callback) {
    const QuonObserverToken token = center->addObserver(name, std::move(callback));
    return QuonObservation(center, token);
}

void QuonInProcessNotificationCenter::post(std::string_view name, std::any object) {
    // The snapshot holds shared_ptrs, so a record removed during the loop stays alive until its
    // turn has passed.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        MutexLock guard(lock_);
        for (const auto& observer : observers_) {
            if (observer->name.empty() || observer->name == name) matching.push_back(observer);
        }
    }
    const QuonNotification notification{std::string(name), std::move(object)};
    const auto self = std::this_thread::get_id();
    for (const auto& observer : matching) {
        {
            MutexLock guard(observer->mutex);
            // The removed check and the caller registration happen under the same mutex. So either
            // removeObserver sees this caller and waits, or this loop sees `removed` and skips the
            // call.
            if (observer->removed) continue;
            // A callback that posts again adds the same thread id a second time; the erase below
            // removes only one entry per call.
            observer->callers.push_back(self);
        }
        try {
            observer->callback(notification);
        } catch (...) {
            // An observer's failure must not reach the poster or skip the other observers.
        }
        {
            MutexLock guard(observer->mutex);
            observer->callers.erase(std::find(observer->callers.begin(), observer->callers.end(), self));
        }
        // Wakes any removeObserver waiting for this record's callers to drain.
        observer->idle.notify_all();
    }
}

QuonObserverToken QuonInProcessNotificationCenter::addObserver(std::string_view name, Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::string(name);
    observer->callback = std::move(callback);
    MutexLock guard(lock_);
    // Tokens start at 1 and increase, so 0 stays free to mean "no registration".
    observer->token = nextToken_++;
    observers_.push_back(observer);
    return observer->token;
}

void QuonInProcessNotificationCenter::removeObserver(QuonObserverToken token) {
    std::shared_ptr<Observer> observer;
    {
        MutexLock guard(lock_);
        const auto it = std::find_if(observers_.begin(), observers_.end(),
                                     [token](const auto& candidate) { return candidate->token == token; });
        // An unknown or already removed token returns at once, without waiting.
        if (it == observers_.end()) return;
        observer = *it;
        observers_.erase(it);
    }
    const auto self = std::this_thread::get_id();
    MutexLock guard(observer->mutex);
    observer->removed = true;
    // Waits for every other thread inside the callback; a call from the callback itself cannot end
    // while we wait here, so it does not count.
    while (!std::all_of(observer->callers.begin(), observer->callers.end(),
                        [self](std::thread::id caller) { return caller == self; })) {
        observer->idle.wait(guard);
    }
}

} // namespace quon
