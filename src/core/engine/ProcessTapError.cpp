/*
 * Turns a tap error into user text. The English and Turkish pair chooses its wording by kind,
 * takes platform-specific names from the current audio backend and appends the status number. The
 * language overload picks from that pair through the text lookup.
 */
#include "core/engine/ProcessTapError.h"

#include "core/hal/AudioPlatformWords.h"

#include "kit/localization/QuonText.h"

#include <string>

namespace quon {

BilingualText ProcessTapError::errorDescription() const {
    // Printed in decimal; status 0, used when a call handed back no object, prints as "0".
    const std::string s = std::to_string(status_);
    // The words naming the platform come from the backend in use.
    const AudioPlatformWords words = currentAudioPlatformWords();
    const std::string& status = words.statusName.en;
    switch (kind_) {
    case Kind::tapCreationFailed:
        return {words.tapPermission.en + " required or tap creation failed (" + status + " " + s + ").",
                words.tapPermission.tr + " gerekiyor veya ses yakalama başlatılamadı (" + words.statusName.tr + " " +
                    s + ")."};
    case Kind::aggregateCreationFailed: {
        std::string text = "Aggregate device creation failed (" + status + " " + s + ").";
        return {text, text};
    }
    case Kind::ioStartFailed: {
        std::string text = words.ioName + " IO start failed (" + status + " " + s + ").";
        return {text, text};
    }
    case Kind::unsupportedOS:
        return words.unsupported;
    case Kind::noOutputDevice:
        return {"No active audio output device found.", "Aktif ses çıkış cihazı bulunamadı."};
    }
    // Reached only for a Kind value outside the enumerators, and yields an empty pair.
    return {};
}

} // namespace quon

namespace quon {

std::string ProcessTapError::errorDescription(QuonLanguage language) const {
    const BilingualText text = errorDescription();
    return quonText(text.en, text.tr, language);
}

} // namespace quon
