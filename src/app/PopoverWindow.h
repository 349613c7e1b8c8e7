#pragma once

#include <QElapsedTimer>
#include <QPoint>
#include <QQuickView>
#include <QRect>
#include <QSize>

class QQmlEngine;

namespace quon {

// The window that hosts the mixer's QML root: a fixed 356 × 496 frameless transient window placed
// next to the tray item (the popover), or, where no tray exists, an ordinary decorated window.
// The tray side calls showAt/hide/toggle; the window hides itself when it loses the focus (popover
// presentation only) and says so with hiddenByFocusLoss, and on Escape.
class PopoverWindow : public QQuickView {
    Q_OBJECT
public:
    static constexpr int contentWidth = 356;
    static constexpr int contentHeight = 496;
    // Distance kept from the anchor and from the screen's edges.
    static constexpr int margin = 6;

    enum class Presentation { popover, normalWindow };

    PopoverWindow(QQmlEngine* engine, const QUrl& source, QWindow* parent = nullptr);

    void setPresentation(Presentation presentation);
    [[nodiscard]] Presentation presentation() const { return presentation_; }

    // Shows the window placed by `anchor` (the tray item's position in screen coordinates) when
    // `anchorKnown`, else near the top right of the screen. Brings an open window to the front.
    void showAt(QPoint anchor, bool anchorKnown);
    // Hides it when shown, opens it otherwise.
    void toggle(QPoint anchor, bool anchorKnown);

    // Where a window of `size` goes: centred under the anchor, or above it when it does not fit
    // below; clamped into `available` (the screen's work area). Without an anchor: the top right
    // corner of `available`.
    static QRect placement(const QRect& available, QSize size, QPoint anchor, bool anchorKnown);

    // Whether a load of the QML root failed (the errors went to the log).
    [[nodiscard]] bool hasLoadErrors() const { return status() == QQuickView::Error; }

signals:
    // The window became visible / was hidden, whatever the reason.
    void opened();
    void closed();
    // Hidden because another window took the focus (the popover's transient closing).
    void hiddenByFocusLoss();
    // The first frame after a showAt that found the window hidden reached the screen, this long
    // after the call (how quickly a click on the tray item shows the mixer).
    void shownWithFirstFrame(qint64 milliseconds);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    // Escape closes the mixer, unless something inside took it (an open menu closes first).
    void keyPressEvent(QKeyEvent* event) override;

private:
    void applyFlags();

    Presentation presentation_ = Presentation::popover;
    bool wasActive_ = false;
    QElapsedTimer showRequested_; // valid from a showAt of a hidden window to its first frame
};

} // namespace quon
