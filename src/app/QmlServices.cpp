/*
 * Stores each adapter as a dynamic property of the engine under a file-local key, and of() reads
 * them back, so every engine carries its own services. qobject_cast gives null when a key is unset
 * or holds an object of another type, and of() also gives empty pointers for a null engine. The
 * image providers are created here and handed to the engine under the ids symbol and appicon.
 */
#include "QmlServices.h"

#include "IconImageProvider.h"
#include "MixerAdapter.h"
#include "TextsAdapter.h"
#include "ThemeAdapter.h"

#include <QQmlEngine>

namespace quon {

namespace {
constexpr const char* mixerKey = "quonMixerAdapter";
constexpr const char* textsKey = "quonTextsAdapter";
constexpr const char* themeKey = "quonThemeAdapter";
} // namespace

void QmlServices::install(QQmlEngine& engine, const QmlServices& services) {
    engine.setProperty(mixerKey, QVariant::fromValue<QObject*>(services.mixer.data()));
    engine.setProperty(textsKey, QVariant::fromValue<QObject*>(services.texts.data()));
    engine.setProperty(themeKey, QVariant::fromValue<QObject*>(services.theme.data()));
    engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
    engine.addImageProvider(QStringLiteral("appicon"), new AppIconImageProvider);
}

QmlServices QmlServices::of(QQmlEngine* engine) {
    QmlServices services;
    if (engine == nullptr) return services;
    services.mixer = qobject_cast<MixerAdapter*>(engine->property(mixerKey).value<QObject*>());
    services.texts = qobject_cast<TextsAdapter*>(engine->property(textsKey).value<QObject*>());
    services.theme = qobject_cast<ThemeAdapter*>(engine->property(themeKey).value<QObject*>());
    return services;
}

} // namespace quon
