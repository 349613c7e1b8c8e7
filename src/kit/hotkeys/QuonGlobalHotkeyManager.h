#pragma once

#include "kit/hotkeys/QuonHotkeyBackend.h"
#include "kit/hotkeys/QuonHotkeyDescriptor.h"
#include "runtime/MainLoop.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quon {

class QuonAppLogger;

// System-wide keyboard shortcuts that work while another application is in front; each press runs
// its action on the main loop.
//
// Threads: create, register and unregister on the main loop's thread (the maps are not locked).
// Presses arrive on the backend's thread; each one with the 'QUON' signature becomes a main-loop
// task that looks its id up when it runs, so an action unregistered in between never runs, and a
// task still queued when the manager is gone does nothing.
class QuonGlobalHotkeyManager {
public:
    using Action = std::function<void()>;

    // Installs the press handler on `backend` (shared: the backend may outlive the manager).
    QuonGlobalHotkeyManager(std::shared_ptr<QuonHotkeyBackend> backend, MainLoop& mainLoop,
                            QuonAppLogger* logger = nullptr);
    // Unregisters every hot key and removes the press handler first, so that no press reaches a
    // destroyed manager.
    ~QuonGlobalHotkeyManager();
    QuonGlobalHotkeyManager(const QuonGlobalHotkeyManager&) = delete;
    QuonGlobalHotkeyManager& operator=(const QuonGlobalHotkeyManager&) = delete;

    // Takes the next id (ids are never reused within a run, also when registering fails) and
    // registers the combination under it. Absent when the system refuses the combination.
    std::optional<std::uint32_t> registerHotKey(const QuonHotkeyDescriptor& descriptor, Action action);
    void unregister(std::uint32_t id);
    // Unregisters everything; the next registration continues with the next id.
    void unregisterAll();

    // False when the desktop offers no way to register global shortcuts; the reason says why.
    [[nodiscard]] bool isAvailable() const { return !backend_->unavailableReason().has_value(); }
    [[nodiscard]] std::optional<std::string> unavailableReason() const { return backend_->unavailableReason(); }
    [[nodiscard]] std::string backendName() const { return backend_->name(); }
    [[nodiscard]] std::size_t registeredCount() const { return state_->handlers.size(); }

private:
    struct State {
        std::map<std::uint32_t, Action> handlers;
    };
    static bool handlePress(const std::weak_ptr<State>& state, MainLoop& mainLoop, QuonHotKeyID id);

    std::shared_ptr<QuonHotkeyBackend> backend_;
    MainLoop& mainLoop_;
    QuonAppLogger* logger_;
    std::uint32_t nextID_ = 1;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace quon
