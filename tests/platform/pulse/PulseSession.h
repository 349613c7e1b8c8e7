#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quon::test {

// A private PulseAudio server for one test: `pulseaudio -n` (no default.pa) with only the modules
// it needs — the native protocol on a socket in its own runtime directory, null sinks as devices
// and module-stream-restore — and its own HOME and configuration folders, so nothing it saves
// outlives the test. The test process is pointed at that runtime directory, so every client it
// starts (the backend, pactl, parec, the test player) talks only to this server.
class PulseSession {
public:
    // Why the suite cannot run on this machine and how to run it, for its skip message; empty when
    // every program the session needs is installed.
    static std::string unavailableReason();

    PulseSession();
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    // Starts the server with the sinks (uid = name, description = name with a capital first letter);
    // the first one is the default. False with a reason when it does not come up.
    bool start(const std::vector<std::string>& sinkNames, std::string& error);

    // Kills the server without warning (SIGKILL) and waits until it is gone.
    void killServer();
    // Starts the server again with the sinks of start(), the way a user restarts a crashed one.
    bool restartServer(std::string& error);

    // Runs a shell command against this server; its exit status, stdout in `output`.
    int run(const std::string& command, std::string* output = nullptr) const;

    // Level (the largest RMS of its 40 ms blocks) of the left channel of what `sink` plays, over
    // `seconds`, after skipping `settle` seconds.
    double sinkRMS(const std::string& sink, double seconds = 0.4, double settle = 0.5) const;
    // sinkRMS measured again and again until `settled` holds for the level or `timeout` passes; the
    // last level. A route that is still being set up, or a machine too busy to run it in time,
    // shows the right level a moment later, while a wrong level stays wrong to the end.
    double settledSinkRMS(const std::string& sink, const std::function<bool(double level)>& settled,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) const;

    // The test player (a process with one stream of a sine); more streams with openStream().
    pid_t startPlayer(double frequency, double amplitude, bool bursts = false);
    void openStream(double frequency);
    // The player turns its own streams' volume to `volume`, as a player's volume control does.
    void setPlayerVolume(double volume);
    void stopPlayer();

    [[nodiscard]] const std::string& runtimeDir() const { return dir_; }
    [[nodiscard]] pid_t serverPID() const { return server_; }

    // Polls `condition` every 20 ms until it holds or `timeout` passes.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    int lock_ = -1;
    std::string dir_;
    std::vector<std::string> sinkNames_;
    pid_t server_ = -1;
    pid_t player_ = -1;
    int playerInput_ = -1;
};

double toDecibels(double ratio);

} // namespace quon::test
