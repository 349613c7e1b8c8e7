#pragma once

#include "runtime/MainLoop.h"

#include <memory>

namespace quon {

// The main loop for headless runs (the demo without a window, command-line tools): an Asio
// io_context driven by whichever thread calls run(). Time is the system clock.
class AsioMainLoop final : public MainLoop {
public:
    AsioMainLoop();
    ~AsioMainLoop() override;
    AsioMainLoop(const AsioMainLoop&) = delete;
    AsioMainLoop& operator=(const AsioMainLoop&) = delete;

    void post(Work work) override;
    WorkItem postAfter(Duration delay, Work work) override;
    WorkItem repeat(Duration interval, Work work) override;
    [[nodiscard]] TimePoint now() const override;

    // Runs work on the calling thread until stop() is called (from any thread, or from work).
    void run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quon
