/*
 * Carries commands between suite applications as one file per target plus a notification. A shared
 * Core holds the main loop, the Commands directory, the notification centre and the logger.
 * enqueue and send write an encoded envelope atomically into the target's file. Peek, consume and
 * the listener all go through Core::read, which checks the directory, claims the file by renaming
 * it when consuming, then reads, deletes and validates it. Listeners hold the Core weakly, so an
 * observation that fires after the bus is gone delivers nothing.
 */
#include "kit/suite/QuonSuiteCommandBus.h"

#include "kit/logging/QuonAppLogger.h"
#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteFiles.h"
#include "kit/system/QuonAtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace quon {

namespace {

// A name for a claimed command file that no other reader in this or another process picks.
std::filesystem::path claimedName(const std::filesystem::path& file) {
    // The pid separates processes and the atomic counter separates claims within one process,
    // giving ".quonmixer-cmd.json.claimed-4242-0" and then "-1".
    static std::atomic<unsigned> counter{0};
    return file.parent_path() / ("." + file.filename().string() + ".claimed-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
}

} // namespace

// Missing options fall back to the default directory and centre; the Commands folder is always
// appended to the base.
QuonSuiteCommandBus::QuonSuiteCommandBus(MainLoop& mainLoop, QuonSuiteBusOptions options)
    : core_(std::make_shared<Core>(Core{
          mainLoop, options.baseDirectory.value_or(defaultSuiteTelemetryDirectory()) / "Commands",
          options.notificationCenter ? std::move(options.notificationCenter) : QuonNotificationCenter::defaultCenter(),
          options.logger})) {}

std::filesystem::path QuonSuiteCommandBus::commandFile(QuonSuiteApp app) const {
    return core_->commandsDirectory / (lowercasedName(app) + "-cmd.json");
}

std::string QuonSuiteCommandBus::notificationName(QuonSuiteApp app) {
    return "com.quonlabs.suite.command." + lowercasedName(app);
}

std::string QuonSuiteCommandBus::dataChangedNotificationName(QuonSuiteApp app) {
    return "com.quonlabs.suite.datachanged." + lowercasedName(app);
}

bool QuonSuiteCommandBus::enqueue(const QuonSuiteCommandEnvelope& envelope) {
    if (!ensureSuiteDirectory(core_->commandsDirectory)) return false;
    auto encoded = encodeSuiteCommandEnvelope(envelope);
    if (!encoded) return false;
    return writeFileAtomically(commandFile(envelope.targetApp), encoded.value()).ok();
}

std::optional<QuonSuiteCommandEnvelope> QuonSuiteCommandBus::peekPendingCommand(QuonSuiteApp app, Clock::TimePoint now,
                                                                                double maxAgeSeconds) const {
    return core_->read(app, now, maxAgeSeconds, /*consume=*/false);
}

std::optional<QuonSuiteCommandEnvelope>
QuonSuiteCommandBus::consumePendingCommand(QuonSuiteApp app, Clock::TimePoint now, double maxAgeSeconds) {
    return core_->read(app, now, maxAgeSeconds, /*consume=*/true);
}

void QuonSuiteCommandBus::Core::warn(const std::string& message) const {
    if (logger != nullptr) logger->warn(message, "suite");
}

std::optional<QuonSuiteCommandEnvelope> QuonSuiteCommandBus::Core::read(QuonSuiteApp app, Clock::TimePoint now,
                                                                        double maxAgeSeconds, bool consume) {
    const auto file = commandsDirectory / (lowercasedName(app) + "-cmd.json");
    const auto directory = checkSuiteDirectory(commandsDirectory);
    if (!directory.exists) return std::nullopt;
    if (directory.problem) {
        // Not our directory: another user could have placed anything here. Touch nothing, and
        // speak only when there is a command file to ignore.
        struct stat info {};
        // lstat, not stat, so a link in the file's place counts as a file to warn about without
        // being followed; peek stays silent.
        if (consume && ::lstat(file.c_str(), &info) == 0) {
            warn("Ignored the suite command file " + file.string() + ": " + *directory.problem);
        }
        return std::nullopt;
    }

    // Consuming first moves the file to a private name: a command that a sender writes while this
    // one is being read lands in a new file and is not deleted unread.
    std::filesystem::path source = file;
    if (consume) {
        const auto claimed = claimedName(file);
        // rename is atomic within a directory, so of two consumers only one gets the file; a
        // failed rename is taken as nothing pending.
        if (::rename(file.c_str(), claimed.c_str()) != 0) return std::nullopt; // nothing pending
        source = claimed;
    }
    auto content = readSuiteFile(source, maxCommandBytes);
    // A directory in the file's place is removed when empty; anything inside it is not ours.
    if (consume && ::unlink(source.c_str()) != 0 && errno == EISDIR) (void)::rmdir(source.c_str());

    const auto reject = [&](const std::string& why) -> std::optional<QuonSuiteCommandEnvelope> {
        if (consume) warn("Ignored the suite command file " + file.string() + ": " + why);
        return std::nullopt;
    };
    if (!content) {
        // A missing file gets no warning, as when a peek finds no command.
        if (content.error().kind == QuonSuiteFileError::Kind::missing) return std::nullopt;
        return reject(content.error().message);
    }
    auto envelope = decodeSuiteCommandEnvelope(content.value());
    if (!envelope) return reject("not a valid command envelope (" + envelope.error() + ")");
    if (envelope.value().targetApp != app) {
        return reject("addressed to " + std::string(rawValue(envelope.value().targetApp)));
    }
    // Written as a negation so that a NaN age or limit also rejects; with 25 s allowed, a command
    // dated 30 s in the future is rejected like one 30 s old.
    if (!(absoluteSecondsBetween(envelope.value().timestamp, now) <= maxAgeSeconds)) {
        return reject("dated " + formatSuiteDate(envelope.value().timestamp) + ", more than " +
                      std::to_string(static_cast<long long>(maxAgeSeconds)) + " s away from now");
    }
    return std::move(envelope).value();
}

QuonSuiteObservation QuonSuiteCommandBus::startListening(QuonSuiteApp app, Handler handler) {
    std::weak_ptr<Core> weakCore = core_;
    auto deliver = [weakCore, app, handler = std::move(handler)] {
        auto core = weakCore.lock();
        if (!core) return;
        auto envelope = core->read(app, core->mainLoop.now(), listeningMaxAgeSeconds, /*consume=*/true);
        // Dropping the strong reference before the handler runs lets the handler destroy the bus
        // without this lambda keeping Core alive during the call.
        core.reset(); // the handler may destroy the bus
        if (envelope) handler(*envelope);
    };
    // With startupCheckDelay the observation also runs deliver once after the delay, which picks
    // up a command written before listening began.
    return observeOnMainLoop(core_->center, notificationName(app), core_->mainLoop, std::move(deliver),
                             startupCheckDelay);
}

QuonSuiteObservation QuonSuiteCommandBus::observeDataChanged(QuonSuiteApp app, std::function<void()> handler) {
    return observeOnMainLoop(core_->center, dataChangedNotificationName(app), core_->mainLoop, std::move(handler));
}

bool QuonSuiteCommandBus::send(QuonSuiteCommandKind kind, QuonSuiteApp from, QuonSuiteApp to,
                               std::optional<std::int32_t> targetPID, std::optional<std::string> targetName,
                               std::optional<std::string> payload) {
    QuonSuiteCommandEnvelope envelope{makeSuiteCommandID(),  core_->mainLoop.now(), from, to, kind, targetPID,
                                      std::move(targetName), std::move(payload)};
    // No notification is posted when the write fails, so a listener is never woken for a command
    // that is not on disk.
    if (!enqueue(envelope)) return false;
    core_->center->post(notificationName(to));
    return true;
}

} // namespace quon
