#include "core/dsp/BiquadEQProcessor.h"

#include "core/dsp/BiquadEQProcessorTestAccess.h"
#include "core/dsp/DspTestSignals.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quon {

namespace {

using namespace std::chrono_literals;
using test::flatBands;
using test::kTestRate;

// Holds a lock on its own thread until released.
class LockHolder {
public:
    explicit LockHolder(RealtimeSpinLock& mutex)
        : thread_([this, &mutex] {
              std::lock_guard lock(mutex);
              held_.set_value();
              release_.get_future().wait();
          }) {
        held_.get_future().wait();
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// Runs one render call on another thread and fails (instead of hanging) if it blocks.
template <class F> void renderWithin(F&& render, LockHolder& holder) {
    auto done = std::async(std::launch::async, std::forward<F>(render));
    const bool finished = done.wait_for(5s) == std::future_status::ready;
    if (!finished) holder.release(); // unblock so that the test can report instead of hang
    ASSERT_TRUE(finished) << "the render call blocked on a lock held by another thread";
    done.get();
}

TEST(BiquadEQProcessorConcurrencyTest, BusyControlLockKeepsThePreviousSettingsForThatBuffer) {
    BiquadEQProcessor processor(kTestRate, flatBands());
    const std::vector<float> input(2 * 256, 0.5f);
    std::vector<float> output(input.size());
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256); // snapshot at gain 1

    processor.setPlaybackParameters(0.5, false, 1.0);
    processor.setMonoEnabled(true);
    {
        LockHolder holder(BiquadEQProcessorTestAccess::controlLock(processor));
        renderWithin([&] { processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256); }, holder);
        EXPECT_EQ(output, input); // gain 1, centre, stereo: the previous buffer's settings
    }
    // The next buffer that gets the lock applies the new settings.
    processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 256);
    const float expected = static_cast<float>(0.5 * 0.5 * (std::cos(std::numbers::pi / 2) + 1.0) / 2.0);
    EXPECT_EQ(output[2 * 255], expected);
    EXPECT_EQ(output[2 * 255 + 1], expected);
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// From the calling thread on (and for no other thread), every system call but exit_group raises
// SIGSYS. Returns false where the kernel or a container refuses the filter.
bool forbidSystemCallsOnThisThread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// The system call that raised SIGSYS, in memory shared with the parent process.
volatile int* forbiddenCall = nullptr;
void onForbiddenCall(int, siginfo_t* info, void*) {
    *forbiddenCall = info->si_syscall;
    syscall(SYS_exit_group, 3);
}

// The render side never enters the kernel, even while control threads hold and wait for the
// control lock all the time (std::mutex::unlock would make a futex call to wake them). A child
// process runs the render thread under a filter that turns any system call into SIGSYS; the
// control threads are free to sleep, yield and allocate.
TEST(BiquadEQProcessorConcurrencyTest, RenderThreadMakesNoSystemCallWhileControlThreadsHammer) {
    void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    forbiddenCall = static_cast<volatile int*>(shared);
    *forbiddenCall = -1;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120); // a hang fails instead of blocking the suite
        struct sigaction action {};
        action.sa_sigaction = onForbiddenCall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);

        BiquadEQProcessor processor(kTestRate, test::activeBands());
        const auto input = test::testSignal(512, 2, 0.8);
        std::vector<float> output(input.size()), left(512, 0.1f), right(512, -0.1f);
        std::atomic<bool> stop{false};
        std::vector<std::thread> controls;
        for (int t = 0; t < 2; ++t) {
            controls.emplace_back([&, t] {
                for (int i = 0; !stop.load(); ++i) {
                    processor.setPlaybackParameters(0.3 + (i % 8) * 0.2, (i + t) % 9 == 0, (i % 7) * 0.3 - 1.0);
                    processor.setMonoEnabled(i % 3 == 0);
                    (void)processor.playbackParameters();
                    auto bands = test::isoBands({double(i % 12), 3, -3, 1, 0, 0, 2, -6, 4, 1});
                    if ((i + t) % 4 == 0) bands.resize(1 + static_cast<std::size_t>(i) % 10);
                    (void)processor.updateBands(bands, i % 50 == 0 ? 44100.0 : 48000.0);
                }
            });
        }
        std::thread render([&] {
            if (!forbidSystemCallsOnThisThread()) syscall(SYS_exit_group, 77);
            for (int i = 0; i < 3000; ++i) {
                processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
                processor.processStereo(left.data(), i % 2 ? right.data() : nullptr, 256);
                (void)processor.latestInputRMS();
            }
            syscall(SYS_exit_group, 0); // ends the child at once, control threads included
        });
        render.join();
        _exit(4); // not reached
    }

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const int call = *forbiddenCall;
    munmap(shared, sizeof(int));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the render thread made system call " << call;
}
#endif

// Control threads hammer every setting while a render thread processes: no data race (checked
// under ThreadSanitizer), sane output throughout, and the last settings win once things settle.
TEST(BiquadEQProcessorConcurrencyTest, ControlUpdatesWhileRendering) {
    BiquadEQProcessor processor(kTestRate, test::activeBands());
    std::atomic<bool> stop{false};
    std::atomic<int> buffers{0};
    std::atomic<bool> sane{true};

    std::thread render([&] {
        const auto input = test::testSignal(512, 2, 0.8);
        std::vector<float> output(input.size());
        std::vector<float> left(512), right(512);
        while (!stop.load()) {
            const float rms = processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
            for (int i = 0; i < 512; ++i) {
                left[i] = input[2 * i];
                right[i] = input[2 * i + 1];
            }
            const float planarRMS = processor.processStereo(left.data(), buffers % 2 ? right.data() : nullptr, 512);
            const float inputRMS = processor.latestInputRMS();
            bool ok = rms >= 0 && rms <= 1 && planarRMS >= 0 && planarRMS <= 1 && inputRMS > 0 && inputRMS <= 1;
            for (const float v : output)
                ok = ok && std::abs(v) <= 0.94f;
            for (const float v : left)
                ok = ok && std::abs(v) <= 0.94f;
            if (!ok) sane = false;
            ++buffers;
        }
    });

    std::vector<std::thread> controls;
    for (int t = 0; t < 2; ++t) {
        controls.emplace_back([&, t] {
            for (int i = 0; buffers.load() < 300 || i < 300; ++i) {
                processor.setPlaybackParameters(0.2 + (i % 10) * 0.25, (i + t) % 9 == 0, (i % 7) * 0.3 - 1.0);
                processor.setMonoEnabled((i + t) % 3 == 0);
                processor.setEqEnabled(i % 5 != 0);
                processor.setGain(processor.gain() * 1.0);
                (void)processor.playbackParameters();
                if (t == 0)
                    processor.updateBands(test::isoBands({double(i % 13), -3, 2, 1, 0, -6, 4, 3, 2, 1}));
                else if (i % 50 == 0)
                    processor.updateBands(test::activeBands(), i % 100 == 0 ? 44100.0 : 48000.0);
                std::this_thread::yield();
            }
        });
    }
    for (auto& c : controls)
        c.join();
    processor.setPlaybackParameters(0.0, true, 0.0);
    const int seen = buffers.load();
    while (buffers.load() < seen + 3)
        std::this_thread::yield();
    stop = true;
    render.join();
    EXPECT_TRUE(sane.load());

    // Muted for several buffers: silent now.
    const auto input = test::testSignal(512, 2, 0.8);
    std::vector<float> output(input.size());
    EXPECT_EQ(processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Real-time safety: nothing on the render thread allocates, with the usual ten bands, while
// control threads change every setting and the bands.

TEST(BiquadEQProcessorConcurrencyTest, RenderThreadNeverAllocates) {
    BiquadEQProcessor processor(kTestRate, test::activeBands());
    BiquadEQProcessor baseline(kTestRate, test::activeBands());
    BiquadEQProcessorTestAccess::useBaselineKernels(baseline);
    const auto input = test::testSignal(512, 2, 0.5);
    std::vector<float> output(input.size());
    std::vector<float> left(512, 0.1f), right(512, -0.1f);

    std::atomic<bool> stop{false};
    std::thread control([&] {
        int i = 0;
        while (!stop.load()) {
            processor.setPlaybackParameters(0.5 + (i % 4) * 0.4, i % 7 == 0, (i % 5) * 0.4 - 1.0);
            processor.setMonoEnabled(i % 3 == 0);
            processor.setEqEnabled(i % 11 != 0);
            processor.updateBands(test::isoBands({double(i % 12), 3, -3, 1, 0, 0, 2, -6, 4, 1}));
            ++i;
            std::this_thread::yield();
        }
    });

    std::size_t allocations = 0;
    {
        test::ScopedAllocationCounter counter;
        for (int i = 0; i < 2000; ++i) {
            processor.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
            processor.processStereo(left.data(), right.data(), 512);
            processor.processStereo(left.data(), nullptr, 256);
            (void)processor.latestInputRMS();
            baseline.processInterleavedStereo(input.data(), 2, output.data(), 2, 512);
            baseline.processStereo(left.data(), nullptr, 100);
        }
        allocations = counter.count();
    }
    stop = true;
    control.join();
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace quon
