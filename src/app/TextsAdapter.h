#pragma once

#include "kit/localization/QuonLanguage.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QQmlEngine;
class QJSEngine;

namespace quon {

// The kit's text lookup for QML (the `TextLookup` singleton; views call it through the `Texts`
// QML singleton, whose t(en, tr) reads `language` so that every binding that shows a text is
// evaluated again when the language changes).
class TextsAdapter : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TextLookup)
    QML_SINGLETON
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool rightToLeft READ rightToLeft NOTIFY languageChanged)
public:
    using LanguageSource = std::function<QuonLanguage()>;

    explicit TextsAdapter(LanguageSource source, QObject* parent = nullptr);
    static TextsAdapter* create(QQmlEngine* qmlEngine, QJSEngine* jsEngine);

    QString language() const;
    bool rightToLeft() const;

    // The English or Turkish text (or a catalogue's translation) for the current language.
    Q_INVOKABLE QString text(const QString& en, const QString& tr) const;

    // Reads the language again and notifies when it changed.
    void languageMayHaveChanged();

signals:
    void languageChanged();

private:
    LanguageSource source_;
    QuonLanguage language_;
};

} // namespace quon
