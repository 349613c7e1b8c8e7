/*
 * Paints the tray symbol with QPainter on a 16-unit grid scaled to each requested size, and
 * bundles several sizes into one QIcon. The Qt tray item uses the QIcon, and the
 * StatusNotifierItem's pixmaps use the single images.
 */
#include "app/shell/StatusIcon.h"

#include <QPainter>
#include <QPixmap>

namespace quon {

QImage StatusIcon::draw(int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Coordinates below are in sixteenths of the side; at size 32 the unit is 2, so tracks are 2.8
    // px wide and knobs have a 4.2 px radius.
    const qreal unit = size / 16.0;
    QPen track(color, 1.4 * unit, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(track);
    const qreal rows[] = {3.5, 8.0, 12.5};
    const qreal knobs[] = {10.5, 5.0, 8.5};
    for (int i = 0; i < 3; ++i) {
        painter.drawLine(QPointF(1.5 * unit, rows[i] * unit), QPointF(14.5 * unit, rows[i] * unit));
    }
    // Knobs are filled after the tracks and without an outline, so they sit on top of the lines.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    for (int i = 0; i < 3; ++i)
        painter.drawEllipse(QPointF(knobs[i] * unit, rows[i] * unit), 2.1 * unit, 2.1 * unit);
    painter.end();
    return image;
}

QIcon StatusIcon::icon(const QColor& color) {
    QIcon icon;
    // QIcon keeps one pixmap per size and picks the closest one for the panel's slot.
    for (const int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(draw(size, color)));
    return icon;
}

} // namespace quon
