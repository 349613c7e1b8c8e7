#pragma once

#include <QPointer>

class QQmlEngine;

namespace quon {

class MixerAdapter;
class TextsAdapter;
class ThemeAdapter;

// The objects one QML engine serves as its singletons. main (or a test) creates them and installs
// them in the engine before loading any QML; each singleton's factory reads them back from the
// engine that asks, so two engines in one process never share state and nothing is global.
struct QmlServices {
    QPointer<MixerAdapter> mixer;
    QPointer<TextsAdapter> texts;
    QPointer<ThemeAdapter> theme;

    static void install(QQmlEngine& engine, const QmlServices& services);
    // The services installed in `engine`; empty pointers when none were.
    static QmlServices of(QQmlEngine* engine);
};

} // namespace quon
