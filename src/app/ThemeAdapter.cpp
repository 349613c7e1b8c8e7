/*
 * Converts the kit's colour tokens and one product palette into QColor values once, in the
 * constructor. create hands QML the instance registered through QmlServices instead of a new one,
 * and alpha scales a colour's opacity for the views.
 */
#include "ThemeAdapter.h"

#include "QmlServices.h"

#include <QQmlEngine>

namespace quon {

QColor ThemeAdapter::toQColor(const QuonColor& color) {
    QColor result(color.red, color.green, color.blue);
    // The opacity is applied separately, as a fractional alpha, after the colour channels.
    result.setAlphaF(static_cast<float>(color.opacity));
    return result;
}

ThemeAdapter::ThemeAdapter(QuonProductPalette palette, QObject* parent) : QObject(parent) {
    using T = QuonGlassTokens;
    surface1 = toQColor(T::surface1);
    surface2 = toQColor(T::surface2);
    surface3 = toQColor(T::surface3);
    borderSubtle = toQColor(T::borderSubtle);
    borderStrong = toQColor(T::borderStrong);
    textPrimary = toQColor(T::textPrimary);
    textSecondary = toQColor(T::textSecondary);
    textMuted = toQColor(T::textMuted);
    success = toQColor(T::success);
    warning = toQColor(T::warning);
    danger = toQColor(T::danger);
    // The palette's three ground stops map in order to top-left, middle and bottom-right.
    const QuonPaletteColors paletteColors = colors(palette);
    accent = toQColor(paletteColors.accentColor);
    groundTopLeft = toQColor(paletteColors.groundStops[0]);
    groundMiddle = toQColor(paletteColors.groundStops[1]);
    groundBottomRight = toQColor(paletteColors.groundStops[2]);
}

ThemeAdapter* ThemeAdapter::create(QQmlEngine* qmlEngine, QJSEngine*) {
    auto* adapter = QmlServices::of(qmlEngine).theme.data();
    // C++ ownership stops the QML engine from deleting the adapter the delegate owns.
    QJSEngine::setObjectOwnership(adapter, QJSEngine::CppOwnership);
    return adapter;
}

QColor ThemeAdapter::alpha(const QColor& color, double opacity) const {
    QColor result = color;
    // Multiplies instead of replacing: a colour at alpha 0.8 with opacity 0.5 comes out at 0.4.
    result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return result;
}

} // namespace quon
