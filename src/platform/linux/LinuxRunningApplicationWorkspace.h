#pragma once

#include "core/engine/RunningApplicationWorkspace.h"
#include "platform/linux/XdgDesktopEntries.h"
#include "runtime/QuonMutex.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace quon {

// The session's running applications as the desktop knows them, read from /proc and the desktop
// entries. Only processes of one user (the session's, by default this process's real user) are
// ever read; a process whose /proc folder belongs to anyone else is passed over unopened.
//
// A process belongs to the application it continues (its parent's application) when it is one of
// its parent's helpers:
//   - both run in the same Flatpak sandbox or the same Snap;
//   - or both run in the same cgroup and the process runs the parent's executable (browser
//     renderers, zygotes and utility processes, Electron children), an executable of the parent's
//     own folder (crash handlers, a launcher's reaper; never a shared folder such as /usr/bin), or
//     a web view's content process (WebKitWebProcess, QtWebEngineProcess, …);
//   - or it is not itself an application the desktop knows, runs in its parent's cgroup, and its
//     parent is a shell or an interpreter (XdgDesktopEntries::isLauncher) that an application's
//     desktop entry started (a wrapper script's program).
// Any other process is a program of its own: a game a launcher started, a player started from a
// terminal. It is an application the desktop knows when, in this order:
//   1. it runs in a Flatpak sandbox (/proc/<pid>/root/.flatpak-info, else the cgroup's
//      "app-flatpak-<id>-<n>.scope") or a Snap (the cgroup's "snap.<name>.<app>…" unit): the id;
//   2. GIO_LAUNCHED_DESKTOP_FILE of its environment names its entry and
//      GIO_LAUNCHED_DESKTOP_FILE_PID is its own pid (its children inherit both);
//   3. it is the first process of a cgroup unit that a desktop launched it in
//      ("app[-<launcher>]-<id>-<n>.scope", "app[-<launcher>]-<id>[@<n>].service"): the entry <id>;
//   4. an entry shown in menus claims its executable (XdgDesktopEntries::Catalog::byProgram).
// runningApplications() lists these programs as regular applications: pid, the entry's name in the
// interface language (empty when there is no entry, so the engine names it as its streams do),
// and the entry's id as the bundle id (the Flatpak id or the Snap's "<name>_<app>" without one).
// applicationParentPID() gives the engine's grouping the helper relation as its parent lookup, so
// a helper joins its application and a game never joins its launcher.
//
// Cost: each refresh reads the /proc folder and, per process of the user, the status of its folder
// (the owner, and whether the pid is still the same process); the executable link only for a
// process first seen in the last scans and for shells and interpreters, which may exec() another
// program later; everything else once per process and executable. Desktop entries are kept by
// XdgDesktopEntries.
//
// Thread-safety: every call may come from any thread. mutex_ guards the process table, the last
// scan's result and the language; a scan holds it while it asks XdgDesktopEntries for its
// catalogue (whose own lock is only ever taken after this one).
class LinuxRunningApplicationWorkspace final : public RunningApplicationWorkspace {
public:
    struct Options {
        // Where the process folders are: tests point it at a tree of their own.
        std::filesystem::path procRoot = "/proc";
        // The XDG data directories in priority order; empty = the session's (XDG_DATA_HOME, XDG_DATA_DIRS).
        std::vector<std::filesystem::path> dataDirectories;
        // Whose processes are read; absent = this process's real user.
        std::optional<uid_t> user;
    };

    explicit LinuxRunningApplicationWorkspace(Options options);
    LinuxRunningApplicationWorkspace() : LinuxRunningApplicationWorkspace(Options{}) {}

    // Scans /proc (see the class comment).
    [[nodiscard]] std::vector<RunningAppSnapshot> runningApplications() const override EXCLUDES(mutex_);
    void setInterfaceLanguage(QuonLanguage language) override EXCLUDES(mutex_);

    // Icons of the last scan's applications: the entry's Icon.
    [[nodiscard]] std::optional<ApplicationIcon> iconOfRunningApplication(const std::string& bundleID) const override
        EXCLUDES(mutex_);
    // The icon of the application the process belongs to, else of the entry named after its
    // executable or claiming it; none for a process the last scan did not see.
    [[nodiscard]] std::optional<ApplicationIcon> iconOfProcess(std::int32_t pid) const override EXCLUDES(mutex_);
    [[nodiscard]] std::optional<ApplicationIcon> iconOfInstalledApplication(const std::string& bundleID) const override;

    // The parent of a helper process (see the class comment) as the last scan found it; none for
    // a program of its own and for a process the scan did not see.
    [[nodiscard]] std::optional<std::int32_t> applicationParentPID(std::int32_t pid) const EXCLUDES(mutex_);

    // What one process's folder says, read once and kept while the process runs the same executable.
    struct ProcessRecord {
        ino_t folderInode = 0;
        std::timespec folderChanged{};
        std::string executable; // path of its executable, " (deleted)" removed
        std::int32_t parent = 0;
        std::string cgroup;            // unified-hierarchy path (else the systemd hierarchy's)
        std::string flatpakID;         // the sandbox's application id, empty outside one
        std::string snapName;          // the Snap, empty outside one
        std::string snapApp;           // the Snap's application ("<name>_<app>")
        std::string unitDesktopID;     // the desktop id of its app-… cgroup unit
        std::string launchedDesktopID; // GIO_LAUNCHED_DESKTOP_FILE's id, when launched as this pid
        std::uint64_t firstScan = 0;   // the scan that read the record
        std::uint64_t lastScan = 0;    // the scan that last saw the process
    };
    // The parts of a cgroup path that name an application (exposed for tests).
    struct CgroupApplication {
        std::string flatpakID;
        std::string snapName;
        std::string snapApp;
        std::string desktopID;
        bool operator==(const CgroupApplication&) const = default;
    };
    static CgroupApplication applicationOfCgroup(std::string_view path);

private:
    // An application found by the last scan.
    struct Application {
        std::int32_t pid = 0;
        std::string bundleID;
        const DesktopEntry* entry = nullptr; // in scan_.catalog; null when the desktop has none
    };
    // What the last scan found; replaced as a whole by each scan.
    struct Scan {
        std::shared_ptr<const XdgDesktopEntries::Catalog> catalog;
        std::vector<Application> applications;
        std::unordered_map<std::int32_t, std::size_t> applicationOf; // pid → index, helpers included
        std::unordered_map<std::int32_t, std::int32_t> helperParent; // helper pid → parent pid
    };

    void scanLocked() const REQUIRES(mutex_);
    [[nodiscard]] const DesktopEntry* programEntryLocked(const ProcessRecord& record) const REQUIRES(mutex_);

    Options options_;
    uid_t user_;
    XdgDesktopEntries entries_;
    mutable Mutex mutex_;
    mutable std::unordered_map<std::int32_t, ProcessRecord> records_ GUARDED_BY(mutex_);
    mutable std::uint64_t scanCount_ GUARDED_BY(mutex_) = 0;
    mutable Scan scan_ GUARDED_BY(mutex_);
    std::string language_ GUARDED_BY(mutex_) = "en";
};

} // namespace quon
