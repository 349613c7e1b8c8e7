#pragma once

#include <QPoint>

#include <functional>

namespace quon {

// What the menu-bar controller needs of the popover window. The application's popover window
// implements it through a small adapter.
class PopoverHost {
public:
    virtual ~PopoverHost() = default;

    // Shows the popover near `anchor` (screen coordinates of the tray item) when `anchorKnown`,
    // else where the desktop puts such windows; when already shown, brings it to the front.
    virtual void showAt(QPoint anchor, bool anchorKnown) = 0;
    virtual void hide() = 0;
    [[nodiscard]] virtual bool isVisible() const = 0;
    // Called after every hide, whatever the cause (hide(), focus loss, the window manager).
    virtual void setHiddenCallback(std::function<void()> callback) = 0;
};

} // namespace quon
