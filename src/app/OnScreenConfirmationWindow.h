#pragma once

#include <QQuickView>
#include <QRect>
#include <QSize>

class QQmlEngine;

namespace quon {

class MixerAdapter;

// The small window near the bottom centre of the screen under the pointer that confirms a change
// made without the mixer in view (a scene's shortcut, panic mute, a master volume step). It shows
// while the adapter's confirmationVisible is true, is placed again for every new confirmation, and
// takes neither the focus nor clicks: whatever the user works in stays in front and usable.
//
// Threads: the GUI thread.
class OnScreenConfirmationWindow : public QQuickView {
    Q_OBJECT
public:
    // Distance between the window and the bottom of the screen's work area.
    static constexpr int bottomMargin = 72;

    // Loads `source` (the confirmation's QML view) in `engine`, whose Mixer singleton is `mixer`.
    OnScreenConfirmationWindow(QQmlEngine* engine, const QUrl& source, MixerAdapter& mixer, QWindow* parent = nullptr);

    // Where a window of `size` goes on a screen with the work area `available`: centred
    // horizontally, bottomMargin above its bottom, kept inside it.
    static QRect placement(const QRect& available, QSize size);

    [[nodiscard]] bool hasLoadErrors() const { return status() == QQuickView::Error; }

private:
    // Shows and places the window, or hides it, after the adapter's confirmation.
    void follow();
    // Puts the window, at its card's size, near the bottom of the screen under the pointer.
    void place();

    MixerAdapter& mixer_;
};

} // namespace quon
