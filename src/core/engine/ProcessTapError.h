#pragma once

#include "core/hal/AudioHardware.h"
#include "core/model/BilingualText.h"
#include "kit/localization/QuonLanguage.h"

#include <string>

namespace quon {

// Why a tap session could not be built. Carries the hardware status of the failing call (0 when the
// call succeeded but handed back no object).
class ProcessTapError {
public:
    enum class Kind { tapCreationFailed, aggregateCreationFailed, ioStartFailed, unsupportedOS, noOutputDevice };

    static ProcessTapError tapCreationFailed(OSStatus status) { return {Kind::tapCreationFailed, status}; }
    static ProcessTapError aggregateCreationFailed(OSStatus status) { return {Kind::aggregateCreationFailed, status}; }
    static ProcessTapError ioStartFailed(OSStatus status) { return {Kind::ioStartFailed, status}; }
    static ProcessTapError unsupportedOS() { return {Kind::unsupportedOS, 0}; }
    static ProcessTapError noOutputDevice() { return {Kind::noOutputDevice, 0}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] OSStatus status() const { return status_; }

    // The user-visible text as an English / Turkish pair for the text lookup. The aggregate and
    // I/O failures are technical and exist in English only (both forms are the English text).
    [[nodiscard]] BilingualText errorDescription() const;
    // The text in an interface language, through the kit's text lookup (catalogue languages find
    // their translation by the English form; others fall back as the lookup decides).
    [[nodiscard]] std::string errorDescription(QuonLanguage language) const;

    bool operator==(const ProcessTapError&) const = default;

private:
    ProcessTapError(Kind kind, OSStatus status) : kind_(kind), status_(status) {}

    Kind kind_;
    OSStatus status_;
};

} // namespace quon
