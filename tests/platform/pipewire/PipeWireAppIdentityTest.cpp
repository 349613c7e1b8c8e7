/*
 * Table-driven tests of how an app identity (pid, bundle id, name, icon name) is derived from a
 * stream node's properties and its client's. They also test declaredName, which unwraps a
 * plug-in's "Prefix [program]" name and blanks a generic one. Each case lists properties as a real
 * client sets them, along with the expected fields.
 */
#include "platform/pipewire/PipeWireAppIdentity.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using Properties = PipeWireAppIdentity::Properties;

// One case: a label for failure messages, the two property sets, and the four expected identity
// fields.
struct IdentityCase {
    const char* name;
    Properties node;
    Properties client;
    std::int32_t pid;
    std::string bundleID;
    std::string appName;
    std::string iconName;
};

// Properties as real clients set them (see the notes on PipeWire 0.3.65 and PulseAudio 16.1).
TEST(PipeWireAppIdentityTest, IdentityOfRealClients) {
    // Rules these cases fix: the pid comes from application.process.id on the node or the client,
    // and a non-numeric value gives 0. pipewire.sec.pid is never used. A portal app id beats
    // application.flatpak.id, which beats application.id; otherwise the process binary is used.
    // The node's application.name wins over the client's. Both icon-name and icon_name keys are
    // read.
    const IdentityCase cases[] = {
        {"paplay through the pulse protocol (a sink input: no client)",
         {{"application.name", "paplay"}, {"application.process.id", "42"}, {"application.process.binary", "pacat"}},
         {},
         42,
         "pacat",
         "paplay",
         ""},
        {"a native client writes PipeWire's key for the icon",
         {{"application.name", "Player"}, {"application.icon-name", "org.example.Player"}},
         {{"application.process.id", "41"}, {"application.process.binary", "player"}},
         41,
         "player",
         "Player",
         "org.example.Player"},
        {"pw-play, the pid and binary on its client",
         {{"application.name", "pw-play"}, {"node.name", "pw-play"}, {"media.role", "Music"}},
         {{"application.process.id", "43"}, {"application.process.binary", "pw-cat"}, {"application.name", "pw-cat"}},
         43,
         "pw-cat",
         "pw-play",
         ""},
        {"mpv declares its id and icon",
         {{"application.name", "mpv"},
          {"application.id", "mpv"},
          {"application.icon_name", "mpv"},
          {"application.process.id", "44"},
          {"application.process.binary", "mpv"}},
         {},
         44,
         "mpv",
         "mpv",
         "mpv"},
        {"aplay through the ALSA plug-in: the plug-in's name holds the program's",
         {{"application.name", "PipeWire ALSA [aplay]"}, {"node.name", "ALSA Playback"}},
         {{"application.process.id", "45"}, {"application.process.binary", "aplay"}},
         45,
         "aplay",
         "aplay",
         ""},
        {"PulseAudio's ALSA plug-in does the same",
         {{"application.name", "ALSA plug-in [speaker-test]"}, {"application.process.id", "46"}},
         {},
         46,
         "",
         "speaker-test",
         ""},
        {"gst-launch-1.0 with pipewiresink declares no name",
         {{"media.name", "playbin"}, {"node.name", "gst-launch-1.0"}},
         {{"application.process.id", "47"}, {"application.process.binary", "gst-launch-1.0"}},
         47,
         "gst-launch-1.0",
         "gst-launch-1.0",
         ""},
        {"SDL's made-up name gives way to the executable",
         {{"application.name", "SDL Application"}, {"media.role", "Game"}},
         {{"application.process.id", "48"}, {"application.process.binary", "supertux2"}},
         48,
         "supertux2",
         "supertux2",
         ""},
        {"a Flatpak client: the portal's app id before its own",
         {{"application.name", "Radio"}, {"application.id", "radio"}},
         {{"pipewire.access.portal.app_id", "org.example.Radio"},
          {"application.process.id", "2"},
          {"application.icon_name", "org.example.Radio"}},
         2,
         "org.example.Radio",
         "Radio",
         "org.example.Radio"},
        {"a Flatpak id that a client states itself",
         {{"application.flatpak.id", "org.example.Chat"}, {"application.id", "chat"}, {"application.process.id", "49"}},
         {},
         49,
         "org.example.Chat",
         "",
         ""},
        {"no usable pid (pipewire.sec.pid is the server's through pipewire-pulse)",
         {{"application.process.id", "x1"}},
         {{"pipewire.sec.pid", "99"}},
         0,
         "",
         "",
         ""},
    };
    // Each expectation streams the case's label, so a failure names its row.
    for (const auto& c : cases) {
        const auto identity = PipeWireAppIdentity::of(c.node, c.client);
        EXPECT_EQ(identity.pid, c.pid) << c.name;
        EXPECT_EQ(identity.bundleID, c.bundleID) << c.name;
        EXPECT_EQ(identity.name, c.appName) << c.name;
        EXPECT_EQ(identity.iconName, c.iconName) << c.name;
    }
}

TEST(PipeWireAppIdentityTest, OnlyAPlugInsOwnPatternIsUnwrapped) {
    // Only the ALSA plug-in's own prefix with a non-empty, closed bracket is unwrapped. Brackets
    // elsewhere in a name are kept, "SDL Application" becomes empty, and an empty name stays
    // empty.
    EXPECT_EQ(PipeWireAppIdentity::declaredName("PipeWire ALSA [aplay]"), "aplay");
    EXPECT_EQ(PipeWireAppIdentity::declaredName("PipeWire ALSA []"), "PipeWire ALSA []");
    EXPECT_EQ(PipeWireAppIdentity::declaredName("PipeWire ALSA [x"), "PipeWire ALSA [x");
    EXPECT_EQ(PipeWireAppIdentity::declaredName("My [Band] Player"), "My [Band] Player");
    EXPECT_EQ(PipeWireAppIdentity::declaredName("SDL Application"), "");
    EXPECT_EQ(PipeWireAppIdentity::declaredName(""), "");
}

} // namespace
} // namespace quon
