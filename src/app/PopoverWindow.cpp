/*
 * Hosts the mixer's QML root in a window of fixed size whose flags follow the presentation, and
 * places it by the tray anchor on the screen that holds that anchor. showAt starts a timer only
 * when the window is hidden, and the frameSwapped handler turns that timer into a single
 * shownWithFirstFrame report. showEvent clears wasActive_, and event() sets it at the first
 * FocusIn or WindowActivate. A popover therefore hides on focus loss only after it has once had
 * the focus.
 */
#include "PopoverWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QScreen>

#include <algorithm>

namespace quon {

PopoverWindow::PopoverWindow(QQmlEngine* engine, const QUrl& source, QWindow* parent) : QQuickView(engine, parent) {
    // Equal minimum and maximum sizes fix the window at contentWidth × contentHeight, and the root
    // item is stretched to fit it.
    const QSize size(contentWidth, contentHeight);
    setMinimumSize(size);
    setMaximumSize(size);
    resize(size);
    setResizeMode(QQuickView::SizeRootObjectToView);
    setTitle(QStringLiteral("QuonMixer"));
    setColor(QColor(0x24, 0x0B, 0x26));
    applyFlags();
    setSource(source);
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        // Invalidating the timer before emitting makes the report fire once per show, because
        // later frames find the timer invalid.
        if (!showRequested_.isValid()) return;
        const qint64 elapsed = showRequested_.elapsed();
        showRequested_.invalidate();
        emit shownWithFirstFrame(elapsed);
    });
}

void PopoverWindow::setPresentation(Presentation presentation) {
    if (presentation_ == presentation) return;
    presentation_ = presentation;
    const bool shown = isVisible();
    // The window is hidden around the flag change and shown again, so a window that was visible
    // comes back with the new flags at once.
    if (shown) QQuickView::hide();
    applyFlags();
    if (shown) show();
}

void PopoverWindow::applyFlags() {
    if (presentation_ == Presentation::popover)
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    else
        setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
}

QRect PopoverWindow::placement(const QRect& available, QSize size, QPoint anchor, bool anchorKnown) {
    // clampInto returns low when the range is empty, which happens when the window is wider or
    // taller than the area less its margins; std::clamp with high below low would be undefined.
    auto clampInto = [&](int value, int low, int high) { return high < low ? low : std::clamp(value, low, high); };
    const int minX = available.left() + margin;
    const int maxX = available.right() + 1 - margin - size.width();
    const int minY = available.top() + margin;
    const int maxY = available.bottom() + 1 - margin - size.height();
    // Example: with available at 0,0 and 1920×1080 and a size of 356×496, minX is 6, maxX is
    // 1920-6-356 = 1558 and minY is 6, so with no anchor the window goes to (1558, 6).
    if (!anchorKnown) return {QPoint(clampInto(maxX, minX, maxX), minY), size};
    const int x = clampInto(anchor.x() - size.width() / 2, minX, maxX);
    const int below = anchor.y() + margin;
    const int above = anchor.y() - margin - size.height();
    int y = clampInto(below, minY, maxY);
    // Example: in that same area, an anchor with y 1070 gives below = 1076, which exceeds maxY
    // (1080-6-496 = 578). above is 1070-6-496 = 568, which is at least 6, so the window opens
    // above the tray item.
    if (below > maxY && above >= minY) y = above;
    return {QPoint(x, y), size};
}

void PopoverWindow::showAt(QPoint anchor, bool anchorKnown) {
    // Only a hidden window starts the timer, so a showAt on a window that is already open reports
    // no first frame.
    if (!isVisible()) showRequested_.start();
    if (presentation_ == Presentation::popover) {
        QScreen* target = anchorKnown ? QGuiApplication::screenAt(anchor) : nullptr;
        // When no screen lies at the anchor, the window's current screen is used, and failing that
        // the primary screen.
        if (target == nullptr) target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
        if (target != nullptr) {
            const QRect area = target->availableGeometry();
            setGeometry(placement(area, QSize(contentWidth, contentHeight), anchor, anchorKnown));
        }
    }
    show();
    // The offscreen platform (tests, measurements) has no stacking order and says so.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) raise();
    requestActivate();
}

void PopoverWindow::toggle(QPoint anchor, bool anchorKnown) {
    if (isVisible())
        hide();
    else
        showAt(anchor, anchorKnown);
}

void PopoverWindow::showEvent(QShowEvent* event) {
    QQuickView::showEvent(event);
    wasActive_ = false;
    emit opened();
}

void PopoverWindow::hideEvent(QHideEvent* event) {
    QQuickView::hideEvent(event);
    emit closed();
}

void PopoverWindow::keyPressEvent(QKeyEvent* event) {
    // Unaccepted unless an item takes it (with no item in focus, nothing does).
    event->setAccepted(false);
    QQuickView::keyPressEvent(event);
    if (event->isAccepted() || event->key() != Qt::Key_Escape) return;
    event->accept();
    hide();
}

bool PopoverWindow::event(QEvent* event) {
    const bool handled = QQuickView::event(event);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::WindowActivate) wasActive_ = true;
    // Only a window that had the focus can lose it; a popover the window manager never activated
    // stays open until the user closes it another way.
    if ((event->type() == QEvent::FocusOut || event->type() == QEvent::WindowDeactivate) &&
        presentation_ == Presentation::popover && wasActive_ && isVisible() && !isActive()) {
        wasActive_ = false;
        hide();
        emit hiddenByFocusLoss();
    }
    return handled;
}

} // namespace quon
