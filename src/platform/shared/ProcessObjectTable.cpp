#include "platform/shared/ProcessObjectTable.h"

#include <algorithm>

namespace quon {

void ProcessObjectTable::update(const std::map<std::int32_t, Live>& live, const Notify& notify) {
    bool listChanged = false;
    for (auto it = processes_.begin(); it != processes_.end();) {
        if (live.count(it->first) == 0) {
            it = processes_.erase(it);
            listChanged = true;
        } else {
            ++it;
        }
    }
    for (const auto& [pid, state] : live) {
        auto [it, inserted] = processes_.try_emplace(pid);
        Process& process = it->second;
        if (inserted) {
            auto known = ids_.find(pid);
            if (known == ids_.end()) known = ids_.emplace(pid, idBase_ + nextSequence_++).first;
            process.id = known->second;
            process.running = state.running;
            listChanged = true;
        } else if (process.running != state.running) {
            process.running = state.running;
            notify(process.id, {AudioSelector::processIsRunningOutput});
        }
        process.bundleID = state.bundleID;
    }
    if (listChanged) notify(kAudioObjectSystemObject, {AudioSelector::processList});
}

std::int32_t ProcessObjectTable::pidOf(AudioObjectID object) const {
    for (const auto& [pid, id] : ids_)
        if (id == object) return pid;
    return 0;
}

const ProcessObjectTable::Process* ProcessObjectTable::find(std::int32_t pid) const {
    auto found = processes_.find(pid);
    return found == processes_.end() ? nullptr : &found->second;
}

std::vector<AudioObjectID> ProcessObjectTable::ids() const {
    std::vector<AudioObjectID> result;
    for (const auto& [pid, process] : processes_)
        result.push_back(process.id);
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace quon
