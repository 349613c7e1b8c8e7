// ctest-label: concurrency
#include "platform/linux/X11HotkeyBackend.h"
#include "kit/hotkeys/QuonGlobalHotkeyManager.h"
#include "runtime/ManualMainLoop.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace quon {
namespace {

constexpr QuonHotkeyDescriptor kZero{29, 0x1900}; // Ctrl+Alt+Super+0
constexpr QuonHotkeyDescriptor kK{40, 0x1900};    // Ctrl+Alt+Super+K

// Each test gets its own virtual X display, an X11 backend connected to it, and a hotkey manager
// that delivers presses through the manual main loop; fired records callback labels in the order
// they ran.
class X11HotkeyBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_FAIL in SetUp ends the test before its body runs when the display could not start.
        if (xvfb.display().empty()) GTEST_FAIL() << xvfb.error();
        auto connected = X11HotkeyBackend::connect(xvfb.display());
        ASSERT_TRUE(connected.ok()) << connected.error();
        // The backend is shared between the manager and the tests that call it directly.
        backend = connected.value();
        manager = std::make_unique<QuonGlobalHotkeyManager>(backend, loop);
    }

    // Runs the main loop until `done` holds; generous, a loaded machine may be slow to deliver.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Sleeps only when a pass of the loop returns 0, so a busy loop is pumped without
            // pause.
            if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    test::XvfbDisplay xvfb;
    ManualMainLoop loop;
    std::shared_ptr<X11HotkeyBackend> backend;
    std::unique_ptr<QuonGlobalHotkeyManager> manager;
    std::vector<std::string> fired;
};

TEST_F(X11HotkeyBackendTest, SynthesisedShortcutFiresWithAndWithoutLockKeys) {
    ASSERT_TRUE(manager->isAvailable());
    ASSERT_TRUE(manager->registerHotKey(kZero, [this] { fired.push_back("panic"); }));
    // Plain, then with Caps Lock lit, then with Num Lock lit as well.
    for (const char* lockKey : {"", "Caps_Lock", "Num_Lock"}) {
        // Lock keys are pressed once and never pressed again, so in the third pass Caps Lock and
        // Num Lock are both lit.
        if (*lockKey != '\0') {
            ASSERT_TRUE(xvfb.key(lockKey));
        }
        // Counting from before each press, every pass expects exactly one more firing.
        const std::size_t before = fired.size();
        ASSERT_TRUE(xvfb.key("ctrl+alt+super+0"));
        EXPECT_TRUE(runUntil([&] { return fired.size() == before + 1; })) << "lock key: " << lockKey;
    }
}

TEST_F(X11HotkeyBackendTest, UnregisteredShortcutNoLongerFires) {
    const auto zero = manager->registerHotKey(kZero, [this] { fired.push_back("panic"); });
    ASSERT_TRUE(zero);
    manager->unregister(*zero);
    ASSERT_TRUE(manager->registerHotKey(kK, [this] { fired.push_back("mic"); }));
    // Events arrive in order: once K has fired, the earlier 0 would have too.
    ASSERT_TRUE(xvfb.key("ctrl+alt+super+0"));
    ASSERT_TRUE(xvfb.key("ctrl+alt+super+k"));
    ASSERT_TRUE(runUntil([&] { return !fired.empty(); }));
    // Only the label of K is present: the press of 0 after its removal fired nothing.
    EXPECT_EQ(fired, (std::vector<std::string>{"mic"}));
}

TEST_F(X11HotkeyBackendTest, CombinationHeldElsewhereIsRefused) {
    ASSERT_TRUE(manager->registerHotKey(kZero, [] {}));
    EXPECT_FALSE(manager->registerHotKey(kZero, [] {})) << "the same combination twice in one program";

    // A second connection to the same display acts as another X client.
    auto other = X11HotkeyBackend::connect(xvfb.display());
    ASSERT_TRUE(other.ok());
    auto refused = other.value()->registerHotKey(kZero, {quonHotkeySignature, 1});
    ASSERT_FALSE(refused.ok()) << "another X client holds the combination";
    EXPECT_NE(refused.error().find("another program"), std::string::npos) << refused.error();
    // The refused client released its partial grabs: once the first releases, the second can take it.
    manager->unregisterAll();
    EXPECT_TRUE(other.value()->registerHotKey(kZero, {quonHotkeySignature, 2}).ok());
}

// An empty display name fails with a message mentioning DISPLAY; an unreachable one fails with a
// message naming that display.
TEST(X11HotkeyBackendConnectTest, NoDisplayIsAClearError) {
    auto missing = X11HotkeyBackend::connect(std::string(""));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("DISPLAY"), std::string::npos);
    auto unreachable = X11HotkeyBackend::connect(std::string(":987"));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_NE(unreachable.error().find(":987"), std::string::npos);
}

} // namespace
} // namespace quon
