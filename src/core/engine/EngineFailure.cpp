/*
 * Supplies the default engine log sink, which forwards to the shared application logger under
 * category "engine", and formats an engine failure as one line.
 */
#include "core/engine/EngineFailure.h"

#include "kit/logging/QuonAppLogger.h"

namespace quon {

EngineLogSink defaultEngineLogSink() {
    return [](QuonLogLevel level, std::string_view message) {
        QuonAppLogger::shared("QuonMixer").log(level, "engine", message);
    };
}

std::string describeEngineFailure(const EngineFailure& failure) {
    return failure.context + " failed for channel \"" + failure.channelID +
           "\": " + failure.error.errorDescription().en;
}

} // namespace quon
