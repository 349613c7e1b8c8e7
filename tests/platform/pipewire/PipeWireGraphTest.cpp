#include "platform/pipewire/PipeWireGraph.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(PipeWireGraphTest, PlaybackPortsComeInChannelOrderWhateverTheirGlobalIDs) {
    std::map<std::uint32_t, pw::Port> ports;
    auto add = [&](std::uint32_t id, std::uint32_t node, std::uint32_t index, bool output, bool monitor,
                   const char* channel) { ports[id] = {id, index, node, output, monitor, channel, ""}; };
    // As a daemon registered a null sink's ports once: monitors first, then playback_FR before
    // playback_FL. The first output buffer must still go to the left channel.
    add(36, 43, 0, true, true, "FL");
    add(38, 43, 1, true, true, "FR");
    add(40, 43, 1, false, false, "FR");
    add(41, 43, 0, false, false, "FL");
    add(45, 44, 0, false, false, "FL"); // another node

    std::vector<std::string> channels;
    for (const pw::Port* port : pw::playbackPortsInOrder(ports, 43))
        channels.push_back(port->channel);
    EXPECT_EQ(channels, (std::vector<std::string>{"FL", "FR"}));
    EXPECT_TRUE(pw::playbackPortsInOrder(ports, 99).empty());
}

} // namespace
} // namespace quon
