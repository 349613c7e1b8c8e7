/*
 * Holds one process-wide set of platform words behind a mutex, seeded with the simulated world's
 * words, and builds the sound-server variants. Readers get a copy taken under the lock. The setter
 * replaces the whole record at once, so a reader never sees a mix of old and new words.
 */
#include "core/hal/AudioPlatformWords.h"

#include "runtime/QuonMutex.h"

namespace quon {

namespace {

struct CurrentWords {
    Mutex mutex;
    AudioPlatformWords words GUARDED_BY(mutex) = simulatedAudioPlatformWords();
};

// A function-local static is built on first use, so it is ready whatever order other statics start
// in.
CurrentWords& current() {
    static CurrentWords words;
    return words;
}

} // namespace

AudioPlatformWords soundServerPlatformWords(const std::string& server) {
    return {{"Per-app audio mixing needs PipeWire 0.3.48 or PulseAudio 15 or later.",
             "Uygulama bazlı ses mikseri PipeWire 0.3.48 veya PulseAudio 15 ya da üstünü gerektirir."},
            {"Sound server permission", "Ses sunucusu izni"},
            {"status", "durum"},
            server};
}

AudioPlatformWords simulatedAudioPlatformWords() { return soundServerPlatformWords("Simulated sound system"); }

// Returns a copy, so the caller keeps its words even if a backend sets new ones later.
AudioPlatformWords currentAudioPlatformWords() {
    auto& words = current();
    MutexLock lock(words.mutex);
    return words.words;
}

void setCurrentAudioPlatformWords(AudioPlatformWords words) {
    auto& held = current();
    MutexLock lock(held.mutex);
    held.words = std::move(words);
}

} // namespace quon
