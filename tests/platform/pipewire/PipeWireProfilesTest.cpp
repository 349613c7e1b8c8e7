/*
 * Tests the card-profile layer of the PipeWire backend. CardProfile::parse turns an SPA profile
 * object into an index plus an AudioDeviceProfile, CardProfile::buildSwitch builds the Profile
 * param that selects a profile by index, and CardProfiles keeps the enumerated list and resolves
 * the active profile's name. Pods are built into stack buffers with spa_pod_builder, so the
 * builder is reinitialised before each new pod. The last test uses a real session from the backend
 * fixture to watch another application's recording on a virtual source.
 */
#include "platform/pipewire/PipeWireProfiles.h"

#include "platform/pipewire/PipeWireBackendFixture.h"

#include <spa/param/param.h>
#include <spa/param/profile.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon::pw {
namespace {

// A profile as a Bluetooth card reports it: besides what we read, the classes of nodes it makes.
const spa_pod* cardProfilePod(spa_pod_builder& builder, std::uint32_t param, std::int32_t index, const char* name,
                              std::int32_t priority, std::uint32_t availability) {
    // The classes frame is nested inside the object frame, so it has to be popped before the
    // object frame is popped.
    spa_pod_frame frame{};
    spa_pod_frame classes{};
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamProfile, param);
    spa_pod_builder_add(&builder, SPA_PARAM_PROFILE_index, SPA_POD_Int(index), SPA_PARAM_PROFILE_name,
                        SPA_POD_String(name), SPA_PARAM_PROFILE_description, SPA_POD_String("Some description"),
                        SPA_PARAM_PROFILE_available, SPA_POD_Id(availability), SPA_PARAM_PROFILE_priority,
                        SPA_POD_Int(priority), 0);
    // The classes property holds a struct: a count of one, then one entry of a class name and an
    // int. The parser is expected to read past it.
    spa_pod_builder_prop(&builder, SPA_PARAM_PROFILE_classes, 0);
    spa_pod_builder_push_struct(&builder, &classes);
    spa_pod_builder_int(&builder, 1);
    spa_pod_builder_add_struct(&builder, SPA_POD_String("Audio/Sink"), SPA_POD_Int(1));
    spa_pod_builder_pop(&builder, &classes);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

TEST(PipeWireProfilesTest, ReadsWhatACardReportsOfAProfile) {
    struct Case {
        const char* name;
        std::uint32_t availability;
        bool available;
        AudioDeviceProfileKind kind;
    };
    // In these cases, unknown availability counts as available and only "no" counts as
    // unavailable. The kind follows the name's prefix: a2dp-, headset-, or anything else.
    const std::vector<Case> cases = {
        {"a2dp-sink-aac", SPA_PARAM_AVAILABILITY_yes, true, AudioDeviceProfileKind::a2dp},
        {"headset-head-unit-msbc", SPA_PARAM_AVAILABILITY_unknown, true, AudioDeviceProfileKind::headset},
        {"a2dp-sink-ldac", SPA_PARAM_AVAILABILITY_no, false, AudioDeviceProfileKind::a2dp},
        {"output:analog-stereo", SPA_PARAM_AVAILABILITY_yes, true, AudioDeviceProfileKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets fresh storage and a freshly initialised builder, so its pod starts at the
        // beginning of the buffer.
        std::array<std::uint8_t, 1024> storage{};
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage.data(), storage.size());
        // Built at index 3 with priority 40, which the expectations below check field by field.
        const auto parsed =
            CardProfile::parse(cardProfilePod(builder, SPA_PARAM_EnumProfile, 3, c.name, 40, c.availability));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->index, 3);
        EXPECT_EQ(parsed->profile, (AudioDeviceProfile{c.name, "Some description", 40, c.available, c.kind}));
    }

    // Other pods, and a profile without an index (nothing could switch to it), give nothing.
    std::array<std::uint8_t, 256> storage{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage.data(), storage.size());
    // Only a name is added here, with no index property.
    const auto* noIndex = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamProfile, SPA_PARAM_EnumProfile, SPA_PARAM_PROFILE_name, SPA_POD_String("off")));
    EXPECT_FALSE(CardProfile::parse(noIndex));
    // Reinitialising reuses the same storage and overwrites the noIndex pod, which is not read
    // again.
    spa_pod_builder_init(&builder, storage.data(), storage.size());
    // A Route object carries a property under the profile index key. Parse must still refuse it
    // because of its object type.
    const auto* route = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamRoute, SPA_PARAM_Route, SPA_PARAM_PROFILE_index, SPA_POD_Int(1)));
    EXPECT_FALSE(CardProfile::parse(route));
    EXPECT_FALSE(CardProfile::parse(nullptr));
}

TEST(PipeWireProfilesTest, TheSwitchNamesTheProfileByIndexAndIsSaved) {
    std::array<std::uint8_t, 256> storage{};
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage.data(), storage.size());
    // Parsing the result back gives index 5, so the switch is a profile object that carries the
    // index key.
    const spa_pod* pod = CardProfile::buildSwitch(builder, 5);
    ASSERT_NE(pod, nullptr);
    EXPECT_TRUE(spa_pod_is_object_id(pod, SPA_PARAM_Profile));
    const auto parsed = CardProfile::parse(pod);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->index, 5);
    bool save = false;
    const spa_pod_prop* prop = spa_pod_find_prop(pod, nullptr, SPA_PARAM_PROFILE_save);
    ASSERT_NE(prop, nullptr);
    EXPECT_GE(spa_pod_get_bool(&prop->value, &save), 0);
    EXPECT_TRUE(save);

    // Sixteen bytes cannot hold the object, so buildSwitch returns nullptr rather than a cut-off
    // pod.
    std::array<std::uint8_t, 16> tiny{};
    spa_pod_builder_init(&builder, tiny.data(), tiny.size());
    EXPECT_EQ(CardProfile::buildSwitch(builder, 5), nullptr);
}

TEST(PipeWireProfilesTest, ANewEnumerationReplacesTheListAndTheActiveProfileIsFoundByIndex) {
    // The helper reuses the index as the priority.
    const auto profile = [](std::int32_t index, const char* name) {
        return CardProfile{index, {name, "", index, true, AudioDeviceProfileKind::other}};
    };
    CardProfiles card;
    EXPECT_TRUE(card.empty());
    EXPECT_EQ(card.activeName(), "");
    // The first enumeration fills positions 0 to 3, and the last one is named a2dp-sink-ldac.
    for (std::uint32_t i = 0; i < 4; ++i)
        card.enumerated(i, profile(static_cast<std::int32_t>(i), i == 3 ? "a2dp-sink-ldac" : "p"));
    EXPECT_EQ(card.list().size(), 4u);
    EXPECT_NE(card.byName("a2dp-sink-ldac"), nullptr);

    // The headset stopped offering a codec: the next enumeration lists one profile fewer. One that
    // starts past index 0 (the card leaves its first profile out now) starts a new list all the same.
    card.enumerated(0, profile(0, "off"));
    // Trace of the expected result: position 0 after 3 restarts the list with "off", and 2 appends
    // sbc. Then 1 falls below 2 and restarts the list again, and 2 appends, so only
    // headset-head-unit and a2dp-sink-sbc remain.
    card.enumerated(2, profile(2, "a2dp-sink-sbc"));
    card.enumerated(1, profile(1, "headset-head-unit"));
    card.enumerated(2, profile(2, "a2dp-sink-sbc"));
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto& p : card.list())
            all.push_back(p.name);
        return all;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"headset-head-unit", "a2dp-sink-sbc"}));
    EXPECT_EQ(card.byName("a2dp-sink-ldac"), nullptr);

    // A Profile param with only an index names the profile of the list.
    card.activated(CardProfile{2, {}});
    EXPECT_EQ(card.activeName(), "a2dp-sink-sbc");
    // Index 9 is not in the list, so the name comes from the param itself.
    card.activated(profile(9, "pro-audio"));
    EXPECT_EQ(card.activeName(), "pro-audio");
}

// No Bluetooth card here: a virtual source stands for the headset's microphone. It has no card
// profiles, and a recording by another application (pw-record) is seen while it runs.
class PipeWireSourceRecordingTest : public test::PipeWireBackendTest {};

TEST_F(PipeWireSourceRecordingTest, ARecordingByAnotherApplicationIsSeenOnTheSource) {
    // Without pw-record the test is skipped rather than failed.
    if (std::system("command -v pw-record >/dev/null 2>&1") != 0) GTEST_SKIP() << "pw-record is not installed";
    ASSERT_EQ(
        session.run("pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=mic >/dev/null"), 0);
    connect();
    // Zero means the source has not been found yet. The poll below waits until the device manager
    // lists it.
    AudioObjectID mic = 0;
    ASSERT_TRUE(test::PipeWireSession::waitFor([&] {
        for (const auto& device : devices->listDevices())
            if (device.uid == "mic") mic = device.id;
        return mic != 0;
    }));
    // The input-scope running-elsewhere property reads 0 while the source is idle and 1 while
    // another application records from it.
    const AudioObjectPropertyAddress recorded{AudioSelector::deviceIsRunningElsewhere, AudioScope::input,
                                              AudioElement::main};
    const auto recordedNow = [&] { return hal::readProperty<std::uint32_t>(*hardware, mic, recorded); };
    EXPECT_EQ(recordedNow(), 0u);
    // A virtual source has no card, so neither profile property exists on it.
    EXPECT_FALSE(hardware->hasProperty(mic, hal::globalAddress(AudioSelector::deviceProfileList)));
    EXPECT_FALSE(hardware->hasProperty(mic, hal::globalAddress(AudioSelector::deviceActiveProfile)));

    std::string started;
    // pw-record runs in the background, and `echo $!` prints its pid, which is captured in
    // started. The recording goes into the session's runtime directory.
    ASSERT_EQ(session.run("pw-record --target mic " + session.runtimeDir() + "/recorded.wav >/dev/null 2>&1 & echo $!",
                          &started),
              0);
    ASSERT_FALSE(started.empty());
    const pid_t recorder = static_cast<pid_t>(std::stol(started));
    ASSERT_GT(recorder, 0);
    EXPECT_TRUE(test::PipeWireSession::waitFor([&] { return recordedNow() == 1u; })) << graph();
    ::kill(recorder, SIGTERM);
    EXPECT_TRUE(test::PipeWireSession::waitFor([&] { return recordedNow() == 0u; })) << graph();
}

} // namespace
} // namespace quon::pw
