// The mixer's side of the suite: the live status and tile that sibling applications show, and the
// three commands they may send (mute every playing application, unmute every application, toggle
// one application's mute). The buses store and announce; this file decides what is published,
// when peers are woken and what each command does.
#include "kit/localization/QuonStringUtilities.h"
#include "kit/logging/QuonAppLogger.h"
#include "kit/suite/QuonSuiteCommandBus.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "viewmodel/MixerViewModel.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quon {

namespace {

// A number that JSON can carry: a value that is not finite would make the whole record
// unwritable, so it is published as `fallback`.
double finiteOr(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Outside text in a log line: quoted and cut short, so that a sibling cannot flood the log.
std::string quotedForLog(std::string_view text) {
    constexpr std::size_t limit = 80;
    std::string shown(text::prefixCharacters(text, limit));
    if (shown.size() < text.size()) shown += "…";
    return "\"" + shown + "\"";
}

} // namespace

void MixerViewModel::startSuiteBusIntegration() {
    if (suiteCommandObserver_ || commandBus_ == nullptr || isTornDown_) return;
    std::weak_ptr<MixerViewModel> weak = weak_from_this();
    suiteCommandObserver_ =
        commandBus_->startListening(QuonSuiteApp::quonMixer, [weak](const QuonSuiteCommandEnvelope& envelope) {
            if (auto self = weak.lock()) self->handleSuiteCommand(envelope);
        });
}

void MixerViewModel::stopSuiteBusIntegration() {
    suiteCommandObserver_.reset();
    pendingSuiteCommands_.clear();
    if (telemetryBus_ != nullptr) {
        telemetryBus_->clearStatus(QuonSuiteApp::quonMixer);
        telemetryBus_->clearLiveTile(QuonSuiteApp::quonMixer);
    }
}

void MixerViewModel::handleSuiteCommand(const QuonSuiteCommandEnvelope& envelope) {
    if (isTornDown_) return;
    if (hasCompletedInitialRefresh_) {
        executeSuiteCommand(envelope);
        return;
    }
    // Before the first refresh the channel list is empty: a command would find nothing to act on.
    // The refresh that is already running (if any) drains the list when it completes.
    pendingSuiteCommands_.push_back(envelope);
    refreshHardwareAndProcesses();
}

void MixerViewModel::drainPendingSuiteCommandsIfReady() {
    if (!hasCompletedInitialRefresh_ || pendingSuiteCommands_.empty()) return;
    const auto taken = std::exchange(pendingSuiteCommands_, {});
    for (const auto& envelope : taken)
        executeSuiteCommand(envelope);
}

std::optional<std::size_t> MixerViewModel::suiteCommandTargetChannel(const QuonSuiteCommandEnvelope& envelope) const {
    // Copies: trim returns a view into its argument.
    const std::string name(text::trim(envelope.targetName ? *envelope.targetName : std::string_view()));
    const std::string key(text::trim(envelope.payload ? *envelope.payload : std::string_view()));
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const auto& channel = channels_[i];
        if (!key.empty() && text::equalsIgnoringCase(key, channel.id)) return i;
        if (!key.empty() && text::equalsIgnoringCase(key, channel.bundleID)) return i;
        if (!name.empty() && text::equalsIgnoringCase(name, channel.appName)) return i;
    }
    return std::nullopt;
}

void MixerViewModel::executeSuiteCommand(const QuonSuiteCommandEnvelope& envelope) {
    // The sender gets no answer either way; the log tells what happened to its command.
    const std::string what =
        "suite command " + std::string(rawValue(envelope.kind)) + " from " + std::string(rawValue(envelope.sourceApp));
    switch (envelope.kind) {
    case QuonSuiteCommandKind::mixerUnmuteAll:
        if (logger_ != nullptr) logger_->info("Running the " + what, "suite");
        unmuteAllAudioApps();
        return;
    case QuonSuiteCommandKind::mixerMuteAllActive:
        if (logger_ != nullptr) logger_->info("Running the " + what, "suite");
        muteAllActiveAudioApps();
        return;
    case QuonSuiteCommandKind::mixerToggleAppMute: {
        const auto index = suiteCommandTargetChannel(envelope);
        if (!index) {
            if (logger_ != nullptr) {
                logger_->info("Ignored the " + what + ": no channel matches the name " +
                                  quotedForLog(envelope.targetName.value_or("")) + " or the payload " +
                                  quotedForLog(envelope.payload.value_or("")),
                              "suite");
            }
            return;
        }
        if (logger_ != nullptr) logger_->info("Running the " + what + " for " + channels_[*index].id, "suite");
        // A copy: the toggle changes the channel list it was taken from.
        const AudioAppChannel channel = channels_[*index];
        toggleChannelMute(channel);
        return;
    }
    }
}

void MixerViewModel::publishSuiteMixerTelemetry(bool forceNotify) {
    if (isTornDown_) return; // teardown took the status off the suite; nothing may bring it back

    QuonMixerLiveStatus status;
    status.timestamp = now();
    status.senderPID = static_cast<std::int32_t>(::getpid());
    status.masterVolume = std::clamp(finiteOr(masterVolume_, 0.0), 0.0, 1.0);
    for (const auto& device : devices_) {
        if (device.hasOutput && device.isDefaultOutput) {
            status.outputDeviceName = device.name;
            break;
        }
    }
    status.channels.reserve(channels_.size());
    for (const auto& channel : channels_) {
        const float level = channel.rmsLevel;
        status.channels.push_back(QuonMixerAudioAppItem{
            channel.id, channel.bundleID, channel.appName, channel.isRunningOutput, channel.isMuted,
            std::clamp(finiteOr(channel.volume, 1.0), 0.0, 2.0), std::isfinite(level) && level > 0 ? level : 0.0F});
    }

    // Peers are woken only when a channel appeared, went, started or stopped playing, or was muted
    // or unmuted, or when a user action asks for it; the file itself is rewritten every time.
    auto signature = status.signature();
    const bool changed = signature != lastPublishedSignature_;
    lastPublishedSignature_ = std::move(signature);
    const bool notifyPeers = forceNotify || changed;
    if (telemetryBus_ == nullptr) return;
    telemetryBus_->publishMixerStatus(status, notifyPeers);

    const int playing = status.activePlayingCount();
    const int muted = status.mutedCount();
    if (playing < 1 && muted < 1) {
        telemetryBus_->clearLiveTile(QuonSuiteApp::quonMixer);
        return;
    }

    QuonLiveActivityTile tile;
    tile.app = QuonSuiteApp::quonMixer;
    tile.timestamp = now();
    tile.senderPID = status.senderPID;
    tile.titleEN = "QuonMixer";
    tile.titleTR = "QuonMixer";
    if (playing >= 1) {
        const std::string p = std::to_string(playing);
        tile.primaryMetric = t(p + " playing", p + " aktif ses");
    } else {
        const std::string m = std::to_string(muted);
        tile.primaryMetric = t(m + " muted", m + " sessiz");
    }
    std::string names;
    int named = 0;
    for (const auto& item : status.channels) {
        if (named == 2) break;
        if (!item.isPlayingAudio && !item.isMuted) continue;
        if (named++ > 0) names += ", ";
        names += item.appName;
    }
    tile.secondaryMetric = names.empty() ? status.outputDeviceName : names;
    tile.progress = status.masterVolume;
    tile.symbolName = muted > 0 && playing == 0 ? "speaker.slash.fill" : "speaker.wave.2.fill";
    tile.tone = muted > 0 ? QuonLiveActivityTile::Tone::warning : QuonLiveActivityTile::Tone::active;
    tile.priority = playing > 0 ? 76 : 64;
    telemetryBus_->publishLiveTile(tile, notifyPeers);
}

} // namespace quon
