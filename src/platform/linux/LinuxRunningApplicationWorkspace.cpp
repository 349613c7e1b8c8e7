/*
 * Builds the list of the user's running applications from /proc and the desktop entries catalog.
 * Each scan walks the pid folders the user owns and keeps a ProcessRecord per process (executable,
 * parent, cgroup, Flatpak and snap identity, launch hints). A record is reread only when the
 * folder's inode or change time differs or its program may still change, and records not seen in a
 * scan are dropped. The records are then split into helpers, which hang under a parent process,
 * and applications matched to catalog entries, and every helper chain is resolved to its
 * application. runningApplications rescans under `mutex_`, while the running-icon, process-icon
 * and parent lookups read the state the last scan left.
 */
#include "platform/linux/LinuxRunningApplicationWorkspace.h"

#include "platform/linux/LinuxParentProcessLookup.h"
#include "platform/linux/LinuxProcRecords.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quon {
namespace {

// Read caps for readAt: cgroup and Flatpak info records are small, while an environment block gets
// a larger allowance.
constexpr std::size_t maxSmallFileBytes = 64 * 1024;
constexpr std::size_t maxEnvironmentBytes = 1024 * 1024;
constexpr int maxHelperDepth = 64; // a helper chain longer than this is a loop of reused pids
// Scans after a process is first read in which its executable is still checked (it may exec()).
constexpr std::uint64_t settlingScans = 2;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// A whole file below the directory `root` (at most `limit` bytes), read with read(2): /proc files
// report a size of 0. None when it cannot be opened.
std::optional<std::string> readAt(int root, const std::string& path, std::size_t limit) {
    // Opened relative to the proc directory descriptor; O_NOCTTY keeps a terminal path from
    // becoming the controlling terminal.
    const int fd = ::openat(root, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    // Reads in 4096-byte chunks until end of file, an error or `limit`. The limit is checked
    // before each chunk, so the text can pass it by less than one chunk. An interrupted read is
    // retried.
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The target of a process's executable link (`<pid>/exe` below `root`, read into `buffer`),
// without the kernel's " (deleted)" for a replaced file (a program running while its package is
// upgraded); empty when it cannot be read (a kernel thread, a zombie, a process we may not look into).
std::string_view executableAt(int root, const char* pid, std::array<char, PATH_MAX>& buffer) {
    char link[32];
    // The name is a pid folder from readdir, so "<pid>/exe" fits in 32 bytes; a name that would
    // not fit is refused rather than cut.
    const int length = std::snprintf(link, sizeof link, "%s/exe", pid);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return {};
    const ssize_t n = ::readlinkat(root, link, buffer.data(), buffer.size());
    // readlinkat neither NUL-terminates nor reports truncation, so a result that fills the whole
    // buffer may be cut and is treated as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) == buffer.size()) return {};
    std::string_view target(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (endsWith(target, deleted)) target.remove_suffix(deleted.size());
    return target;
}

std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// The content processes of the web views that applications embed.
bool isWebViewHelper(std::string_view program) {
    static constexpr std::array<std::string_view, 4> helpers = {"WebKitWebProcess", "WebKitNetworkProcess",
                                                                "WebKitGPUProcess", "QtWebEngineProcess"};
    return std::find(helpers.begin(), helpers.end(), program) != helpers.end();
}

// A folder that holds the programs of many applications, so that two programs in it say nothing
// about belonging together.
bool isSharedFolder(std::string_view folder) {
    static constexpr std::array<std::string_view, 7> shared = {"bin", "sbin",  "libexec", "games",
                                                               "lib", "lib32", "lib64"};
    // Only the last component is compared, so "/opt/app/bin" counts as shared just like
    // "/usr/bin"; an empty folder (a bare program name) counts as shared too.
    const auto name = fileName(folder);
    return folder.empty() || std::find(shared.begin(), shared.end(), name) != shared.end() ||
           name.find("-linux-") != std::string_view::npos; // multiarch folders such as x86_64-linux-gnu
}

using ProcessRecord = LinuxRunningApplicationWorkspace::ProcessRecord;

// Whether `process` is one of the helpers of `parent` (see the class comment).
bool continuesParent(const ProcessRecord& process, const ProcessRecord& parent) {
    // Flatpak or snap identity decides first, even across cgroups. Otherwise the cgroup must
    // match, and then the same program, a web view helper, or a program in or below the parent's
    // folder qualifies.
    if (!process.flatpakID.empty() && process.flatpakID == parent.flatpakID) return true;
    if (!process.snapName.empty() && process.snapName == parent.snapName) return true;
    if (process.cgroup != parent.cgroup) return false;
    if (process.executable == parent.executable || isWebViewHelper(fileName(process.executable))) return true;
    const auto folder = folderOf(parent.executable);
    const auto ownFolder = folderOf(process.executable);
    // The folder test matches whole components: with the parent in "/opt/app", "/opt/app/lib"
    // matches but "/opt/application" does not. A parent in a shared folder never passes it.
    return !isSharedFolder(folder) && startsWith(ownFolder, folder) &&
           (ownFolder.size() == folder.size() || ownFolder[folder.size()] == '/');
}

// The record of a process's parent, when the parent is one of the user's processes.
const ProcessRecord* parentOf(const std::unordered_map<std::int32_t, ProcessRecord>& records, std::int32_t pid,
                              const ProcessRecord& record) {
    // A record naming itself as its own parent stops here, so chains built from it cannot point
    // back at the process itself.
    if (record.parent == pid) return nullptr;
    auto found = records.find(record.parent);
    return found == records.end() ? nullptr : &found->second;
}

ProcessRecord readRecord(int root, const std::filesystem::path& procRoot, std::int32_t pid, const struct stat& folder,
                         std::string executable) {
    const std::string name = std::to_string(pid);
    ProcessRecord record;
    record.folderInode = folder.st_ino;
    record.folderChanged = folder.st_ctim;
    record.executable = std::move(executable);
    // An unreadable parent becomes 0, which matches no record, because pidOfFolderName never
    // yields pid 0.
    record.parent = linuxParentPID(pid, procRoot).value_or(0);
    if (auto text = readAt(root, name + "/cgroup", maxSmallFileBytes)) record.cgroup = linuxproc::cgroupPath(*text);
    auto unit = LinuxRunningApplicationWorkspace::applicationOfCgroup(record.cgroup);
    // A .flatpak-info inside the process's root names the Flatpak app; the cgroup's Flatpak id is
    // used only when that file is missing or names nothing.
    if (auto info = readAt(root, name + "/root/.flatpak-info", maxSmallFileBytes))
        record.flatpakID = linuxproc::keyFileValue(*info, "Application", "name");
    if (record.flatpakID.empty()) record.flatpakID = std::move(unit.flatpakID);
    record.snapName = std::move(unit.snapName);
    record.snapApp = std::move(unit.snapApp);
    record.unitDesktopID = std::move(unit.desktopID);
    if (auto environment = readAt(root, name + "/environ", maxEnvironmentBytes)) {
        const auto file = linuxproc::environmentValue(*environment, "GIO_LAUNCHED_DESKTOP_FILE");
        // The desktop file counts only when the _PID variable names this very process, so a child
        // that inherited the launcher's environment does not claim the entry.
        if (!file.empty() && linuxproc::environmentValue(*environment, "GIO_LAUNCHED_DESKTOP_FILE_PID") == name)
            record.launchedDesktopID = linuxproc::desktopIDOfPath(file);
    }
    return record;
}

} // namespace

// Walks the components from the last one up, skipping any that are neither .scope nor .service.
// Traced on ".../app.slice/app-gnome-org.gnome.Terminal-1234.scope": the base loses "app-", then
// the random "-1234", then the launcher "gnome-", which leaves desktop id "org.gnome.Terminal".
LinuxRunningApplicationWorkspace::CgroupApplication
LinuxRunningApplicationWorkspace::applicationOfCgroup(std::string_view path) {
    CgroupApplication result;
    // From the leaf up to the first slice: an application may make cgroups below its own unit.
    while (!path.empty()) {
        const auto slash = path.rfind('/');
        const std::string_view unit = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        // A slice ends the search, so units of the session or system above it are never taken as
        // the process's own.
        if (endsWith(unit, ".slice")) break;
        const bool scope = endsWith(unit, ".scope");
        if (!scope && !endsWith(unit, ".service")) continue;
        std::string_view base = unit.substr(0, unit.rfind('.'));
        if (startsWith(base, "snap.")) {
            // snap.<name>.<app>.service, snap.<name>.<app>-<uuid>.scope (older: snap.<name>.<app>.<n>.scope)
            base.remove_prefix(5);
            const auto dot = base.find('.');
            if (dot == std::string_view::npos || dot == 0) continue;
            result.snapName = std::string(base.substr(0, dot));
            std::string_view app = base.substr(dot + 1);
            // "snap.foo.bar.service" and the older "snap.foo.bar.7.scope" both give snap name
            // "foo" and snap app "foo_bar".
            if (scope) {
                constexpr std::size_t uuidSize = 36;
                // A newer scope loses "-" plus 36 characters only when the dash sits exactly
                // there; any other suffix stays part of the app name.
                if (const auto more = app.find('.'); more != std::string_view::npos)
                    app = app.substr(0, more);
                else if (app.size() > uuidSize + 1 && app[app.size() - uuidSize - 1] == '-')
                    app.remove_suffix(uuidSize + 1);
            }
            // An empty app part falls back to the snap name, giving "<name>_<name>".
            result.snapApp = result.snapName + "_" + std::string(app.empty() ? result.snapName : app);
            return result;
        }
        if (!startsWith(base, "app-")) continue;
        base.remove_prefix(4);
        if (scope) {
            // app[-<launcher>]-<id>-<random>.scope
            const auto dash = base.rfind('-');
            if (dash == std::string_view::npos) continue;
            base = base.substr(0, dash);
        } else {
            // app[-<launcher>]-<id>[@<random>].service
            base = base.substr(0, base.find('@'));
        }
        constexpr std::string_view flatpak = "flatpak-";
        // "app-flatpak-org.example.App-5.scope" gives Flatpak id "org.example.App", and the
        // launcher-dash step below is skipped.
        if (startsWith(base, flatpak)) {
            result.flatpakID = linuxproc::unescapeUnitName(base.substr(flatpak.size()));
            return result;
        }
        // The id's own dashes are escaped, so a dash left separates the launcher from the id.
        if (const auto dash = base.find('-'); dash != std::string_view::npos) base = base.substr(dash + 1);
        result.desktopID = linuxproc::unescapeUnitName(base);
        return result;
    }
    return result;
}

// The uid defaults to the running process's own, and it decides which pid folders count as the
// user's.
LinuxRunningApplicationWorkspace::LinuxRunningApplicationWorkspace(Options options)
    : options_(std::move(options)), user_(options_.user.value_or(::getuid())), entries_(options_.dataDirectories) {}

void LinuxRunningApplicationWorkspace::setInterfaceLanguage(QuonLanguage language) {
    MutexLock lock(mutex_);
    // Kept as text for localizedName when runningApplications names the entries.
    language_ = std::string(rawValue(language));
}

// The caller holds `mutex_`. Although const, the method rewrites `records_`, `scanCount_` and
// `scan_`, the cache the lookups read.
void LinuxRunningApplicationWorkspace::scanLocked() const {
    Scan scan;
    // The whole scan looks entries up in one catalog, and the scan keeps it, so programEntryLocked
    // later consults the same one.
    scan.catalog = entries_.catalog();
    const XdgDesktopEntries::Catalog& catalog = *scan.catalog;

    // The user's processes: those whose folder the user owns, each with a record that is read
    // again only for a new process or a new executable. Records of processes not seen are dropped.
    ++scanCount_;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(options_.procRoot.c_str()));
    // When the proc root cannot be opened, no record gets this scan's count, so all records are
    // dropped below and the scan comes out empty.
    if (directory) {
        const int root = ::dirfd(directory.get());
        std::array<char, PATH_MAX> buffer;
        while (const dirent* item = ::readdir(directory.get())) {
            const std::int32_t pid = linuxproc::pidOfFolderName(item->d_name);
            if (pid == 0) continue;
            struct stat folder {};
            // Only directories owned by `user_` count; a process that exited between readdir and
            // fstatat fails here and is skipped.
            if (::fstatat(root, item->d_name, &folder, 0) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != user_)
                continue;
            auto known = records_.find(pid);
            // A pid reused by a new process shows a folder that differs in inode or change time,
            // so its record is read afresh instead of being trusted.
            const bool sameProcess = known != records_.end() && known->second.folderInode == folder.st_ino &&
                                     known->second.folderChanged.tv_sec == folder.st_ctim.tv_sec &&
                                     known->second.folderChanged.tv_nsec == folder.st_ctim.tv_nsec;
            // A process runs another program only after exec(), which programs do right after they
            // start or, later, from a shell or an interpreter: only those are looked at again.
            if (sameProcess && scanCount_ - known->second.firstScan > settlingScans &&
                !XdgDesktopEntries::isLauncher(fileName(known->second.executable))) {
                known->second.lastScan = scanCount_;
                continue;
            }
            const std::string_view executable = executableAt(root, item->d_name, buffer);
            // An unreadable link skips the process without updating `lastScan`, so any record it
            // had is dropped with the unseen ones.
            if (executable.empty()) continue;
            if (sameProcess && known->second.executable == executable) {
                known->second.lastScan = scanCount_;
                continue;
            }
            // A new pid, a reused one or a changed program is read in full and starts its settling
            // scans over.
            ProcessRecord record = readRecord(root, options_.procRoot, pid, folder, std::string(executable));
            record.firstScan = record.lastScan = scanCount_;
            records_.insert_or_assign(pid, std::move(record));
        }
    }
    const std::uint64_t seenIn = scanCount_;
    std::erase_if(records_, [seenIn](const auto& entry) { return entry.second.lastScan != seenIn; });

    // Helpers first: they are never applications of their own.
    for (const auto& [pid, record] : records_) {
        const ProcessRecord* parent = parentOf(records_, pid, record);
        if (parent != nullptr && continuesParent(record, *parent)) scan.helperParent.emplace(pid, record.parent);
    }
    // Programs of their own that the desktop knows.
    std::unordered_map<std::int32_t, std::size_t> programs;
    for (const auto& [pid, record] : records_) {
        if (scan.helperParent.count(pid) > 0) continue;
        const ProcessRecord* parent = parentOf(records_, pid, record);
        Application application{pid, {}, nullptr};
        // A Flatpak or a snap is listed even without a matching entry, with its own id as bundle
        // id; an ordinary process without an entry is not an application.
        if (!record.flatpakID.empty()) {
            application.entry = catalog.byID(record.flatpakID);
            application.bundleID = record.flatpakID;
        } else if (!record.snapName.empty()) {
            application.entry = catalog.byID(record.snapApp);
            // When the app's own id is unknown, the id "<name>_<name>" is tried next.
            if (application.entry == nullptr) application.entry = catalog.byID(record.snapName + "_" + record.snapName);
            application.bundleID = record.snapApp;
        } else {
            if (!record.launchedDesktopID.empty()) application.entry = catalog.byID(record.launchedDesktopID);
            // GIO's launch hint comes first and the program name last. The unit's desktop id is
            // used only for the first process in its cgroup, so children started inside the unit
            // are not each taken as that application.
            const bool firstOfUnit = parent == nullptr || parent->cgroup != record.cgroup;
            if (application.entry == nullptr && firstOfUnit && !record.unitDesktopID.empty())
                application.entry = catalog.byID(record.unitDesktopID);
            if (application.entry == nullptr) application.entry = catalog.byProgram(fileName(record.executable));
            if (application.entry == nullptr) continue;
        }
        // A matched entry's id replaces the Flatpak id or snap app as bundle id.
        if (application.entry != nullptr) application.bundleID = application.entry->id;
        programs.emplace(pid, scan.applications.size());
        scan.applications.push_back(std::move(application));
    }
    // A program that a desktop entry's shell or interpreter started (a wrapper script) belongs to
    // that entry.
    for (const auto& [pid, record] : records_) {
        if (scan.helperParent.count(pid) > 0 || programs.count(pid) > 0) continue;
        const ProcessRecord* parent = parentOf(records_, pid, record);
        if (parent != nullptr && parent->cgroup == record.cgroup &&
            XdgDesktopEntries::isLauncher(fileName(parent->executable)) && programs.count(record.parent) > 0)
            scan.helperParent.emplace(pid, record.parent);
    }
    // Sorting moves the applications, so `programs` is refilled with their new indices before any
    // helper is mapped to one.
    std::sort(scan.applications.begin(), scan.applications.end(),
              [](const Application& a, const Application& b) { return a.pid < b.pid; });
    for (std::size_t i = 0; i < scan.applications.size(); ++i)
        programs[scan.applications[i].pid] = i;
    // Every process of an application, its helpers included, belongs to it.
    scan.applicationOf = programs;
    // Each helper climbs helperParent to its topmost ancestor, at most maxHelperDepth steps. With
    // 30→20→10 and 10 an application, 30 ends at 10; a chain whose top is no application leaves
    // its helper unassigned.
    for (const auto& [pid, parent] : scan.helperParent) {
        std::int32_t top = parent;
        for (int depth = 0; depth < maxHelperDepth; ++depth) {
            auto up = scan.helperParent.find(top);
            if (up == scan.helperParent.end()) break;
            top = up->second;
        }
        if (auto application = programs.find(top); application != programs.end())
            scan.applicationOf.emplace(pid, application->second);
    }
    scan_ = std::move(scan);
}

std::vector<RunningAppSnapshot> LinuxRunningApplicationWorkspace::runningApplications() const {
    MutexLock lock(mutex_);
    scanLocked();
    std::vector<RunningAppSnapshot> applications;
    applications.reserve(scan_.applications.size());
    for (const Application& application : scan_.applications) {
        // Names use the language last set; an application without an entry, such as a Flatpak the
        // catalog lacks, gets an empty name.
        std::string name = application.entry != nullptr ? application.entry->localizedName(language_) : std::string();
        applications.push_back({application.pid, std::move(name), application.bundleID, true});
    }
    return applications;
}

// The program's file name is tried first as a desktop id, then as an entry's program.
const DesktopEntry* LinuxRunningApplicationWorkspace::programEntryLocked(const ProcessRecord& record) const {
    const auto program = fileName(record.executable);
    const DesktopEntry* entry = scan_.catalog->byID(program);
    return entry != nullptr ? entry : scan_.catalog->byProgram(program);
}

std::optional<ApplicationIcon>
LinuxRunningApplicationWorkspace::iconOfRunningApplication(const std::string& bundleID) const {
    // Searches the last scan without rescanning; the first application with this bundle id and an
    // entry answers, even when that entry's icon is empty.
    MutexLock lock(mutex_);
    for (const Application& application : scan_.applications) {
        if (application.bundleID == bundleID && application.entry != nullptr) return application.entry->icon;
    }
    return std::nullopt;
}

std::optional<ApplicationIcon> LinuxRunningApplicationWorkspace::iconOfProcess(std::int32_t pid) const {
    MutexLock lock(mutex_);
    // A process the last scan assigned to an application answers with that application's icon;
    // otherwise its own program is looked up, which also covers processes no application claims.
    if (auto found = scan_.applicationOf.find(pid); found != scan_.applicationOf.end()) {
        const DesktopEntry* entry = scan_.applications[found->second].entry;
        if (entry != nullptr && entry->icon) return entry->icon;
    }
    auto record = records_.find(pid);
    if (record == records_.end()) return std::nullopt;
    const DesktopEntry* entry = programEntryLocked(record->second);
    return entry != nullptr ? entry->icon : std::nullopt;
}

std::optional<ApplicationIcon>
LinuxRunningApplicationWorkspace::iconOfInstalledApplication(const std::string& bundleID) const {
    // Reads the catalog afresh and takes no lock, so it answers even before any scan.
    const auto catalog = entries_.catalog();
    const DesktopEntry* entry = catalog->byID(bundleID);
    return entry != nullptr ? entry->icon : std::nullopt;
}

std::optional<std::int32_t> LinuxRunningApplicationWorkspace::applicationParentPID(std::int32_t pid) const {
    MutexLock lock(mutex_);
    // Only helpers are in the map, so an application's own pid, and any pid missing from the last
    // scan, gives none.
    auto found = scan_.helperParent.find(pid);
    if (found == scan_.helperParent.end()) return std::nullopt;
    return found->second;
}

} // namespace quon
