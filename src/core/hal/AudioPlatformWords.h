#pragma once

#include "core/model/BilingualText.h"

#include <string>

namespace quon {

// The words of the user-visible texts that name the sound system underneath: why per-app mixing
// cannot run, what the permission a tap needs is called, what a failing call's code is called, which
// sound server failed to start. The engine's texts are made with the words in use; the backend in
// use puts in its own once, at start (makeAudioHardware), before any text is made. Every other word
// of those texts stays.
struct AudioPlatformWords {
    // The whole text shown when the system cannot tap applications.
    BilingualText unsupported;
    // What the permission a tap needs is called ("Sound server permission" / "Ses sunucusu izni").
    BilingualText tapPermission;
    // The name of a failing call's code ("status" / "durum").
    BilingualText statusName;
    // The sound server in "<io> IO start failed" (a technical text, English only).
    std::string ioName;

    bool operator==(const AudioPlatformWords&) const = default;
};

// The words for a Linux sound server; `server` is "PipeWire" or "PulseAudio".
AudioPlatformWords soundServerPlatformWords(const std::string& server);
// The words of the simulated world: a Linux sound system like the real ones, so its texts read as
// theirs do, with the simulated sound system named where they name their server.
AudioPlatformWords simulatedAudioPlatformWords();

// The words in use (the simulated world's until a backend sets its own). Safe from any thread.
AudioPlatformWords currentAudioPlatformWords();
void setCurrentAudioPlatformWords(AudioPlatformWords words);

} // namespace quon
