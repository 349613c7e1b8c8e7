// quonmixerctl: the running mixer's control interface (com.quonlabs.QuonMixer on the session
// D-Bus) from the command line, for scripts, key bindings and status bars. See
// docs/man/quonmixerctl.1 for the commands; `quonmixerctl --help` lists them.
//
// Exit status: 0 done, 1 no such application, device or scene (or more than one fits), 2 usage or a
// value the mixer refused, 3 no mixer running. Messages are in the mixer's language: the one the
// running mixer reports, else the one its settings choose.

#include "CtlSyntax.h"

#include "kit/localization/QuonLanguage.h"
#include "kit/localization/QuonSystemLanguages.h"
#include "kit/logging/QuonAppLogger.h"
#include "platform/linux/XdgUserDefaults.h"

#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace quon;
using namespace quon::ctl;

// Every call and property read goes to these names; watch also matches signals on the path and
// interface, and on the owner of the bus name.
constexpr const char* busName = "com.quonlabs.QuonMixer";
constexpr const char* objectPath = "/com/quonlabs/QuonMixer";
constexpr const char* interfaceName = "com.quonlabs.QuonMixer1";

// exitNotFound is used for both an unknown name and an ambiguous one, since pick returns it in
// both cases.
enum Exit : int { exitDone = 0, exitNotFound = 1, exitUsage = 2, exitNoMixer = 3 };

// --- Language -----------------------------------------------------------------------------------

// The mixer's interface language: what the running mixer reports, else what its settings choose
// (an explicit choice, or the system's languages), as the application decides it at start. Looked
// up once, when the first message is worded, so that a command that says nothing costs no lookup.
std::optional<bool> turkish;
// run sets this to read the mixer's Language property through its own Mixer, and clears it on
// return because the lambda holds a reference to that Mixer. Outside run, isTurkish uses only the
// settings.
std::function<std::optional<std::string>()> reportedLanguage; // asks the running mixer, when there is one

// The answer is cached in `turkish` after the first call. A language reported by the mixer decides
// it when the property can be read. Otherwise the system's preferred languages are resolved, and a
// stored choice, wrapped as a JSON string, is decoded with that system language as the fallback.
// Only "tr" or QuonLanguage::tr gives Turkish.
bool isTurkish() {
    if (turkish) return *turkish;
    if (auto reported = reportedLanguage ? reportedLanguage() : std::nullopt) {
        turkish = *reported == "tr";
        return *turkish;
    }
    const QuonLanguage system = QuonLanguages::resolve(QuonEnvironmentSystemLanguages().preferredLanguages());
    const auto stored = XdgUserDefaults().string(QuonLanguages::defaultsKey);
    const QuonLanguage language = stored ? QuonLanguages::decode(nlohmann::json(*stored), system) : system;
    turkish = language == QuonLanguage::tr;
    return *turkish;
}

// Both wordings are built by the caller; the first call to this triggers the language lookup.
std::string t(const std::string& en, const std::string& tr) { return isTurkish() ? tr : en; }

// All diagnostics go to stderr with the program's prefix, which keeps stdout for list output and
// watch lines.
void say(const std::string& message) { std::fputs(("quonmixerctl: " + message + "\n").c_str(), stderr); }

// --- The bus ------------------------------------------------------------------------------------

// A dictionary entry of the mixer's lists.
using Value = std::variant<std::string, double, bool>;
using Dict = std::map<std::string, Value>;

// A missing key, or a value of another type, gives "" here, the fallback in number and false in
// flag. A dictionary without a field therefore prints as empty rather than failing.
std::string text(const Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "";
}
double number(const Dict& d, const char* key, double fallback = 0) {
    auto it = d.find(key);
    return it != d.end() && std::holds_alternative<double>(it->second) ? std::get<double>(it->second) : fallback;
}
bool flag(const Dict& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && std::holds_alternative<bool>(it->second) && std::get<bool>(it->second);
}

// Defaults to the no-mixer status, which is also what classify uses for unknown bus errors.
struct Failure {
    int exit = exitNoMixer;
    std::string message;
};

// A call's outcome: the reply (owned) or why there is none.
class Reply {
public:
    // Holds either an owned reply or a Failure; ok() tests only the pointer, so a Reply built from
    // a Failure is never ok.
    explicit Reply(sd_bus_message* m) : message_(m) {}
    explicit Reply(Failure f) : failure_(std::move(f)) {}
    ~Reply() { sd_bus_message_unref(message_); }
    // The source's pointer is nulled so that only one destructor releases the message.
    Reply(Reply&& other) noexcept
        : message_(std::exchange(other.message_, nullptr)), failure_(std::move(other.failure_)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply& operator=(Reply&&) = delete;

    [[nodiscard]] bool ok() const { return message_ != nullptr; }
    [[nodiscard]] sd_bus_message* message() const { return message_; }
    [[nodiscard]] const Failure& failure() const { return failure_; }

private:
    sd_bus_message* message_ = nullptr;
    Failure failure_;
};

class Mixer {
public:
    // If the user bus cannot be opened, bus_ stays null and every call and property read reports
    // no mixer instead of failing here.
    Mixer() {
        if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    }
    ~Mixer() { sd_bus_flush_close_unref(bus_); }
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    [[nodiscard]] sd_bus* bus() const { return bus_; }

    // Arguments are passed as C varargs, so each must already be the C type sd-bus reads for its
    // letter: const char* for s, double for d and int for b. This is why callers pass c_str() and
    // static_cast<int>. With no types, the list ends at once with nullptr.
    template <class... Args> Reply call(const char* member, const char* types = nullptr, Args... args) {
        if (bus_ == nullptr) return Reply(noMixer());
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message* reply = nullptr;
        const int r =
            types == nullptr
                ? sd_bus_call_method(bus_, busName, objectPath, interfaceName, member, &error, &reply, nullptr)
                : sd_bus_call_method(bus_, busName, objectPath, interfaceName, member, &error, &reply, types, args...);
        // The reply is handed to Reply, which owns it from here on.
        if (r >= 0) return Reply(reply);
        // The error is classified before it is freed, because classify copies its message into the
        // Failure text.
        Failure failure = classify(error, r);
        sd_bus_error_free(&error);
        return Reply(std::move(failure));
    }

    // A property of the mixer, or none when it cannot be read.
    std::optional<double> doubleProperty(const char* name) {
        if (bus_ == nullptr) return std::nullopt;
        double value = 0;
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        const int r = sd_bus_get_property_trivial(bus_, busName, objectPath, interfaceName, name, &error, 'd', &value);
        sd_bus_error_free(&error);
        return r >= 0 ? std::optional(value) : std::nullopt;
    }
    std::optional<std::string> stringProperty(const char* name) {
        if (bus_ == nullptr) return std::nullopt;
        char* value = nullptr;
        sd_bus_error error{}; // SD_BUS_ERROR_NULL, without its C compound literal
        const int r = sd_bus_get_property_string(bus_, busName, objectPath, interfaceName, name, &error, &value);
        sd_bus_error_free(&error);
        if (r < 0) return std::nullopt;
        std::string result = value != nullptr ? value : "";
        // The string is copied into result before it is freed.
        std::free(value); // NOLINT(cppcoreguidelines-no-malloc): sd-bus allocates it with malloc
        return result;
    }

    // Worded at each call, so the language lookup happens the first time a failure is reported.
    static Failure noMixer() {
        return Failure{exitNoMixer, t("no mixer is running (start it with `quonmixer`, or `quonmixer-headless` "
                                      "without a desktop)",
                                      "çalışan bir mikser yok (`quonmixer` ile, masaüstü yoksa `quonmixer-headless` "
                                      "ile başlatın)")};
    }

private:
    // No owner for the name, or an unknown service, gives status 3. Bad arguments or an unknown
    // method give status 2 with the mixer's own message. Anything else gives status 3 with the bus
    // message, or strerror of the negated return when there is none.
    static Failure classify(const sd_bus_error& error, int r) {
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            return noMixer();
        if (sd_bus_error_has_name(&error, SD_BUS_ERROR_INVALID_ARGS) ||
            sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD))
            return Failure{exitUsage, t("the mixer refused: ", "mikser reddetti: ") +
                                          (error.message != nullptr ? error.message : "")};
        return Failure{exitNoMixer, t("the mixer did not answer: ", "mikser yanıt vermedi: ") +
                                        (error.message != nullptr ? error.message : std::strerror(-r))};
    }

    sd_bus* bus_ = nullptr;
};

// Reads an aa{sv} reply into dictionaries; values of other types are skipped.
std::vector<Dict> readDicts(sd_bus_message* m) {
    std::vector<Dict> result;
    // A non-positive result, whether an error or nothing to enter, gives an empty list.
    if (sd_bus_message_enter_container(m, 'a', "a{sv}") <= 0) return result;
    while (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        Dict dict;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            const char* contents = nullptr;
            char type = 0;
            if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0 ||
                contents == nullptr)
                return result;
            if (sd_bus_message_enter_container(m, 'v', contents) < 0) return result;
            // Only string, double and boolean values are kept, matching Value. Any other type is
            // skipped so that reading continues at the next entry.
            if (std::strcmp(contents, "s") == 0) {
                const char* s = nullptr;
                if (sd_bus_message_read(m, "s", &s) >= 0) dict[key] = std::string(s);
            } else if (std::strcmp(contents, "d") == 0) {
                double d = 0;
                if (sd_bus_message_read(m, "d", &d) >= 0) dict[key] = d;
            } else if (std::strcmp(contents, "b") == 0) {
                // The boolean is read into an int and then turned into bool.
                int b = 0;
                if (sd_bus_message_read(m, "b", &b) >= 0) dict[key] = b != 0;
            } else {
                (void)sd_bus_message_skip(m, contents);
            }
            sd_bus_message_exit_container(m); // v
            sd_bus_message_exit_container(m); // e
        }
        sd_bus_message_exit_container(m); // a{sv}
        result.push_back(std::move(dict));
    }
    sd_bus_message_exit_container(m);
    return result;
}

// --- Output -------------------------------------------------------------------------------------

int percent(double gain) { return static_cast<int>(std::lround(gain * 100.0)); }

// Every entry becomes a JSON member of the same type. Scenes are printed through this function as
// well.
nlohmann::json channelJSON(const Dict& c) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& entry : c) {
        const std::string& key = entry.first;
        std::visit([&j, &key](const auto& v) { j[key] = v; }, entry.second);
    }
    return j;
}

// Example: volume 0.5 and pan -0.25 give "name  [id]    50%  pan -0.25". The percentage is
// right-aligned in four columns. A balance within 0.005 of centre is left out, and an eq of
// "global" is too.
std::string channelLine(const Dict& c, const std::vector<Dict>& devices) {
    char head[96];
    std::snprintf(head, sizeof head, "%4d%%", percent(number(c, "volume")));
    std::string line = text(c, "name") + "  [" + text(c, "id") + "]  " + head;
    if (flag(c, "muted")) line += t("  muted", "  sessiz");
    if (flag(c, "solo")) line += "  solo";
    if (flag(c, "locked")) line += t("  locked", "  kilitli");
    if (auto it = c.find("ceiling"); it != c.end() && std::holds_alternative<double>(it->second))
        line += t("  ceiling ", "  tavan ") + std::to_string(percent(std::get<double>(it->second))) + "%";
    if (const double pan = number(c, "pan"); std::abs(pan) > 0.005) {
        char balance[32];
        std::snprintf(balance, sizeof balance, "%+.2f", pan);
        line += t("  pan ", "  denge ") + balance;
    }
    if (const auto eq = text(c, "eq"); !eq.empty() && eq != "global") line += "  eq " + eq;
    if (const auto device = text(c, "device"); !device.empty()) {
        // The device uid is shown when no listed device has it; if several match, the last one's
        // name wins.
        std::string name = device;
        for (const auto& d : devices)
            if (text(d, "uid") == device) name = text(d, "name");
        line += "  → " + name;
    }
    if (flag(c, "playing")) line += t("  playing", "  çalıyor");
    return line;
}

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // The flush sends each line through a pipe at once, which watch relies on for a reader waiting
    // on its output.
    std::fflush(stdout);
}

// --- Picking what a name means --------------------------------------------------------------------

std::vector<NamedItem> namedChannels(const std::vector<Dict>& channels) {
    std::vector<NamedItem> items;
    for (const auto& c : channels)
        items.push_back({text(c, "id"), text(c, "desktop_id"), text(c, "name")});
    return items;
}

// The index of the item `query` names, or the exit status after saying why there is none.
std::variant<std::size_t, int> pick(std::string_view query, const std::vector<NamedItem>& items,
                                    const std::string& whatEN, const std::string& whatTR) {
    const NameMatch match = matchName(query, items);
    if (match.kind == NameMatch::Kind::found) return match.index;
    if (match.kind == NameMatch::Kind::notFound) {
        // Each message is split around the query so that the Turkish wording can put the query
        // first and the noun after it.
        say(t("no " + whatEN + " matches '", "'") + std::string(query) + t("'", "' ile eşleşen " + whatTR + " yok"));
        return static_cast<int>(exitNotFound);
    }
    std::string list;
    // Candidates are listed in the mixer's order, each with its name and id.
    for (std::size_t i : match.candidates)
        list += "\n  " + items[i].name + " [" + items[i].id + "]";
    say(t("'", "'") + std::string(query) +
        t("' fits more than one " + whatEN + ":", "' birden çok " + whatTR + " ile eşleşiyor:") + list);
    return static_cast<int>(exitNotFound);
}

// --- Commands -----------------------------------------------------------------------------------

struct Invocation {
    std::vector<std::string> args; // the command and its operands, options removed
    bool json = false;
    bool waybar = false;
};

int failed(const Reply& reply) {
    say(reply.failure().message);
    return reply.failure().exit;
}

int usageError(const std::string& en, const std::string& tr) {
    // For parse errors the English text comes from SyntaxError, while the Turkish one is worded by
    // the caller.
    say(t(en, tr) + t(" (see quonmixerctl --help)", " (bkz. quonmixerctl --help)"));
    return exitUsage;
}

// Lists channels and resolves args[1]; calls `then` with the chosen channel.
int withChannel(Mixer& mixer, const Invocation& inv, const std::function<int(const Dict&)>& then) {
    // args[0] always exists because main never calls run with no arguments.
    if (inv.args.size() < 2)
        return usageError(inv.args[0] + " needs an application", inv.args[0] + " bir uygulama adı bekliyor");
    // The list is fetched fresh on every call, and `then` receives the chosen channel's dictionary
    // from it.
    Reply reply = mixer.call("ListChannels");
    if (!reply.ok()) return failed(reply);
    const auto channels = readDicts(reply.message());
    const auto chosen = pick(inv.args[1], namedChannels(channels), "application", "uygulama");
    if (const int* status = std::get_if<int>(&chosen)) return *status;
    // The index is valid for channels because namedChannels builds one item per channel, in the
    // same order.
    return then(channels[std::get<std::size_t>(chosen)]);
}

int simple(Mixer& mixer, const char* member, const char* types = nullptr, const char* argument = nullptr) {
    // With an argument, exactly one value of `types` is sent; without one, the call takes no
    // arguments.
    Reply reply = argument != nullptr ? mixer.call(member, types, argument) : mixer.call(member);
    if (!reply.ok()) {
        return failed(reply);
    }
    return exitDone;
}

// Runs a call on one channel, with the channel id as its first argument.
template <class... Args>
int onChannel(Mixer& mixer, const Dict& channel, const char* member, const char* types, Args... args) {
    // The id is kept in a local string so that its c_str() stays valid for the whole call.
    const std::string id = text(channel, "id");
    Reply reply = mixer.call(member, types, id.c_str(), args...);
    return reply.ok() ? static_cast<int>(exitDone) : failed(reply);
}

// The gain a level asks for, checked against 0…max; nothing when it is out of range (said why).
std::optional<double> targetLevel(const LevelValue& level, double current, double max, bool clamp) {
    const double target = applyLevel(level, current);
    if (clamp || level.kind != LevelValue::Kind::absolute) return std::clamp(target, 0.0, max);
    if (target < 0 || target > max + 1e-9) {
        say(t("the level " + std::to_string(percent(target)) + "% is outside 0…" + std::to_string(percent(max)) + "%",
              std::to_string(percent(target)) + "% düzeyi 0…" + std::to_string(percent(max)) + "% aralığının dışında"));
        return std::nullopt;
    }
    return target;
}

int commandList(Mixer& mixer, const Invocation& inv) {
    Reply channels = mixer.call("ListChannels");
    if (!channels.ok()) return failed(channels);
    const auto list = readDicts(channels.message());
    // The JSON form skips the device list, since channelJSON prints the raw device uid.
    if (inv.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& c : list)
            out.push_back(channelJSON(c));
        printLine(out.dump());
        return exitDone;
    }
    Reply devices = mixer.call("ListDevices");
    // A failed device list is not fatal; lines then show device uids instead of names.
    const auto deviceList = devices.ok() ? readDicts(devices.message()) : std::vector<Dict>{};
    if (list.empty()) printLine(t("no applications play sound", "ses çalan uygulama yok"));
    for (const auto& c : list)
        printLine(channelLine(c, deviceList));
    return exitDone;
}

int commandGet(Mixer& mixer, const Invocation& inv) {
    return withChannel(mixer, inv, [&](const Dict& c) {
        if (inv.json) {
            printLine(channelJSON(c).dump());
        } else {
            // Devices are listed only for the text form, after the channel has been picked.
            Reply devices = mixer.call("ListDevices");
            printLine(channelLine(c, devices.ok() ? readDicts(devices.message()) : std::vector<Dict>{}));
        }
        return static_cast<int>(exitDone);
    });
}

int commandSet(Mixer& mixer, const Invocation& inv) {
    if (inv.args.size() != 3)
        return usageError("set APP LEVEL (50%, 0.5, +5%, -3dB)", "set UYGULAMA DÜZEY (50%, 0.5, +5%, -3dB)");
    // The level is parsed before the bus is touched, so a malformed value costs no call.
    auto level = parseLevel(inv.args[2]);
    if (!level) return usageError(level.error().message, "'" + inv.args[2] + "' bir düzey değil (50%, 0.5, +5%, -3dB)");
    return withChannel(mixer, inv, [&](const Dict& c) {
        // A linear step is sent as-is to StepVolume. Absolute and dB levels are computed here
        // against the smaller of MaxChannelVolume (1.0 when it cannot be read) and the channel's
        // ceiling. A channel without a volume is treated as 1.0.
        if (level->kind == LevelValue::Kind::relative) return onChannel(mixer, c, "StepVolume", "sd", level->value);
        double max = mixer.doubleProperty("MaxChannelVolume").value_or(1.0);
        if (auto it = c.find("ceiling"); it != c.end() && std::holds_alternative<double>(it->second))
            max = std::min(max, std::get<double>(it->second));
        const auto target = targetLevel(level.value(), number(c, "volume", 1.0), max, false);
        if (!target) return static_cast<int>(exitUsage);
        return onChannel(mixer, c, "SetVolume", "sd", *target);
    });
}

int commandMaster(Mixer& mixer, const Invocation& inv) {
    if (inv.args.size() != 2) return usageError("master LEVEL (40%, +5%)", "master DÜZEY (40%, +5%)");
    auto level = parseLevel(inv.args[1]);
    if (!level) return usageError(level.error().message, "'" + inv.args[1] + "' bir düzey değil (40%, +5%, -3dB)");
    if (level->kind == LevelValue::Kind::relative) {
        // The step is limited to ±1 before it is sent, so "+150%" steps by 1.0.
        Reply reply = mixer.call("StepMasterVolume", "d", std::clamp(level->value, -1.0, 1.0));
        return reply.ok() ? static_cast<int>(exitDone) : failed(reply);
    }
    const auto current = mixer.doubleProperty("MasterVolume");
    // An unreadable MasterVolume is reported as no mixer, since no bus error is available to
    // classify.
    if (!current) {
        say(Mixer::noMixer().message);
        return exitNoMixer;
    }
    const auto target = targetLevel(level.value(), *current, 1.0, false);
    if (!target) return exitUsage;
    Reply reply = mixer.call("SetMasterVolume", "d", *target);
    return reply.ok() ? static_cast<int>(exitDone) : failed(reply);
}

// The uid of the output device `query` names, or the exit status after saying why there is none.
std::variant<std::string, int> pickOutputDevice(Mixer& mixer, std::string_view query) {
    Reply reply = mixer.call("ListDevices");
    if (!reply.ok()) return failed(reply);
    // Only devices flagged as outputs can be named; they have no other id, so only the uid and the
    // name are matched.
    std::vector<Dict> outputs;
    for (auto& d : readDicts(reply.message()))
        if (flag(d, "output")) outputs.push_back(std::move(d));
    std::vector<NamedItem> items;
    for (const auto& d : outputs)
        items.push_back({text(d, "uid"), "", text(d, "name")});
    const auto chosen = pick(query, items, "output device", "çıkış aygıtı");
    if (const int* status = std::get_if<int>(&chosen)) return *status;
    return text(outputs[std::get<std::size_t>(chosen)], "uid");
}

// Lets names with spaces be typed without quotes: "scene save Late night" gives "Late night".
std::string joined(const std::vector<std::string>& args, std::size_t from) {
    std::string result;
    for (std::size_t i = from; i < args.size(); ++i)
        result += (i > from ? " " : "") + args[i];
    return result;
}

int commandScene(Mixer& mixer, const Invocation& inv) {
    const std::string action = inv.args.size() > 1 ? inv.args[1] : "";
    const std::string name = joined(inv.args, 2);
    // Saving takes the name as typed, so it needs no scene list; list, recall and delete fetch one
    // below.
    if (action == "save" && !name.empty()) return simple(mixer, "SaveScene", "s", name.c_str());
    if (action != "list" && !((action == "recall" || action == "delete") && !name.empty()))
        return usageError("scene list | recall NAME | save NAME | delete NAME",
                          "scene list | recall AD | save AD | delete AD");
    Reply reply = mixer.call("ListScenes");
    if (!reply.ok()) return failed(reply);
    const auto scenes = readDicts(reply.message());
    if (action == "list") {
        if (inv.json) {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& s : scenes)
                out.push_back(channelJSON(s));
            printLine(out.dump());
        } else {
            for (const auto& s : scenes)
                printLine(text(s, "name"));
        }
        return exitDone;
    }
    std::vector<NamedItem> items;
    for (const auto& s : scenes)
        items.push_back({text(s, "id"), "", text(s, "name")});
    // The name is resolved to a scene id, so recall and delete accept the same loose matching as
    // applications.
    const auto chosen = pick(name, items, "scene", "sahne");
    if (const int* status = std::get_if<int>(&chosen)) return *status;
    const std::string id = text(scenes[std::get<std::size_t>(chosen)], "id");
    return simple(mixer, action == "recall" ? "RecallScene" : "DeleteScene", "s", id.c_str());
}

// --- watch --------------------------------------------------------------------------------------

struct WatchState {
    // Starts true so that the first pass of the loop prints the current state at once.
    bool dirty = true;
};

// Only sets the flag; the redraw happens in the loop, so a burst of signals causes one refresh.
int markDirty(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<WatchState*>(userdata)->dirty = true;
    return 0;
}

// One line describing the mixer now, in the chosen format.
std::string watchLine(Mixer& mixer, const Invocation& inv) {
    Reply channels = mixer.call("ListChannels");
    const auto master = mixer.doubleProperty("MasterVolume");
    // Either the channel list or MasterVolume failing counts as stopped; the line for a stopped
    // mixer differs by format.
    if (!channels.ok() || !master) {
        const std::string stopped = t("QuonMixer is not running", "QuonMixer çalışmıyor");
        if (inv.waybar) return nlohmann::json{{"text", ""}, {"tooltip", stopped}, {"class", "stopped"}}.dump();
        if (inv.json) return nlohmann::json{{"running", false}}.dump();
        return stopped;
    }
    const auto list = readDicts(channels.message());
    if (inv.json) {
        nlohmann::json out{{"running", true}, {"master", *master}, {"channels", nlohmann::json::array()}};
        out["output"] = mixer.stringProperty("OutputDevice").value_or("");
        for (const auto& c : list)
            out["channels"].push_back(channelJSON(c));
        return out.dump();
    }
    std::string tooltip;
    bool anyMuted = false;
    bool anyAudible = false;
    for (const auto& c : list) {
        const bool muted = flag(c, "muted");
        anyMuted = anyMuted || muted;
        // Playing means a channel that is playing and not muted. The --waybar class is "playing"
        // if any channel is playing, else "muted" if any is muted, else "idle".
        anyAudible = anyAudible || (flag(c, "playing") && !muted);
        // Entries are separated by newlines in the --waybar tooltip and by " · " on a plain line.
        tooltip += (tooltip.empty() ? "" : (inv.waybar ? "\n" : " · ")) + text(c, "name") + " " +
                   (muted ? t("muted", "sessiz") : std::to_string(percent(number(c, "volume"))) + "%");
    }
    const std::string masterText = std::to_string(percent(*master)) + "%";
    if (inv.waybar) {
        const char* cls = anyAudible ? "playing" : (anyMuted ? "muted" : "idle");
        return nlohmann::json{
            {"text", masterText}, {"tooltip", tooltip}, {"class", cls}, {"percentage", percent(*master)}}
            .dump();
    }
    return "master " + masterText + (tooltip.empty() ? "" : " · " + tooltip);
}

int commandWatch(Mixer& mixer, const Invocation& inv) {
    // Watching needs the bus itself, so a bus that could not be opened ends the command here
    // rather than printing "not running".
    sd_bus* bus = mixer.bus();
    if (bus == nullptr) {
        say(Mixer::noMixer().message);
        return exitNoMixer;
    }
    WatchState state;
    // Our object's signals (whoever sends them: the path and interface are the mixer's own), and the
    // mixer coming and going.
    int r = sd_bus_match_signal(bus, nullptr, nullptr, objectPath, interfaceName, "ChannelsChanged", markDirty, &state);
    if (r >= 0)
        r = sd_bus_match_signal(bus, nullptr, nullptr, objectPath, "org.freedesktop.DBus.Properties",
                                "PropertiesChanged", markDirty, &state);
    if (r >= 0) {
        // Matches owner changes of the mixer's bus name, so the line switches to or from the
        // stopped form when the mixer starts or exits.
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                             "arg0='") +
                                 busName + "'";
        // With no slot passed, the matches stay for as long as the bus does.
        r = sd_bus_add_match(bus, nullptr, rule.c_str(), markDirty, &state);
    }
    if (r < 0) {
        say(t("cannot listen on the session bus: ", "oturum veri yolu dinlenemiyor: ") + std::strerror(-r));
        return exitNoMixer;
    }
    std::string last;
    for (;;) {
        // Dispatches every queued message, running markDirty for each match, until nothing is
        // left.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            say(t("lost the session bus", "oturum veri yolu kayboldu"));
            return exitNoMixer;
        }
        if (state.dirty) {
            state.dirty = false;
            std::string line = watchLine(mixer, inv);
            // An identical line is not printed again, so a signal that changed nothing visible
            // prints nothing.
            if (line != last) {
                printLine(line);
                last = std::move(line);
            }
            continue; // the calls may have queued signals
        }
        // Blocks without a timeout until the bus has something to read.
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return exitNoMixer;
    }
}

// --- Completion and help ------------------------------------------------------------------------

int commandComplete(Mixer& mixer, const Invocation& inv) {
    // Used by shell completion: failures print nothing and only set the exit status.
    const std::string what = inv.args.size() > 1 ? inv.args[1] : "";
    // The presets come from a fixed list; no bus call is made for them.
    if (what == "presets") {
        for (const char* p :
             {"global", "bypass", "flat", "bassBoost", "vocalClarity", "podcast", "lateNight", "studioReference"})
            printLine(p);
        return exitDone;
    }
    const char* member = what == "apps"      ? "ListChannels"
                         : what == "devices" ? "ListDevices"
                         : what == "scenes"  ? "ListScenes"
                                             : nullptr;
    if (member == nullptr) return exitUsage;
    Reply reply = mixer.call(member);
    if (!reply.ok()) return reply.failure().exit;
    for (const auto& d : readDicts(reply.message())) {
        // Apps complete to ids, while devices and scenes complete to names; only output devices
        // are listed.
        if (what == "apps") printLine(text(d, "id"));
        if (what == "devices" && flag(d, "output")) printLine(text(d, "name"));
        if (what == "scenes") printLine(text(d, "name"));
    }
    return exitDone;
}

void printHelp() {
    printLine(t("usage: quonmixerctl COMMAND [ARGUMENTS] [--json]\n"
                "Controls the running QuonMixer over the session bus.\n"
                "\n"
                "  list [--json]                 the applications and their settings\n"
                "  get APP [--json]              one application\n"
                "  set APP LEVEL                 50%, 0.5, +5%, -3dB (a sign changes the level)\n"
                "  mute|unmute|toggle APP        silence an application or bring it back\n"
                "  solo APP                      only this application (again: solo off)\n"
                "  pan APP BALANCE               -1…1, -100%…100%, left, centre, right\n"
                "  eq APP PRESET                 global, bypass, a preset or a saved preset\n"
                "  route APP DEVICE|default      play an application on a device\n"
                "  lock APP [on|off]             hold its volume, mute and balance (alone: switch)\n"
                "  ceiling APP LEVEL|off         never louder than LEVEL (60%, 0.6)\n"
                "  master LEVEL                  the output volume: 40%, +5%\n"
                "  output DEVICE                 the default output device\n"
                "  scene list|recall|save|delete NAME\n"
                "  panic | mute-all | unmute-all\n"
                "  watch [--json|--waybar]       one line per change, for status bars\n"
                "\n"
                "APP is an id, a desktop id or a name, in any letter case; a unique beginning is enough.\n"
                "Exit status: 0 done, 1 not found or ambiguous, 2 usage, 3 no mixer running.",
                "kullanım: quonmixerctl KOMUT [ARGÜMANLAR] [--json]\n"
                "Çalışan QuonMixer'ı oturum veri yolu üzerinden yönetir.\n"
                "\n"
                "  list [--json]                 uygulamalar ve ayarları\n"
                "  get UYGULAMA [--json]         tek bir uygulama\n"
                "  set UYGULAMA DÜZEY            50%, 0.5, +5%, -3dB (işaret düzeyi değiştirir)\n"
                "  mute|unmute|toggle UYGULAMA   bir uygulamayı sessize al ya da sesini aç\n"
                "  solo UYGULAMA                 yalnızca bu uygulama (yeniden: solo kapalı)\n"
                "  pan UYGULAMA DENGE            -1…1, -100%…100%, left, centre, right\n"
                "  eq UYGULAMA AYAR              global, bypass, bir hazır ayar ya da kaydedilmiş ayar\n"
                "  route UYGULAMA AYGIT|default  bir uygulamayı bir aygıtta çal\n"
                "  lock UYGULAMA [on|off]        sesini, sessizliğini ve dengesini kilitle (yalnız: değiştir)\n"
                "  ceiling UYGULAMA DÜZEY|off    hiçbir zaman DÜZEY'den yüksek değil (60%, 0.6)\n"
                "  master DÜZEY                  çıkış sesi: 40%, +5%\n"
                "  output AYGIT                  varsayılan çıkış aygıtı\n"
                "  scene list|recall|save|delete AD\n"
                "  panic | mute-all | unmute-all\n"
                "  watch [--json|--waybar]       her değişiklikte bir satır, durum çubukları için\n"
                "\n"
                "UYGULAMA bir kimlik, masaüstü kimliği ya da addır; harf büyüklüğü önemsizdir, tek bir\n"
                "uygulamaya uyan bir başlangıç yeterlidir.\n"
                "Çıkış durumu: 0 tamam, 1 bulunamadı ya da belirsiz, 2 kullanım, 3 çalışan mikser yok."));
}

int run(Invocation inv) {
    Mixer mixer;
    // The lambda is set before any command runs, so the first message can take the running mixer's
    // language.
    reportedLanguage = [&mixer] { return mixer.stringProperty("Language"); };
    // Clears reportedLanguage on every return path, before mixer is destroyed.
    struct Forget {
        ~Forget() { reportedLanguage = nullptr; }
    } forget;
    const std::string& command = inv.args[0];
    const std::size_t operands = inv.args.size() - 1;
    // Returns a status only when the operand count differs from `count`.
    auto needs = [&](std::size_t count, const char* en, const char* tr) -> std::optional<int> {
        if (operands == count) return std::nullopt;
        return usageError(en, tr);
    };
    if (command == "list")
        return operands == 0 ? commandList(mixer, inv) : usageError("list [--json]", "list [--json]");
    if (command == "get") {
        if (auto bad = needs(1, "get APP", "get UYGULAMA")) return *bad;
        return commandGet(mixer, inv);
    }
    // set, master and scene check their own operands.
    if (command == "set") return commandSet(mixer, inv);
    if (command == "mute" || command == "unmute" || command == "toggle" || command == "solo") {
        if (auto bad = needs(1, "mute|unmute|toggle|solo APP", "mute|unmute|toggle|solo UYGULAMA")) return *bad;
        return withChannel(mixer, inv, [&](const Dict& c) {
            if (command == "toggle") return onChannel(mixer, c, "ToggleMute", "s");
            if (command == "solo") return onChannel(mixer, c, "ToggleSolo", "s");
            // The bool is passed as int, which is what the "b" vararg reads; mute sends 1 and
            // unmute sends 0.
            return onChannel(mixer, c, "SetMuted", "sb", static_cast<int>(command == "mute"));
        });
    }
    if (command == "pan") {
        if (auto bad = needs(2, "pan APP BALANCE", "pan UYGULAMA DENGE")) return *bad;
        auto pan = parsePan(inv.args[2]);
        if (!pan)
            return usageError(pan.error().message, "'" + inv.args[2] + "' bir denge değil (-1…1, left, centre, right)");
        // The balance is parsed and range-checked before the channel list is fetched.
        return withChannel(mixer, inv, [&](const Dict& c) { return onChannel(mixer, c, "SetPan", "sd", pan.value()); });
    }
    if (command == "eq") {
        if (auto bad = needs(2, "eq APP PRESET", "eq UYGULAMA AYAR")) return *bad;
        return withChannel(
            mixer, inv, [&](const Dict& c) { return onChannel(mixer, c, "SetEqualizer", "ss", inv.args[2].c_str()); });
    }
    if (command == "route") {
        if (operands < 2) return usageError("route APP DEVICE|default", "route UYGULAMA AYGIT|default");
        const std::string device = joined(inv.args, 2);
        return withChannel(mixer, inv, [&](const Dict& c) {
            // "default" is sent as an empty uid; any other text is resolved among output devices.
            if (device == "default") return onChannel(mixer, c, "Route", "ss", "");
            const auto uid = pickOutputDevice(mixer, device);
            if (const int* status = std::get_if<int>(&uid)) return *status;
            return onChannel(mixer, c, "Route", "ss", std::get<std::string>(uid).c_str());
        });
    }
    if (command == "lock") {
        if (operands < 1 || operands > 2 || (operands == 2 && inv.args[2] != "on" && inv.args[2] != "off"))
            return usageError("lock APP [on|off]", "lock UYGULAMA [on|off]");
        return withChannel(mixer, inv, [&](const Dict& c) {
            // Without on or off, the opposite of the channel's current lock is sent.
            const bool locked = operands == 2 ? inv.args[2] == "on" : !flag(c, "locked");
            return onChannel(mixer, c, "SetLocked", "sb", static_cast<int>(locked));
        });
    }
    if (command == "ceiling") {
        if (auto bad = needs(2, "ceiling APP LEVEL|off (60%, 0.6)", "ceiling UYGULAMA DÜZEY|off (60%, 0.6)"))
            return *bad;
        if (inv.args[2] == "off")
            return withChannel(mixer, inv, [&](const Dict& c) { return onChannel(mixer, c, "ClearCeiling", "s"); });
        auto level = parseLevel(inv.args[2]);
        // Only an absolute level is a ceiling; "+5%" and "-3dB" are refused, while "0dB" gives
        // 1.0.
        if (!level || level->kind != LevelValue::Kind::absolute)
            return usageError("'" + inv.args[2] + "' is not a ceiling (60%, 0.6, off)",
                              "'" + inv.args[2] + "' bir ses tavanı değil (60%, 0.6, off)");
        // The current gain plays no part for an absolute level; the ceiling is checked against
        // 0…1.5, so "160%" is refused.
        const auto target = targetLevel(level.value(), 0, 1.5, false);
        if (!target) return exitUsage;
        return withChannel(mixer, inv, [&](const Dict& c) { return onChannel(mixer, c, "SetCeiling", "sd", *target); });
    }
    if (command == "master") return commandMaster(mixer, inv);
    if (command == "output") {
        if (operands < 1) return usageError("output DEVICE", "output AYGIT");
        const auto uid = pickOutputDevice(mixer, joined(inv.args, 1));
        if (const int* status = std::get_if<int>(&uid)) return *status;
        return simple(mixer, "SelectOutputDevice", "s", std::get<std::string>(uid).c_str());
    }
    if (command == "scene") return commandScene(mixer, inv);
    if (command == "panic" || command == "mute-all" || command == "unmute-all") {
        if (auto bad = needs(0, "panic | mute-all | unmute-all", "panic | mute-all | unmute-all")) return *bad;
        return simple(mixer, command == "panic" ? "Panic" : command == "mute-all" ? "MuteAll" : "UnmuteAll");
    }
    if (command == "watch")
        return operands == 0 ? commandWatch(mixer, inv)
                             : usageError("watch [--json|--waybar]", "watch [--json|--waybar]");
    if (command == "complete") return commandComplete(mixer, inv);
    return usageError("unknown command '" + command + "'", "bilinmeyen komut '" + command + "'");
}

} // namespace

int main(int argc, char** argv) {
    Invocation inv;
    // Options are taken from any position and removed from args. --help and --version act at once,
    // whatever else is given.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            inv.json = true;
        } else if (arg == "--waybar") {
            // Only watch reads this flag; the other commands ignore it.
            inv.waybar = true;
        } else if (arg == "--help" || arg == "-h") {
            printHelp();
            return exitDone;
        } else if (arg == "--version") {
            printLine("quonmixerctl " + QuonAppLogger::buildVersion().text());
            return exitDone;
        } else {
            inv.args.push_back(arg);
        }
    }
    if (inv.args.empty()) {
        printHelp();
        // With no command, help is printed but the status is 2.
        return exitUsage;
    }
    return run(std::move(inv));
}
