/*
 * Checks that AggregateDeviceDescription::parse accepts the two JSON shapes it is given: one with
 * a main subdevice plus a tap, and one with taps only. It also checks that toJSON reproduces each
 * input exactly. A table of malformed documents checks that each one is refused with the expected
 * OSStatus. The parse result is a status-or-value read through ok(), operator-> and error().
 */
#include "core/hal/AggregateDeviceDescription.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// The first shape names its only subdevice as master and marks its tap for drift. The second has
// no subdevices, and one tap omits drift while the other sets it to false. Both still round-trip,
// so toJSON must write absent and false drift back exactly as they came in.
TEST(AggregateDeviceDescriptionTest, AcceptsTheTwoShapesTheMixerBuildsAndRoundTrips) {
    const auto session = nlohmann::json::parse(
        R"({"master":"spk","name":"QuonMixer-a","private":true,"subdevices":[{"uid":"spk"}],
            "taps":[{"uid":"T1","drift":true}],"uid":"agg.1"})");
    const auto parsed = AggregateDeviceDescription::parse(session);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->name, "QuonMixer-a");
    EXPECT_EQ(parsed->uid, "agg.1");
    EXPECT_EQ(parsed->mainSubDeviceUID, std::optional<std::string>("spk"));
    EXPECT_EQ(parsed->subDeviceUIDs, (std::vector<std::string>{"spk"}));
    EXPECT_EQ(parsed->taps, (std::vector<AggregateDeviceDescription::TapEntry>{{"T1", true}}));
    EXPECT_EQ(parsed->toJSON(), session);

    const auto meter = nlohmann::json::parse(
        R"({"name":"m","private":true,"taps":[{"uid":"A"},{"uid":"B","drift":false}],"uid":"u"})");
    const auto parsedMeter = AggregateDeviceDescription::parse(meter);
    ASSERT_TRUE(parsedMeter.ok());
    EXPECT_TRUE(parsedMeter->subDeviceUIDs.empty());
    EXPECT_EQ(parsedMeter->taps.size(), 2u);
    EXPECT_EQ(parsedMeter->toJSON(), meter);
}

TEST(AggregateDeviceDescriptionTest, RejectsEveryMalformedShapeWithTheLayersStatus) {
    struct Case {
        const char* json;
        OSStatus status;
    };
    constexpr OSStatus illegal = AudioStatus::illegalOperation;
    constexpr OSStatus unsupported = AudioStatus::unsupportedOperation;
    // Only two cases expect unsupportedOperation: private set to false, and more than one
    // subdevice. Every other fault is illegalOperation. That covers a non-object, an unknown key
    // at any level, a wrong type, an empty uid, a master that is not a listed subdevice, a master
    // with no subdevices, and no subdevices with no non-empty tap list.
    const Case cases[] = {
        {R"([])", illegal},
        {R"({"name":"n","uid":"u","private":true,"taps":[{"uid":"A"}],"colour":1})", illegal},
        {R"({"uid":"u","private":true,"taps":[{"uid":"A"}]})", illegal},
        {R"({"name":1,"uid":"u","private":true,"taps":[{"uid":"A"}]})", illegal},
        {R"({"name":"n","uid":"","private":true,"taps":[{"uid":"A"}]})", illegal},
        {R"({"name":"n","uid":"u","taps":[{"uid":"A"}]})", illegal},
        {R"({"name":"n","uid":"u","private":"yes","taps":[{"uid":"A"}]})", illegal},
        {R"({"name":"n","uid":"u","private":false,"taps":[{"uid":"A"}]})", unsupported},
        {R"({"name":"n","uid":"u","private":true,"subdevices":[{"uid":"a"},{"uid":"b"}]})", unsupported},
        {R"({"name":"n","uid":"u","private":true,"subdevices":{"uid":"a"}})", illegal},
        {R"({"name":"n","uid":"u","private":true,"subdevices":[{"uid":"a","x":1}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"subdevices":[{"id":"a"}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"master":"b","subdevices":[{"uid":"a"}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"master":"a","taps":[{"uid":"A"}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"taps":[{"uid":"A","drift":1}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"taps":[{"uid":"A","gain":1}]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"taps":["A"]})", illegal},
        {R"({"name":"n","uid":"u","private":true,"taps":[]})", illegal},
        {R"({"name":"n","uid":"u","private":true})", illegal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // nlohmann::json::parse throws on invalid text, so every case string is valid JSON and
        // only its shape is wrong.
        const auto parsed = AggregateDeviceDescription::parse(nlohmann::json::parse(c.json));
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), c.status);
    }
}

} // namespace
} // namespace quon
