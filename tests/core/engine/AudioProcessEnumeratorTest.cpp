/*
 * Checks how AudioProcessEnumerator turns audio process records into per-application channels.
 * Most cases call the static groupAudioProcesses with raw process records, running-app snapshots,
 * preferences, this process's own pid and a parent-pid lookup. The hardware path is checked by
 * reading process objects from SimulatedAudioHardware, with faults injected, and by loading a demo
 * world file. Channels are flattened into strings by describe, so each expected channel fits in
 * one table row.
 */
#include "core/engine/AudioProcessEnumerator.h"

#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedWorld.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quon {
namespace {

// Fields follow RawCoreAudioProcess's order: object ID, pid, bundle ID and whether it is playing.
RawCoreAudioProcess raw(std::uint32_t object, std::int32_t pid, std::string bundle, bool playing = false) {
    return {object, pid, std::move(bundle), playing};
}

// A playing process whose streams declare a name (and an icon).
RawCoreAudioProcess declared(std::uint32_t object, std::int32_t pid, std::string bundle, std::string name,
                             std::string icon = {}) {
    // Declared processes are always playing; only their name and icon vary.
    RawCoreAudioProcess process = raw(object, pid, std::move(bundle), true);
    process.name = std::move(name);
    process.iconName = std::move(icon);
    return process;
}

// The regular flag defaults to true. The "silent unknown program" row passes false to show that a
// silent non-regular app yields no channel.
RunningAppSnapshot app(std::int32_t pid, std::string name, std::string bundle, bool regular = true) {
    return {pid, std::move(name), std::move(bundle), regular};
}

// A channel written as "id|name|objects|pids|playing" so that a table row states it in one line.
std::string describe(const AudioAppChannel& c) {
    std::ostringstream out;
    out << c.id << '|' << c.appName << '|';
    // Joins the IDs with commas and no leading separator, so the objects 11 and 12 give "11,12".
    for (std::size_t i = 0; i < c.processObjectIDs.size(); ++i)
        out << (i ? "," : "") << c.processObjectIDs[i];
    out << '|';
    for (std::size_t i = 0; i < c.pids.size(); ++i)
        out << (i ? "," : "") << c.pids[i];
    out << '|' << (c.isRunningOutput ? "playing" : "silent");
    return out.str();
}

// Keeps the channel order, so a grouping that sorts differently fails the comparison.
std::vector<std::string> describe(const std::vector<AudioAppChannel>& channels) {
    std::vector<std::string> lines;
    for (const auto& c : channels)
        lines.push_back(describe(c));
    return lines;
}

struct GroupingCase {
    const char* what;
    std::vector<RawCoreAudioProcess> raw;
    std::vector<RunningAppSnapshot> apps;
    // Maps a child pid to its parent pid and feeds the lookup built in the loop. A pid missing
    // from the map ends the ancestor walk.
    std::map<std::int32_t, std::int32_t> parents;
    std::vector<std::string> expected;
};

// Passed as the caller's own pid. Any process with this pid is left out of the channels even while
// playing.
constexpr std::int32_t ownPID = 4242;

TEST(AudioProcessEnumeratorTest, GroupsProcessesIntoApplicationChannels) {
    const RunningAppSnapshot chrome = app(200, "Google Chrome", "com.google.Chrome");
    const RunningAppSnapshot safari = app(300, "Safari", "com.apple.Safari");
    // Rows cover web content joining its browser app or forming its own channel, and duplicate
    // records counted once. They also cover bundle IDs filled from the running app by pid, silent
    // daemons dropped while playing ones are kept, and "pid-N" fallbacks. The parent walk succeeds
    // at two steps but fails at five, loops and pid 1 stop it, and a three-component vendor prefix
    // matches as plain text. Playing channels sort first, then names sort case-insensitively.
    // Stream-declared names apply, and names that would break at a dot are kept whole.
    const std::vector<GroupingCase> cases = {
        {"WebKit content joins Safari when it runs",
         {raw(31, 301, "com.apple.WebKit.WebContent", true)},
         {safari},
         {},
         {"com.apple.Safari|Safari|31|301|playing"}},
        {"WebKit content without Safari forms the WebKit channel",
         {raw(31, 301, "com.apple.WebKit.WebContent", true)},
         {chrome},
         {},
         {"com.apple.Safari|Safari / WebKit|31|301|playing"}},
        {"helpers join their application once each",
         {raw(11, 201, "com.google.Chrome.helper"), raw(12, 202, "com.google.Chrome.helper.Renderer", true),
          raw(12, 202, "com.google.Chrome.helper.Renderer", true)},
         {chrome},
         {},
         {"com.google.Chrome|Google Chrome|11,12|201,202|playing"}},
        {"an empty bundle id is taken from the running application",
         {raw(40, 400, "", true)},
         {app(400, "Notes", "com.apple.Notes")},
         {},
         {"com.apple.Notes|Notes|40|400|playing"}},
        {"a silent system daemon is dropped", {raw(50, 500, "com.apple.audiomxd")}, {}, {}, {}},
        {"a playing system daemon becomes a channel",
         {raw(50, 500, "com.apple.audiomxd", true)},
         {},
         {},
         {"com.apple.audiomxd|audiomxd|50|500|playing"}},
        {"a silent unknown program is dropped", {raw(60, 1234, "")}, {app(1234, "tool", "", false)}, {}, {}},
        {"a playing unknown program without bundle id",
         {raw(60, 1234, "", true)},
         {},
         {},
         {"pid-1234|PID 1234|60|1234|playing"}},
        {"a helper whose grandparent is the application",
         {raw(70, 702, "org.unrelated.worker")},
         {app(700, "Editor", "com.example.Editor")},
         {{702, 701}, {701, 700}},
         {"com.example.Editor|Editor|70|702|silent"}},
        {"the fifth ancestor is too far",
         {raw(70, 705, "org.unrelated.worker")},
         {app(700, "Editor", "com.example.Editor")},
         {{705, 704}, {704, 703}, {703, 702}, {702, 701}, {701, 700}},
         {}},
        {"a parent loop or launchd ends the walk",
         {raw(70, 705, "org.unrelated.worker"), raw(71, 706, "org.unrelated.other")},
         {app(700, "Editor", "com.example.Editor")},
         {{705, 705}, {706, 1}},
         {}},
        {"this application's own process never appears",
         {raw(80, ownPID, "com.quonlabs.quonmixer", true)},
         {app(ownPID, "QuonMixer", "com.quonlabs.quonmixer")},
         {},
         {}},
        {"vendor prefix is a text prefix of the first three components",
         {raw(90, 901, "com.microsoft.teams.callkit", true)},
         {app(900, "Teams", "com.microsoft.teams2")},
         {},
         {"com.microsoft.teams2|Teams|90|901|playing"}},
        {"a regular application without a bundle id or name",
         {raw(91, 910, "")},
         {app(910, "", "")},
         {},
         {"pid-910|pid-910|91|910|silent"}},
        {"playing channels first, then case-insensitive names",
         {raw(1, 11, "com.x.zulu"), raw(2, 12, "com.x.charlie"), raw(3, 13, "com.x.bravo"),
          raw(4, 14, "com.x.alpha", true), raw(5, 15, "com.x.Yankee", true)},
         {app(11, "zulu", "com.x.zulu"), app(12, "Charlie", "com.x.charlie"), app(13, "bravo", "com.x.bravo"),
          app(14, "alpha", "com.x.alpha"), app(15, "Yankee", "com.x.Yankee")},
         {},
         {"com.x.alpha|alpha|4|14|playing", "com.x.Yankee|Yankee|5|15|playing", "com.x.bravo|bravo|3|13|silent",
          "com.x.charlie|Charlie|2|12|silent", "com.x.zulu|zulu|1|11|silent"}},
        {"the first process of a group names it",
         {raw(1, 21, "com.google.Chrome.helper", true), raw(2, 22, "", true)},
         {app(22, "Chrome Beta", "com.google.Chrome"), app(20, "Google Chrome", "com.google.Chrome")},
         {},
         {"com.google.Chrome|Chrome Beta|1,2|21,22|playing"}},
        {"pid zero or below is skipped", {raw(1, 0, "com.x.a", true), raw(2, -3, "com.x.b", true)}, {}, {}, {}},
        {"a program of its own is named as its streams name it",
         {declared(1, 30, "pacat", "paplay"), declared(2, 31, "org.example.Tool", "")},
         {},
         {},
         {"pacat|paplay|1|30|playing", "org.example.Tool|Tool|2|31|playing"}},
        {"an executable is never cut at a dot",
         {raw(1, 40, "gst-launch-1.0", true), raw(2, 41, "python3.11", true), raw(3, 42, "org.example.2x", true),
          raw(4, 43, "org..App", true)},
         {},
         {},
         {"gst-launch-1.0|gst-launch-1.0|1|40|playing", "org..App|org..App|4|43|playing",
          "org.example.2x|org.example.2x|3|42|playing", "python3.11|python3.11|2|41|playing"}},
        {"the desktop knows a process by its pid where the layer knows its executable",
         {declared(1, 50, "chrome", "Google Chrome (stream)"), raw(2, 51, "chrome", true)},
         {app(50, "Google Chrome", "google-chrome")},
         {{51, 50}},
         {"google-chrome|Google Chrome|1,2|50,51|playing"}},
        {"an application the desktop lists without a name is named by its streams",
         {declared(1, 60, "org.example.Radio", "Radio Stream"), raw(2, 61, "org.example.Radio", false)},
         {app(60, "", "org.example.Radio")},
         {},
         {"org.example.Radio|Radio Stream|1,2|60,61|playing"}},
    };
    for (const auto& c : cases) {
        // Copies this row's parent map into the lambda, and returns nullopt for any pid the map
        // lacks.
        auto lookup = [tree = c.parents](std::int32_t pid) -> std::optional<std::int32_t> {
            auto it = tree.find(pid);
            return it == tree.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
        };
        // Preferences are empty here, so only grouping, naming and order are checked.
        const auto channels = AudioProcessEnumerator::groupAudioProcesses(c.raw, c.apps, {}, ownPID, lookup);
        EXPECT_EQ(describe(channels), c.expected) << c.what;
    }
}

TEST(AudioProcessEnumeratorTest, AGroupTakesTheFirstIconItsProcessesDeclare) {
    // The first process declares an empty icon and is skipped. The second declares "player" and
    // wins over the third's "other". No parent lookup is passed, since every process matches the
    // app by bundle ID.
    const auto channels = AudioProcessEnumerator::groupAudioProcesses(
        {declared(1, 70, "org.example.Player", ""), declared(2, 71, "org.example.Player", "", "player"),
         declared(3, 72, "org.example.Player", "", "other")},
        {app(70, "Player", "org.example.Player")}, {}, ownPID, {});
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].iconName, "player");
}

TEST(AudioProcessEnumeratorTest, PreferencesFillTheControlsAndPanIsClamped) {
    std::map<std::string, AppChannelPreference> preferences;
    // Arguments are volume 1.3, muted, pan 0, output device "usb-dac" and a bypassed EQ.
    preferences["com.x.a"] = AppChannelPreference(1.3, true, 0.0, std::string("usb-dac"), AppEQOverride::bypass());
    preferences["com.x.a"].pan = 3.0; // as a tolerant decoder might hand it over
    const auto channels = AudioProcessEnumerator::groupAudioProcesses(
        {raw(1, 10, "com.x.a", true), raw(2, 11, "com.x.b", true)}, {app(10, "A", "com.x.a"), app(11, "B", "com.x.b")},
        preferences, ownPID, {});
    // Both channels are playing, so they sort by name: A comes before B.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_DOUBLE_EQ(channels[0].volume, 1.3); // not clamped here
    EXPECT_DOUBLE_EQ(channels[0].pan, 1.0);
    EXPECT_TRUE(channels[0].isMuted);
    EXPECT_EQ(channels[0].outputDeviceUID, std::optional<std::string>("usb-dac"));
    EXPECT_EQ(channels[0].eqOverride, AppEQOverride::bypass());
    // A channel without a stored preference gets volume 1, centre pan, unmuted, no device and the
    // global EQ, with tap and metering off.
    EXPECT_DOUBLE_EQ(channels[1].volume, 1.0);
    EXPECT_DOUBLE_EQ(channels[1].pan, 0.0);
    EXPECT_FALSE(channels[1].isMuted);
    EXPECT_FALSE(channels[1].outputDeviceUID);
    EXPECT_EQ(channels[1].eqOverride, AppEQOverride::followGlobal());
    EXPECT_FALSE(channels[1].isTapActive || channels[1].isMeteringActive);
}

TEST(AudioProcessEnumeratorTest, StripsTheFirstHelperMarkerInMarkerOrder) {
    // Markers are tried in a fixed order, and the first one whose match leaves a non-empty prefix
    // wins. A bundle with no such match gives nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"com.google.Chrome.helper.Renderer", "com.google.Chrome"},
        {"com.example.renderer.helper", "com.example.renderer"}, // ".helper" is tried before ".renderer"
        {"com.Vendor.App.GPU", "com.Vendor.App"},                // case-insensitive, original case kept
        {"org.mozilla.plugincontainer", "org.mozilla"},          // a text match, not a component match
        {".helper.App.xpc", ".helper.App"},                      // an empty result moves on to the next marker
        {".helper", std::nullopt},
        {"com.apple.Music", std::nullopt},
        {"", std::nullopt},
    };
    // The bundle goes into the failure message so a failing row is named.
    for (const auto& [bundle, expected] : cases)
        EXPECT_EQ(AudioProcessEnumerator::stripHelperSuffix(bundle), expected) << bundle;
}

TEST(AudioProcessEnumeratorTest, ReadsProcessObjectsFromTheHardware) {
    SimulatedAudioHardware hw;
    // One spec is reused across several addProcess calls, so each call carries over every field
    // not reset since the previous one.
    SimulatedProcessSpec spec;
    spec.pid = 10;
    spec.bundleID = "com.x.a";
    spec.playing = true;
    const auto a = hw.addProcess(spec);
    spec.pid = 0; // listed by the layer, unusable
    hw.addProcess(spec);
    spec.pid = 11;
    // An unreadable bundle ID appears as an empty string in the raw record rather than dropping
    // the process.
    spec.bundleIDReadable = false;
    const auto b = hw.addProcess(spec);
    spec.pid = 12;
    spec.bundleIDReadable = true;
    const auto c = hw.addProcess(spec);
    spec.pid = ownPID;
    // Own-pid filtering happens later in grouping, so this process still appears in the raw list
    // and lets selfProcessObjectID find it.
    const auto self = hw.addProcess(spec);
    // A failed playing-state read for object c yields false in its raw record, while its other
    // fields stay intact.
    hw.injectFault(SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified)
                       .onObject(c)
                       .onSelector(AudioSelector::processIsRunningOutput));

    AudioProcessEnumerator enumerator(hw, {}, ownPID);
    // The pid-0 process is missing here, while the process with the unreadable bundle keeps
    // playing true from the reused spec.
    const std::vector<RawCoreAudioProcess> expected = {
        {a, 10, "com.x.a", true}, {b, 11, "", true}, {c, 12, "com.x.a", false}, {self, ownPID, "com.x.a", true}};
    EXPECT_EQ(enumerator.readRawAudioProcesses(), expected);
    EXPECT_EQ(enumerator.selfProcessObjectID(), self);

    // A one-shot failure on the process list empties the whole raw read.
    hw.injectFault(SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified)
                       .onObject(kAudioObjectSystemObject)
                       .onSelector(AudioSelector::processList));
    EXPECT_TRUE(enumerator.readRawAudioProcesses().empty());

    // Without process-tap support, there is no self object and no channels, even for a known app.
    hw.setSupportsProcessTaps(false);
    EXPECT_EQ(enumerator.selfProcessObjectID(), std::nullopt);
    EXPECT_TRUE(enumerator.activeAudioProcesses({app(10, "A", "com.x.a")}, {}).empty());
}

TEST(AudioProcessEnumeratorTest, DemoWorldFoldsIntoItsApplications) {
    // The demo world file comes from the source tree. Installing it supplies both the process
    // objects and the parent-pid lookup used below.
    auto world = SimulatedWorld::loadFile((quon::test::sourceDir() / "src/platform/sim/worlds/demo.json").string());
    ASSERT_TRUE(world) << world.error();
    SimulatedAudioHardware hw;
    ASSERT_TRUE(world->installInto(hw));
    AudioProcessEnumerator enumerator(hw, world->parentPIDLookup(), ownPID);
    // Object IDs are assigned by the hardware when the world is installed, so expected strings
    // look them up by pid rather than hard-coding them.
    const auto id = [&](std::int32_t pid) { return std::to_string(hw.processObjectIDForPID(pid)); };
    const std::vector<std::string> expected = {
        "com.google.Chrome|Google Chrome|" + id(731) + "," + id(744) + "," + id(745) + "|731,744,745|playing",
        "com.apple.Music|Music|" + id(612) + "|612|playing",
        "pid-4321|PID 4321|" + id(4321) + "|4321|playing",
        "com.apple.Safari|Safari / WebKit|" + id(802) + "|802|playing",
        "us.zoom.xos|zoom.us|" + id(905) + "|905|playing",
    };
    EXPECT_EQ(describe(enumerator.activeAudioProcesses(world->runningApps, {})), expected);

    // A process that stops playing keeps its channel only while its application runs.
    hw.setProcessPlaying(hw.processObjectIDForPID(4321), false);
    EXPECT_EQ(enumerator.activeAudioProcesses(world->runningApps, {}).size(), 4u);
}

} // namespace
} // namespace quon
