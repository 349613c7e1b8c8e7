/*
 * Drives QuonGlobalHotkeyManager with an in-memory backend and a hand-run main loop. The manager
 * grabs combinations on the backend and installs a press handler there. For a press with a known
 * id, the handler returns true and queues the action as a loop task, so an action runs only when
 * the test runs the loop. The tests cover id numbering, duplicate grabs, unregistering, foreign
 * signatures, destruction with a press still queued, and a backend that is unavailable.
 */
#include "kit/hotkeys/QuonGlobalHotkeyManager.h"
#include "runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace quon {
namespace {

// Holds combinations like the system does: one holder per combination.
class FakeHotkeyBackend final : public QuonHotkeyBackend {
public:
    [[nodiscard]] std::string name() const override { return "fake"; }
    [[nodiscard]] std::optional<std::string> unavailableReason() const override { return std::nullopt; }
    // Refuses a combination that any id already holds, as a real grab would, which is what makes
    // the duplicate test fail.
    Result<void, std::string> registerHotKey(const QuonHotkeyDescriptor& descriptor, QuonHotKeyID id) override {
        for (const auto& [held, holder] : grabs)
            if (held == descriptor) return fail(std::string("already grabbed"));
        grabs.emplace_back(descriptor, id);
        return {};
    }
    // Records the id even when no grab matched, so the released list shows every call the manager
    // made.
    void unregisterHotKey(QuonHotKeyID id) override {
        std::erase_if(grabs, [&](const auto& grab) { return grab.second == id; });
        released.push_back(id.id);
    }
    void setPressHandler(PressHandler newHandler) override { handler = std::move(newHandler); }

    // What the system would deliver for a key press: nothing when the combination is not held.
    std::optional<bool> press(const QuonHotkeyDescriptor& descriptor) {
        for (const auto& [held, holder] : grabs)
            if (held == descriptor) return handler ? std::optional(handler(holder)) : std::nullopt;
        return std::nullopt;
    }

    // Each held combination paired with the id it was grabbed under; tests inspect it directly.
    std::vector<std::pair<QuonHotkeyDescriptor, QuonHotKeyID>> grabs;
    std::vector<std::uint32_t> released;
    // Empty until the manager installs one; the destruction test checks that it is cleared again.
    PressHandler handler;
};

// The fake only compares descriptors, so all that matters here is that these three differ.
constexpr QuonHotkeyDescriptor kM{46, 0x1900};
constexpr QuonHotkeyDescriptor kZero{29, 0x1900};
constexpr QuonHotkeyDescriptor kK{40, 0x1900};

class HotkeyManagerTest : public ::testing::Test {
protected:
    ManualMainLoop loop;
    std::shared_ptr<FakeHotkeyBackend> backend = std::make_shared<FakeHotkeyBackend>();
    std::vector<std::string> ran;
    // Each action appends its name to ran, so tests can read which actions ran and in what order.
    QuonGlobalHotkeyManager::Action record(std::string name) {
        return [this, name] { ran.push_back(name); };
    }
};

TEST_F(HotkeyManagerTest, PressRunsTheActionLaterOnTheMainLoop) {
    QuonGlobalHotkeyManager manager(backend, loop);
    // Ids start at 1 and grow by one with each registration.
    EXPECT_EQ(manager.registerHotKey(kM, record("popover")), 1u);
    EXPECT_EQ(manager.registerHotKey(kZero, record("panic")), 2u);
    EXPECT_EQ(manager.registerHotKey(kK, record("mic")), 3u);

    // true means the press was claimed; the action itself is only queued.
    EXPECT_EQ(backend->press(kZero), true);
    EXPECT_TRUE(ran.empty()) << "the action runs in a main-loop task, not inside the event handler";
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"panic"}));
}

TEST_F(HotkeyManagerTest, SameCombinationTwiceFailsAndTheFirstKeepsWorking) {
    QuonGlobalHotkeyManager manager(backend, loop);
    ASSERT_EQ(manager.registerHotKey(kM, record("first")), 1u);
    // The fake refuses kM because it is already held, and the manager reports nullopt.
    EXPECT_EQ(manager.registerHotKey(kM, record("second")), std::nullopt);
    // The failed registration consumed its id.
    EXPECT_EQ(manager.registerHotKey(kK, record("mic")), 3u);

    backend->press(kM);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST_F(HotkeyManagerTest, AfterUnregisterAllFormerShortcutsDoNothingAndIdsContinue) {
    QuonGlobalHotkeyManager manager(backend, loop);
    ASSERT_TRUE(manager.registerHotKey(kM, record("popover")));
    ASSERT_TRUE(manager.registerHotKey(kZero, record("panic")));
    // A press already queued when everything is unregistered finds no action.
    backend->press(kZero);
    manager.unregisterAll();
    // The backend has no grabs left, so the next press of kZero never reaches the handler.
    EXPECT_TRUE(backend->grabs.empty());
    EXPECT_EQ(backend->press(kZero), std::nullopt);
    // This runs the task queued before unregisterAll, and that task finds no action.
    loop.runUntilIdle();
    EXPECT_TRUE(ran.empty());

    // The id counter is not reset by unregisterAll.
    EXPECT_EQ(manager.registerHotKey(kZero, record("panic again")), 3u);
    backend->press(kZero);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"panic again"}));
}

TEST_F(HotkeyManagerTest, UnregisterOneKeepsTheOthers) {
    QuonGlobalHotkeyManager manager(backend, loop);
    const auto m = manager.registerHotKey(kM, record("popover"));
    ASSERT_TRUE(manager.registerHotKey(kK, record("mic")));
    manager.unregister(*m);
    manager.unregister(99); // unknown: ignored, nothing released
    // Only the known id was passed to the backend.
    EXPECT_EQ(backend->released, (std::vector<std::uint32_t>{*m}));
    EXPECT_EQ(backend->press(kM), std::nullopt);
    backend->press(kK);
    loop.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"mic"}));
}

TEST_F(HotkeyManagerTest, PressWithAnotherSignatureIsLeftUnhandled) {
    QuonGlobalHotkeyManager manager(backend, loop);
    ASSERT_TRUE(manager.registerHotKey(kM, record("popover")));
    // A foreign signature gives false, leaving the press to whoever else handles it.
    EXPECT_FALSE(backend->handler({0x41424344, 1}));
    EXPECT_TRUE(backend->handler({quonHotkeySignature, 42})) << "an unknown id is handled and does nothing";
    loop.runUntilIdle();
    EXPECT_TRUE(ran.empty());
}

TEST_F(HotkeyManagerTest, DestroyedManagerReleasesItsKeysAndIgnoresQueuedPresses) {
    // Held in a unique_ptr so the manager can be destroyed while the loop and backend live on.
    auto manager = std::make_unique<QuonGlobalHotkeyManager>(backend, loop);
    ASSERT_TRUE(manager->registerHotKey(kM, record("popover")));
    backend->press(kM);
    // Destroyed while a press task is still queued on the loop.
    manager.reset();
    EXPECT_TRUE(backend->grabs.empty());
    EXPECT_FALSE(backend->handler) << "the press handler is removed with the manager";
    loop.runUntilIdle();
    EXPECT_TRUE(ran.empty());
}

TEST_F(HotkeyManagerTest, UnavailableDesktopSaysSoAndRegistersNothing) {
    // A backend that reports a reason, so the manager registers nothing and passes the reason on.
    QuonGlobalHotkeyManager manager(std::make_shared<QuonUnavailableHotkeyBackend>("no display"), loop);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.unavailableReason(), "no display");
    EXPECT_EQ(manager.registerHotKey(kM, record("popover")), std::nullopt);
    EXPECT_EQ(manager.registeredCount(), 0u);
}

} // namespace
} // namespace quon
