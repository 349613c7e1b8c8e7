#pragma once

#include "kit/logging/QuonLogEntry.h"
#include "kit/logging/QuonLogLevel.h"
#include "kit/logging/QuonSystemLog.h"
#include "kit/system/QuonWorkspace.h"
#include "runtime/Clock.h"
#include "runtime/QuonMutex.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

struct QuonAppVersion {
    std::string version;
    std::string build;

    // "0.1.0 (build 1)": what every program's --version prints after its name.
    [[nodiscard]] std::string text() const { return version + " (build " + build + ")"; }
};

// The suite's runtime log: one logger per application name, writing each entry as one JSON line
// (sorted keys) to a size-rotated file and mirroring it to the system log. Secrets are masked
// before anything is written.
//
// Files for an application name n (slug = n in lower case, spaces as "-"):
//   <directory>/<slug>.log, rotated to <slug>.log.1 (newest) … <slug>.log.<maxRotatedFiles>.
// The default directory is $XDG_STATE_HOME/Quonlabs/<n>/logs (~/.local/state/… by default):
// logs are history rather than user data, which is what the XDG state directory is for.
//
// Thread-safety: any thread may log or read. Masking, time stamping and the system-log mirror
// happen before `fileMutex_` is taken; all file work runs under it. Logging never throws and
// never reports an error to its caller: a failed write prints one line to standard error.
class QuonAppLogger {
public:
    using VersionProvider = std::function<QuonAppVersion()>;

    static constexpr std::uint64_t defaultMaxFileBytes = 2'097'152;
    static constexpr int defaultMaxRotatedFiles = 5;
    static constexpr std::uint64_t minimumMaxFileBytes = 4096;

    // maxFileBytes below 4096 is raised to 4096; maxRotatedFiles below 1 is raised to 1.
    // Without a directory the default directory is used; without a version provider, the
    // build's own version. Without a system log, entries go to syslog.
    QuonAppLogger(std::string appName, std::optional<std::filesystem::path> directory = std::nullopt,
                  std::uint64_t maxFileBytes = defaultMaxFileBytes, int maxRotatedFiles = defaultMaxRotatedFiles,
                  VersionProvider versionProvider = {}, std::shared_ptr<QuonSystemLog> systemLog = nullptr,
                  const Clock& clock = SystemClock::shared());

    // The process-wide logger for an application name, created on first use with the default
    // directory and limits. Later calls return the same logger (their provider is ignored).
    static QuonAppLogger& shared(const std::string& appName, VersionProvider versionProvider = {});

    static std::filesystem::path defaultDirectory(const std::string& appName);
    static std::string slug(const std::string& appName);
    // The version and build this program was built as.
    static QuonAppVersion buildVersion();

    void log(QuonLogLevel level, std::string_view category, std::string_view message) noexcept;
    void debug(std::string_view message, std::string_view category = "general") noexcept;
    void info(std::string_view message, std::string_view category = "general") noexcept;
    void warn(std::string_view message, std::string_view category = "general") noexcept;
    void error(std::string_view message, std::string_view category = "general") noexcept;

    // Entries of the current file (not the rotated ones), newest first, at or above
    // minimumLevel, at most `limit`. Lines that do not decode are skipped.
    std::vector<QuonLogEntry> recentEntries(std::size_t limit = 200, QuonLogLevel minimumLevel = QuonLogLevel::debug) const;
    // The same entries oldest first, one per line:
    // "[timestamp] [LEVEL] [vVERSION#BUILD] [category] message".
    std::string exportPlainText(std::size_t limit = 200, QuonLogLevel minimumLevel = QuonLogLevel::debug) const;
    // Deletes the current file and every rotated file.
    void clear();
    // Shows the current file in the file manager (or the folder when there is no file yet).
    // False when no workspace is set or the desktop could not be asked.
    bool revealInFinder();
    void setWorkspace(std::shared_ptr<QuonWorkspace> workspace);

    [[nodiscard]] const std::string& appName() const { return appName_; }
    [[nodiscard]] const std::filesystem::path& logDirectory() const { return logDirectory_; }
    [[nodiscard]] const std::filesystem::path& currentLogFile() const { return currentLogFile_; }
    [[nodiscard]] std::uint64_t maxFileBytes() const { return maxFileBytes_; }
    [[nodiscard]] int maxRotatedFiles() const { return maxRotatedFiles_; }

private:
    std::filesystem::path rotatedFile(int number) const;
    void rotateIfNeededLocked();
    std::vector<QuonLogEntry> recentEntriesLocked(std::size_t limit, QuonLogLevel minimumLevel) const;

    const std::string appName_;
    const std::filesystem::path logDirectory_;
    const std::filesystem::path currentLogFile_;
    const std::uint64_t maxFileBytes_;
    const int maxRotatedFiles_;
    const VersionProvider versionProvider_;
    const std::shared_ptr<QuonSystemLog> systemLog_;
    const Clock& clock_;

    // Serialises every file operation (directory creation, rotation, append, read-back, clear).
    // Taken by any thread that logs or reads; nothing calls out while holding it.
    mutable Mutex fileMutex_;
    // Taken only by setWorkspace and revealInFinder.
    Mutex workspaceMutex_;
    std::shared_ptr<QuonWorkspace> workspace_ GUARDED_BY(workspaceMutex_);
};

} // namespace quon
