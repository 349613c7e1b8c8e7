#include "core/hal/VoiceProcessingInput.h"

#include "kit/localization/QuonText.h"

namespace quon {

// Hands both stored forms to the kit's lookup, which returns one language's text.
std::string VoiceInputError::errorDescription(QuonLanguage language) const {
    return quonText(description_.en, description_.tr, language);
}

} // namespace quon
