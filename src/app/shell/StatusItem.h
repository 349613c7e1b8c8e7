#pragma once

#include <QPoint>

#include <functional>
#include <string>
#include <vector>

namespace quon {

// One entry of the tray item's menu. Separators carry no text or action.
struct MenuBarMenuItem {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool isSeparator = false;
    std::function<void()> action;
};

// How the tray item looks: active draws the icon in the accent colour, idle follows the panel's
// own icon theme.
struct StatusItemAppearance {
    bool active = false;
    std::string tooltip;
    bool operator==(const StatusItemAppearance&) const = default;
};

// The input a tray item reports. Positions are screen coordinates; `anchorKnown` is false when
// the host did not say where the item is.
struct StatusItemEvents {
    std::function<void(QPoint anchor, bool anchorKnown)> activate;          // primary click
    std::function<void(QPoint anchor, bool anchorKnown)> secondaryActivate; // middle click
    std::function<void(QPoint anchor, bool anchorKnown)> contextMenu;       // right click, menu of our own
    std::function<void(int delta, bool vertical)> scroll;                   // wheel over the item
    std::function<std::vector<MenuBarMenuItem>()> menuItems;                // built fresh at each opening
};

// A tray item: a StatusNotifierItem on the session bus, or Qt's own tray icon as a fallback.
// Main thread only.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setEvents(StatusItemEvents events) = 0;
    virtual void render(const StatusItemAppearance& appearance) = 0;
    // The menu's content may have changed (hosts that keep a menu open re-read it).
    virtual void menuChanged() = 0;
    // Takes the item off the panel for good.
    virtual void remove() = 0;
    // A short name for logs ("StatusNotifierItem").
    [[nodiscard]] virtual std::string kind() const = 0;
};

} // namespace quon
