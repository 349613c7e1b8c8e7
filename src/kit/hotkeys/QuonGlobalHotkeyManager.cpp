/*
 * Keeps the action table in a shared State that press handling reaches only through a weak
 * pointer. The backend's thread posts a task, and the task looks the id up on the main loop.
 */
#include "kit/hotkeys/QuonGlobalHotkeyManager.h"

#include "kit/logging/QuonAppLogger.h"

namespace quon {

QuonGlobalHotkeyManager::QuonGlobalHotkeyManager(std::shared_ptr<QuonHotkeyBackend> backend, MainLoop& mainLoop,
                                                 QuonAppLogger* logger)
    : backend_(std::move(backend)), mainLoop_(mainLoop), logger_(logger) {
    // Captures the weak state and the loop instead of this, so nothing in the handler points at
    // the manager object.
    backend_->setPressHandler([weak = std::weak_ptr<State>(state_), &loop = mainLoop_](QuonHotKeyID id) {
        return handlePress(weak, loop, id);
    });
}

QuonGlobalHotkeyManager::~QuonGlobalHotkeyManager() {
    unregisterAll();
    backend_->setPressHandler({});
}

bool QuonGlobalHotkeyManager::handlePress(const std::weak_ptr<State>& state, MainLoop& mainLoop, QuonHotKeyID id) {
    // A press under another signature is returned unhandled, so other listeners can take it.
    if (id.signature != quonHotkeySignature) return false;
    mainLoop.post([state, key = id.id] {
        const auto alive = state.lock();
        if (!alive) return;
        const auto it = alive->handlers.find(key);
        if (it == alive->handlers.end()) return;
        // A copy: the action may unregister itself.
        const Action action = it->second;
        action();
    });
    return true;
}

std::optional<std::uint32_t> QuonGlobalHotkeyManager::registerHotKey(const QuonHotkeyDescriptor& descriptor,
                                                                     Action action) {
    // The id is taken before the backend is asked, so a refused combination still uses up its id.
    const std::uint32_t id = nextID_++;
    auto registered = backend_->registerHotKey(descriptor, {quonHotkeySignature, id});
    if (!registered) {
        if (logger_)
            logger_->warn("global shortcut " + descriptor.displayText() + " not registered: " + registered.error(),
                          "hotkeys");
        return std::nullopt;
    }
    // The action is stored only after the backend has accepted the combination.
    state_->handlers[id] = std::move(action);
    return id;
}

void QuonGlobalHotkeyManager::unregister(std::uint32_t id) {
    // Only ids this manager holds reach the backend; an unknown id does nothing.
    if (state_->handlers.erase(id) > 0) backend_->unregisterHotKey({quonHotkeySignature, id});
}

void QuonGlobalHotkeyManager::unregisterAll() {
    for (const auto& [id, action] : state_->handlers)
        backend_->unregisterHotKey({quonHotkeySignature, id});
    state_->handlers.clear();
}

} // namespace quon
