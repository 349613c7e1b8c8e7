#pragma once

#include "core/hal/AudioHardware.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quon {

// The process objects of a sound-server backend: one per process that has had output streams,
// running while any of its streams plays. A process whose last stream is gone stays listed, silent,
// for as long as it runs: applications close their streams when they pause (Chromium about five
// seconds after the sound stops), and an application that pauses keeps its place in the mixer.
// A pid keeps its object id for the table's whole life, also while it is not listed and across a
// reconnect to the server, so ids are never reused.
//
// Not thread-safe: the backend guards it with its own lock.
class ProcessObjectTable {
public:
    // What the server's streams say about one pid.
    struct Live {
        bool running = false;
        std::string bundleID;
        std::string name{};     // the application's name, empty when unknown
        std::string iconName{}; // its icon-theme name, empty when none is declared
    };
    struct Process : Live {
        AudioObjectID id = 0;
        bool hasStreams = true;
    };
    using Notify = std::function<void(AudioObjectID object, const AudioObjectPropertyAddress& address)>;
    // Whether the process of a pid runs.
    using IsRunning = std::function<bool(std::int32_t pid)>;

    // Ids are `idBase` + 1, 2, 3 … in the order pids are first seen. `isRunning` defaults to
    // processExists.
    explicit ProcessObjectTable(AudioObjectID idBase, IsRunning isRunning = {});

    // kill(pid, 0) finds the process (a zombie not yet reaped counts).
    static bool processExists(std::int32_t pid);

    // Makes the table list the pids of `live`, and those it listed before that still run (without
    // streams: silent). `notify` hears of a changed list (on the system object) and of each process
    // whose running state changed. A process that ends without streams leaves the list unheard:
    // readers find it gone.
    void update(const std::map<std::int32_t, Live>& live, const Notify& notify);

    // The pid of a process object id ever handed out, else 0.
    [[nodiscard]] std::int32_t pidOf(AudioObjectID object) const;
    // The listed process of `pid`, else null.
    [[nodiscard]] const Process* find(std::int32_t pid) const;
    // The ids of the listed processes, ascending.
    [[nodiscard]] std::vector<AudioObjectID> ids() const;
    // A process object's property (global scope): pid, running output, bundle id, name and icon
    // name. badObject for an id that is not listed.
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioPropertyValue& outValue) const;

private:
    // A listed process that is still there: one with streams, or one without that runs.
    [[nodiscard]] bool present(std::int32_t pid, const Process& process) const;

    AudioObjectID idBase_;
    IsRunning isRunning_;
    AudioObjectID nextSequence_ = 1;
    std::map<std::int32_t, Process> processes_; // listed, by pid
    std::map<std::int32_t, AudioObjectID> ids_; // every pid ever seen
};

} // namespace quon
