// A PulseAudio client with known signals for the backend's tests: it opens one playback stream of a
// sine (frequency and amplitude from the command line) and, for every line "open <hz>" read on its
// standard input, one more stream of the same process; "volume <v>" sets every stream's own volume
// (on the server's scale, 1 = 100 %), as a player's volume control does. It exits at end of input. With a third
// argument "burst" the right channel of the first stream carries, instead of the sine, a 16-sample
// burst every 24000 samples (the latency measurement's impulses).
//
// QUON_PLAYER_COUNTER counts the first stream's write requests (see tests/support/PlayerCounter.h), and
// QUON_PLAYER_APP, when set, is the application's name and binary instead of the test player's, so
// that several players can be several applications or one.

#include "../support/PlayerCounter.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t rate = 48000;

struct Player;

struct Tone {
    Player* player = nullptr;
    pa_stream* stream = nullptr;
    double frequency = 440.0;
    double phase = 0.0;
    bool burst = false;
    std::uint64_t position = 0;
    std::atomic<std::uint64_t>* counter = nullptr;
    std::vector<float> buffer;
};

struct Player {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    double amplitude = 0.5;
    bool firstBurst = false;
    double firstFrequency = 440.0;
    std::vector<std::unique_ptr<Tone>> tones;
    std::string lineBuffer;
};

void onWrite(pa_stream* stream, std::size_t bytes, void* data) {
    auto* tone = static_cast<Tone*>(data);
    const std::size_t frames = bytes / 8;
    tone->buffer.resize(frames * 2);
    const double step = 2.0 * M_PI * tone->frequency / rate;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(tone->player->amplitude * std::sin(tone->phase));
        tone->phase += step;
        if (tone->phase > 2.0 * M_PI) tone->phase -= 2.0 * M_PI;
        tone->buffer[2 * i] = value;
        tone->buffer[2 * i + 1] = tone->burst ? ((tone->position + i) % 24000 < 16 ? 0.9f : 0.0f) : value;
    }
    tone->position += frames;
    if (tone->counter != nullptr) tone->counter->fetch_add(1, std::memory_order_relaxed);
    pa_stream_write(stream, tone->buffer.data(), frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
}

void openTone(Player& player, double frequency, bool burst) {
    auto tone = std::make_unique<Tone>();
    tone->player = &player;
    tone->frequency = frequency;
    tone->burst = burst;
    if (player.tones.empty()) tone->counter = mapPlayerCounter();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
    const std::string name = "tone-" + std::to_string(player.tones.size() + 1);
    tone->stream = pa_stream_new(player.context, name.c_str(), &spec, nullptr);
    pa_stream_set_write_callback(tone->stream, onWrite, tone.get());
    // 40 ms buffers: small enough that the latency measurement sees the path, large enough to play
    // cleanly on a loaded machine.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_connect_playback(tone->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr);
    player.tones.push_back(std::move(tone));
}

void onInput(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* player = static_cast<Player*>(data);
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got <= 0) {
        api->quit(api, 0);
        return;
    }
    player->lineBuffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = player->lineBuffer.find('\n')) != std::string::npos) {
        const std::string line = player->lineBuffer.substr(0, end);
        player->lineBuffer.erase(0, end + 1);
        if (line.rfind("open ", 0) == 0) openTone(*player, std::atof(line.c_str() + 5), false);
        if (line.rfind("volume ", 0) == 0) {
            pa_cvolume volume;
            pa_cvolume_set(&volume, 2, static_cast<pa_volume_t>(std::atof(line.c_str() + 7) * PA_VOLUME_NORM));
            for (auto& tone : player->tones) {
                pa_operation* operation = pa_context_set_sink_input_volume(
                    player->context, pa_stream_get_index(tone->stream), &volume, nullptr, nullptr);
                if (operation != nullptr) pa_operation_unref(operation);
            }
        }
    }
}

void onContextState(pa_context* context, void* data) {
    auto* player = static_cast<Player*>(data);
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && player->tones.empty())
        openTone(*player, player->firstFrequency, player->firstBurst);
    if (!PA_CONTEXT_IS_GOOD(state)) pa_mainloop_quit(player->loop, 1);
}

} // namespace

int main(int argc, char** argv) {
    Player player;
    player.firstFrequency = argc > 1 ? std::atof(argv[1]) : 440.0;
    player.amplitude = argc > 2 ? std::atof(argv[2]) : 0.5;
    player.firstBurst = argc > 3 && std::strcmp(argv[3], "burst") == 0;
    player.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(player.loop);
    pa_proplist* props = pa_proplist_new();
    const char* app = std::getenv("QUON_PLAYER_APP");
    const std::string appName = app != nullptr && *app != '\0' ? app : "Quon Pulse Test Player";
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_BINARY, app != nullptr && *app != '\0' ? app : "quon-pulse-test-player");
    if (app != nullptr && *app != '\0') pa_proplist_sets(props, PA_PROP_APPLICATION_ID, app);
    player.context = pa_context_new_with_proplist(api, appName.c_str(), props);
    pa_proplist_free(props);
    pa_context_set_state_callback(player.context, onContextState, &player);
    if (pa_context_connect(player.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    api->io_new(api, STDIN_FILENO, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP), onInput,
                &player);
    int result = 0;
    pa_mainloop_run(player.loop, &result);
    for (auto& tone : player.tones) {
        pa_stream_disconnect(tone->stream);
        pa_stream_unref(tone->stream);
    }
    pa_context_disconnect(player.context);
    pa_context_unref(player.context);
    pa_mainloop_free(player.loop);
    return result;
}
