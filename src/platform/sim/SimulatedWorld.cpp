/*
 * Turns a JSON world description into a SimulatedWorld and installs it into simulated audio
 * hardware. A Decoder checks each object's keys against an allowed list and reads typed fields
 * into the spec structs, keeping only the first error together with the path where it arose.
 * fromJSON stops at that first failure and returns its message. loadFile reads and parses a file
 * before handing it to fromJSON. installInto then plugs in the devices, sets the named defaults
 * and adds the processes, in that order. Parent PIDs and icons gathered from processes and apps
 * are kept in the world, and parentPIDLookup answers from a copy of that tree.
 */
#include "platform/sim/SimulatedWorld.h"

#include "kit/system/QuonPaths.h"

#include <fstream>
#include <sstream>

namespace quon {

namespace {

using Json = nlohmann::json;

// Strict field access: absent optional fields keep their default; a present field of the wrong
// kind is an error that names its path.
struct Decoder {
    // Holds the first failure's message, with its path first; it stays empty while decoding
    // succeeds.
    std::string error;

    bool fail(const std::string& path, const std::string& what) {
        // Later failures never overwrite the first, so the message names where decoding first went
        // wrong.
        if (error.empty()) error = path + ": " + what;
        return false;
    }

    bool object(const Json& value, const std::string& path, std::initializer_list<const char*> allowed) {
        if (!value.is_object()) return fail(path, "expected an object");
        // Any key outside the allowed list fails, e.g. a misspelled samplerate on the first device
        // yields "world.devices[0].samplerate: unknown key".
        for (const auto& [key, item] : value.items()) {
            bool known = false;
            for (const char* name : allowed)
                known = known || key == name;
            if (!known) return fail(path + "." + key, "unknown key");
        }
        return true;
    }

    bool string(const Json& parent, const char* key, const std::string& path, std::string& out, bool required = false) {
        auto it = parent.find(key);
        // An absent field leaves out untouched, so callers preset defaults; only a required field
        // fails when it is missing.
        if (it == parent.end()) return required ? fail(path + "." + key, "missing") : true;
        if (!it->is_string()) return fail(path + "." + key, "expected a string");
        out = it->get<std::string>();
        return true;
    }

    bool boolean(const Json& parent, const char* key, const std::string& path, bool& out) {
        auto it = parent.find(key);
        if (it == parent.end()) return true;
        if (!it->is_boolean()) return fail(path + "." + key, "expected true or false");
        out = it->get<bool>();
        return true;
    }

    template <class T>
    bool number(const Json& parent, const char* key, const std::string& path, T& out, bool required = false) {
        auto it = parent.find(key);
        if (it == parent.end()) return required ? fail(path + "." + key, "missing") : true;
        if (!it->is_number()) return fail(path + "." + key, "expected a number");
        // Integers are read as 64-bit values and range-checked against T, so a non-integer number
        // or one that does not fit fails instead of being truncated. For example, a seed of -1
        // gives "out of range".
        if constexpr (std::is_integral_v<T>) {
            if (!it->is_number_integer()) return fail(path + "." + key, "expected an integer");
            const auto wide = it->get<std::int64_t>();
            if (wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                wide > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail(path + "." + key, "out of range");
            out = static_cast<T>(wide);
        } else {
            // Floating-point fields accept any JSON number, integers included.
            out = it->get<T>();
        }
        return true;
    }

    bool code(const Json& value, const std::string& path, std::uint32_t& out) {
        // The code must be exactly four characters, counted in the string's bytes.
        if (!value.is_string() || value.get<std::string>().size() != 4)
            return fail(path, "expected a four-character code");
        out = fourCharCodeFromText(value.get<std::string>());
        return true;
    }

    bool source(const Json& value, const std::string& path, SimulatedSoundSource& out) {
        if (!object(value, path, {"type", "frequency", "level", "seed", "samples", "channels", "noise"})) return false;
        std::string type;
        if (!string(value, "type", path, type, true)) return false;
        // The source is reset before reading, so fields not given take the struct's defaults
        // (frequency 440, level 0.5) rather than anything in out.
        out = {};
        if (type == "silence") {
            out.kind = SimulatedSoundSource::Kind::silence;
        } else if (type == "sine") {
            out.kind = SimulatedSoundSource::Kind::sine;
        } else if (type == "noise") {
            out.kind = SimulatedSoundSource::Kind::noise;
        } else if (type == "samples") {
            out.kind = SimulatedSoundSource::Kind::samples;
        } else if (type == "voice") {
            out.kind = SimulatedSoundSource::Kind::voice;
        } else {
            return fail(path + ".type", "unknown source type '" + type + "'");
        }
        // Every kind accepts every field, and fields a kind does not use are stored but ignored
        // when it renders. channels is stored as given, and render treats any value other than 2
        // as one channel.
        if (!number(value, "frequency", path, out.frequency) || !number(value, "level", path, out.level) ||
            !number(value, "seed", path, out.seed) || !number(value, "channels", path, out.sampleChannels) ||
            !number(value, "noise", path, out.noiseLevel))
            return false;
        if (auto it = value.find("samples"); it != value.end()) {
            if (!it->is_array()) return fail(path + ".samples", "expected a list of numbers");
            for (const auto& sample : *it) {
                if (!sample.is_number()) return fail(path + ".samples", "expected a list of numbers");
                // Samples are stored as floats, interleaved by the channel count.
                out.samples.push_back(sample.get<float>());
            }
        }
        return true;
    }

    bool control(const Json& value, const std::string& path, SimulatedControl& out) {
        // A null control resets it to the struct's defaults. An object sets exists and requires a
        // value.
        if (value.is_null()) {
            out = {};
            return true;
        }
        if (!object(value, path, {"value", "settable"})) return false;
        out.exists = true;
        return number(value, "value", path, out.value, true) && boolean(value, "settable", path, out.settable);
    }

    bool scope(const Json& parent, const char* key, const std::string& path, std::vector<std::uint32_t>& streams,
               SimulatedScopeControls& controls) {
        auto it = parent.find(key);
        if (it == parent.end()) return true;
        const std::string here = path + "." + key;
        if (!object(*it, here, {"streams", "vmvc", "volume", "mute"})) return false;
        if (auto s = it->find("streams"); s != it->end()) {
            if (!s->is_array()) return fail(here + ".streams", "expected a list of channel counts");
            for (const auto& channels : *s) {
                // Each stream is a positive integer channel count; zero, negative or fractional
                // entries fail.
                if (!channels.is_number_unsigned() || channels.get<std::uint32_t>() == 0)
                    return fail(here + ".streams", "expected positive channel counts");
                streams.push_back(channels.get<std::uint32_t>());
            }
        }
        if (auto v = it->find("vmvc"); v != it->end() && !control(*v, here + ".vmvc", controls.virtualMainVolume))
            return false;
        for (const char* list : {"volume", "mute"}) {
            auto l = it->find(list);
            if (l == it->end()) continue;
            // The volume and mute lists hold at most three controls, filled from index 0. Entries
            // past a list's end keep their defaults.
            if (!l->is_array() || l->size() > 3) return fail(here + "." + list, "expected up to three elements");
            // Both lists share this loop, and the list's name picks which array receives the
            // controls.
            auto& target = std::string(list) == "volume" ? controls.volume : controls.mute;
            for (std::size_t i = 0; i < l->size(); ++i) {
                if (!control((*l)[i], here + "." + list + "[" + std::to_string(i) + "]", target[i])) return false;
            }
        }
        return true;
    }
};

} // namespace

Result<SimulatedWorld, std::string> SimulatedWorld::fromJSON(const nlohmann::json& document) {
    Decoder d;
    SimulatedWorld world;
    // Returns the decoder's first error. The few list checks below build their message directly,
    // because no decoder call is involved.
    auto failed = [&]() { return fail(d.error); };
    if (!d.object(document, "world", {"supportsProcessTaps", "devices", "defaults", "processes", "apps"}))
        return failed();
    if (!d.boolean(document, "supportsProcessTaps", "world", world.supportsProcessTaps)) return failed();

    if (auto devices = document.find("devices"); devices != document.end()) {
        if (!devices->is_array()) return fail(std::string("world.devices: expected a list"));
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const auto& entry = (*devices)[i];
            const std::string path = "world.devices[" + std::to_string(i) + "]";
            if (!d.object(entry, path,
                          {"uid", "name", "transport", "sampleRate", "bufferFrames", "input", "output", "inputSource",
                           "unreadable", "recordingSeconds"}))
                return failed();
            SimulatedDeviceSpec spec;
            // Only uid is required, and other device fields keep the SimulatedDeviceSpec defaults
            // when absent.
            if (!d.string(entry, "uid", path, spec.uid, true) || !d.string(entry, "name", path, spec.name) ||
                !d.number(entry, "sampleRate", path, spec.sampleRate) ||
                !d.number(entry, "bufferFrames", path, spec.bufferFrames) ||
                !d.number(entry, "recordingSeconds", path, spec.recordingSeconds) ||
                !d.scope(entry, "input", path, spec.inputStreams, spec.inputControls) ||
                !d.scope(entry, "output", path, spec.outputStreams, spec.outputControls))
                return failed();
            if (auto t = entry.find("transport"); t != entry.end() && !d.code(*t, path + ".transport", spec.transport))
                return failed();
            // inputSource is what voice capture later renders for this device's microphone.
            if (auto s = entry.find("inputSource");
                s != entry.end() && !d.source(*s, path + ".inputSource", spec.inputSource))
                return failed();
            if (auto u = entry.find("unreadable"); u != entry.end()) {
                if (!u->is_array()) return fail(path + ".unreadable: expected a list of codes");
                // Each unreadable entry is a four-character property selector, collected in order.
                for (const auto& code : *u) {
                    std::uint32_t selector = 0;
                    if (!d.code(code, path + ".unreadable", selector)) return failed();
                    spec.unreadableProperties.push_back(selector);
                }
            }
            world.devices.push_back(std::move(spec));
        }
    }
    if (auto defaults = document.find("defaults"); defaults != document.end()) {
        if (!d.object(*defaults, "world.defaults", {"output", "input", "alert"}) ||
            !d.string(*defaults, "output", "world.defaults", world.defaultOutputUID) ||
            !d.string(*defaults, "input", "world.defaults", world.defaultInputUID) ||
            !d.string(*defaults, "alert", "world.defaults", world.alertOutputUID))
            return failed();
    }
    if (auto processes = document.find("processes"); processes != document.end()) {
        if (!processes->is_array()) return fail(std::string("world.processes: expected a list"));
        for (std::size_t i = 0; i < processes->size(); ++i) {
            const auto& entry = (*processes)[i];
            const std::string path = "world.processes[" + std::to_string(i) + "]";
            if (!d.object(entry, path,
                          {"pid", "bundleID", "bundleIDReadable", "playing", "source", "outputDeviceUID", "parentPID",
                           "alertSounds"}))
                return failed();
            SimulatedProcessSpec spec;
            // The parent is read into a local and recorded only when the key is present, so a
            // missing parentPID never maps a process to 0.
            std::int32_t parent = 0;
            if (!d.number(entry, "pid", path, spec.pid, true) || !d.string(entry, "bundleID", path, spec.bundleID) ||
                !d.boolean(entry, "bundleIDReadable", path, spec.bundleIDReadable) ||
                !d.boolean(entry, "playing", path, spec.playing) ||
                !d.string(entry, "outputDeviceUID", path, spec.outputDeviceUID) ||
                !d.boolean(entry, "alertSounds", path, spec.playsAlertSounds) ||
                !d.number(entry, "parentPID", path, parent))
                return failed();
            if (auto s = entry.find("source"); s != entry.end() && !d.source(*s, path + ".source", spec.source))
                return failed();
            if (entry.contains("parentPID")) world.parentPIDs[spec.pid] = parent;
            world.processes.push_back(std::move(spec));
        }
    }
    if (auto apps = document.find("apps"); apps != document.end()) {
        if (!apps->is_array()) return fail(std::string("world.apps: expected a list"));
        for (std::size_t i = 0; i < apps->size(); ++i) {
            const auto& entry = (*apps)[i];
            const std::string path = "world.apps[" + std::to_string(i) + "]";
            if (!d.object(entry, path, {"pid", "name", "bundleID", "regular", "parentPID", "icon"})) return failed();
            RunningAppSnapshot app;
            std::int32_t parent = 0;
            std::string icon;
            if (!d.number(entry, "pid", path, app.pid, true) || !d.string(entry, "name", path, app.localizedName) ||
                !d.string(entry, "bundleID", path, app.bundleID) || !d.boolean(entry, "regular", path, app.isRegular) ||
                !d.number(entry, "parentPID", path, parent) || !d.string(entry, "icon", path, icon))
                return failed();
            // Apps are read after processes, so an app's parentPID replaces the one given for a
            // process with the same pid.
            if (entry.contains("parentPID")) world.parentPIDs[app.pid] = parent;
            // An empty or absent icon adds no entry.
            if (!icon.empty()) world.appIcons[app.pid] = icon;
            world.runningApps.push_back(std::move(app));
        }
    }
    return world;
}

std::filesystem::path SimulatedWorld::defaultDemoWorldPath() {
    // An installed demo world is preferred. A filesystem error goes into ec and counts as no file,
    // and the build-time QUON_DEMO_WORLD path is the fallback.
    if (const auto data = QuonPaths::installedDataDirectory()) {
        auto installed = *data / "worlds" / "demo.json";
        std::error_code ec;
        if (std::filesystem::is_regular_file(installed, ec)) return installed;
    }
    return QUON_DEMO_WORLD;
}

Result<SimulatedWorld, std::string> SimulatedWorld::loadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return fail("cannot open " + path.string());
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions off, malformed text parses to a discarded value, which becomes an error that
    // names the file.
    auto document = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return fail(path.string() + ": not valid JSON");
    return fromJSON(document);
}

Result<void, std::string> SimulatedWorld::installInto(SimulatedAudioHardware& hardware) const {
    hardware.setSupportsProcessTaps(supportsProcessTaps);
    for (const auto& device : devices) {
        // Devices are plugged in order, and an id of zero stops at once, leaving the devices
        // before it plugged in.
        if (hardware.plugDevice(device) == 0) return fail("device '" + device.uid + "' cannot be plugged in");
    }
    const std::pair<AudioObjectPropertySelector, const std::string*> defaults[] = {
        {AudioSelector::defaultOutputDevice, &defaultOutputUID},
        {AudioSelector::defaultInputDevice, &defaultInputUID},
        {AudioSelector::defaultSystemOutputDevice, &alertOutputUID},
    };
    for (const auto& [selector, uid] : defaults) {
        // An empty uid leaves that default as the hardware already has it.
        if (uid->empty()) continue;
        const AudioObjectID id = hardware.deviceIDForUID(*uid);
        // The uid must name a plugged device that the hardware accepts for the role; the message
        // gives the selector as four-character text.
        if (id == 0 || !hardware.setDefaultDevice(selector, id))
            return fail("device '" + *uid + "' cannot be the default " + fourCharCodeText(selector));
    }
    // Processes are added after the devices and defaults, and no result is checked.
    for (const auto& process : processes)
        hardware.addProcess(process);
    return {};
}

std::function<std::optional<std::int32_t>(std::int32_t)> SimulatedWorld::parentPIDLookup() const {
    // The map is copied into the closure, so the lookup keeps answering from this tree after the
    // world changes or is gone; a pid with no entry gives nullopt.
    return [tree = parentPIDs](std::int32_t pid) -> std::optional<std::int32_t> {
        auto it = tree.find(pid);
        if (it == tree.end()) return std::nullopt;
        return it->second;
    };
}

} // namespace quon
