/*
 * Raises the calling thread to SCHED_FIFO, first straight through the scheduler and, when the
 * kernel refuses, by asking rtkit over the system D-Bus. askRealtimeKit reads rtkit's
 * MaxRealtimePriority, sets the RLIMIT_RTTIME it requires, then asks rtkit to raise this thread;
 * its empty return means success, and a failure message from both routes is joined into one.
 */
#include "platform/pulse/RealtimeThreadPriority.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quon {

namespace {

// A thread that is raised by rtkit but then spins would be killed by the kernel after this much
// CPU time without a blocking call; rtkit refuses threads of processes without the limit.
constexpr rlim_t realtimeCPULimitMicroseconds = 200000;

std::string askRealtimeKit(int priority) {
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result < 0) return std::string("no system bus: ") + std::strerror(-result);
    std::string failure;
    std::int32_t maximum = priority;
    sd_bus_error error{};
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                    "org.freedesktop.RealtimeKit1", "MaxRealtimePriority", &error, 'i', &maximum) < 0) {
        failure = std::string("rtkit: ") + (error.message != nullptr ? error.message : "no answer");
    } else {
        // Soft and hard limits are both 200 ms of CPU without blocking, which rtkit demands before
        // it raises a thread.
        rlimit limit{realtimeCPULimitMicroseconds, realtimeCPULimitMicroseconds};
        ::setrlimit(RLIMIT_RTTIME, &limit);
        // rtkit names the thread by its kernel thread id, not by pthread_t.
        const auto thread = static_cast<std::uint64_t>(::syscall(SYS_gettid));
        // Keeps the request within what rtkit grants: priority 20 with a maximum of 10 asks for
        // 10; priority 0 asks for 1. The max with 1 keeps the clamp's range valid when rtkit
        // reports 0.
        const auto wanted = static_cast<std::uint32_t>(std::clamp(priority, 1, std::max(maximum, 1)));
        // The error from the property read is released before the struct is reused for the call.
        sd_bus_error_free(&error);
        error = sd_bus_error{};
        result = sd_bus_call_method(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                    "org.freedesktop.RealtimeKit1", "MakeThreadRealtime", &error, nullptr, "tu", thread,
                                    wanted);
        if (result < 0) failure = std::string("rtkit: ") + (error.message != nullptr ? error.message : "refused");
    }
    sd_bus_error_free(&error);
    sd_bus_unref(bus);
    return failure;
}

} // namespace

std::string makeCurrentThreadRealtime(int priority) {
    sched_param parameter{};
    parameter.sched_priority = priority;
    // SCHED_RESET_ON_FORK keeps children of this thread from inheriting real-time scheduling.
    const int direct = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &parameter);
    if (direct == 0) return {};
    const std::string kit = askRealtimeKit(priority);
    if (kit.empty()) return {};
    // Both reasons are kept, e.g. "scheduler: Operation not permitted; rtkit: …".
    return std::string("scheduler: ") + std::strerror(direct) + "; " + kit;
}

} // namespace quon
