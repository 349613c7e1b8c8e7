// Measures how many control calls a second the running mixer answers: sends CALLS requests to
// com.quonlabs.QuonMixer on the session bus, WINDOW of them in flight at a time, alternating
// SetVolume on the first channel (between 0.30 and 0.70) with ListChannels, and prints
//
//   calls=N seconds=S rate=R/s errors=E slowest_ms=M last_volume=V
//
// where slowest_ms is the longest time one call waited for its answer. With --rate R it paces the
// calls to R a second instead of sending as fast as answers come back (the load a remote slider or
// a script loop gives). Exit status 0 when every call was answered without an error, 1 otherwise,
// 2 on a wrong command line, 3 when no mixer answers.
//
//   quon-control-bus-rate [--calls N] [--window W] [--rate R]

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* busName = "com.quonlabs.QuonMixer";
constexpr const char* objectPath = "/com/quonlabs/QuonMixer";
constexpr const char* interfaceName = "com.quonlabs.QuonMixer1";

using Clock = std::chrono::steady_clock;

struct Run {
    int inFlight = 0;
    int answered = 0;
    int errors = 0;
    double slowestMs = 0;
};

struct Pending {
    Run* run;
    Clock::time_point sent;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    Run& run = *pending->run;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - pending->sent).count();
    if (ms > run.slowestMs) run.slowestMs = ms;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        if (run.errors++ == 0) std::fprintf(stderr, "error: %s\n", sd_bus_message_get_error(reply)->message);
    }
    --run.inFlight;
    ++run.answered;
    delete pending; // NOLINT(cppcoreguidelines-owning-memory): sd-bus hands the pointer back once
    return 0;
}

// The first channel's id, read once before the run.
std::string firstChannel(sd_bus* bus) {
    sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    std::string id;
    if (sd_bus_call_method(bus, busName, objectPath, interfaceName, "ListChannels", &error, &reply, "") < 0) {
        std::fprintf(stderr, "no mixer answers: %s\n", error.message != nullptr ? error.message : "");
        sd_bus_error_free(&error);
        return id;
    }
    if (sd_bus_message_enter_container(reply, 'a', "a{sv}") > 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* value = nullptr;
            (void)sd_bus_message_read(reply, "s", &key);
            if (std::strcmp(key, "id") == 0 && sd_bus_message_read(reply, "v", "s", &value) >= 0)
                id = value;
            else
                (void)sd_bus_message_skip(reply, "v");
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_message_unref(reply);
    return id;
}

} // namespace

int main(int argc, char** argv) {
    int calls = 1000;
    int window = 16;
    double rate = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: quon-control-bus-rate [--calls N] [--window W] [--rate R]\n");
            return 2;
        }
        const double value = std::atof(argv[++i]);
        if (arg == "--calls")
            calls = static_cast<int>(value);
        else if (arg == "--window")
            window = static_cast<int>(value);
        else if (arg == "--rate")
            rate = value;
        else
            return 2;
    }
    if (calls <= 0 || window <= 0 || rate < 0) return 2;

    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return 3;
    const std::string channel = firstChannel(bus);
    if (channel.empty()) {
        sd_bus_flush_close_unref(bus);
        return 3;
    }
    Run run;
    double lastVolume = 0;
    const auto start = Clock::now();
    int sent = 0;
    while (run.answered < calls) {
        // Paced: the next call is due at start + sent / rate; unpaced: whenever the window has room.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(rate > 0 ? sent / rate : 0.0));
        while (sent < calls && run.inFlight < window && Clock::now() >= due) {
            auto* pending = new Pending{&run, Clock::now()}; // NOLINT(cppcoreguidelines-owning-memory)
            int r = 0;
            if (sent % 2 == 0) {
                lastVolume = (sent / 2) % 2 == 0 ? 0.3 : 0.7;
                r = sd_bus_call_method_async(bus, nullptr, busName, objectPath, interfaceName, "SetVolume", onReply,
                                             pending, "sd", channel.c_str(), lastVolume);
            } else {
                r = sd_bus_call_method_async(bus, nullptr, busName, objectPath, interfaceName, "ListChannels", onReply,
                                             pending, "");
            }
            if (r < 0) {
                delete pending; // NOLINT(cppcoreguidelines-owning-memory)
                std::fprintf(stderr, "cannot send: %s\n", std::strerror(-r));
                sd_bus_flush_close_unref(bus);
                return 1;
            }
            ++run.inFlight;
            ++sent;
            if (rate > 0) break;
        }
        int r = 0;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;
        if (run.answered >= calls) break;
        // Until an answer arrives or the next call is due; not at all when one may go now.
        std::uint64_t waitUsec = 100'000;
        if (sent < calls && run.inFlight < window) {
            const auto untilDue = std::chrono::duration_cast<std::chrono::microseconds>(
                start +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(rate > 0 ? sent / rate : 0.0)) -
                Clock::now());
            waitUsec = untilDue.count() > 0 ? static_cast<std::uint64_t>(untilDue.count()) : 0;
        }
        if (waitUsec > 0) (void)sd_bus_wait(bus, waitUsec);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("calls=%d seconds=%.3f rate=%.0f/s errors=%d slowest_ms=%.2f last_volume=%.2f\n", run.answered, seconds,
                run.answered / seconds, run.errors, run.slowestMs, lastVolume);
    sd_bus_flush_close_unref(bus);
    return run.errors == 0 && run.answered == calls ? 0 : 1;
}
