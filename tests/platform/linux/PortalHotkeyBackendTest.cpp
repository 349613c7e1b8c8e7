#include "platform/linux/PortalHotkeyBackend.h"
#include "support/PrivateSessionBus.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quon {
namespace {

// A bus without a desktop portal: the backend says so instead of pretending to register.
TEST(PortalHotkeyBackendTest, AbsentPortalIsReportedAndTheDefaultFallsBackToUnavailable) {
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    auto portal = PortalHotkeyBackend::connect(bus.address());
    ASSERT_FALSE(portal.ok());
    EXPECT_NE(portal.error().find("no GlobalShortcuts"), std::string::npos) << portal.error();

    // A Wayland session without the portal and without X11: unavailable, and the reason names both.
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display != nullptr ? display : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-quon-test", 1);
    ::unsetenv("DISPLAY");
    const auto backend = makeDefaultHotkeyBackend();
    ::unsetenv("WAYLAND_DISPLAY");
    if (display != nullptr) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    ASSERT_TRUE(backend->unavailableReason().has_value());
    EXPECT_NE(backend->unavailableReason()->find("GlobalShortcuts"), std::string::npos)
        << *backend->unavailableReason();
    EXPECT_NE(backend->unavailableReason()->find("DISPLAY"), std::string::npos) << *backend->unavailableReason();
    EXPECT_FALSE(backend->registerHotKey({29, 0x1900}, {quonHotkeySignature, 1}).ok());
}

} // namespace
} // namespace quon
