#pragma once

#include "core/hal/AudioHardware.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quon {

// The process objects of a sound-server backend: one per process that has output streams, running
// while any of its streams plays. A pid keeps its object id for the table's whole life, also
// while it has no stream and across a reconnect to the server, so ids are never reused.
//
// Not thread-safe: the backend guards it with its own lock.
class ProcessObjectTable {
public:
    struct Process {
        AudioObjectID id = 0;
        std::string bundleID;
        bool running = false;
    };
    // What the server's streams say about one pid.
    struct Live {
        bool running = false;
        std::string bundleID;
    };
    using Notify = std::function<void(AudioObjectID object, const AudioObjectPropertyAddress& address)>;

    // Ids are `idBase` + 1, 2, 3 … in the order pids are first seen.
    explicit ProcessObjectTable(AudioObjectID idBase) : idBase_(idBase) {}

    // Makes the table list exactly the pids of `live`. `notify` hears of a changed list (on the
    // system object) and of each process whose running state changed.
    void update(const std::map<std::int32_t, Live>& live, const Notify& notify);

    // The pid of a process object id ever handed out, else 0.
    [[nodiscard]] std::int32_t pidOf(AudioObjectID object) const;
    // The listed process of `pid`, else null.
    [[nodiscard]] const Process* find(std::int32_t pid) const;
    // The ids of the listed processes, ascending.
    [[nodiscard]] std::vector<AudioObjectID> ids() const;

private:
    AudioObjectID idBase_;
    AudioObjectID nextSequence_ = 1;
    std::map<std::int32_t, Process> processes_; // listed, by pid
    std::map<std::int32_t, AudioObjectID> ids_; // every pid ever seen
};

} // namespace quon
