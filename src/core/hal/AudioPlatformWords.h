#pragma once

#include "core/model/BilingualText.h"

#include <string>

namespace quon {

// The words of the user-visible texts that name the sound platform underneath: why per-app mixing
// cannot run, what a failing call's code is called, which audio framework failed to start. The
// engine's texts are written with the words below; the backend in use puts in its own once, at
// start (makeAudioHardware), before any text is made. Every other word of those texts stays.
struct AudioPlatformWords {
    // The whole text shown when the system cannot tap applications.
    BilingualText unsupported;
    // What the permission a tap needs is called ("System Audio permission" / "Sistem Sesi izni").
    BilingualText tapPermission;
    // The name of a failing call's code ("OSStatus"), in each language.
    BilingualText statusName;
    // The framework in "<io> IO start failed" (a technical text, English only).
    std::string ioName;

    bool operator==(const AudioPlatformWords&) const = default;
};

// The words the engine's texts were first written with (the simulated world keeps them).
AudioPlatformWords originalAudioPlatformWords();
// The words for a Linux sound server; `server` is "PipeWire" or "PulseAudio".
AudioPlatformWords soundServerPlatformWords(const std::string& server);

// The words in use (the original ones until set). Safe from any thread.
AudioPlatformWords currentAudioPlatformWords();
void setCurrentAudioPlatformWords(AudioPlatformWords words);

} // namespace quon
