#pragma once

#include <optional>
#include <string_view>

namespace quon {

// What a suite command asks its target to do; JSON carries the case name. The mixer carries out
// exactly these three:
// - mixerToggleAppMute: toggle the mute of one application channel (named by the envelope's
//   payload or target name);
// - mixerMuteAllActive: mute every channel that is playing;
// - mixerUnmuteAll: unmute every channel.
enum class QuonSuiteCommandKind { mixerToggleAppMute, mixerMuteAllActive, mixerUnmuteAll };

std::string_view rawValue(QuonSuiteCommandKind kind);
std::optional<QuonSuiteCommandKind> suiteCommandKindFromRaw(std::string_view raw);

} // namespace quon
