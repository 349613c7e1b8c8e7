// Held levels on a real PipeWire session: the native test player turning its own stream down, and
// the microphone's level moved by pactl (through pipewire-pulse) from outside, are put back by the
// hold service.

#include "platform/pipewire/PipeWireBackendFixture.h"
#include "support/LevelHoldChecks.h"

namespace quon {
namespace {

class PipeWireLevelHoldTest : public test::PipeWireBackendTest {};

TEST_F(PipeWireLevelHoldTest, APlayersOwnVolumeChangeIsPutBackWhileHeld) {
    connect();
    startPlayer();
    const auto channel = playerChannel();
    ASSERT_TRUE(channel);
    const auto after = test::expectStreamVolumeHeld(session, *hardware, channel->processObjectID());
    ASSERT_TRUE(after);
    EXPECT_LT(*after, 100.0);
    RecordProperty("restoreMilliseconds", std::to_string(*after));
}

TEST_F(PipeWireLevelHoldTest, AMicrophoneLevelSetFromOutsideIsPutBackWhileHeld) {
    ASSERT_EQ(
        session.run("pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=mic >/dev/null"), 0);
    connect();
    const auto after = test::expectSourceLevelHeld(session, *hardware, *devices, "mic");
    ASSERT_TRUE(after);
    EXPECT_LT(*after, 100.0);
    RecordProperty("restoreMilliseconds", std::to_string(*after));
}

} // namespace
} // namespace quon
