/*
 * Loads the settings file once in the constructor, keeps the decoded value in memory and rewrites
 * the file through writeLocked on each save. Start-up sorts the file into three cases. A decoded
 * file is used as is. A damaged or unreadable file is renamed aside by moveAside, with a UTC stamp
 * from compactUTCStamp. A missing file leads to the defaults being written. Every problem becomes
 * one line that report sends to the warning sink, always after lock_ is released.
 */
#include "core/store/MixerProfileStore.h"

#include "core/model/MixerSettingsCodec.h"
#include "kit/logging/QuonAppLogger.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

#include <cerrno>
#include <ctime>
#include <string>

namespace quon {

namespace {

std::filesystem::path resolveDirectory(const std::optional<std::filesystem::path>& baseDirectory) {
    return baseDirectory ? *baseDirectory : MixerProfileStore::defaultDirectory();
}

// "20261212T101500Z": basic ISO 8601, UTC, safe in file names on every platform.
std::string compactUTCStamp(Clock::TimePoint when) {
    // Truncates to whole seconds. gmtime_r converts to UTC without shared static state; when it
    // fails, the name gets a fixed word in place of the stamp.
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) return "unknown-time";
    char buffer[32];
    // A four-digit year gives 16 characters, well inside the 32-byte buffer.
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(buffer, length);
}

// Moves `file` aside to "<file>.<label>-<stamp>" (with "-2", "-3", … when that name is taken) and
// returns the new path.
Result<std::filesystem::path, std::string> moveAside(const std::filesystem::path& file, std::string_view label,
                                                     Clock::TimePoint when) {
    const std::string base = file.filename().string() + "." + std::string(label) + "-" + compactUTCStamp(when);
    // Tries the plain name, then base-2 up to base-100, e.g.
    // "quonmixer-settings.json.damaged-20261212T101500Z-2" when the first is taken.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::filesystem::path target =
            file.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        std::error_code ec;
        // Uses symlink_status rather than status, so a dangling link also counts as taken and is
        // never renamed onto.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
        std::filesystem::rename(file, target, ec);
        if (ec) return fail(ec.message());
        return target;
    }
    return fail(std::string("no free name beside the file"));
}

} // namespace

MixerProfileStore::WarningSink MixerProfileStore::defaultWarningSink() {
    return [](std::string_view message) { QuonAppLogger::shared("QuonMixer").warn(message, "settings"); };
}

std::filesystem::path MixerProfileStore::defaultDirectory() {
    const std::filesystem::path support = QuonPaths::applicationSupportDirectory();
    if (support.empty()) return QuonPaths::homeDirectory() / "QuonMixer";
    return support / "QuonMixer";
}

MixerProfileStore::MixerProfileStore(std::optional<std::filesystem::path> baseDirectory, const Clock& clock,
                                     WarningSink warningSink)
    : stateURL_(resolveDirectory(baseDirectory) / fileName), warningSink_(std::move(warningSink)) {
    std::error_code ignored;
    // A failure here is ignored; it shows up through the read or the write below.
    std::filesystem::create_directories(stateURL_.parent_path(), ignored);

    auto content = readWholeFile(stateURL_);
    bool writeDefaults = true;
    // On success the decoded value replaces the defaults and nothing is written, so an intact file
    // is left exactly as it was.
    if (content.ok()) {
        auto decoded = decodeMixerSettings(content.value());
        if (decoded.ok()) {
            settings_ = std::move(decoded).value();
            return;
        }
        // The user's scenes and presets may be in there: keep the bytes, start from the defaults.
        auto kept = moveAside(stateURL_, "damaged", clock.now());
        if (kept.ok()) {
            report("Settings file " + stateURL_.string() + " could not be decoded (" + decoded.error().message() +
                   "); kept it as " + kept.value().filename().string() + " and started from the defaults.");
        } else {
            report("Settings file " + stateURL_.string() + " could not be decoded (" + decoded.error().message() +
                   ") and could not be moved aside (" + kept.error() +
                   "); left it in place and started from the defaults.");
            // Writing now would replace the damaged file, the only copy of its contents.
            writeDefaults = false;
        }
    } else if (const int error = content.error().value();
               error != ENOENT && error != ENOTDIR && content.error().category() == std::generic_category()) {
        // It exists but we cannot see what it holds: moving it aside keeps it, whereas the first
        // save would otherwise replace it.
        auto kept = moveAside(stateURL_, "unreadable", clock.now());
        if (kept.ok()) {
            report("Settings file " + stateURL_.string() + " could not be read (" + content.error().message() +
                   "); kept it as " + kept.value().filename().string() + " and started from the defaults.");
        } else {
            report("Settings file " + stateURL_.string() + " could not be read (" + content.error().message() +
                   "); left it in place and started from the defaults.");
            writeDefaults = false;
        }
    }
    if (!writeDefaults) return;
    std::string failure;
    {
        // writeLocked is declared as requiring lock_, so the lock is taken even here.
        MutexLock guard(lock_); // uncontended: no other thread can see the store yet
        // settings_ still holds MixerSettings's default value here, since no decode succeeded.
        writeLocked(settings_, failure);
    }
    if (!failure.empty()) report(failure);
}

MixerSettings MixerProfileStore::load() const {
    MutexLock guard(lock_);
    return settings_;
}

void MixerProfileStore::save(const MixerSettings& settings) {
    std::string failure;
    {
        MutexLock guard(lock_);
        // Memory is updated before the write, so load() returns the new value even when the write
        // then fails.
        settings_ = settings;
        writeLocked(settings_, failure);
    }
    // report runs after the guard is gone, so the sink never runs while lock_ is held.
    if (!failure.empty()) report(failure);
}

// Leaves failure untouched on success, so callers test it for emptiness; an encode failure returns
// before the file is touched.
void MixerProfileStore::writeLocked(const MixerSettings& settings, std::string& failure) const {
    auto encoded = encodeMixerSettings(settings, true);
    if (!encoded.ok()) {
        failure = "Settings not saved: " + encoded.error().message();
        return;
    }
    if (auto written = writeFileAtomically(stateURL_, encoded.value()); !written.ok()) {
        failure = "Settings not saved: " + written.error();
    }
}

void MixerProfileStore::report(std::string_view message) const {
    if (warningSink_) warningSink_(message);
}

} // namespace quon
