/*
 * Keeps one audio object per client process, fed by update() with the processes that have streams
 * now. Ids are idBase_ plus a running sequence and stay in ids_ for a pid once given, so a process
 * that leaves and comes back gets its old id. A process without streams stays listed while
 * isRunning_ says it lives. update() calls notify for a process whose running flag changes and
 * once for the system object's process list when entries are added or erased; find, read and ids
 * answer only for present processes.
 */
#include "platform/shared/ProcessObjectTable.h"

#include <algorithm>
#include <cerrno>

#include <signal.h>

namespace quon {

ProcessObjectTable::ProcessObjectTable(AudioObjectID idBase, IsRunning isRunning)
    : idBase_(idBase), isRunning_(isRunning ? std::move(isRunning) : IsRunning(&processExists)) {}

// Signal 0 only checks that the pid exists; EPERM means it exists under another user. Pids of 0 or
// below are excluded because kill would then target process groups.
bool ProcessObjectTable::processExists(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool ProcessObjectTable::present(std::int32_t pid, const Process& process) const {
    return process.hasStreams || isRunning_(pid);
}

void ProcessObjectTable::update(const std::map<std::int32_t, Live>& live, const Notify& notify) {
    bool listChanged = false;
    // First pass: processes absent from `live` lose their streams and are erased once their
    // process is gone.
    for (auto it = processes_.begin(); it != processes_.end();) {
        Process& process = it->second;
        if (live.count(it->first) > 0) {
            ++it;
            continue;
        }
        process.hasStreams = false;
        if (!isRunning_(it->first)) {
            it = processes_.erase(it);
            listChanged = true;
            continue;
        }
        // A process that lives on without streams is reported as not running output.
        if (process.running) {
            process.running = false;
            notify(process.id, {AudioSelector::processIsRunningOutput});
        }
        ++it;
    }
    // Second pass: every entry of `live` is added or refreshed and marked as having streams.
    for (const auto& [pid, state] : live) {
        auto [it, inserted] = processes_.try_emplace(pid);
        Process& process = it->second;
        if (inserted) {
            auto known = ids_.find(pid);
            // With idBase_ 1000, the first new pid gets 1000 and the next 1001; a pid seen before
            // reuses its entry in ids_.
            if (known == ids_.end()) known = ids_.emplace(pid, idBase_ + nextSequence_++).first;
            process.id = known->second;
            process.running = state.running;
            listChanged = true;
        } else if (process.running != state.running) {
            process.running = state.running;
            notify(process.id, {AudioSelector::processIsRunningOutput});
        }
        // Copies the Live part of the entry over, leaving id and hasStreams as set here.
        static_cast<Live&>(process) = state;
        process.hasStreams = true;
    }
    if (listChanged) notify(kAudioObjectSystemObject, {AudioSelector::processList});
}

// ids_ keeps pids of erased processes, so a stale object still maps to a pid here and is turned
// away by find() in read().
std::int32_t ProcessObjectTable::pidOf(AudioObjectID object) const {
    for (const auto& [pid, id] : ids_)
        if (id == object) return pid;
    return 0;
}

const ProcessObjectTable::Process* ProcessObjectTable::find(std::int32_t pid) const {
    auto found = processes_.find(pid);
    return found == processes_.end() || !present(pid, found->second) ? nullptr : &found->second;
}

OSStatus ProcessObjectTable::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioPropertyValue& outValue) const {
    const std::int32_t pid = pidOf(object);
    const Process* found = find(pid);
    if (pid == 0 || found == nullptr) return AudioStatus::badObject;
    if (address.scope != AudioScope::global) return AudioStatus::unknownProperty;
    switch (address.selector) {
    case AudioSelector::processPID:
        outValue = pid;
        break;
    case AudioSelector::processIsRunningOutput:
        outValue = static_cast<std::uint32_t>(found->running ? 1 : 0);
        break;
    case AudioSelector::processBundleID:
        outValue = found->bundleID;
        break;
    case AudioSelector::objectName:
        outValue = found->name;
        break;
    case AudioSelector::processIconName:
        outValue = found->iconName;
        break;
    default:
        return AudioStatus::unknownProperty;
    }
    return AudioStatus::ok;
}

std::vector<AudioObjectID> ProcessObjectTable::ids() const {
    std::vector<AudioObjectID> result;
    for (const auto& [pid, process] : processes_)
        if (present(pid, process)) result.push_back(process.id);
    // Sorted by id, which is the order in which processes were first seen.
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace quon
