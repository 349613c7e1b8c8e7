/*
 * Declares the Theme QML singleton: fifteen CONSTANT colour properties bound straight to public
 * members, which the constructor fills once. A static converter and alpha, a helper QML can call,
 * complete it. create returns the instance the application registered, so QML and C++ share one
 * theme object.
 */
#pragma once

#include "kit/design/QuonTheme.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Forward declarations are enough, because create only passes these through as pointers.
class QQmlEngine;
class QJSEngine;

namespace quon {

// The kit's glass tokens and the mixer's palette (deepCoral) as QML colours: the `Theme`
// singleton. Constant: the theme does not change while the application runs.
class ThemeAdapter : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
    Q_PROPERTY(QColor surface1 MEMBER surface1 CONSTANT)
    Q_PROPERTY(QColor surface2 MEMBER surface2 CONSTANT)
    Q_PROPERTY(QColor surface3 MEMBER surface3 CONSTANT)
    Q_PROPERTY(QColor borderSubtle MEMBER borderSubtle CONSTANT)
    Q_PROPERTY(QColor borderStrong MEMBER borderStrong CONSTANT)
    Q_PROPERTY(QColor textPrimary MEMBER textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary MEMBER textSecondary CONSTANT)
    Q_PROPERTY(QColor textMuted MEMBER textMuted CONSTANT)
    Q_PROPERTY(QColor success MEMBER success CONSTANT)
    Q_PROPERTY(QColor warning MEMBER warning CONSTANT)
    Q_PROPERTY(QColor danger MEMBER danger CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor groundTopLeft MEMBER groundTopLeft CONSTANT)
    Q_PROPERTY(QColor groundMiddle MEMBER groundMiddle CONSTANT)
    Q_PROPERTY(QColor groundBottomRight MEMBER groundBottomRight CONSTANT)
public:
    // Without an argument the palette is deepCoral.
    explicit ThemeAdapter(QuonProductPalette palette = QuonProductPalette::deepCoral, QObject* parent = nullptr);
    static ThemeAdapter* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    // Static, so any code can convert a kit colour without a theme instance.
    static QColor toQColor(const QuonColor& color);
    // The colour at `opacity` times its own.
    Q_INVOKABLE QColor alpha(const QColor& color, double opacity) const;

    // Public because each Q_PROPERTY reads its member directly; a change after construction would
    // never reach QML, since the properties are CONSTANT.
    QColor surface1, surface2, surface3, borderSubtle, borderStrong, textPrimary, textSecondary, textMuted;
    QColor success, warning, danger, accent, groundTopLeft, groundMiddle, groundBottomRight;
};

} // namespace quon
