#pragma once

#include "runtime/Clock.h"
#include "runtime/MainLoop.h"
#include "runtime/Result.h"
#include "runtime/WorkItem.h"
#include "viewmodel/MixerViewModel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// Why a control request was refused. Every refusal changes nothing.
struct MixerControlError {
    std::string message; // English, one sentence, names the offending value
    bool operator==(const MixerControlError&) const = default;
};

using MixerControlResult = Result<void, MixerControlError>;

// One channel as a remote controller sees it: the values a channel strip shows, without levels.
struct MixerControlChannel {
    std::string id;        // the channel id (bundle id, or pid-<n>)
    std::string name;      // the application's name
    std::string desktopID; // the application's desktop entry or bundle id; may be empty
    std::string icon;      // icon-theme name; may be empty
    double volume = 1.0;
    bool muted = false;
    bool solo = false;
    double pan = 0.0;
    std::string eq;     // "global", "bypass", a built-in preset id or "custom:<preset id>"
    std::string device; // the uid of the device it is routed to; empty: the default output
    bool playing = false;
    bool locked = false;           // volume, mute and balance are held
    std::optional<double> ceiling; // the highest volume it may reach; absent: none
    bool operator==(const MixerControlChannel&) const = default;
};

struct MixerControlDevice {
    std::string uid;
    std::string name;
    bool output = false;
    bool input = false;
    bool defaultOutput = false;
    bool operator==(const MixerControlDevice&) const = default;
};

struct MixerControlScene {
    std::string id;
    std::string name;
    bool operator==(const MixerControlScene&) const = default;
};

// What changed since the last announcement, as a set of bits.
enum class MixerControlChange : std::uint32_t {
    channels = 1U << 0U,
    devices = 1U << 1U,
    masterVolume = 1U << 2U,
    outputDevice = 1U << 3U,
    scenes = 1U << 4U,
    maxChannelVolume = 1U << 5U,
    language = 1U << 6U,
};
using MixerControlChanges = std::uint32_t;
constexpr bool contains(MixerControlChanges changes, MixerControlChange change) {
    return (changes & static_cast<std::uint32_t>(change)) != 0;
}

// The mixer as other programs drive it (the session-bus service is its only translator): each
// request does what the popover's control does, through the view model, so notices, saving, scenes
// and the Safe Boost limit are the same. Every argument is checked first — NaN, infinities, values
// out of range, unknown ids and texts over maxTextBytes are refused with a message and change
// nothing — so a remote caller can never put the mixer in a state the popover could not.
//
// Changes are announced coalesced: at most one announcement per minimumAnnounceInterval, carrying
// only what really differs from the previous announcement (a refresh that re-publishes the same
// channels announces nothing).
//
// Threads: everything runs on the main loop's thread, like the view model. The view model is held
// weakly; once it is gone every request is refused.
class MixerControl : public std::enable_shared_from_this<MixerControl> {
public:
    using ChangeHandler = std::function<void(MixerControlChanges)>;

    static constexpr std::size_t maxTextBytes = 256;
    static constexpr Clock::Duration minimumAnnounceInterval = std::chrono::milliseconds(100);
    // The largest single step of a channel or master volume (a full sweep of the Safe Boost range).
    static constexpr double maxVolumeStep = MixerSettings::safeBoostMaxVolume;

    static std::shared_ptr<MixerControl> create(const std::shared_ptr<MixerViewModel>& viewModel, MainLoop& mainLoop);
    ~MixerControl() { announceTask_.cancel(); }
    MixerControl(const MixerControl&) = delete;
    MixerControl& operator=(const MixerControl&) = delete;

    // Replaces the handler of change announcements.
    void setChangeHandler(ChangeHandler handler) { changeHandler_ = std::move(handler); }

    // --- What the mixer shows ------------------------------------------------------------------
    [[nodiscard]] std::vector<MixerControlChannel> channels() const;
    [[nodiscard]] std::vector<MixerControlDevice> devices() const;
    [[nodiscard]] std::vector<MixerControlScene> scenes() const;
    [[nodiscard]] double masterVolume() const;
    [[nodiscard]] std::string outputDeviceUID() const; // empty when there is none
    [[nodiscard]] double maxChannelVolume() const;     // 1, or 1.5 with Safe Boost
    [[nodiscard]] std::string language() const;        // "en" or "tr"

    // --- Channels ------------------------------------------------------------------------------
    MixerControlResult setVolume(std::string_view channelID, double volume);
    // Adds `delta` and clamps to 0…maxChannelVolume (a step past either end stops there).
    MixerControlResult stepVolume(std::string_view channelID, double delta);
    MixerControlResult setMuted(std::string_view channelID, bool muted);
    MixerControlResult toggleMute(std::string_view channelID);
    // Solos the channel, or ends the solo when it is the soloed one.
    MixerControlResult toggleSolo(std::string_view channelID);
    MixerControlResult setPan(std::string_view channelID, double pan);
    // "global", "bypass", a built-in preset id (any letter case), or a custom preset's id or name.
    MixerControlResult setEqualizer(std::string_view channelID, std::string_view choice);
    // An output device's uid; empty: back to the default output.
    MixerControlResult route(std::string_view channelID, std::string_view deviceUID);
    // Holds the channel's volume, mute and balance (the volume, mute and balance requests above are
    // then refused with the locked notice, as the strip refuses them), or frees them.
    MixerControlResult setLocked(std::string_view channelID, bool locked);
    // The highest volume the channel may reach, 0…1.5 (Safe Boost does not lift it); a louder
    // channel comes down to it at once.
    MixerControlResult setCeiling(std::string_view channelID, double ceiling);
    MixerControlResult clearCeiling(std::string_view channelID);

    // --- The whole mixer -----------------------------------------------------------------------
    MixerControlResult setMasterVolume(double volume);
    MixerControlResult stepMasterVolume(double delta);
    MixerControlResult selectOutputDevice(std::string_view deviceUID);
    // A scene by id or by name (names compare ignoring case).
    MixerControlResult recallScene(std::string_view scene);
    MixerControlResult saveScene(std::string_view name);
    MixerControlResult deleteScene(std::string_view scene);
    MixerControlResult panic();
    MixerControlResult muteAll();
    MixerControlResult unmuteAll();

    // The choice a channel's equaliser override is shown as in `eq`.
    static std::string equalizerChoice(const AppEQOverride& override);

private:
    struct Snapshot {
        std::vector<MixerControlChannel> channels;
        std::vector<MixerControlDevice> devices;
        std::vector<MixerControlScene> scenes;
        double masterVolume = 0;
        std::string outputDevice;
        double maxChannelVolume = 1;
        std::string language;
    };

    MixerControl(std::weak_ptr<MixerViewModel> viewModel, MainLoop& mainLoop);
    // The view model, or the refusal when it is gone.
    [[nodiscard]] Result<std::shared_ptr<MixerViewModel>, MixerControlError> live() const;
    // The channel with that id, copied (the view model's operations take a channel value).
    [[nodiscard]] Result<AudioAppChannel, MixerControlError> findChannel(const MixerViewModel& vm,
                                                                         std::string_view channelID) const;
    // Refuses a change of a locked channel, after the view model showed its locked notice.
    [[nodiscard]] MixerControlResult refuseWhenLocked(MixerViewModel& vm, const AudioAppChannel& channel) const;
    [[nodiscard]] Result<const MixerScene*, MixerControlError> findScene(const MixerViewModel& vm,
                                                                         std::string_view scene) const;
    [[nodiscard]] Snapshot snapshot() const;
    void propertyChanged(MixerProperty property);
    void announce();

    const std::weak_ptr<MixerViewModel> viewModel_;
    MainLoop& mainLoop_;
    MixerViewModel::ChangeSubscription subscription_;
    ChangeHandler changeHandler_;
    Snapshot announced_; // what the last announcement (or the start) described
    WorkItem announceTask_;
    bool announcePending_ = false;
    Clock::TimePoint lastAnnounce_{};
};

} // namespace quon
