/*
 * Turns the hardware layer's process objects into one mixer channel per application the user
 * knows. readRawAudioProcesses reads each process object, and groupAudioProcesses does all the
 * grouping without touching hardware. For each process, groupAudioProcesses fills in a missing
 * bundle id from the running apps by pid and drops idle system services. resolveParentApp then
 * walks an ordered list of rules to find an owner, and processes with the same owner id are merged
 * into one group. Finally each group gets its saved preference, and the channels are sorted with
 * playing ones first, then by name. The public entry points return nothing when the hardware does
 * not support process taps.
 */
#include "core/engine/AudioProcessEnumerator.h"

#include "core/hal/AudioHardwareReads.h"

#include <algorithm>
#include <unordered_map>

namespace quon {

namespace {

// Only ASCII letters are folded and other bytes are copied unchanged, so lookups on these keys
// ignore case for ASCII letters only.
std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// An empty prefix matches every text.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The non-empty "."-separated parts of a text.
std::vector<std::string_view> dottedParts(std::string_view text) {
    // The loop runs while start <= size, so the last part is read too. Trace for "a..b": "a" is
    // pushed, the empty middle part is skipped, then "b" is pushed and start becomes 5, which ends
    // the loop.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A component of a reverse-DNS id: letters, digits, '_' and '-', not starting with a digit or '-'
// (the rule of D-Bus names and application ids, which version numbers break).
bool isIdentifierComponent(std::string_view part) {
    // For "python3.11", the part "11" fails here because it starts with a digit. Note that '_'
    // counts as a letter and may start a part.
    if (part.empty()) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(part.front())) return false;
    return std::all_of(part.begin(), part.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// Case-insensitive ordering of display names (ASCII letters folded, other bytes compared as they
// are), so that "bravo" sorts before "Charlie".
bool nameLess(const std::string& a, const std::string& b) {
    // Folded bytes are compared as unsigned values. When one name is a prefix of the other, the
    // shorter sorts first, so "Bob" comes before "bobby".
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto fold = [](char c) {
            auto u = static_cast<unsigned char>(c);
            return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
        };
        const auto x = fold(a[i]);
        const auto y = fold(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// One exists per owner id while processes are scanned. Its name and bundle id come from the first
// process that resolves to that owner.
struct GroupAccumulator {
    std::string id;
    std::string bundleID;
    std::string appName;
    std::vector<std::uint32_t> objectIDs; // unique, order of first appearance
    std::vector<std::int32_t> pids;       // likewise
    bool isRunningOutput = false;
    std::string iconName; // the first icon a member process declares
};

// Built once for each groupAudioProcesses call. The pointers point into the caller's runningApps
// vector and are valid only for that call.
struct Context {
    std::unordered_map<std::int32_t, const RunningAppSnapshot*> runningByPID;
    std::unordered_map<std::string, const RunningAppSnapshot*> regularByBundle; // key lower-cased
    // The regular apps with their lower-cased bundle ids, in the given order (vendor-prefix rule).
    std::vector<std::pair<std::string, const RunningAppSnapshot*>> regularLowered;
    const RunningAppSnapshot* safariApp = nullptr;
};

// The desktop's name wins; an application that the desktop lists without one is named as its
// process's streams name it, else after its id.
AudioProcessEnumerator::Owner ownerOf(const RunningAppSnapshot& app, const RawCoreAudioProcess& process) {
    // The id and the bundle id are both the app's bundle id, so every process that resolves to the
    // same app lands in one group.
    std::string name = app.localizedName;
    if (name.empty()) name = process.name;
    if (name.empty()) name = AudioProcessEnumerator::nameOfIdentifier(app.bundleID);
    return {app.bundleID, app.bundleID, std::move(name)};
}

std::optional<AudioProcessEnumerator::Owner> resolveParentApp(const RawCoreAudioProcess& process,
                                                              const std::string& resolvedBundle, const Context& context,
                                                              const ParentPIDLookup& parentPIDLookup) {
    // Matching uses the lower-cased id. The original spelling is kept for the helper stripping and
    // the fallback id below.
    const std::string lowered = lowercased(resolvedBundle);

    // 1. WebKit content and networking processes belong to the browser that hosts them.
    if (startsWith(lowered, "com.apple.webkit.")) {
        // If Safari is not among the running apps, a fixed Safari owner is used so WebKit audio
        // still gets a channel.
        if (context.safariApp != nullptr) return ownerOf(*context.safariApp, process);
        return AudioProcessEnumerator::Owner{"com.apple.Safari", "com.apple.Safari", "Safari / WebKit"};
    }
    // 2. The process is itself a regular application: by its bundle id, else by its pid (the
    //    layer may know a process by its executable's name where the desktop knows it by the id
    //    of its desktop entry).
    if (auto it = context.regularByBundle.find(lowered); it != context.regularByBundle.end())
        return ownerOf(*it->second, process);
    // The pid match counts only for a regular app with a bundle id. A regular app without one is
    // handled by rule 6.
    if (auto it = context.runningByPID.find(process.pid);
        it != context.runningByPID.end() && it->second->isRegular && !it->second->bundleID.empty())
        return ownerOf(*it->second, process);
    // 3. A helper of a regular application (com.vendor.App.helper.Renderer → com.vendor.App).
    if (auto stripped = AudioProcessEnumerator::stripHelperSuffix(resolvedBundle)) {
        // For "com.vendor.App.helper.Renderer", ".helper" is found at index 14, which gives
        // "com.vendor.App". That result is then looked up in lower case.
        if (auto it = context.regularByBundle.find(lowercased(*stripped)); it != context.regularByBundle.end())
            return ownerOf(*it->second, process);
    }
    // 4. Same vendor and product: the first three components as a text prefix.
    const auto parts = dottedParts(lowered);
    // For "com.vendor.app.gpu", the prefix is "com.vendor.app". The first regular app in
    // runningApps order whose lowered id starts with that text wins.
    if (parts.size() > 2) {
        std::string prefix;
        prefix.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
        for (const auto& [bundle, app] : context.regularLowered) {
            if (startsWith(bundle, prefix)) return ownerOf(*app, process);
        }
    }
    // 5. Up to four ancestors in the process tree.
    if (parentPIDLookup) {
        // The walk stops when the lookup fails, at pid 0 or 1, or when a process reports itself as
        // its own parent.
        std::int32_t child = process.pid;
        for (int depth = 0; depth < 4; ++depth) {
            const auto parent = parentPIDLookup(child);
            if (!parent || *parent <= 1 || *parent == child) break;
            if (auto it = context.runningByPID.find(*parent); it != context.runningByPID.end()) {
                const RunningAppSnapshot& app = *it->second;
                if (app.isRegular && !app.bundleID.empty()) return ownerOf(app, process);
            }
            child = *parent;
        }
    }
    // A process with no bundle id gets an id such as "pid-4321", so each such process forms a
    // group of its own.
    const std::string fallbackID = resolvedBundle.empty() ? "pid-" + std::to_string(process.pid) : resolvedBundle;
    // 6. A regular application that the desktop knows under this pid (without a bundle id).
    if (auto it = context.runningByPID.find(process.pid); it != context.runningByPID.end() && it->second->isRegular) {
        std::string name = it->second->localizedName;
        if (name.empty()) name = process.name;
        return AudioProcessEnumerator::Owner{fallbackID, resolvedBundle, name.empty() ? fallbackID : std::move(name)};
    }
    // 7. Anything that is playing gets a channel of its own, named as its streams name it.
    if (process.isRunningOutput) {
        std::string name = process.name;
        if (name.empty()) name = AudioProcessEnumerator::nameOfIdentifier(resolvedBundle);
        if (name.empty()) name = "PID " + std::to_string(process.pid);
        return AudioProcessEnumerator::Owner{fallbackID, resolvedBundle, std::move(name)};
    }
    return std::nullopt;
}

} // namespace

AudioProcessEnumerator::AudioProcessEnumerator(AudioHardware& hardware, ParentPIDLookup parentPIDLookup,
                                               std::int32_t ownPID)
    : hardware_(hardware), parentPIDLookup_(std::move(parentPIDLookup)), ownPID_(ownPID) {}

// Every dot-separated part is counted and checked, including empty ones. An empty identifier is
// one invalid part, so it is returned whole, which gives an empty name.
std::string AudioProcessEnumerator::nameOfIdentifier(std::string_view identifier) {
    std::size_t parts = 0;
    bool reverseDNS = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(identifier.find('.', start), identifier.size());
        reverseDNS = reverseDNS && isIdentifierComponent(identifier.substr(start, end - start));
        ++parts;
        if (end == identifier.size()) break;
        start = end + 1;
    }
    // "com.vendor" has only two parts and is kept whole. "org.example.Player" has three valid
    // parts and gives "Player".
    if (!reverseDNS || parts < 3) return std::string(identifier);
    // With three or more parts there is always a dot, so rfind cannot return npos here.
    return std::string(identifier.substr(identifier.rfind('.') + 1));
}

std::optional<std::string> AudioProcessEnumerator::stripHelperSuffix(std::string_view bundleID) {
    // Markers are tried in list order, not by where they appear. For "com.x.audio.helper",
    // ".helper" is tried first and gives "com.x.audio".
    static constexpr std::string_view markers[] = {".helper", ".renderer", ".gpu", ".plugin", ".audio", ".xpc"};
    const std::string lowered = lowercased(bundleID);
    for (const auto marker : markers) {
        const auto position = lowered.find(marker);
        // The check position > 0 keeps an id that starts with a marker from being cut to an empty
        // string.
        if (position != std::string::npos && position > 0) return std::string(bundleID.substr(0, position));
    }
    return std::nullopt;
}

// A process whose pid cannot be read, or is not positive, is skipped. Other failed reads become
// false or an empty string.
std::vector<RawCoreAudioProcess> AudioProcessEnumerator::readRawAudioProcesses() const {
    auto ids = hal::readProperty<std::vector<AudioObjectID>>(hardware_, kAudioObjectSystemObject,
                                                             hal::globalAddress(AudioSelector::processList));
    if (!ids || ids->empty()) return {};
    std::vector<RawCoreAudioProcess> processes;
    processes.reserve(ids->size());
    for (const AudioObjectID id : *ids) {
        auto pid = hal::readProperty<std::int32_t>(hardware_, id, hal::globalAddress(AudioSelector::processPID));
        if (!pid || *pid <= 0) continue;
        RawCoreAudioProcess process;
        process.objectID = id;
        process.pid = *pid;
        process.isRunningOutput =
            hal::readProperty<std::uint32_t>(hardware_, id, hal::globalAddress(AudioSelector::processIsRunningOutput))
                .value_or(0) != 0;
        auto text = [&](AudioObjectPropertySelector selector) {
            return hal::readProperty<std::string>(hardware_, id, hal::globalAddress(selector)).value_or(std::string());
        };
        process.bundleID = text(AudioSelector::processBundleID);
        process.name = text(AudioSelector::objectName);
        process.iconName = text(AudioSelector::processIconName);
        processes.push_back(std::move(process));
    }
    return processes;
}

std::vector<AudioAppChannel>
AudioProcessEnumerator::activeAudioProcesses(const std::vector<RunningAppSnapshot>& runningApps,
                                             const std::map<std::string, AppChannelPreference>& preferences) const {
    if (!hardware_.supportsProcessTaps()) return {};
    return groupAudioProcesses(readRawAudioProcesses(), runningApps, preferences, ownPID_, parentPIDLookup_);
}

// Rereads the whole process list on every call and returns the first object with this app's pid.
std::optional<std::uint32_t> AudioProcessEnumerator::selfProcessObjectID() const {
    if (!hardware_.supportsProcessTaps()) return std::nullopt;
    for (const auto& process : readRawAudioProcesses()) {
        if (process.pid == ownPID_) return process.objectID;
    }
    return std::nullopt;
}

std::vector<AudioAppChannel>
AudioProcessEnumerator::groupAudioProcesses(const std::vector<RawCoreAudioProcess>& raw,
                                            const std::vector<RunningAppSnapshot>& runningApps,
                                            const std::map<std::string, AppChannelPreference>& preferences,
                                            std::int32_t excludePID, const ParentPIDLookup& parentPIDLookup) {
    Context context;
    context.runningByPID.reserve(runningApps.size());
    for (const auto& app : runningApps) {
        // When two entries share a pid the first one is kept, as for bundle ids.
        context.runningByPID.emplace(app.pid, &app);
        if (app.isRegular && !app.bundleID.empty()) {
            std::string key = lowercased(app.bundleID);
            // regularLowered gets only the first app for each lowered id, kept in runningApps
            // order, and rule 4 depends on that order.
            if (context.regularByBundle.emplace(key, &app).second) context.regularLowered.emplace_back(key, &app);
        }
    }
    // The key is lower case because regularByBundle is keyed by lowered ids.
    if (auto it = context.regularByBundle.find("com.apple.safari"); it != context.regularByBundle.end())
        context.safariApp = it->second;

    std::vector<GroupAccumulator> groups;
    std::unordered_map<std::string, std::size_t> groupIndex;
    for (const auto& process : raw) {
        // This removes the excluded pid, which is this app's own pid when called from
        // activeAudioProcesses.
        if (process.pid <= 0 || process.pid == excludePID) continue;
        std::string resolvedBundle = process.bundleID;
        // A process that reports no bundle id borrows the bundle id of the running app with the
        // same pid, if there is one.
        if (resolvedBundle.empty()) {
            if (auto it = context.runningByPID.find(process.pid); it != context.runningByPID.end())
                resolvedBundle = it->second->bundleID;
        }
        // The ignore list applies only to processes that are not playing, and its prefixes are
        // compared case-sensitively against the resolved bundle id.
        if (!process.isRunningOutput) {
            const bool ignored =
                std::any_of(ignoredSystemBundlePrefixes.begin(), ignoredSystemBundlePrefixes.end(),
                            [&](std::string_view prefix) { return startsWith(resolvedBundle, prefix); });
            if (ignored) continue;
        }
        auto owner = resolveParentApp(process, resolvedBundle, context, parentPIDLookup);
        if (!owner) continue;
        // groupIndex maps an owner id to its position in groups. A new owner appends a group, so
        // groups stay in order of first appearance.
        auto [it, inserted] = groupIndex.emplace(owner->id, groups.size());
        if (inserted) groups.push_back({owner->id, owner->bundleID, owner->appName, {}, {}, false, {}});
        GroupAccumulator& group = groups[it->second];
        // The first non-empty icon name among a group's processes is the one kept.
        if (group.iconName.empty()) group.iconName = process.iconName;
        if (std::find(group.objectIDs.begin(), group.objectIDs.end(), process.objectID) == group.objectIDs.end())
            group.objectIDs.push_back(process.objectID);
        if (std::find(group.pids.begin(), group.pids.end(), process.pid) == group.pids.end())
            group.pids.push_back(process.pid);
        // A group counts as playing if any of its processes is playing.
        group.isRunningOutput = group.isRunningOutput || process.isRunningOutput;
    }

    std::vector<AudioAppChannel> channels;
    channels.reserve(groups.size());
    for (auto& group : groups) {
        AudioAppChannelInit init;
        init.id = group.id;
        init.processObjectIDs = std::move(group.objectIDs);
        init.pids = std::move(group.pids);
        init.bundleID = std::move(group.bundleID);
        init.appName = std::move(group.appName);
        init.isRunningOutput = group.isRunningOutput;
        init.iconName = std::move(group.iconName);
        // Preferences are keyed by group id, such as a bundle id or "pid-4321". Without a match,
        // AudioAppChannelInit keeps its defaults.
        if (auto preference = preferences.find(group.id); preference != preferences.end()) {
            init.volume = preference->second.volume;
            init.pan = preference->second.pan; // the channel clamps it
            init.outputDeviceUID = preference->second.outputDeviceUID;
            init.eqOverride = preference->second.eqOverride;
            init.isMuted = preference->second.isMuted;
        }
        channels.emplace_back(std::move(init));
    }
    // The sort is stable, so channels with equal play state and equal folded names keep their
    // order of first appearance.
    std::stable_sort(channels.begin(), channels.end(), [](const AudioAppChannel& a, const AudioAppChannel& b) {
        if (a.isRunningOutput != b.isRunningOutput) return a.isRunningOutput;
        return nameLess(a.appName, b.appName);
    });
    return channels;
}

} // namespace quon
