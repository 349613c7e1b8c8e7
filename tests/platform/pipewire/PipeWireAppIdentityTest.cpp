#include "platform/pipewire/PipeWireAppIdentity.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using Properties = PipeWireAppIdentity::Properties;

struct IdentityCase {
    const char* name;
    Properties node;
    Properties client;
    std::optional<std::string> desktopFile;
    std::int32_t pid;
    std::string bundleID;
};

TEST(PipeWireAppIdentityTest, BundleIDFollowsTheDocumentedOrder) {
    const Properties binaryOnly{{"application.process.id", "42"}, {"application.process.binary", "player"}};
    const IdentityCase cases[] = {
        {"binary name last", binaryOnly, {}, std::nullopt, 42, "player"},
        {"desktop id before the binary", binaryOnly, {}, "org.example.Player", 42, "org.example.Player"},
        {"application.id before the desktop id",
         {{"application.process.id", "42"}, {"application.id", "org.example.Id"}},
         {},
         "org.example.Player",
         42,
         "org.example.Id"},
        {"flatpak id first",
         {{"application.process.id", "42"}, {"application.id", "org.example.Id"}},
         {{"pipewire.access.portal.app_id", "org.example.Flat"}},
         "org.example.Player",
         42,
         "org.example.Flat"},
        {"pid and binary from the client when the node lacks them",
         {},
         {{"application.process.id", "7"}, {"application.process.binary", "helper"}},
         std::nullopt,
         7,
         "helper"},
        {"no usable pid", {{"application.process.id", "x1"}}, {{"pipewire.sec.pid", "99"}}, std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        auto lookup = [&](std::int32_t) { return c.desktopFile; };
        const auto identity = PipeWireAppIdentity::of(c.node, c.client, lookup);
        EXPECT_EQ(identity.pid, c.pid) << c.name;
        EXPECT_EQ(identity.bundleID, c.bundleID) << c.name;
    }
}

TEST(PipeWireAppIdentityTest, DesktopIDIsTheFileNameWithoutItsSuffix) {
    EXPECT_EQ(PipeWireAppIdentity::desktopIDFromPath("/usr/share/applications/org.example.App.desktop"),
              "org.example.App");
    EXPECT_EQ(PipeWireAppIdentity::desktopIDFromPath("firefox.desktop"), "firefox");
    EXPECT_EQ(PipeWireAppIdentity::desktopIDFromPath(".desktop"), ".desktop");
    EXPECT_EQ(PipeWireAppIdentity::desktopIDFromPath(""), "");
    EXPECT_FALSE(PipeWireAppIdentity::desktopFileOfProcess(-1));
}

} // namespace
} // namespace quon
