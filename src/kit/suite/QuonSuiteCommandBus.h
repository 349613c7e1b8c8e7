#pragma once

#include "kit/suite/QuonSuiteApp.h"
#include "kit/suite/QuonSuiteBusOptions.h"
#include "kit/suite/QuonSuiteCommandEnvelope.h"
#include "kit/suite/QuonSuiteObservation.h"
#include "runtime/MainLoop.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quon {

// Commands between the applications of the suite: a file drop plus a notification. A sender
// writes the envelope atomically to the target's command file (one per target: a newer command
// replaces an unread older one) and posts the target's command notification; the target claims
// the file, deletes it and handles the envelope on its main loop.
//
// Files and names (base = the telemetry directory):
//   <base>/Commands/<app lower-cased>-cmd.json        ("quonmixer-cmd.json")
//   notification "com.quonlabs.suite.command." + app lower-cased
//
// Command files come from other processes and are treated as outside input. A file that is not
// a valid envelope, has an unknown kind or application, is addressed to another application, is
// dated more than the allowed age away from now (either way), is a symbolic link or anything but
// a regular file, is larger than maxCommandBytes, or lies in a Commands directory that is a link
// or not owned by this user is ignored with one warning in the log. It is deleted unless the
// directory is not ours (then nothing in it is touched). Nothing here blocks on such a file.
//
// Threading: enqueue/peek/consume hold no lock and may run on any thread; handlers run on the main
// loop. Failures are silent to the caller: enqueueing returns false, receiving yields nothing.
class QuonSuiteCommandBus {
public:
    using Handler = std::function<void(const QuonSuiteCommandEnvelope&)>;

    static constexpr std::size_t maxCommandBytes = 64 * 1024;
    // How old (or how far in the future) a command may be when a listener receives it.
    static constexpr double listeningMaxAgeSeconds = 25.0;
    // A listener checks once this long after it starts, for a command written before it listened.
    static constexpr Clock::Duration startupCheckDelay = std::chrono::milliseconds(350);

    // `mainLoop` runs the handlers and is the clock; it must outlive the bus and every observation.
    explicit QuonSuiteCommandBus(MainLoop& mainLoop, QuonSuiteBusOptions options = {});

    [[nodiscard]] const std::filesystem::path& commandsDirectory() const { return core_->commandsDirectory; }
    [[nodiscard]] std::filesystem::path commandFile(QuonSuiteApp app) const;
    static std::string notificationName(QuonSuiteApp app);
    // "com.quonlabs.suite.datachanged." + app lower-cased.
    static std::string dataChangedNotificationName(QuonSuiteApp app);

    // Writes the envelope to its target's command file; false when the directory cannot be made,
    // the envelope cannot be encoded or the file cannot be written.
    bool enqueue(const QuonSuiteCommandEnvelope& envelope);
    // The pending command for `app` if it is valid, addressed to `app` and within maxAgeSeconds of
    // now; the file stays. Logs nothing.
    [[nodiscard]] std::optional<QuonSuiteCommandEnvelope> peekPendingCommand(QuonSuiteApp app, Clock::TimePoint now,
                                                                             double maxAgeSeconds) const;
    // The same, but the file is claimed and deleted whatever it holds; a rejected file is logged.
    std::optional<QuonSuiteCommandEnvelope> consumePendingCommand(QuonSuiteApp app, Clock::TimePoint now,
                                                                  double maxAgeSeconds);

    // Hands every command for `app` to `handler` on the main loop: after each command
    // notification, and once startupCheckDelay after this call (so that a command written just
    // before the application started is not lost), the pending command is consumed with
    // listeningMaxAgeSeconds. The bus is held weakly: after it is gone nothing more is delivered.
    [[nodiscard]] QuonSuiteObservation startListening(QuonSuiteApp app, Handler handler);
    // Runs `handler` on the main loop after every data-changed notification of `app`.
    [[nodiscard]] QuonSuiteObservation observeDataChanged(QuonSuiteApp app, std::function<void()> handler);

    // Sender side: builds an envelope with a new id and the clock's current time, enqueues it and
    // posts the target's command notification. False when the envelope could not be written (no
    // notification is posted then). The target need not be running: a listener that starts within
    // listeningMaxAgeSeconds finds the command with its startup check.
    bool send(QuonSuiteCommandKind kind, QuonSuiteApp from, QuonSuiteApp to,
              std::optional<std::int32_t> targetPID = std::nullopt,
              std::optional<std::string> targetName = std::nullopt, std::optional<std::string> payload = std::nullopt);

private:
    struct Core {
        MainLoop& mainLoop;
        std::filesystem::path commandsDirectory;
        std::shared_ptr<QuonNotificationCenter> center;
        QuonAppLogger* logger;

        std::optional<QuonSuiteCommandEnvelope> read(QuonSuiteApp app, Clock::TimePoint now, double maxAgeSeconds,
                                                     bool consume);
        void warn(const std::string& message) const;
    };
    std::shared_ptr<Core> core_;
};

} // namespace quon
