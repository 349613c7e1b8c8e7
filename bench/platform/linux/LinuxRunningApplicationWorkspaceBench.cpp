// What one refresh of the session's running applications costs: a /proc-like tree of 300
// processes of the user (a browser with its helpers, desktop applications, terminals with their
// programs, the session's services) and 150 desktop entries. The refresh that matters is the
// steady one (records and entries kept); the first scan reads every process's folder once. The
// machine's own /proc is measured too, for the kernel's side of the same work.

#include "platform/linux/FakeProcTree.h"
#include "platform/linux/LinuxRunningApplicationWorkspace.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace quon {
namespace {

// Total processes in the fake tree; the groups below are sized to reach it exactly.
constexpr std::int32_t processCount = 300;

// A temporary tree, removed at exit.
class FakeSession {
public:
    FakeSession() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quon-apps-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates a folder with a unique name, under
        // which the whole tree lives.
        root_ = ::mkdtemp(pattern.data());
        const auto data = root_ / "share";
        // 150 desktop entries, org.example.App0 to App149, each with a Turkish name, an icon and
        // an Exec of /usr/bin/app<i>. Only the first 20 have running processes below.
        for (int i = 0; i < 150; ++i) {
            const std::string id = "org.example.App" + std::to_string(i);
            test::writeDesktopEntry(data, id,
                                    "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) +
                                        "\nName[tr]=Uygulama " + std::to_string(i) + "\nIcon=" + id +
                                        "\nExec=/usr/bin/app" + std::to_string(i) + " %U\nCategories=AudioVideo;\n");
        }
        // Chromium's entry carries a StartupWMClass, unlike the others.
        test::writeDesktopEntry(data, "chromium",
                                "[Desktop Entry]\nName=Chromium\nIcon=chromium\nExec=/usr/bin/chromium %U\n"
                                "StartupWMClass=chromium\n");
        const std::string user = "/user.slice/user-1000.slice/user@1000.service/";
        const auto proc = root_ / "proc";
        std::int32_t pid = 1000;
        // Each call gives the next PID, starting at 1000, to a process with no Flatpak ID.
        auto add = [&](std::int32_t parent, const std::string& executable, const std::string& cgroup,
                       std::vector<std::string> environment = {}) {
            test::addFakeProcess(proc, {pid, parent, executable, cgroup, std::move(environment), ""});
            return pid++;
        };
        const std::int32_t shell = add(1, "/usr/bin/gnome-shell", user + "session.slice/org.gnome.Shell@x11.service");
        // The browser: 40 processes of one executable.
        const std::string browserUnit = user + "app.slice/app-gnome-chromium-" + std::to_string(pid) + ".scope";
        const std::int32_t browser = add(shell, "/usr/lib/chromium/chromium", browserUnit);
        const std::int32_t zygote = add(browser, "/usr/lib/chromium/chromium", browserUnit);
        // Thirteen helpers (i = 0, 3, …, 36) hang off the browser and 25 off the zygote, so the
        // browser group spans PIDs 1001 to 1040.
        for (int i = 0; i < 38; ++i)
            add(i % 3 == 0 ? browser : zygote, "/usr/lib/chromium/chromium", browserUnit);
        // Twenty desktop applications with two helpers each.
        for (int i = 0; i < 20; ++i) {
            const std::string unit =
                user + "app.slice/app-gnome-org.example.App" + std::to_string(i) + "-" + std::to_string(pid) + ".scope";
            // Only the main process has an environment. With its two helpers, each app takes three
            // PIDs, covering 1041 to 1100.
            const std::int32_t app = add(shell, "/usr/bin/app" + std::to_string(i), unit,
                                         {"HOME=/home/user", "LANG=tr_TR.UTF-8", "XDG_SESSION_TYPE=wayland"});
            add(app, "/usr/bin/app" + std::to_string(i), unit);
            add(app, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess", unit);
        }
        // Terminals with shells and the programs started in them.
        while (pid < 1000 + processCount - 60) {
            const std::string unit = user + "app.slice/vte-spawn-" + std::to_string(pid) + ".scope";
            const std::int32_t bash = add(shell, "/usr/bin/bash", unit, {"TERM=xterm-256color", "SHELL=/bin/bash"});
            add(bash, "/usr/bin/python3.11", unit);
        }
        // The session's services.
        while (pid < 1000 + processCount)
            add(1, "/usr/libexec/service" + std::to_string(pid),
                user + "session.slice/service" + std::to_string(pid) + ".service");
    }
    ~FakeSession() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing during destruction at exit.
        std::filesystem::remove_all(root_, error);
    }
    [[nodiscard]] LinuxRunningApplicationWorkspace::Options options() const {
        // The fake /proc and the single data folder holding the desktop entries.
        return {root_ / "proc", {root_ / "share"}, std::nullopt};
    }

private:
    std::filesystem::path root_;
};

// Built on first use and shared by all three cases, so the tree is written once per run.
const FakeSession& session() {
    static const FakeSession instance;
    return instance;
}

void BM_RefreshWith300Processes(benchmark::State& state) {
    LinuxRunningApplicationWorkspace workspace(session().options());
    // The first call, outside the loop, does the initial scan, so the loop times only steady
    // refreshes. The counter reports the last count.
    std::size_t applications = workspace.runningApplications().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(applications = workspace.runningApplications().size());
    state.counters["applications"] = static_cast<double>(applications);
}
BENCHMARK(BM_RefreshWith300Processes)->Unit(benchmark::kMicrosecond);

void BM_FirstScanWith300Processes(benchmark::State& state) {
    for (auto _ : state) {
        // A new workspace per iteration makes every call a first scan.
        LinuxRunningApplicationWorkspace workspace(session().options());
        benchmark::DoNotOptimize(workspace.runningApplications());
    }
}
BENCHMARK(BM_FirstScanWith300Processes)->Unit(benchmark::kMicrosecond);

void BM_RefreshOfThisMachine(benchmark::State& state) {
    // The real /proc with the fake desktop entries. The warm-up call again leaves only steady
    // refreshes in the loop.
    LinuxRunningApplicationWorkspace workspace({"/proc", session().options().dataDirectories, std::nullopt});
    (void)workspace.runningApplications();
    for (auto _ : state)
        benchmark::DoNotOptimize(workspace.runningApplications());
    std::size_t processes = 0;
    // Counts the all-digit names in /proc, which are the process folders, once after the loop, so
    // the figure may differ from what the loop saw.
    for (const auto& item : std::filesystem::directory_iterator("/proc"))
        processes += item.path().filename().string().find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_RefreshOfThisMachine)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quon

BENCHMARK_MAIN();
