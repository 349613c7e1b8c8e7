/*
 * Implements the live-status board: each application maps to fixed file names under the base
 * directory, records are written atomically, and they are read back through the size-capped
 * reader, dropping any that fail to decode or are stale. A publish writes the file first and only
 * then posts the empty notification, so a woken reader finds the new record. Observers reach the
 * main loop through observeOnMainLoop.
 */
#include "kit/suite/QuonSuiteTelemetryBus.h"

#include "kit/suite/QuonSuiteFiles.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonProcessLiveness.h"

#include <unistd.h>

namespace quon {

// Options left empty fall back to the per-user default directory and the default notification
// centre. No directory is created until the first publish.
QuonSuiteTelemetryBus::QuonSuiteTelemetryBus(MainLoop& mainLoop, QuonSuiteBusOptions options)
    : mainLoop_(mainLoop), baseDirectory_(options.baseDirectory.value_or(defaultSuiteTelemetryDirectory())),
      center_(options.notificationCenter ? std::move(options.notificationCenter)
                                         : QuonNotificationCenter::defaultCenter()) {}

std::filesystem::path QuonSuiteTelemetryBus::statusFile(QuonSuiteApp app) const {
    return baseDirectory_ / (lowercasedName(app) + "-live.json");
}

std::filesystem::path QuonSuiteTelemetryBus::liveTileFile(QuonSuiteApp app) const {
    return baseDirectory_ / "LiveTile" / (lowercasedName(app) + ".json");
}

void QuonSuiteTelemetryBus::publishMixerStatus(const QuonMixerLiveStatus& status, bool notifyPeers) {
    // A directory that cannot be made shows up as a failed write, which is ignored as well.
    (void)ensureSuiteDirectory(baseDirectory_);
    // When encoding fails nothing is written, but peers are still notified if asked, and they
    // re-read the previous record.
    if (auto encoded = encodeMixerLiveStatus(status)) {
        (void)writeFileAtomically(statusFile(QuonSuiteApp::quonMixer), encoded.value());
    }
    if (notifyPeers) center_->post(telemetryUpdatedNotification);
}

std::optional<QuonMixerLiveStatus> QuonSuiteTelemetryBus::readMixerStatus(Clock::TimePoint now,
                                                                          double maxAgeSeconds) const {
    // Every read error (missing, link, too large, unreadable) becomes nullopt; the error kind is
    // dropped.
    auto content = readSuiteFile(statusFile(QuonSuiteApp::quonMixer), maxRecordBytes);
    if (!content) return std::nullopt;
    auto status = decodeMixerLiveStatus(content.value());
    // isPIDAlive is passed in as the liveness test, so a recent record is still rejected once its
    // writer's process has gone.
    if (!status || !status.value().isFresh(now, maxAgeSeconds, isPIDAlive)) return std::nullopt;
    return std::move(status).value();
}

std::optional<QuonMixerLiveStatus> QuonSuiteTelemetryBus::readMixerStatus(double maxAgeSeconds) const {
    // Time comes from the main loop's clock rather than the system clock, so freshness follows
    // whatever time that loop reports.
    return readMixerStatus(mainLoop_.now(), maxAgeSeconds);
}

// unlink's result is ignored, so a missing file and a failed delete look the same.
void QuonSuiteTelemetryBus::clearStatus(QuonSuiteApp app) { (void)::unlink(statusFile(app).c_str()); }

void QuonSuiteTelemetryBus::publishLiveTile(const QuonLiveActivityTile& tile, bool notifyPeers) {
    // The file is chosen by the tile's own app field, so each tile is stored under the application
    // it names.
    const auto file = liveTileFile(tile.app);
    (void)ensureSuiteDirectory(file.parent_path());
    if (auto encoded = encodeLiveActivityTile(tile)) (void)writeFileAtomically(file, encoded.value());
    if (notifyPeers) center_->post(telemetryUpdatedNotification);
}

std::optional<QuonLiveActivityTile> QuonSuiteTelemetryBus::readLiveTile(QuonSuiteApp app, Clock::TimePoint now,
                                                                        double maxAgeSeconds) const {
    auto content = readSuiteFile(liveTileFile(app), maxRecordBytes);
    if (!content) return std::nullopt;
    auto tile = decodeLiveActivityTile(content.value());
    // A file whose record names another application is rejected even if it is fresh.
    if (!tile || tile.value().app != app || !tile.value().isFresh(now, maxAgeSeconds, isPIDAlive)) return std::nullopt;
    return std::move(tile).value();
}

std::optional<QuonLiveActivityTile> QuonSuiteTelemetryBus::readLiveTile(QuonSuiteApp app, double maxAgeSeconds) const {
    return readLiveTile(app, mainLoop_.now(), maxAgeSeconds);
}

void QuonSuiteTelemetryBus::clearLiveTile(QuonSuiteApp app) { (void)::unlink(liveTileFile(app).c_str()); }

QuonSuiteObservation QuonSuiteTelemetryBus::observeTelemetryUpdates(std::function<void()> handler) {
    // No startup delay is passed, so the handler runs only for notifications posted after this
    // call.
    return observeOnMainLoop(center_, telemetryUpdatedNotification, mainLoop_, std::move(handler));
}

bool QuonSuiteTelemetryBus::isPIDAlive(std::int32_t pid) { return quonIsProcessAlive(pid); }

} // namespace quon
