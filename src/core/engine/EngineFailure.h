#pragma once

#include "core/engine/ProcessTapError.h"
#include "kit/logging/QuonLogLevel.h"

#include <functional>
#include <string>
#include <string_view>

namespace quon {

// A failure the engine met on its own, with no caller to hand it to as a result: a rebuild after an
// output device change, the master session's check after a channel change, a helper-process rebuild.
struct EngineFailure {
    // What the engine was doing, in a few words ("rebuild after an output device change").
    std::string context;
    // The channel it concerns (the master session's id for the master).
    std::string channelID;
    ProcessTapError error;
};

// Where the engine writes its log lines (category "engine"). Called on the engine's calling thread,
// never under the engine's state lock; must not call back into the engine.
using EngineLogSink = std::function<void(QuonLogLevel level, std::string_view message)>;

// The application's runtime log, category "engine".
EngineLogSink defaultEngineLogSink();

// One log line for a failure: context, channel, the error's English text and its status.
std::string describeEngineFailure(const EngineFailure& failure);

} // namespace quon
