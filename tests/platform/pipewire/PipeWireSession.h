#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quon::test {

// How a player's first stream behaves, to stand for clients other than the default one (see the test
// player's environment). Empty fields keep the player's defaults.
struct PlayerStyle {
    std::string rate;
    std::string latency;
    bool mainLoop = false;
    std::string counterPath; // where it counts the buffers it is asked for
    std::string role;        // media.role of every stream (the player's default is Music)
};

// A private sound server for one test: PipeWire, WirePlumber and pipewire-pulse inside their own
// D-Bus session (dbus-run-session) and their own runtime directory, with null sinks as devices.
// The test process is pointed at that runtime directory (XDG_RUNTIME_DIR), so every client it
// starts — the backend, pactl, parec, the test player — talks only to this server.
class PipeWireSession {
public:
    // The programs the session needs; empty when all are installed.
    static std::vector<std::string> missingPrograms();

    PipeWireSession();
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // Starts the daemons and creates the sinks (uid = name, description = name with a capital
    // first letter); the first one is made the default. False with a reason when they do not come up.
    bool start(const std::vector<std::string>& sinkNames, std::string& error);

    // The daemon crashes: PipeWire is killed with SIGKILL, and the session manager and
    // pipewire-pulse, whose daemon is gone, are ended too. start() brings them back in the same
    // runtime and state directories.
    bool crash(std::string& error);

    // Runs a shell command against this server; its exit status, stdout in `output`.
    int run(const std::string& command, std::string* output = nullptr) const;

    // Level (the largest RMS of its 40 ms blocks) of the left channel of what `sink` plays, over `seconds`,
    // after skipping `settle` seconds.
    double sinkRMS(const std::string& sink, double seconds = 0.4, double settle = 0.5) const;
    // sinkRMS measured again and again until `settled` holds for the level or `timeout` passes; the
    // last level. A route that is still being set up, or a machine too busy to run it in time,
    // shows the right level a moment later, while a wrong level stays wrong to the end.
    double settledSinkRMS(const std::string& sink, const std::function<bool(double level)>& settled,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(8000)) const;

    using PlayerStyle = test::PlayerStyle;
    // A file player as pw-play plays a 44.1 kHz file: resampled, 100 ms latency, processing on
    // its main loop; it counts its buffers in `counterPath`.
    static PlayerStyle filePlayerStyle(const std::string& counterPath) {
        return {"44100", "4410/44100", true, counterPath, {}};
    }
    // The buffers counted so far in `counterPath`; 0 before the player made the file.
    static std::uint64_t bufferCount(const std::string& counterPath);

    // The test player (a process with one stream of a sine); more streams with openStream().
    pid_t startPlayer(double frequency, double amplitude, bool bursts = false, const PlayerStyle& style = {});
    void openStream(double frequency);
    // The player turns its own streams' volume to `volume`, as a player's volume control does.
    void setPlayerVolume(double volume);
    void stopPlayer();
    // One more player process (a single stream of a sine) that is another application (its
    // application.id is "quon-pw-other-player"), ended with the session.
    pid_t startOtherPlayer(double frequency, double amplitude, const PlayerStyle& style = {});
    // A libpulse client through pipewire-pulse: paplay playing a minute of a sine, with more stream
    // properties ("media.role=event"); ended with the session.
    pid_t startPulsePlayer(double frequency, double amplitude, const std::vector<std::string>& properties);

    [[nodiscard]] const std::string& runtimeDir() const { return dir_; }
    // A state file of the session manager ("restore-stream", "default-nodes"); empty when it has not
    // written one. It writes a second after each change.
    [[nodiscard]] std::string sessionManagerState(const std::string& name) const;

    // Polls `condition` every 20 ms until it holds or `timeout` passes.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    int lock_ = -1;
    std::string dir_;
    pid_t daemons_ = -1;
    static pid_t spawnPlayer(double frequency, double amplitude, bool bursts, const char* appID,
                             const PlayerStyle& style, int& input);

    pid_t player_ = -1;
    int playerInput_ = -1;
    std::vector<std::pair<pid_t, int>> otherPlayers_; // pid, its standard input (-1: none)
};

double toDecibels(double ratio);

} // namespace quon::test
