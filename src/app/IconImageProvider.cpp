/*
 * Provides images for two Qt image providers: symbol icons tinted to a colour named in the id, and
 * application icons taken from the icon theme or from a file. A symbol is looked up first as an
 * SVG among the bundled resources, then as the freedesktop theme icon mapped from its name, and
 * last as the bundled "app.fill". Application icons that cannot be loaded fall back to that same
 * "app.fill" in translucent white. Both providers report the final image size through the size
 * pointer when one is given.
 */
#include "IconImageProvider.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QSvgRenderer>

namespace quon {

namespace {

QSize effectiveSize(const QSize& requested) {
    // A requested width of zero or less becomes 32, and a missing height takes the width: (0,0)
    // gives 32x32, (48,-1) gives 48x48, and (0,20) gives 32x20.
    const int w = requested.width() > 0 ? requested.width() : 32;
    const int h = requested.height() > 0 ? requested.height() : w;
    return {w, h};
}

QImage tinted(QImage image, const QColor& color) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // SourceIn keeps each pixel's alpha and replaces its colour, so the result is the icon's
    // silhouette in the given colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

} // namespace

QString SymbolImageProvider::freedesktopName(const QString& symbol) {
    // Several symbols share one theme name. An unlisted symbol yields an empty string, which
    // requestImage takes as no theme icon.
    static const QHash<QString, QString> names = {
        {QStringLiteral("speaker.wave.2"), QStringLiteral("audio-volume-high-symbolic")},
        {QStringLiteral("speaker.slash.fill"), QStringLiteral("audio-volume-muted-symbolic")},
        {QStringLiteral("speaker.slash"), QStringLiteral("audio-volume-muted-symbolic")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh-symbolic")},
        {QStringLiteral("arrow.uturn.backward"), QStringLiteral("edit-undo-symbolic")},
        {QStringLiteral("arrow.counterclockwise"), QStringLiteral("edit-undo-symbolic")},
        {QStringLiteral("power"), QStringLiteral("system-shutdown-symbolic")},
        {QStringLiteral("gearshape"), QStringLiteral("emblem-system-symbolic")},
        {QStringLiteral("mic.fill"), QStringLiteral("audio-input-microphone-symbolic")},
        {QStringLiteral("mic.slash.fill"), QStringLiteral("microphone-disabled-symbolic")},
        {QStringLiteral("checkmark"), QStringLiteral("object-select-symbolic")},
        {QStringLiteral("xmark"), QStringLiteral("window-close-symbolic")},
        {QStringLiteral("plus"), QStringLiteral("list-add-symbolic")},
        {QStringLiteral("plus.circle"), QStringLiteral("list-add-symbolic")},
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start-symbolic")},
        {QStringLiteral("globe"), QStringLiteral("web-browser-symbolic")},
        {QStringLiteral("chevron.down"), QStringLiteral("pan-down-symbolic")},
        {QStringLiteral("chevron.right"), QStringLiteral("pan-end-symbolic")},
        {QStringLiteral("laptopcomputer"), QStringLiteral("computer-symbolic")},
        {QStringLiteral("airpodspro"), QStringLiteral("audio-headphones-symbolic")},
        {QStringLiteral("hifispeaker"), QStringLiteral("audio-speakers-symbolic")},
        {QStringLiteral("cable.connector"), QStringLiteral("audio-card-symbolic")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning-symbolic")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-ok-symbolic")},
        {QStringLiteral("lock.fill"), QStringLiteral("changes-prevent-symbolic")},
        {QStringLiteral("ellipsis"), QStringLiteral("view-more-symbolic")},
    };
    return names.value(symbol);
}

QImage SymbolImageProvider::ownIcon(const QString& symbol, QSize size) {
    // For example, "gearshape" is looked for as ":/QuonMixer/icons/gearshape.svg".
    QFile file(QStringLiteral(":/QuonMixer/icons/%1.svg").arg(symbol));
    if (!file.exists()) return {};
    QSvgRenderer renderer(file.fileName());
    if (!renderer.isValid()) return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The drawing is stretched over the whole image, and the transparent fill keeps any area it
    // leaves bare clear.
    renderer.render(&painter);
    return image;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // Everything after the last slash is the colour: "mic.fill/ff0000" gives the symbol "mic.fill"
    // in red. A colour that does not parse leaves the icon white.
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString symbol = slash < 0 ? id : id.left(slash);
    QColor color(Qt::white);
    if (slash >= 0) {
        const QColor parsed(QLatin1Char('#') + id.mid(slash + 1));
        if (parsed.isValid()) color = parsed;
    }
    const QSize target = effectiveSize(requestedSize);
    // Our own icons first where we have one: they are drawn for this design. The theme fills in
    // the rest.
    QImage image = ownIcon(symbol, target);
    if (image.isNull()) {
        const QString name = freedesktopName(symbol);
        if (!name.isEmpty() && QIcon::hasThemeIcon(name)) image = QIcon::fromTheme(name).pixmap(target).toImage();
    }
    // If even "app.fill" is missing from the resources, the image stays null.
    if (image.isNull()) image = ownIcon(QStringLiteral("app.fill"), target);
    // The size is taken before tinting, which does not change it.
    if (size != nullptr) *size = image.size();
    return tinted(std::move(image), color);
}

QImage AppIconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize target = effectiveSize(requestedSize);
    QImage image;
    if (id.startsWith(QLatin1String("theme:"))) {
        // The prefixes "theme:" and "file:" are 6 and 5 characters long, so mid() keeps only the
        // name or the path.
        const QString name = id.mid(6);
        if (QIcon::hasThemeIcon(name)) image = QIcon::fromTheme(name).pixmap(target).toImage();
    } else if (id.startsWith(QLatin1String("file:"))) {
        const QFileInfo info(id.mid(5));
        // Only absolute paths to existing files are read; relative paths and directories go to the
        // fallback.
        if (info.isAbsolute() && info.isFile()) {
            // SVGs are rendered through QIcon at the target size. Raster images are scaled to keep
            // their aspect ratio, so one side may come out shorter: 64x32 asked at 32x32 gives
            // 32x16.
            if (info.suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0)
                image = QIcon(info.filePath()).pixmap(target).toImage();
            else
                image = QImage(info.filePath()).scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    }
    if (image.isNull())
        image = tinted(SymbolImageProvider::ownIcon(QStringLiteral("app.fill"), target), QColor(255, 255, 255, 184));
    if (size != nullptr) *size = image.size();
    return image;
}

} // namespace quon
