#pragma once

#include <atomic>
#include <memory>

namespace quon {

// A handle to scheduled work that can be cancelled before it runs. Copies share the same state.
// Cancelling after the work ran (or while it runs) has no effect. A default-constructed item
// refers to nothing: cancel() is a no-op and isCancelled() is false.
class WorkItem {
public:
    WorkItem() = default;

    static WorkItem make() { return WorkItem(std::make_shared<State>()); }

    void cancel() const {
        if (state_) state_->cancelled.store(true, std::memory_order_release);
    }
    [[nodiscard]] bool isCancelled() const {
        return state_ && state_->cancelled.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool isValid() const { return state_ != nullptr; }

    friend bool operator==(const WorkItem& a, const WorkItem& b) { return a.state_ == b.state_; }

private:
    struct State {
        std::atomic<bool> cancelled{false};
    };
    explicit WorkItem(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

} // namespace quon
