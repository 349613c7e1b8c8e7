/*
 * Exposes the kit's text lookup to QML with a cached language. The constructor reads the source
 * once, text translates with the cached value, and languageMayHaveChanged reads the source again
 * and emits only on a change.
 */
#include "TextsAdapter.h"

#include "QmlServices.h"
#include "kit/localization/QuonText.h"

#include <QQmlEngine>

namespace quon {

TextsAdapter::TextsAdapter(LanguageSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)), language_(source_()) {}

TextsAdapter* TextsAdapter::create(QQmlEngine* qmlEngine, QJSEngine*) {
    auto* adapter = QmlServices::of(qmlEngine).texts.data();
    // C++ ownership keeps the QML engine from deleting the adapter that QmlServices holds.
    QJSEngine::setObjectOwnership(adapter, QJSEngine::CppOwnership);
    return adapter;
}

QString TextsAdapter::language() const {
    const auto raw = rawValue(language_);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

bool TextsAdapter::rightToLeft() const { return isRTL(language_); }

QString TextsAdapter::text(const QString& en, const QString& tr) const {
    return QString::fromStdString(quonText(en.toStdString(), tr.toStdString(), language_));
}

void TextsAdapter::languageMayHaveChanged() {
    const QuonLanguage now = source_();
    // No signal when the language is unchanged, so the text bindings are not evaluated again for
    // nothing.
    if (now == language_) return;
    language_ = now;
    emit languageChanged();
}

} // namespace quon
