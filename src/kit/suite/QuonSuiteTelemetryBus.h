#pragma once

#include "kit/suite/QuonLiveActivityTile.h"
#include "kit/suite/QuonMixerLiveStatus.h"
#include "kit/suite/QuonSuiteApp.h"
#include "kit/suite/QuonSuiteBusOptions.h"
#include "kit/suite/QuonSuiteObservation.h"
#include "runtime/MainLoop.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quon {

// The suite's live-status board. Each application keeps a small JSON record in a shared directory
// and, when asked, wakes its siblings with one notification that carries no data: readers re-read
// the files. A reader accepts a record only while it is recent and its writer still runs, so a
// crashed application's leftovers disappear by themselves.
//
// Files (base = baseDirectory()):
//   <base>/<app lower-cased>-live.json   the live status ("quonmixer-live.json" for the mixer)
//   <base>/LiveTile/<app lower-cased>.json   the live tile ("LiveTile/quonmixer.json")
// Directories are created with mode 0700; files are replaced atomically (QuonAtomicFile), so a
// reader sees the old or the new record, never a mix.
//
// Threading: the publish, read and clear calls hold no lock and may run on any thread (the mixer
// calls them from its main loop). Handlers run on the main loop. Every failure is swallowed:
// publishing never reports an error, and reading yields nothing.
class QuonSuiteTelemetryBus {
public:
    static constexpr std::string_view telemetryUpdatedNotification = "com.quonlabs.suite.telemetryUpdated";
    // Records larger than this are not read (a mixer status with a thousand channels is ~200 KiB).
    static constexpr std::size_t maxRecordBytes = 1024 * 1024;

    // `mainLoop` runs the handlers and is the clock of the convenience readers; it must outlive
    // the bus and every observation.
    explicit QuonSuiteTelemetryBus(MainLoop& mainLoop, QuonSuiteBusOptions options = {});

    [[nodiscard]] const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
    [[nodiscard]] std::filesystem::path statusFile(QuonSuiteApp app) const;
    [[nodiscard]] std::filesystem::path liveTileFile(QuonSuiteApp app) const;

    // Writes the mixer's status; posts telemetryUpdatedNotification only when `notifyPeers`.
    void publishMixerStatus(const QuonMixerLiveStatus& status, bool notifyPeers);
    // The mixer's status when the file decodes and the record is fresh (QuonMixerLiveStatus::isFresh).
    [[nodiscard]] std::optional<QuonMixerLiveStatus> readMixerStatus(Clock::TimePoint now, double maxAgeSeconds) const;
    [[nodiscard]] std::optional<QuonMixerLiveStatus> readMixerStatus(double maxAgeSeconds) const;
    // Deletes an application's live-status file; a missing file is fine.
    void clearStatus(QuonSuiteApp app);

    // Writes a tile to LiveTile/<app>.json; posts telemetryUpdatedNotification only when `notifyPeers`.
    void publishLiveTile(const QuonLiveActivityTile& tile, bool notifyPeers);
    // An application's tile when the file decodes, names that application and is fresh.
    [[nodiscard]] std::optional<QuonLiveActivityTile> readLiveTile(QuonSuiteApp app, Clock::TimePoint now,
                                                                   double maxAgeSeconds) const;
    [[nodiscard]] std::optional<QuonLiveActivityTile> readLiveTile(QuonSuiteApp app, double maxAgeSeconds) const;
    void clearLiveTile(QuonSuiteApp app);

    // Runs `handler` on the main loop after every telemetryUpdatedNotification.
    [[nodiscard]] QuonSuiteObservation observeTelemetryUpdates(std::function<void()> handler);

    // Whether a process with this id runs (signal 0; EPERM counts as alive; ids <= 0 never do).
    static bool isPIDAlive(std::int32_t pid);

private:
    MainLoop& mainLoop_;
    const std::filesystem::path baseDirectory_;
    const std::shared_ptr<QuonNotificationCenter> center_;
};

} // namespace quon
