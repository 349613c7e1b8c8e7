// Cards and record streams on PulseAudio: how the server's descriptions read, and, on a real server,
// whether another application records from a source. No Bluetooth card exists here; a null source
// stands for the headset's microphone.
#include "platform/pulse/PulseCardProfiles.h"

#include "core/hal/AudioHardwareReads.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseAudioHardwareImpl.h"
#include "platform/pulse/PulseSession.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <string>
#include <unistd.h>

namespace quon {
namespace {

using test::PulseSession;

TEST(PulseCardProfilesTest, ReadsACardAsTheServerDescribesIt) {
    // Fields in pa_card_profile_info2 order: name, description, sinks, sources, priority,
    // available; the last entry has a null description and no availability flag set to zero.
    std::array<pa_card_profile_info2, 4> profiles = {{
        {"a2dp_sink_sbc", "High Fidelity Playback (A2DP Sink, codec SBC)", 1, 0, 40, 1},
        {"a2dp_sink_aac", "High Fidelity Playback (A2DP Sink, codec AAC)", 1, 0, 41, 0},
        {"handsfree_head_unit", "Handsfree Head Unit (HFP)", 1, 1, 30, 1},
        {"off", nullptr, 0, 0, 0, 1},
    }};
    // profiles2 is a null-terminated pointer array, hence the fifth, null entry after the four
    // profiles.
    std::array<pa_card_profile_info2*, 5> list = {&profiles[0], &profiles[1], &profiles[2], &profiles[3], nullptr};
    pa_card_info info{};
    info.index = 7;
    info.name = "bluez_card.00_11_22_33_44_55";
    info.n_profiles = 4;
    info.profiles2 = list.data();
    // The active profile points into the same array; it is checked below by name only.
    info.active_profile2 = &profiles[2];
    const pulse::Card card = pulse::cardFrom(info);
    EXPECT_EQ(card.index, 7u);
    EXPECT_EQ(card.name, "bluez_card.00_11_22_33_44_55");
    using Kind = AudioDeviceProfileKind;
    // A null description reads as an empty string, available 0 as false, and the profile names
    // decide the kind: A2DP ones a2dp, handsfree headset, off other.
    EXPECT_EQ(card.profiles,
              (AudioDeviceProfileList{
                  {"a2dp_sink_sbc", "High Fidelity Playback (A2DP Sink, codec SBC)", 40, true, Kind::a2dp},
                  {"a2dp_sink_aac", "High Fidelity Playback (A2DP Sink, codec AAC)", 41, false, Kind::a2dp},
                  {"handsfree_head_unit", "Handsfree Head Unit (HFP)", 30, true, Kind::headset},
                  {"off", "", 0, true, Kind::other},
              }));
    EXPECT_EQ(card.activeProfile, "handsfree_head_unit");

    // A card without profiles (or a server that sends none) and without an active one.
    pa_card_info bare{};
    bare.index = 8;
    // Zero-initialised info has null profiles2 and active_profile2; cardFrom must cope with both.
    const pulse::Card empty = pulse::cardFrom(bare);
    EXPECT_TRUE(empty.profiles.empty());
    EXPECT_EQ(empty.activeProfile, "");
}

// A stream counts as ours when its process ID equals the PID passed in or it carries
// pulse::ownerKey; a stream with no process ID is never ours.
TEST(PulseCardProfilesTest, OurOwnRecordStreamsAreToldApart) {
    const std::int32_t ownPID = ::getpid();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> props;
        bool ours;
    };
    const std::vector<Case> cases = {
        {"another application", {{PA_PROP_APPLICATION_PROCESS_ID, "4242"}}, false},
        {"a module's stream (no process)", {}, false},
        {"our process", {{PA_PROP_APPLICATION_PROCESS_ID, std::to_string(ownPID)}}, true},
        {"marked as ours", {{pulse::ownerKey, "1"}}, true},
    };
    for (const auto& c : cases) {
        pa_proplist* props = pa_proplist_new();
        for (const auto& [key, text] : c.props)
            pa_proplist_sets(props, key, text.c_str());
        pa_source_output_info info{};
        info.index = 3;
        info.source = 9;
        info.proplist = props;
        const auto output = pulse::sourceOutputFrom(info, ownPID);
        // The proplist is freed before the checks, which read only plain fields of the result.
        pa_proplist_free(props);
        EXPECT_EQ(output.index, 3u) << c.what;
        EXPECT_EQ(output.source, 9u) << c.what;
        EXPECT_EQ(output.ours, c.ours) << c.what;
    }
}

TEST(PulseCardProfilesTest, ARecordingByAnotherApplicationIsSeenOnTheSource) {
    if (const auto reason = PulseSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    PulseSession session;
    std::string error;
    ASSERT_TRUE(session.start({"speakers"}, error)) << error;
    // The source is loaded before connecting, so the hardware sees it in its first device list.
    ASSERT_EQ(session.run("pactl load-module module-null-source source_name=mic >/dev/null"), 0);
    auto hardware = PulseAudioHardware::connect({}, &error);
    ASSERT_NE(hardware, nullptr) << error;
    AudioObjectID mic = 0;
    // Finds the device whose UID is "mic"; an unreadable device list gives an empty one, leaving
    // mic at 0 for the assertion below.
    for (auto id : hal::readProperty<std::vector<AudioObjectID>>(*hardware, kAudioObjectSystemObject,
                                                                 hal::globalAddress(AudioSelector::deviceList))
                       .value_or(std::vector<AudioObjectID>{}))
        if (hal::readProperty<std::string>(*hardware, id, hal::globalAddress(AudioSelector::deviceUID)) == "mic")
            mic = id;
    ASSERT_NE(mic, 0u);
    // Input-scope deviceIsRunningElsewhere reads 1 while some other application records from the
    // source, 0 otherwise.
    const AudioObjectPropertyAddress recorded{AudioSelector::deviceIsRunningElsewhere, AudioScope::input,
                                              AudioElement::main};
    const auto recordedNow = [&] { return hal::readProperty<std::uint32_t>(*hardware, mic, recorded); };
    EXPECT_EQ(recordedNow(), 0u);
    // A null source belongs to no card.
    EXPECT_FALSE(hardware->hasProperty(mic, hal::globalAddress(AudioSelector::deviceProfileList)));

    std::string started;
    // The shell starts parec in the background and prints its PID, which is what the test later
    // kills.
    ASSERT_EQ(session.run("parec -d mic >/dev/null 2>&1 & echo $!", &started), 0);
    ASSERT_FALSE(started.empty());
    const pid_t recorder = static_cast<pid_t>(std::stol(started));
    // The record stream appears asynchronously, so the property is polled until it turns to 1.
    EXPECT_TRUE(PulseSession::waitFor([&] { return recordedNow() == 1u; }));
    ::kill(recorder, SIGTERM);
    EXPECT_TRUE(PulseSession::waitFor([&] { return recordedNow() == 0u; }));
}

} // namespace
} // namespace quon
