#include "core/engine/ProcessTapError.h"

#include "kit/localization/QuonText.h"

#include <string>

namespace quon {

BilingualText ProcessTapError::errorDescription() const {
    const std::string s = std::to_string(status_);
    switch (kind_) {
    case Kind::tapCreationFailed:
        return {"System Audio permission required or tap creation failed (OSStatus " + s + ").",
                "Sistem Sesi izni gerekiyor veya ses yakalama başlatılamadı (OSStatus " + s + ")."};
    case Kind::aggregateCreationFailed: {
        std::string text = "Aggregate device creation failed (OSStatus " + s + ").";
        return {text, text};
    }
    case Kind::ioStartFailed: {
        std::string text = "CoreAudio IO start failed (OSStatus " + s + ").";
        return {text, text};
    }
    case Kind::unsupportedOS:
        return {"Per-app audio mixing requires macOS 14.2 or later.",
                "Uygulama bazlı ses mikseri macOS 14.2 veya üstü gerektirir."};
    case Kind::noOutputDevice:
        return {"No active audio output device found.", "Aktif ses çıkış cihazı bulunamadı."};
    }
    return {};
}

} // namespace quon

namespace quon {

std::string ProcessTapError::errorDescription(QuonLanguage language) const {
    const BilingualText text = errorDescription();
    return quonText(text.en, text.tr, language);
}

} // namespace quon
