#pragma once

#include "core/model/MixerModels.h"
#include "runtime/Clock.h"
#include "runtime/QuonMutex.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quon {

// Keeps the mixer's one persisted settings document: reads it once at creation, serves it from
// memory afterwards and rewrites the whole file atomically on every save. The in-memory value is
// the authority; the file is never re-read, so an outside edit made while the mixer runs is
// overwritten by the next save.
//
// Start-up never fails. A missing file yields the defaults, which are written at once. A file that
// exists but cannot be decoded (or cannot be read) is never destroyed: it is first renamed beside
// the settings file with a suffix and the UTC time, e.g. "quonmixer-settings.json.damaged-20261212T101500Z"
// (".unreadable-…" for a file that could not be read), a warning is reported, and then the defaults
// are written. If the damaged file cannot be moved aside it is left in place and nothing is
// written at start-up.
class MixerProfileStore {
public:
    // Receives one human-readable line per problem the store absorbed (a damaged file moved aside,
    // a failed write). Called without the store's lock held, from the thread that called the
    // constructor or save().
    using WarningSink = std::function<void(std::string_view message)>;

    static constexpr std::string_view fileName = "quonmixer-settings.json";

    // `baseDirectory`: the directory that holds the file; defaultDirectory() when absent (the
    // application passes none, tests pass a temporary directory). The directory is created with its
    // missing parents. `clock` dates the name of a damaged file that is moved aside. An empty
    // warning sink drops the warnings.
    explicit MixerProfileStore(std::optional<std::filesystem::path> baseDirectory = std::nullopt,
                               const Clock& clock = SystemClock::shared(),
                               WarningSink warningSink = defaultWarningSink());

    MixerProfileStore(const MixerProfileStore&) = delete;
    MixerProfileStore& operator=(const MixerProfileStore&) = delete;

    // Warnings go to the application's runtime log, category "settings".
    static WarningSink defaultWarningSink();

    // The user's application-support directory + "QuonMixer"; the home directory + "QuonMixer" when
    // the platform reports no application-support directory.
    static std::filesystem::path defaultDirectory();

    // Full path of the settings file, fixed at creation.
    [[nodiscard]] const std::filesystem::path& stateURL() const { return stateURL_; }

    // A copy of the in-memory settings. Does not touch the file. Any thread.
    [[nodiscard]] MixerSettings load() const;

    // Replaces the in-memory settings and rewrites the file (pretty-printed, sorted keys). A failed
    // encode or write leaves the previous file in place and is reported to the warning sink; memory
    // keeps the new value, which the next successful save writes. Any thread.
    void save(const MixerSettings& settings);

private:
    void writeLocked(const MixerSettings& settings, std::string& failure) const REQUIRES(lock_);
    void report(std::string_view message) const;

    const std::filesystem::path stateURL_;
    const WarningSink warningSink_;

    // Guards settings_ and the writing of the file: save() holds it for the whole encode-and-write,
    // so two saves never interleave their writes and load() sees either the old or the new value.
    // Taken by load() and save() from any thread; nothing is called out while it is held.
    mutable Mutex lock_;
    MixerSettings settings_ GUARDED_BY(lock_);
};

} // namespace quon
