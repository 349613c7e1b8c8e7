#pragma once

#include "core/engine/RunningAppSnapshot.h"
#include "core/hal/AudioHardware.h"
#include "core/model/MixerModels.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// One process object of the hardware layer.
struct RawCoreAudioProcess {
    std::uint32_t objectID = 0; // what taps are built from
    std::int32_t pid = 0;
    std::string bundleID; // empty when unknown
    bool isRunningOutput = false;
    // What the process's audio streams say of their application: its name and its icon-theme
    // name; empty when they say nothing (the layer then knows only the bundle id).
    std::string name{};
    std::string iconName{};

    bool operator==(const RawCoreAudioProcess&) const = default;
};

// pid → parent pid; absent when the process is unknown or its record cannot be read.
using ParentPIDLookup = std::function<std::optional<std::int32_t>(std::int32_t)>;

// Folds the hardware layer's audio processes (helpers, renderers, daemons and all) into one
// AudioAppChannel per application the user knows. Keeps no state apart from its collaborators,
// which are fixed at construction; safe from any thread (the refresh task, the tap engine).
class AudioProcessEnumerator {
public:
    // Bundle-id prefixes of system services that hold audio clients without being something the
    // user would mix. Compared case-sensitively; a service that is playing audio is kept anyway.
    static constexpr std::array<std::string_view, 13> ignoredSystemBundlePrefixes = {
        "com.apple.mediaremoted",   "com.apple.audiomxd",         "com.apple.cmio.",
        "com.apple.avconferenced",  "com.apple.universalaccessd", "com.apple.CoreSpeech",
        "com.apple.Siri",           "com.apple.PowerChime",       "com.apple.controlcenter",
        "com.apple.accessibility.", "com.apple.assistantd",       "com.apple.TelephonyUtilities",
        "systemsoundserverd"};

    // The owner a process resolves to.
    struct Owner {
        std::string id;
        std::string bundleID;
        std::string appName;

        bool operator==(const Owner&) const = default;
    };

    // `parentPIDLookup` answers the kernel's parent pid of a process (the Linux backend reads
    // /proc); `ownPID` is this application's process id, whose audio object is never a channel.
    AudioProcessEnumerator(AudioHardware& hardware, ParentPIDLookup parentPIDLookup, std::int32_t ownPID);

    // The channels of every application with an audio process; empty where taps are unsupported.
    [[nodiscard]] std::vector<AudioAppChannel>
    activeAudioProcesses(const std::vector<RunningAppSnapshot>& runningApps,
                         const std::map<std::string, AppChannelPreference>& preferences) const;

    // The process object of this application itself (which a global tap must exclude).
    [[nodiscard]] std::optional<std::uint32_t> selfProcessObjectID() const;

    // Every grouping rule lives here; pure.
    static std::vector<AudioAppChannel>
    groupAudioProcesses(const std::vector<RawCoreAudioProcess>& raw, const std::vector<RunningAppSnapshot>& runningApps,
                        const std::map<std::string, AppChannelPreference>& preferences, std::int32_t excludePID,
                        const ParentPIDLookup& parentPIDLookup);

    // The name an identifier gives when nothing better names its application: the last component
    // of a reverse-DNS id ("org.example.Player" → "Player"), anything else whole (an executable
    // such as "gst-launch-1.0" or "python3.11" is never cut at a dot); empty for an empty id.
    static std::string nameOfIdentifier(std::string_view identifier);

    // The bundle id up to the first helper marker (".helper", ".renderer", ".gpu", ".plugin",
    // ".audio", ".xpc", tried in that order, case-insensitively); absent when none applies.
    static std::optional<std::string> stripHelperSuffix(std::string_view bundleID);

    [[nodiscard]] std::vector<RawCoreAudioProcess> readRawAudioProcesses() const;

private:
    AudioHardware& hardware_;
    ParentPIDLookup parentPIDLookup_;
    std::int32_t ownPID_;
};

} // namespace quon
