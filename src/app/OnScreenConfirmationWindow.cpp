#include "OnScreenConfirmationWindow.h"

#include "MixerAdapter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QSurfaceFormat>
#include <QtMath>

#include <algorithm>

namespace quon {

OnScreenConfirmationWindow::OnScreenConfirmationWindow(QQmlEngine* engine, const QUrl& source, MixerAdapter& mixer,
                                                       QWindow* parent)
    : QQuickView(engine, parent), mixer_(mixer) {
    // A tooltip-type window is kept above the others and out of the task bar and the window
    // switcher; the two hints keep the keyboard and the pointer with the windows under it.
    setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
             Qt::WindowTransparentForInput);
    // The rounded card is drawn on a transparent ground.
    QSurfaceFormat surface = format();
    surface.setAlphaBufferSize(8);
    setFormat(surface);
    setColor(Qt::transparent);
    setTitle(QStringLiteral("QuonMixer"));
    setResizeMode(QQuickView::SizeViewToRootObject);
    setSource(source);
    // The card grows or shrinks with its text and level bar once laid out, after the confirmation
    // arrived: its bottom stays where it belongs.
    if (QQuickItem* card = rootObject())
        connect(card, &QQuickItem::heightChanged, this, [this] {
            if (isVisible()) place();
        });
    connect(&mixer_, &MixerAdapter::confirmationVisibleChanged, this, &OnScreenConfirmationWindow::follow);
    connect(&mixer_, &MixerAdapter::confirmationSerialChanged, this, &OnScreenConfirmationWindow::follow);
}

QRect OnScreenConfirmationWindow::placement(const QRect& available, QSize size) {
    const int x = available.left() + (available.width() - size.width()) / 2;
    const int lowest = available.bottom() + 1 - size.height();
    const int y = std::max(available.top(), lowest - bottomMargin);
    return {QPoint(std::max(available.left(), x), y), size};
}

void OnScreenConfirmationWindow::follow() {
    if (!mixer_.confirmationVisible()) {
        hide();
        return;
    }
    place();
    if (!isVisible()) show();
}

void OnScreenConfirmationWindow::place() {
    // The screen the user looks at: the one under the pointer.
    QScreen* target = QGuiApplication::screenAt(QCursor::pos());
    if (target == nullptr) target = QGuiApplication::primaryScreen();
    const QQuickItem* card = rootObject();
    if (target == nullptr || card == nullptr) return;
    if (screen() != target) setScreen(target);
    setGeometry(placement(target->availableGeometry(), QSize(qCeil(card->width()), qCeil(card->height()))));
}

} // namespace quon
