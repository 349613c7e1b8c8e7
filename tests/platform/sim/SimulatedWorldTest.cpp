/*
 * Checks that a world description loads and installs into SimulatedAudioHardware. It covers the
 * demo world's devices, defaults, settable flags and processes, its parent-pid lookup, and whether
 * it produces sound. It also checks that malformed descriptions fail with an error that starts
 * with the path of the offending value.
 */
#include "platform/sim/SimulatedWorld.h"

#include "core/hal/AudioHardwareReads.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(SimulatedWorldTest, DemoWorldLoadsAndPlays) {
    // The path is built from the source directory, so the test does not depend on the working
    // directory.
    auto world = SimulatedWorld::loadFile((quon::test::sourceDir() / "src/platform/sim/worlds/demo.json").string());
    // Streaming error() makes a load failure print the loader's message.
    ASSERT_TRUE(world) << world.error();
    SimulatedAudioHardware hw;
    ASSERT_TRUE(world->installInto(hw));

    auto devices = hal::readProperty<std::vector<AudioObjectID>>(hw, kAudioObjectSystemObject,
                                                                 hal::globalAddress(AudioSelector::deviceList));
    ASSERT_TRUE(devices);
    // The count is whatever demo.json lists; it changes if devices are added there.
    EXPECT_EQ(devices->size(), 4u);
    const auto speakers = hw.deviceIDForUID("BuiltInSpeakerDevice");
    const auto mic = hw.deviceIDForUID("AppleUSBAudioEngine:Podcast Mic:1");
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject,
                                               hal::globalAddress(AudioSelector::defaultOutputDevice)),
              speakers);
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, kAudioObjectSystemObject,
                                               hal::globalAddress(AudioSelector::defaultInputDevice)),
              mic);
    // The display's volume is fixed.
    bool settable = true;
    const auto display = hw.deviceIDForUID("DisplayPort-Monitor-7F3A");
    // The call returns a status and writes its answer through the out-parameter; settable starts
    // true so the later check proves it was written false.
    ASSERT_EQ(hw.isPropertySettable(display, {AudioSelector::virtualMainVolume, AudioScope::output, 0}, settable),
              AudioStatus::ok);
    EXPECT_FALSE(settable);

    auto processes = hal::readProperty<std::vector<AudioObjectID>>(hw, kAudioObjectSystemObject,
                                                                   hal::globalAddress(AudioSelector::processList));
    ASSERT_TRUE(processes);
    EXPECT_EQ(processes->size(), world->processes.size());
    // The test expects this pid's process object to read an empty bundle ID while still reporting
    // output.
    const auto unknown = hw.processObjectIDForPID(4321);
    EXPECT_EQ(hal::readProperty<std::string>(hw, unknown, hal::globalAddress(AudioSelector::processBundleID)), "");
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, unknown, hal::globalAddress(AudioSelector::processIsRunningOutput)),
              1u);

    // parentPIDLookup returns a callable; 744 maps to 731, and a pid with no entry gives nullopt
    // rather than a default.
    EXPECT_EQ(world->parentPIDLookup()(744), 731);
    EXPECT_EQ(world->parentPIDLookup()(1234), std::nullopt);
    // Twenty cycles on the default output must leave channel 0 with RMS above 0.1, i.e. some sound
    // reached the speakers.
    ASSERT_TRUE(hw.renderCycles(speakers, 20));
    EXPECT_GT(hw.recordedOutput(speakers).rms(0), 0.1);
}

TEST(SimulatedWorldTest, MalformedWorldsNameTheOffendingValue) {
    struct Case {
        const char* json;
        const char* path;
    };
    // Each case pairs malformed JSON with the dotted path the error must begin with; the remaining
    // text of the error is free.
    const Case cases[] = {
        {R"({"devices": [{"name": "x"}]})", "world.devices[0].uid"},
        {R"({"devices": [{"uid": "a", "transport": "usb"}]})", "world.devices[0].transport"},
        {R"({"devices": [{"uid": "a", "output": {"streams": [0]}}]})", "world.devices[0].output.streams"},
        {R"({"devices": [{"uid": "a", "output": {"volume": [{"settable": true}]}}]})",
         "world.devices[0].output.volume[0].value"},
        {R"({"processes": [{"pid": 1, "source": {"type": "square"}}]})", "world.processes[0].source.type"},
        {R"({"processes": [{"pid": "1"}]})", "world.processes[0].pid"},
        {R"({"devices": [{"uid": "a", "inputSource": {"type": "voice", "noise": "loud"}}]})",
         "world.devices[0].inputSource.noise"},
        {R"({"processes": [{"pid": 1, "alertSounds": 1}]})", "world.processes[0].alertSounds"},
        {R"({"apps": [{"pid": 1, "regular": "yes"}]})", "world.apps[0].regular"},
        {R"({"colour": 1})", "world.colour"},
    };
    // Every case must fail parsing.
    for (const auto& c : cases) {
        auto world = SimulatedWorld::fromJSON(nlohmann::json::parse(c.json));
        ASSERT_FALSE(world) << c.json;
        // rfind(path, 0) == 0 is a starts-with test.
        EXPECT_EQ(world.error().rfind(c.path, 0), 0u) << world.error();
    }

    // A default naming a device that does not exist fails installation.
    auto world = SimulatedWorld::fromJSON(nlohmann::json::parse(R"({"defaults": {"output": "ghost"}})"));
    // A default naming an unknown device still parses; the reference is only checked during
    // installation.
    ASSERT_TRUE(world);
    SimulatedAudioHardware hw;
    // Installation is the step that rejects the missing default device.
    EXPECT_FALSE(world->installInto(hw));
}

} // namespace
} // namespace quon
