// Runs the whole mixer without a window: the view model on the sound system the application would
// use, or on a simulated one (the demo world by default, rendered in real time), driven by commands
// on standard input.
//
//   quonmixer-headless [--audio auto|pipewire|pulse|sim] [--world FILE] [--settings-dir DIR]
//                      [--lang en|tr] [--tab-port PORT] | --help | --version
//
// --audio picks the sound system as the application does: PipeWire when it answers, else a
// PulseAudio server, else the simulated world (auto, the default); the others force one. The chosen
// one is named on the first line. --world is the simulated world's file (sim only).
//
// Listens for the browser extensions on 127.0.0.1:49273 (or PORT; 0 = a free port) like the
// application. Prints the channel, device and browser-tab lists whenever they change, and every
// notice. Commands, one per line (an <app> is a channel's number in the list, its id or its name;
// a <device> is a number in the device list, a uid or a name; a <tab> is a number in the tab list
// or a tab id "client:tab"):
//   channels | devices | help
//   volume <app> <0…1.5>          pan <app> <-1…1>            mute <app>      solo <app>
//   reset <app>                   eq <app> <preset|global|bypass>
//   route <app> <device|default>  master <0…1>                device <device>
//   input <device>                alert <device>              micmute         micvol <0…1>
//   panic                         muteall                     unmuteall       fullreset
//   boost on|off                  shield on|off               guard on|off    lang en|tr
//   geq <preset|off|on>           mono on|off
//   scene save <name>             scene recall <name>         scene delete <name>      scenes
//   popover open|close            quit
//   tabs                          tabvol <tab> <0…2>          tabmute <tab>   tabreset <tab>
//   tabfocus <tab>
// Presets: flat, bassBoost, vocalClarity, podcast, lateNight, studioReference.
// End of input quits as well.
//
// The mixer is on the suite bus like the application: it publishes its live status and tile under
// $XDG_DATA_HOME/Quonlabs/SuiteTelemetry and takes commands from sibling tools (tools/suite-command),
// announced on the session D-Bus; without a session bus it works with the files alone and says so
// once on standard error. It offers the mixer's control interface (com.quonlabs.QuonMixer, the one
// quonmixerctl drives) on the session bus as well, when the bus is there and the name is free.

#include "control/SessionBusControlService.h"
#include "core/engine/AudioDeviceManager.h"
#include "core/engine/AudioProcessEnumerator.h"
#include "core/engine/ProcessTapMixerEngine.h"
#include "core/services/BluetoothCodecGuard.h"
#include "core/services/MicNoiseShieldService.h"
#include "core/store/MixerProfileStore.h"
#include "kit/localization/QuonText.h"
#include "kit/logging/QuonAppLogger.h"
#include "kit/suite/QuonSuiteCommandBus.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "platform/backend/AudioHardwareFactory.h"
#include "platform/linux/LinuxRunningApplicationWorkspace.h"
#include "platform/linux/SessionBusNotificationCenter.h"
#include "platform/linux/XdgUserDefaults.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "platform/sim/SimulatedVoiceProcessingInputFactory.h"
#include "platform/sim/SimulatedWorld.h"
#include "runtime/AsioMainLoop.h"
#include "runtime/BackgroundExecutor.h"
#include "viewmodel/MixerControl.h"
#include "viewmodel/MixerViewModel.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quon;

// Guards standard output so that each printed block, which may span several lines, comes out whole
// even when more than one thread prints.
std::mutex outputMutex;

// std::endl flushes after every block, so a program reading this output through a pipe sees each
// list or notice as soon as it is printed.
void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// The log's warnings (suite notifications off, a rejected command file) also go to standard error.
class StandardErrorLog final : public QuonSystemLog {
public:
    // Only levels from warn upward reach standard error, prefixed with the category in brackets;
    // lower levels print nothing here.
    void write(QuonLogLevel level, std::string_view category, std::string_view message) override {
        if (level >= QuonLogLevel::warn) std::cerr << "[" << category << "] " << message << std::endl;
    }
};

// Each byte goes to std::tolower as unsigned char, because passing a negative char value is
// undefined. Used for the case-insensitive matching of names, presets and the route keyword.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Succeeds only when the whole text is a number: "0.5" gives 0.5, while "0.5x" and "" fail. The
// value is written even when parsing fails, so callers must check the result before using it.
bool parseDouble(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0';
}

// Numbers the channels from 1 in list order, the same numbers findChannel accepts. std::fixed and
// setprecision(2) stay set on the stream, so pan prints with two decimals as well. A custom EQ
// label is always shown in English.
std::string describeChannels(const MixerViewModel& vm) {
    std::ostringstream out;
    out << "channels (" << vm.channels().size() << ")";
    std::size_t index = 1;
    for (const auto& c : vm.channels()) {
        out << "\n  " << index++ << ". " << c.appName << " [" << c.id << "] vol=" << std::fixed << std::setprecision(2)
            << c.volume << " pan=" << c.pan << (c.isMuted ? " muted" : "") << (c.isRunningOutput ? " playing" : "")
            << (c.isTapActive ? " tapped" : "");
        if (c.outputDeviceUID) out << " → " << *c.outputDeviceUID;
        if (c.eqOverride.isCustomOverride()) out << " eq=" << c.eqOverride.shortLabel(vm.settings().customEQPresets).en;
        if (vm.soloChannelID() == c.id) out << " SOLO";
    }
    return out.str();
}

// Like describeChannels, without the values that move on their own (levels), so that an unchanged
// mixer prints nothing at each refresh.
std::string describeDevices(const MixerViewModel& vm) {
    // The change hook compares this text with the last one printed, so nothing here may change
    // unless the devices or the values below change.
    std::ostringstream out;
    out << "devices (" << vm.devices().size() << ")";
    std::size_t index = 1;
    for (const auto& d : vm.devices()) {
        out << "\n  " << index++ << ". " << d.name << " [" << d.uid << "]" << (d.hasOutput ? " out" : "")
            << (d.hasInput ? " in" : "") << (d.isDefaultOutput ? " DEFAULT-OUT" : "")
            << (d.isDefaultInput ? " DEFAULT-IN" : "") << (d.isSystemAlertOutput ? " ALERTS" : "");
    }
    // Master volume and the microphone state are part of this block, which is why the change hook
    // reprints it for masterVolume, isMicMuted and micInputVolume as well as for devices.
    out << "\nmaster volume " << std::fixed << std::setprecision(2) << vm.masterVolume() << " · microphone "
        << vm.micInputVolume() << (vm.isMicMuted() ? " muted" : "");
    return out.str();
}

// Browser tabs by the channel that shows them (or their browser group), without levels.
std::string describeTabs(const MixerViewModel& vm) {
    std::ostringstream out;
    // Tabs are numbered from 1 in list order, matching the numbers findTab accepts.
    out << "browser tabs (" << vm.browserTabs().size() << ") from " << vm.connectedBrowsers().size() << " browser(s)";
    std::size_t index = 1;
    for (const auto& t : vm.browserTabs()) {
        std::string shownUnder;
        // Every channel is checked and shownUnder is overwritten at each match, so when several
        // channels match a tab, the last matching one in the list is named.
        for (const auto& c : vm.channels())
            if (matches(t.browserFamily, c.bundleID, c.appName)) shownUnder = c.appName;
        out << "\n  " << index++ << ". " << t.title << " [" << t.id << "] " << t.browserName << " vol=" << std::fixed
            << std::setprecision(2) << t.volume << (t.isMuted ? " muted" : "") << (t.isAudible ? " audible" : "")
            << (shownUnder.empty() ? " (no channel)" : " under " + shownUnder);
    }
    return out.str();
}

std::string describeBridge(const MixerViewModel& vm) {
    // Prints the port the view model reports, which is the port actually in use when a free one
    // (0) was requested.
    if (vm.isTabBridgeRunning()) return "tab bridge listening on 127.0.0.1:" + std::to_string(vm.tabBridgePort());
    return "tab bridge off" + (vm.tabBridgeStartError() ? ": " + *vm.tabBridgeStartError() : std::string());
}

// A key that parses as a number from 1 to the tab count selects by position; for example "2" with
// three tabs returns index 1. Any other key, including an out-of-range number, is compared with
// tab ids exactly. A copy is returned.
std::optional<BrowserAudioTab> findTab(const MixerViewModel& vm, const std::string& key) {
    double number = 0;
    if (parseDouble(key, number) && number >= 1 && number <= static_cast<double>(vm.browserTabs().size()))
        return vm.browserTabs()[static_cast<std::size_t>(number) - 1];
    for (const auto& t : vm.browserTabs())
        if (t.id == key) return t;
    return std::nullopt;
}

// Returns a pointer into vm.channels(), not a copy. Callers therefore copy the channel before
// passing it to a setter, so the view model gets a value that is independent of its own list.
const AudioAppChannel* findChannel(const MixerViewModel& vm, const std::string& key) {
    double number = 0;
    if (parseDouble(key, number) && number >= 1 && number <= static_cast<double>(vm.channels().size()))
        return &vm.channels()[static_cast<std::size_t>(number) - 1];
    for (const auto& c : vm.channels())
        if (c.id == key || lower(c.appName) == lower(key)) return &c;
    return nullptr;
}

// Same lookup as findChannel: position first, then exact uid or case-insensitive name. Returns a
// copy, so the result stays valid however the device list changes afterwards.
std::optional<AudioDeviceInfo> findDevice(const MixerViewModel& vm, const std::string& key) {
    double number = 0;
    if (parseDouble(key, number) && number >= 1 && number <= static_cast<double>(vm.devices().size()))
        return vm.devices()[static_cast<std::size_t>(number) - 1];
    for (const auto& d : vm.devices())
        if (d.uid == key || lower(d.name) == lower(key)) return d;
    return std::nullopt;
}

// Matches the preset's toString name in any case; for example "bassboost" finds bassBoost. Returns
// nullopt for an empty key, which is how a missing argument becomes an error.
std::optional<EQPreset> findPreset(const std::string& key) {
    for (EQPreset p : allEQPresets)
        if (lower(std::string(toString(p))) == lower(key)) return p;
    return std::nullopt;
}

// Shared by the help command and by --help, so both print the same command summary.
const char* helpText() {
    return "commands: channels | devices | volume <app> <v> | pan <app> <p> | mute <app> | solo <app> | reset <app>\n"
           "          eq <app> <preset|global|bypass> | route <app> <device|default> | master <v> | device <device>\n"
           "          input <device> | alert <device> | micmute | micvol <v> | panic | muteall | unmuteall\n"
           "          boost on|off | shield on|off | guard on|off | lang en|tr | fullreset\n"
           "          geq <preset|on|off> | mono on|off | scene save|recall|delete <name> | scenes\n"
           "          popover open|close | quit\n"
           "          tabs | tabvol <tab> <0…2> | tabmute <tab> | tabreset <tab> | tabfocus <tab>";
}

// Runs one command line on the main loop. Returns false when the runner should stop.
bool runCommand(MixerViewModel& vm, const std::string& line) {
    // The first word is the command and the remaining words are arguments. Runs of spaces
    // collapse, and an empty or blank line leaves command empty.
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> args;
    for (std::string word; in >> word;)
        args.push_back(word);
    // Joins the arguments from index from onward with single spaces, so names containing spaces
    // work. For example "route 1 USB Audio" gives rest(1) = "USB Audio".
    auto rest = [&](std::size_t from) {
        std::string joined;
        for (std::size_t i = from; i < args.size(); ++i)
            joined += (i > from ? " " : "") + args[i];
        return joined;
    };
    // Resolves args[0] to a channel, printing the reason and returning null when it is missing or
    // unknown.
    auto needChannel = [&]() -> const AudioAppChannel* {
        if (args.empty()) {
            printLine("error: which application?");
            return nullptr;
        }
        const auto* c = findChannel(vm, args[0]);
        if (c == nullptr) printLine("error: no application " + args[0]);
        return c;
    };
    // Receives every number parsed by parseDouble below; each branch reads it only after a
    // successful parse.
    double value = 0;

    // A blank line does nothing and keeps the runner going.
    if (command.empty()) return true;
    // The only commands that return false; the input thread then stops reading and shuts the mixer
    // down.
    if (command == "quit" || command == "exit") return false;
    if (command == "help") {
        printLine(helpText());
    } else if (command == "channels") {
        printLine(describeChannels(vm));
    } else if (command == "devices") {
        printLine(describeDevices(vm));
    } else if (command == "volume" || command == "pan") {
        const auto* c = needChannel();
        if (c == nullptr) return true;
        // The number is passed on exactly as parsed; this code checks no range.
        if (args.size() < 2 || !parseDouble(args[1], value)) {
            printLine("error: " + command + " <app> <number>");
            return true;
        }
        // Copied before the call, so the setter receives a value rather than a reference into the
        // channel list.
        const AudioAppChannel copy = *c;
        if (command == "volume")
            vm.setChannelVolume(copy, value);
        else
            vm.setChannelPan(copy, value);
    } else if (command == "mute" || command == "solo" || command == "reset") {
        const auto* c = needChannel();
        if (c == nullptr) return true;
        const AudioAppChannel copy = *c;
        // The three ifs are independent, but at most one can match the command.
        if (command == "mute") vm.toggleChannelMute(copy);
        if (command == "solo") vm.toggleSolo(copy);
        if (command == "reset") vm.resetChannel(copy);
    } else if (command == "eq") {
        const auto* c = needChannel();
        if (c == nullptr) return true;
        const AudioAppChannel copy = *c;
        // A missing second argument gives an empty choice. That matches no preset, so it falls
        // through to the error line.
        const std::string choice = args.size() > 1 ? lower(args[1]) : "";
        if (choice == "global")
            vm.setChannelEQOverride(copy, AppEQOverride::followGlobal());
        else if (choice == "bypass")
            vm.setChannelEQOverride(copy, AppEQOverride::bypass());
        else if (auto preset = findPreset(choice))
            vm.setChannelEQOverride(copy, AppEQOverride::preset(*preset));
        else
            printLine("error: eq <app> <preset|global|bypass>");
    } else if (command == "route") {
        const auto* c = needChannel();
        if (c == nullptr) return true;
        const AudioAppChannel copy = *c;
        if (args.size() < 2) {
            printLine("error: route <app> <device|default>");
        } else if (lower(args[1]) == "default") {
            vm.setChannelOutputDevice(copy, std::nullopt);
        } else if (auto device = findDevice(vm, rest(1)); device && device->hasOutput) {
            vm.setChannelOutputDevice(copy, device->uid);
        } else {
            printLine("error: no output device " + rest(1));
        }
    } else if (command == "master") {
        // The value is passed on as parsed, without a range check.
        if (args.empty() || !parseDouble(args[0], value))
            printLine("error: master <0…1>");
        else
            vm.setMasterVolume(value);
    } else if (command == "device") {
        // Takes every argument as one name, so "device USB Audio" works. The device must have an
        // output.
        auto device = findDevice(vm, rest(0));
        if (device && device->hasOutput)
            vm.selectOutputDevice(*device);
        else
            printLine("error: no output device " + rest(0));
    } else if (command == "input" || command == "alert") {
        auto device = findDevice(vm, rest(0));
        // input needs a device with an input and alert needs one with an output; the error message
        // names the kind that was required.
        if (command == "input" && device && device->hasInput)
            vm.selectInputDevice(*device);
        else if (command == "alert" && device && device->hasOutput)
            vm.selectSystemAlertDevice(*device);
        else
            printLine("error: no " + std::string(command == "input" ? "input" : "output") + " device " + rest(0));
    } else if (command == "micmute") {
        vm.toggleMicMute();
    } else if (command == "micvol") {
        if (args.empty() || !parseDouble(args[0], value))
            printLine("error: micvol <0…1>");
        else
            vm.setMicInputVolume(value);
    } else if (command == "panic") {
        vm.togglePanicMuteAll();
    } else if (command == "muteall") {
        vm.muteAllActiveAudioApps();
    } else if (command == "unmuteall") {
        vm.unmuteAllAudioApps();
    } else if (command == "fullreset") {
        vm.resetAllAudioBypass();
    } else if (command == "boost" || command == "shield" || command == "guard") {
        // Only lower-case "on" and "off" are accepted, unlike geq, which lowers its argument
        // first.
        if (args.empty() || (args[0] != "on" && args[0] != "off")) {
            printLine("error: " + command + " on|off");
        } else {
            const bool on = args[0] == "on";
            if (command == "boost") vm.setSafeBoostEnabled(on);
            if (command == "shield") vm.setMicNoiseShieldEnabled(on);
            if (command == "guard") vm.setBluetoothGuardEnabled(on);
        }
    } else if (command == "lang") {
        if (args.empty() || (args[0] != "en" && args[0] != "tr"))
            printLine("error: lang en|tr");
        else
            vm.setLanguage(args[0] == "tr" ? QuonLanguage::tr : QuonLanguage::en);
    } else if (command == "geq") {
        // The argument is lowered, so "ON" works. on and off are tested before presets, so they
        // can never be read as a preset name.
        const std::string choice = args.empty() ? "" : lower(args[0]);
        if (choice == "on" || choice == "off")
            vm.setEQEnabled(choice == "on");
        else if (auto preset = findPreset(choice))
            vm.applyEQPreset(*preset, true);
        else
            printLine("error: geq <preset|on|off>");
    } else if (command == "mono") {
        if (args.empty() || (args[0] != "on" && args[0] != "off"))
            printLine("error: mono on|off");
        else
            vm.setMonoOutputEnabled(args[0] == "on");
    } else if (command == "scenes") {
        // Lists scene names only, in stored order.
        std::string list = "scenes (" + std::to_string(vm.settings().scenes.size()) + ")";
        for (const auto& scene : vm.settings().scenes)
            list += "\n  " + scene.name;
        printLine(list);
    } else if (command == "scene") {
        // The name is every word after the action. It is matched case-insensitively against
        // existing scenes, and the last match wins. save needs only a non-empty name; recall and
        // delete need a match.
        const std::string action = args.empty() ? "" : args[0];
        const std::string name = rest(1);
        const MixerScene* found = nullptr;
        for (const auto& scene : vm.settings().scenes)
            if (lower(scene.name) == lower(name)) found = &scene;
        if (action == "save" && !name.empty()) {
            vm.saveScene(name);
        } else if ((action == "recall" || action == "delete") && found != nullptr) {
            // A copy is taken so that applyScene or deleteScene never receives a reference into
            // the settings list they may change.
            const MixerScene copy = *found;
            if (action == "recall")
                vm.applyScene(copy);
            else
                vm.deleteScene(copy.id);
        } else {
            printLine("error: scene save|recall|delete <name> (recall and delete need an existing scene)");
        }
    } else if (command == "tabs") {
        // Bridge status first, then the tab list.
        printLine(describeBridge(vm) + "\n" + describeTabs(vm));
    } else if (command == "tabvol" || command == "tabmute" || command == "tabreset" || command == "tabfocus") {
        // Every tab command first needs a tab; with no argument the error says "given".
        auto tab = args.empty() ? std::nullopt : findTab(vm, args[0]);
        if (!tab) {
            printLine("error: no browser tab " + (args.empty() ? std::string("given") : args[0]) + " (see tabs)");
        } else if (command == "tabvol") {
            if (args.size() < 2 || !parseDouble(args[1], value))
                printLine("error: tabvol <tab> <0…2>");
            else
                vm.setBrowserTabVolume(*tab, value);
        } else if (command == "tabmute") {
            vm.toggleBrowserTabMute(*tab);
        } else if (command == "tabreset") {
            vm.resetBrowserTab(*tab);
        } else {
            vm.focusBrowserTab(*tab);
        }
    } else if (command == "popover") {
        // Only exact "open" or "close" is accepted.
        if (args.empty() || (args[0] != "open" && args[0] != "close"))
            printLine("error: popover open|close");
        else
            vm.setMenuBarPopoverVisible(args[0] == "open");
    } else {
        // Any other word, including one in the wrong case such as "Volume", ends here.
        printLine("error: unknown command " + command + " (try help)");
    }
    // Every path except quit and exit keeps the runner reading.
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // The demo world is the default; it is used only when the simulated system is chosen.
    std::filesystem::path worldPath = SimulatedWorld::defaultDemoWorldPath();
    std::optional<std::filesystem::path> settingsDir;
    QuonLanguage language = QuonLanguage::en;
    // Listens on the application's port unless --tab-port changes it.
    std::uint16_t tabPort = MixerViewModel::defaultTabBridgePort;
    AudioBackendChoice backendChoice = AudioBackendChoice::automatic;
    const char* usage = "usage: quonmixer-headless [--audio auto|pipewire|pulse|sim] [--world FILE] "
                        "[--settings-dir DIR] [--lang en|tr] [--tab-port PORT]\n";
    // Each option that takes a value needs one after it. Otherwise the option falls to the final
    // else branch, prints the usage and exits with status 2; for example a trailing "--world" does
    // this.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << usage
                      << "The whole mixer without a window, driven by commands on standard input (one per line);\n"
                         "it prints the channel, device and browser-tab lists whenever they change. End of input\n"
                         "or quit stops it.\n"
                         "\n"
                         "  --audio auto|pipewire|pulse|sim  the sound system: PipeWire when it answers, else\n"
                         "                      PulseAudio, else the simulated demo world (auto, the default)\n"
                         "  --world FILE        the simulated world to play (with sim)\n"
                         "  --settings-dir DIR  where the mixer keeps its settings\n"
                         "  --lang en|tr        the language of notices\n"
                         "  --tab-port PORT     the browser extensions' port on 127.0.0.1 (default "
                      << MixerViewModel::defaultTabBridgePort
                      << "; 0: a free one)\n"
                         "  --help              print this text and exit\n"
                         "  --version           print the version and exit\n"
                         "\n"
                      << helpText() << "\n";
            // --help prints everything and exits before any sound system is opened.
            return 0;
        }
        if (arg == "--version") {
            std::cout << "quonmixer-headless " << QuonAppLogger::buildVersion().text() << "\n";
            return 0;
        }
        // parseAudioBackendChoice decides which words are accepted; an empty result ends with
        // status 2.
        if (arg == "--audio" && i + 1 < argc) {
            auto parsed = parseAudioBackendChoice(argv[++i]);
            if (!parsed) {
                std::cerr << "--audio: auto, pipewire, pulse or sim\n";
                return 2;
            }
            backendChoice = *parsed;
        } else if (arg == "--world" && i + 1 < argc) {
            worldPath = argv[++i];
        } else if (arg == "--settings-dir" && i + 1 < argc) {
            settingsDir = argv[++i];
        } else if (arg == "--lang" && i + 1 < argc) {
            const std::string code = argv[++i];
            if (code != "en" && code != "tr") {
                std::cerr << "--lang: en or tr\n";
                return 2;
            }
            language = code == "tr" ? QuonLanguage::tr : QuonLanguage::en;
        } else if (arg == "--tab-port" && i + 1 < argc) {
            double port = -1;
            // The port must parse fully, lie between 0 and 65535, and be whole. "8080.5" fails
            // because it differs from its int value, and "-1" fails the range check.
            if (!parseDouble(argv[++i], port) || port < 0 || port > 65535 || port != static_cast<int>(port)) {
                std::cerr << "--tab-port: 0…65535\n";
                return 2;
            }
            tabPort = static_cast<std::uint16_t>(port);
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    // The alert device chosen on PipeWire is kept in the application's user-defaults file.
    auto selection =
        makeAudioHardware(backendChoice, std::chrono::milliseconds(1000), std::make_shared<XdgUserDefaults>());
    // No sound system could be opened; the error text comes from makeAudioHardware.
    if (!selection) {
        std::cerr << "no sound system: " << selection.error() << "\n";
        return 1;
    }
    AudioHardware& hardware = *selection->hardware;
    // Non-null only on the simulated system. The world, the clock and the settings directory below
    // depend on it.
    SimulatedAudioHardware* simulated = selection->simulated;

    // The runner's own process id, given to the engine and the process enumerator.
    const std::int32_t ownPID = static_cast<std::int32_t>(getpid());
    std::shared_ptr<RunningApplicationWorkspace> workspace;
    std::function<std::optional<std::int32_t>(std::int32_t)> parentLookup;
    std::string origin = selection->description;
    // The world is loaded and installed before the clock starts. The matching stopClock runs at
    // the very end, after the engine is idle.
    if (simulated != nullptr) {
        auto world = SimulatedWorld::loadFile(worldPath);
        if (!world) {
            std::cerr << "cannot load world: " << world.error() << "\n";
            return 1;
        }
        if (auto installed = world->installInto(*simulated); !installed) {
            std::cerr << "cannot install world: " << installed.error() << "\n";
            return 1;
        }
        simulated->startClock();
        // The running-application list and icons both come from the world file, not from the
        // desktop.
        auto simulatedWorkspace = std::make_shared<SimulatedRunningApplicationWorkspace>(world->runningApps);
        simulatedWorkspace->setIcons(world->appIcons);
        workspace = simulatedWorkspace;
        // Parent processes come from the world's own table, so helper processes join channels as
        // the world describes.
        parentLookup = world->parentPIDLookup();
        // The world file is added to the first printed line.
        origin += " " + worldPath.string();
        // The demo never writes the settings of an installed mixer: it keeps its own beside them.
        if (!settingsDir) settingsDir = MixerProfileStore::defaultDirectory() / "headless-demo";
    } else {
        // The session's applications; a process joins its parent's channel only as its helper.
        auto applications = std::make_shared<LinuxRunningApplicationWorkspace>();
        workspace = applications;
        // The lambda holds a shared_ptr, so the workspace lives as long as the enumerator keeps
        // the lookup.
        parentLookup = [applications](std::int32_t pid) { return applications->applicationParentPID(pid); };
        // A separate settings directory is used unless --settings-dir was given.
        if (!settingsDir) settingsDir = MixerProfileStore::defaultDirectory() / "headless";
    }

    // The main loop runs on this thread in loop.run(); the background work goes to a pool of two
    // threads.
    AsioMainLoop loop;
    ThreadPoolExecutor background(2);
    // Log warnings also go through StandardErrorLog to standard error.
    QuonAppLogger logger("QuonMixer", std::nullopt, QuonAppLogger::defaultMaxFileBytes,
                         QuonAppLogger::defaultMaxRotatedFiles, {}, std::make_shared<StandardErrorLog>());
    // The notification center receives a function that posts work onto the main loop, so its
    // results are handled on the loop thread.
    const QuonSuiteBusOptions suiteOptions{
        std::nullopt,
        makeSuiteNotificationCenter([&loop](std::function<void()> work) { loop.post(std::move(work)); }, &logger),
        &logger};
    QuonSuiteTelemetryBus telemetryBus(loop, suiteOptions);
    QuonSuiteCommandBus commandBus(loop, suiteOptions);
    // Settings are read from and written to the directory chosen above.
    auto store = std::make_shared<MixerProfileStore>(*settingsDir);
    auto engine = std::make_shared<ProcessTapMixerEngine>(hardware, ownPID);
    // The noise shield's processed microphone: the simulated one, or the server's echo canceller
    // (PipeWire's in our own graph client, PulseAudio's module).
    std::unique_ptr<VoiceProcessingInputFactory> voiceInputs =
        makeVoiceProcessingInputFactory(selection.value(), SimulatedVoiceProcessingInputFactory::Pacing::realTime);
    // Fields not named here keep their defaults in MixerViewModelCollaborators.
    auto viewModel = MixerViewModel::create(MixerViewModelCollaborators{
        .deviceManager = std::make_shared<AudioDeviceManager>(hardware),
        .processEnumerator = std::make_shared<AudioProcessEnumerator>(hardware, parentLookup, ownPID),
        .mixerEngine = engine,
        .store = store,
        .workspace = workspace,
        .mainLoop = loop,
        .backgroundExecutor = background,
        .language = language,
        .bluetoothGuard = std::make_shared<BluetoothCodecGuard>(hardware, loop, &logger),
        .micShield = std::make_shared<MicNoiseShieldService>(*voiceInputs, loop),
        // The demo never touches the desktop's real login items.
        .loginItem = std::make_shared<QuonSimulatedLaunchAtLogin>(),
        .telemetryBus = &telemetryBus,
        .commandBus = &commandBus,
        .logger = &logger,
    });
    // Set before loop.run(), so the bridge uses the chosen port from the first time the loop runs.
    viewModel->setBrowserTabIntegrationOptions(MixerViewModel::BrowserTabIntegrationOptions::onPort(tabPort));

    // Remote control on the session bus, like the application's; the runner works without it.
    auto control = MixerControl::create(viewModel, loop);
    // Stays null when the service cannot start. It is reset on the loop thread at shutdown.
    std::unique_ptr<SessionBusControlService> controlService;
    if (auto service = SessionBusControlService::start(control, loop))
        controlService = std::move(service).value();
    else
        std::cerr << "remote control is off: " << service.error() << std::endl;

    // The first line names the sound system in use, plus the world file when simulated, and the
    // settings directory.
    printLine("QuonMixer headless on " + origin + " (settings in " + settingsDir->string() + "); type help");
    // The notice is printed in the chosen language, from its English and Turkish texts.
    if (selection->notice) printLine("notice: " + quonText(selection->notice->en, selection->notice->tr, language));
    // The last printed texts of each list; the change hook skips a refresh that would print the
    // same text again.
    std::string lastChannels;
    std::string lastDevices;
    std::string lastTabs;
    // The hook is stored in the view model, so capturing the shared_ptr itself would make the view
    // model keep itself alive. The weak pointer also lets the hook do nothing after the view model
    // is gone.
    std::weak_ptr<MixerViewModel> weak = viewModel;
    viewModel->setChangeHook([weak, &lastChannels, &lastDevices, &lastTabs](MixerProperty property) {
        auto vm = weak.lock();
        if (!vm) return;
        // Each property reprints only its own block, and only when the text differs from the last
        // one printed.
        if (property == MixerProperty::channels) {
            auto text = describeChannels(*vm);
            if (text != lastChannels) printLine(lastChannels = std::move(text));
        } else if (property == MixerProperty::devices || property == MixerProperty::masterVolume ||
                   property == MixerProperty::isMicMuted || property == MixerProperty::micInputVolume) {
            auto text = describeDevices(*vm);
            if (text != lastDevices) printLine(lastDevices = std::move(text));
        } else if (property == MixerProperty::browserTabs) {
            auto text = describeTabs(*vm);
            if (text != lastTabs) printLine(lastTabs = std::move(text));
        } else if (property == MixerProperty::isTabBridgeRunning) {
            // Bridge changes always print; there is no comparison with the previous text.
            printLine(describeBridge(*vm));
        } else if (property == MixerProperty::toastMessage && vm->toastMessage()) {
            printLine(std::string(vm->toastIsError() ? "error notice: " : "notice: ") + *vm->toastMessage());
        }
    });

    // Reads standard input on its own thread, so a blocking getline never stalls the loop. Each
    // line runs on the loop, and this thread waits for it to finish, so commands run in order and
    // a quit is seen before the next line is read.
    std::thread input([&loop, weak, &controlService] {
        std::string line;
        while (std::getline(std::cin, line)) {
            bool stop = false;
            // Local to one line. The references captured below stay valid because this thread
            // waits for finished before leaving the loop body.
            std::mutex doneMutex;
            std::condition_variable done;
            bool finished = false;
            // The line is captured by value; stop, finished and the synchronisation objects are
            // captured by reference.
            loop.post([&, line] {
                // When the view model is already gone, stop stays false and the thread simply
                // reads on.
                if (auto vm = weak.lock()) stop = !runCommand(*vm, line);
                std::lock_guard lock(doneMutex);
                finished = true;
                done.notify_one();
            });
            std::unique_lock lock(doneMutex);
            done.wait(lock, [&] { return finished; });
            if (stop) break;
        }
        // Reached at end of input or after quit. On the loop thread it releases the control
        // service, tears the view model down, then stops the loop so that loop.run() returns.
        loop.post([weak, &loop, &controlService] {
            controlService.reset();
            if (auto vm = weak.lock()) vm->tearDown();
            loop.stop();
        });
    });
    // Blocks until the input thread's final post calls loop.stop().
    loop.run();
    // The input thread has already posted its last work, so the join returns once it exits.
    input.join();
    // Releases control and the view model first, then waits for the engine's listener queue, and
    // stops the simulated clock last.
    control.reset();
    viewModel.reset();
    engine->waitForListenerQueue();
    if (simulated != nullptr) simulated->stopClock();
    // Status 0 whether the runner ended by quit or by end of input.
    return 0;
}
