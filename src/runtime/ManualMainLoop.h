#pragma once

#include "runtime/MainLoop.h"
#include "runtime/QuonMutex.h"

#include <cstdint>
#include <vector>

namespace quon {

// A main loop on virtual time for tests: nothing runs until the test calls runUntilIdle() or
// advance(), and time only moves through advance(). Work posted from other threads is queued
// under a lock and runs on the thread that drives the loop.
class ManualMainLoop final : public MainLoop {
public:
    explicit ManualMainLoop(TimePoint start = ManualClock::defaultStart());

    void post(Work work) override;
    WorkItem postAfter(Duration delay, Work work) override;
    WorkItem repeat(Duration interval, Work work) override;
    [[nodiscard]] TimePoint now() const override;

    // Runs every item that is due now, including items that running work posts for now.
    // Returns how many ran.
    std::size_t runUntilIdle();
    // Moves time forward by `d`, running each item at its due time in order (time stops at each
    // item's due time while it runs), then runs what is due at the end.
    std::size_t advance(Duration d);
    // Number of items not yet run and not cancelled (immediate and delayed).
    [[nodiscard]] std::size_t pendingCount() const;

private:
    struct Item {
        TimePoint due;
        std::uint64_t sequence;
        Work work;
        WorkItem handle;
    };
    bool runOneDueBy(TimePoint limit);
    void schedule(TimePoint due, Work work, WorkItem handle);

    // Guards every member below; never held while work runs.
    mutable Mutex mutex_;
    TimePoint now_ GUARDED_BY(mutex_);
    std::vector<Item> items_ GUARDED_BY(mutex_); // min-heap on (due, sequence)
    std::uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
};

} // namespace quon
