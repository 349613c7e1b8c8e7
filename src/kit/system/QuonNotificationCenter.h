#pragma once

#include "runtime/QuonMutex.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quon {

struct QuonNotification {
    std::string name;
    // What the notification is about (the new QuonLanguage for "com.quonlabs.languageDidChange");
    // empty when the poster gives nothing.
    std::any object;
};

// Identifies one observer registration; 0 is never issued.
using QuonObserverToken = std::uint64_t;

// Notifications inside this process. Observers are called synchronously on the posting thread, in
// registration order, and never under the centre's lock: an observer may post, add or remove
// observers from its callback.
class QuonNotificationCenter {
public:
    using Callback = std::function<void(const QuonNotification&)>;

    virtual ~QuonNotificationCenter() = default;

    virtual void post(std::string_view name, std::any object = {}) = 0;
    // `name` empty observes every notification.
    [[nodiscard]] virtual QuonObserverToken addObserver(std::string_view name, Callback callback) = 0;
    // After this returns the callback is never called again and no other thread is inside it, so
    // whatever it captured may be destroyed. Removing from inside the callback itself is allowed
    // (it then does not wait for its own call). Unknown tokens are ignored.
    virtual void removeObserver(QuonObserverToken token) = 0;

    // The process-wide centre.
    static const std::shared_ptr<QuonNotificationCenter>& defaultCenter();
};

// Removes its registration when destroyed; movable, not copyable.
class QuonObservation {
public:
    QuonObservation() = default;
    QuonObservation(std::weak_ptr<QuonNotificationCenter> center, QuonObserverToken token)
        : center_(std::move(center)), token_(token) {}
    QuonObservation(QuonObservation&& other) noexcept
        : center_(std::move(other.center_)), token_(std::exchange(other.token_, 0)) {}
    QuonObservation& operator=(QuonObservation&& other) noexcept;
    QuonObservation(const QuonObservation&) = delete;
    QuonObservation& operator=(const QuonObservation&) = delete;
    ~QuonObservation() { reset(); }

    void reset();
    [[nodiscard]] QuonObserverToken token() const { return token_; }

private:
    std::weak_ptr<QuonNotificationCenter> center_;
    QuonObserverToken token_ = 0;
};

// Convenience: registers and returns the owning RAII handle.
[[nodiscard]] QuonObservation observe(const std::shared_ptr<QuonNotificationCenter>& center, std::string_view name,
                                      QuonNotificationCenter::Callback callback);

class QuonInProcessNotificationCenter final : public QuonNotificationCenter {
public:
    void post(std::string_view name, std::any object = {}) override;
    [[nodiscard]] QuonObserverToken addObserver(std::string_view name, Callback callback) override;
    void removeObserver(QuonObserverToken token) override;

private:
    struct Observer {
        QuonObserverToken token = 0;
        std::string name;
        Callback callback;
        // `mutex` guards `removed` and `callers` (the threads currently inside the callback);
        // `idle` is signalled whenever a call ends.
        Mutex mutex;
        ConditionVariable idle;
        bool removed GUARDED_BY(mutex) = false;
        std::vector<std::thread::id> callers GUARDED_BY(mutex);
    };

    Mutex lock_; // never held while a callback runs
    std::vector<std::shared_ptr<Observer>> observers_ GUARDED_BY(lock_);
    QuonObserverToken nextToken_ GUARDED_BY(lock_) = 1;
};

} // namespace quon
