// A PipeWire client with known signals for the backend's tests: it opens one playback stream of a
// sine (frequency and amplitude from the command line) and, for every line "open <hz>" read on its
// standard input, one more stream of the same process; "volume <v>" sets every stream's own volume
// on every channel, as a player's volume control does (v on the desktop's cubic scale, 1 = 100 %,
// as pactl shows it). It exits at end of input. With a third
// argument "burst" the right channel of the first stream carries, instead of the sine, a 16-sample
// burst every 24000 samples of the graph clock (the latency measurement's impulses). A fourth
// argument is the streams' application.id (another application for the backend).
//
// The environment can make the first stream behave like other clients:
//   QUON_PLAYER_RATE      its sample rate (default 48000; another rate is resampled by PipeWire)
//   QUON_PLAYER_LATENCY   its node.latency (default 1024/48000; a browser asks for 512/48000)
//   QUON_PLAYER_MAIN_LOOP "1": process on the main loop instead of the real-time thread, as
//                         pw-play does
//   QUON_PLAYER_COUNTER   a file whose first 8 bytes count the buffers the stream was asked for,
//                         so that a test sees whether the graph still pulls audio from it
// and every stream:
//   QUON_PLAYER_ROLE      its media.role (default Music; desktops play event sounds as Event)

#include "../support/PlayerCounter.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t channels = 2;

struct Player;

struct Tone {
    Player* player = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    double frequency = 440.0;
    double phase = 0.0;
    bool burst = false;
    std::uint64_t position = 0;
    std::uint32_t rate = 48000;
    std::atomic<std::uint64_t>* counter = nullptr; // buffers asked for, when counted
};

struct Player {
    pw_main_loop* loop = nullptr;
    double amplitude = 0.5;
    bool bursts = false; // on the first stream
    std::string appID;   // application.id of the streams, when given
    std::vector<std::unique_ptr<Tone>> tones;
    std::string lineBuffer;
};

const char* environment(const char* name, const char* fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : fallback;
}

void onProcess(void* data) {
    auto* tone = static_cast<Tone*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(tone->stream);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(d.data);
    if (samples == nullptr) return;
    const std::uint32_t stride = sizeof(float) * channels;
    std::uint32_t frames = d.maxsize / stride;
    if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<std::uint32_t>(buffer->requested);
    if (tone->counter != nullptr) tone->counter->fetch_add(1, std::memory_order_relaxed);
    const double step = 2.0 * M_PI * tone->frequency / tone->rate;
    // Bursts sit at multiples of 24000 of the graph clock (the driver's sample position), which a
    // recorder in the same graph reads too: where it finds a burst then says how late it arrived,
    // without mapping either side to wall-clock time.
    std::uint64_t start = tone->position;
    pw_time time{};
    if (tone->burst && pw_stream_get_time_n(tone->stream, &time, sizeof(time)) == 0 && time.rate.denom == 48000)
        start = time.ticks;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(tone->player->amplitude * std::sin(tone->phase));
        tone->phase += step;
        if (tone->phase > 2.0 * M_PI) tone->phase -= 2.0 * M_PI;
        samples[i * channels] = value;
        samples[i * channels + 1] = tone->burst ? ((start + i) % 24000 < 16 ? 0.9f : 0.0f) : value;
    }
    tone->position += frames;
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = frames * stride;
    pw_stream_queue_buffer(tone->stream, buffer);
}

const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    return events;
}();

void openTone(Player& player, double frequency) {
    auto tone = std::make_unique<Tone>();
    tone->player = &player;
    tone->frequency = frequency;
    const bool first = player.tones.empty();
    tone->rate = first ? static_cast<std::uint32_t>(std::atoi(environment("QUON_PLAYER_RATE", "48000"))) : 48000;
    if (tone->rate == 0) tone->rate = 48000;
    if (first) tone->counter = mapPlayerCounter();
    const bool mainLoop = first && std::string(environment("QUON_PLAYER_MAIN_LOOP", "0")) == "1";
    const std::string name = "tone-" + std::to_string(player.tones.size() + 1);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME,
        "Quon Test Player", PW_KEY_APP_ICON_NAME, "quon-test-player", PW_KEY_NODE_NAME, name.c_str(),
        PW_KEY_NODE_LATENCY, first ? environment("QUON_PLAYER_LATENCY", "1024/48000") : "1024/48000", nullptr);
    // Like pw-play, a stream of another rate asks the graph for its own rate.
    if (tone->rate != 48000) pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", tone->rate);
    if (!player.appID.empty()) pw_properties_set(props, PW_KEY_APP_ID, player.appID.c_str());
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, environment("QUON_PLAYER_ROLE", "Music"));
    tone->burst = player.bursts && player.tones.empty();
    tone->stream =
        pw_stream_new_simple(pw_main_loop_get_loop(player.loop), name.c_str(), props, &streamEvents, tone.get());
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = tone->rate;
    info.channels = channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(tone->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   (mainLoop ? 0 : PW_STREAM_FLAG_RT_PROCESS)),
                      params, 1);
    player.tones.push_back(std::move(tone));
}

void onInput(void* data, int fd, std::uint32_t) {
    auto* player = static_cast<Player*>(data);
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got <= 0) {
        pw_main_loop_quit(player->loop);
        return;
    }
    player->lineBuffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t end = 0;
    while ((end = player->lineBuffer.find('\n')) != std::string::npos) {
        const std::string line = player->lineBuffer.substr(0, end);
        player->lineBuffer.erase(0, end + 1);
        if (line.rfind("open ", 0) == 0) openTone(*player, std::atof(line.c_str() + 5));
        if (line.rfind("volume ", 0) == 0) {
            const auto scalar = static_cast<float>(std::atof(line.c_str() + 7));
            const float linear = scalar * scalar * scalar;
            float volumes[channels] = {linear, linear};
            for (auto& tone : player->tones)
                pw_stream_set_control(tone->stream, SPA_PROP_channelVolumes, channels, volumes, 0);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    pw_init(&argc, &argv);
    Player player;
    const double frequency = argc > 1 ? std::atof(argv[1]) : 440.0;
    player.amplitude = argc > 2 ? std::atof(argv[2]) : 0.5;
    player.loop = pw_main_loop_new(nullptr);
    player.bursts = argc > 3 && std::strcmp(argv[3], "burst") == 0;
    if (argc > 4) player.appID = argv[4];
    openTone(player, frequency);
    pw_loop_add_io(pw_main_loop_get_loop(player.loop), STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, onInput, &player);
    pw_main_loop_run(player.loop);
    for (auto& tone : player.tones)
        pw_stream_destroy(tone->stream);
    pw_main_loop_destroy(player.loop);
    pw_deinit();
    return 0;
}
