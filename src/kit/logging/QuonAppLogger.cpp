/*
 * Implements the per-application logger. Each call masks the message, stamps it with a fresh UUID,
 * the UTC time and the version, and mirrors it to the system log. Then, under fileMutex_, it
 * creates the directory, rotates the current file once it reaches the size limit and appends one
 * JSON line. Read-back, export and clear take the same mutex, so none of them sees a half-rotated
 * set of files. A process-wide registry hands out one logger per name, and the workspace used for
 * revealing files has its own mutex.
 */
#include "kit/logging/QuonAppLogger.h"

#include "kit/logging/QuonSecretRedactor.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

#ifndef QUON_APP_VERSION
// Used only when the build does not define these macros; buildVersion returns them as strings.
#define QUON_APP_VERSION "1.0.0"
#endif
#ifndef QUON_APP_BUILD
#define QUON_APP_BUILD "100"
#endif

namespace quon {

namespace fs = std::filesystem;

namespace {

// Builds a random version-4 UUID in upper-case hex. The generator is per thread, so concurrent
// logging needs no lock around it.
std::string newUUID() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> distribution;
    std::uint64_t hi = distribution(generator);
    std::uint64_t lo = distribution(generator);
    // Sets the top nibble of the third group to 4 and the top two bits of the fourth group to
    // binary 10.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL; // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL; // RFC 4122 variant
    char text[37];
    // 37 bytes hold 32 hex digits, four hyphens and the terminator. The groups are hi's upper 32
    // bits, its next 16, its low 16, lo's top 16 and lo's low 48.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string isoTimestamp(Clock::TimePoint time) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // This is floor division, so times before the epoch split correctly: -1500 ms gives second -2
    // and fraction 500.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int fraction = static_cast<int>(((millis % 1000) + 1000) % 1000);
    std::tm utc{};
    // gmtime_r fills the caller's tm, so concurrent threads do not share a static buffer.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}

bool appendToFile(const fs::path& path, const std::string& bytes, std::string& error) {
    // Without O_CREAT the open fails if the file is missing. O_APPEND makes each write land at the
    // current end of the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // A partial write is reported as failure, with the text for errno.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (!ok) error = std::strerror(errno);
    ::close(fd);
    return ok;
}

} // namespace

// Members initialise in declaration order, so logDirectory_ and currentLogFile_ read appName_
// after the move. The limits are clamped: maxFileBytes 100 becomes 4096, and maxRotatedFiles 0
// becomes 1.
QuonAppLogger::QuonAppLogger(std::string appName, std::optional<fs::path> directory, std::uint64_t maxFileBytes,
                             int maxRotatedFiles, VersionProvider versionProvider,
                             std::shared_ptr<QuonSystemLog> systemLog, const Clock& clock)
    : appName_(std::move(appName)),
      logDirectory_(directory ? *directory : defaultDirectory(appName_)),
      currentLogFile_(logDirectory_ / (slug(appName_) + ".log")),
      maxFileBytes_(std::max(maxFileBytes, minimumMaxFileBytes)),
      maxRotatedFiles_(std::max(maxRotatedFiles, 1)),
      versionProvider_(versionProvider ? std::move(versionProvider) : VersionProvider(&QuonAppLogger::buildVersion)),
      systemLog_(systemLog ? std::move(systemLog)
                           : std::make_shared<QuonSyslogSystemLog>("com.quonlabs." + slug(appName_))),
      clock_(clock) {}

// Function-local statics are initialised once and are thread-safe. Loggers are never erased here,
// so the returned references stay usable.
QuonAppLogger& QuonAppLogger::shared(const std::string& appName, VersionProvider versionProvider) {
    static Mutex registryMutex; // guards the registry; held only while looking up or inserting
    static std::map<std::string, std::unique_ptr<QuonAppLogger>> registry;
    MutexLock lock(registryMutex);
    // operator[] inserts an empty slot on the first lookup, which the check then fills. On later
    // calls the given provider is simply dropped.
    auto& slot = registry[appName];
    if (!slot) {
        slot = std::make_unique<QuonAppLogger>(appName, std::nullopt, defaultMaxFileBytes, defaultMaxRotatedFiles,
                                               std::move(versionProvider));
    }
    return *slot;
}

fs::path QuonAppLogger::defaultDirectory(const std::string& appName) {
    return QuonPaths::stateDirectory() / "Quonlabs" / appName / "logs";
}

// Only spaces become '-'; every other character is lowered but kept. "Quon Mixer" gives
// "quon-mixer".
std::string QuonAppLogger::slug(const std::string& appName) {
    std::string result;
    result.reserve(appName.size());
    for (char c : appName) {
        result.push_back(c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return result;
}

QuonAppVersion QuonAppLogger::buildVersion() { return {QUON_APP_VERSION, QUON_APP_BUILD}; }

fs::path QuonAppLogger::rotatedFile(int number) const {
    // Appends the number to the full file name: for quon-mixer.log, 2 gives quon-mixer.log.2.
    return fs::path(currentLogFile_.string() + "." + std::to_string(number));
}

void QuonAppLogger::log(QuonLogLevel level, std::string_view category, std::string_view message) noexcept {
    try {
        // Everything up to the system-log write runs without fileMutex_, so masking and syslog do
        // not hold up other threads' file work.
        const QuonAppVersion version = versionProvider_();
        QuonLogEntry entry{newUUID(), isoTimestamp(clock_.now()), level, std::string(category),
                           redactSecrets(message), version.version, version.build};
        systemLog_->write(level, entry.category, entry.message);

        MutexLock lock(fileMutex_);
        std::error_code ec;
        std::string error;
        // The directory is created on every call, so logging continues after the log folder is
        // deleted.
        fs::create_directories(logDirectory_, ec);
        if (ec) {
            error = ec.message();
        } else {
            rotateIfNeededLocked();
            const std::string line = encodeLogEntry(entry) + "\n";
            // An existing file is appended to. A missing one goes through writeFileAtomically,
            // because appendToFile never creates a file.
            if (fs::exists(currentLogFile_, ec)) {
                if (appendToFile(currentLogFile_, line, error)) return;
            } else {
                auto written = writeFileAtomically(currentLogFile_, line);
                if (written.ok()) return;
                error = written.error();
            }
        }
        // Reached only after a failed step, since the successful paths return earlier. The caller
        // never sees the error.
        std::fprintf(stderr, "[QuonAppLogger:%s] write failed: %s\n", appName_.c_str(), error.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[QuonAppLogger:%s] write failed: %s\n", appName_.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "[QuonAppLogger:%s] write failed: unknown error\n", appName_.c_str());
    }
}

void QuonAppLogger::debug(std::string_view message, std::string_view category) noexcept {
    log(QuonLogLevel::debug, category, message);
}
void QuonAppLogger::info(std::string_view message, std::string_view category) noexcept {
    log(QuonLogLevel::info, category, message);
}
void QuonAppLogger::warn(std::string_view message, std::string_view category) noexcept {
    log(QuonLogLevel::warn, category, message);
}
void QuonAppLogger::error(std::string_view message, std::string_view category) noexcept {
    log(QuonLogLevel::error, category, message);
}

void QuonAppLogger::rotateIfNeededLocked() {
    std::error_code ec;
    const auto size = fs::file_size(currentLogFile_, ec);
    // A missing file (ec set) or one under the limit needs no rotation. With a 4096 limit, a file
    // of exactly 4096 bytes rotates before the next line.
    if (ec || size < maxFileBytes_) return;
    // Each step may fail on its own (a file missing in the middle); the rest still runs.
    fs::remove(rotatedFile(maxRotatedFiles_), ec);
    for (int number = maxRotatedFiles_ - 1; number >= 1; --number) {
        if (fs::exists(rotatedFile(number), ec)) fs::rename(rotatedFile(number), rotatedFile(number + 1), ec);
    }
    fs::rename(currentLogFile_, rotatedFile(1), ec);
}

std::vector<QuonLogEntry> QuonAppLogger::recentEntriesLocked(std::size_t limit, QuonLogLevel minimumLevel) const {
    std::vector<QuonLogEntry> entries;
    std::ifstream in(currentLogFile_, std::ios::binary);
    // Decodes from the newest line backwards and stops after limit matches. Undecodable lines and
    // lines below minimumLevel do not count toward the limit.
    if (!in || limit == 0) return entries;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(std::move(line));
    }
    for (auto it = lines.rbegin(); it != lines.rend() && entries.size() < limit; ++it) {
        auto decoded = decodeLogEntry(*it);
        // This comparison relies on the enum's declaration order for severity.
        if (decoded.ok() && decoded.value().level >= minimumLevel) entries.push_back(std::move(decoded).value());
    }
    return entries;
}

std::vector<QuonLogEntry> QuonAppLogger::recentEntries(std::size_t limit, QuonLogLevel minimumLevel) const {
    MutexLock lock(fileMutex_);
    return recentEntriesLocked(limit, minimumLevel);
}

std::string QuonAppLogger::exportPlainText(std::size_t limit, QuonLogLevel minimumLevel) const {
    const auto entries = recentEntries(limit, minimumLevel);
    std::string text;
    // Walks the newest-first list in reverse, so the text reads oldest first. Lines are joined by
    // "\n", with none after the last.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!text.empty()) text += "\n";
        text += "[" + it->timestamp + "] [" + label(it->level) + "] [v" + it->version + "#" + it->build + "] [" +
                it->category + "] " + it->message;
    }
    return text;
}

void QuonAppLogger::clear() {
    MutexLock lock(fileMutex_);
    std::error_code ec;
    fs::remove(currentLogFile_, ec);
    // Removes numbers 1 to maxRotatedFiles_. Missing files are absorbed by ec.
    for (int number = 1; number <= maxRotatedFiles_; ++number) fs::remove(rotatedFile(number), ec);
}

void QuonAppLogger::setWorkspace(std::shared_ptr<QuonWorkspace> workspace) {
    MutexLock lock(workspaceMutex_);
    workspace_ = std::move(workspace);
}

bool QuonAppLogger::revealInFinder() {
    // The pointer is copied under the lock and used after release, so the desktop call does not
    // hold workspaceMutex_.
    std::shared_ptr<QuonWorkspace> workspace;
    {
        MutexLock lock(workspaceMutex_);
        workspace = workspace_;
    }
    std::error_code ec;
    // The directory is created before the workspace check, so it exists even when the call returns
    // false.
    fs::create_directories(logDirectory_, ec);
    if (!workspace) return false;
    if (fs::exists(currentLogFile_, ec)) return workspace->revealFile(currentLogFile_);
    return workspace->openDirectory(logDirectory_);
}

} // namespace quon
