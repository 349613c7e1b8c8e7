#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

namespace quon {

// The tray symbol: three horizontal sliders with their knobs at different places.
struct StatusIcon {
    // The colour of the active mixer (something is tapped, the master equaliser runs, or mono is on).
    static QColor activeColor() { return QColor::fromRgbF(1.0f, 0.45f, 0.38f, 1.0f); }
    // The idle colour of the drawn fallback; panels normally show the theme icon instead.
    static QColor idleColor() { return QColor(190, 190, 190); }
    // The freedesktop icon the idle item asks the panel's theme for.
    static constexpr const char* idleThemeIconName = "multimedia-volume-control";

    static QImage draw(int size, const QColor& color);
    static QIcon icon(const QColor& color);
};

} // namespace quon
