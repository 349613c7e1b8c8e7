#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace quon {

// Icons for QML, drawn in one colour: "image://symbol/<design symbol>/<rrggbb or aarrggbb>".
// A design symbol ("speaker.wave.2") is looked up as its freedesktop symbolic icon in the
// desktop's theme, then among the application's own SVG icons, so that the popover looks right
// with or without an icon theme; either is recoloured to the requested colour.
class SymbolImageProvider : public QQuickImageProvider {
public:
    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

    // The freedesktop icon name the design symbol maps to (empty when there is none).
    static QString freedesktopName(const QString& symbol);
    // The application's own SVG for the symbol, rendered at `size`; null when it has none.
    static QImage ownIcon(const QString& symbol, QSize size);
};

// Application icons: "image://appicon/theme:<icon name>" from the desktop's theme, or
// "image://appicon/file:<absolute path>" from an image file; the generic application symbol when
// neither gives an image.
class AppIconImageProvider : public QQuickImageProvider {
public:
    AppIconImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace quon
