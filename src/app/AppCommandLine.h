#pragma once

#include "QuonMixerAppDelegate.h"
#include "runtime/Result.h"

#include <string>
#include <vector>

namespace quon {

// What the quonmixer command line asks for:
//
//   quonmixer [--audio auto|pipewire|pulse|sim] [--world FILE] [--settings-dir DIR] [--lang en|tr]
//             [--hidden] [--toggle] | --help | --version
//
// --audio picks the sound system: PipeWire when it answers, else a PulseAudio server, else the
// simulated demo world (auto, the default); PipeWire or nothing (pipewire); PulseAudio or nothing
// (pulse); or the simulated demo world (sim). --hidden starts without showing the mixer (the login
// item passes it: at login the mixer runs with its tray item, or with nothing on screen where the
// desktop has no tray, and the global shortcut or `quonmixer --toggle` opens it). --toggle asks a
// running instance to show or hide its mixer, and starts one that shows it when none runs.
struct AppCommandLine {
    AppOptions options;
    bool startHidden = false;
    bool toggle = false;
    bool help = false;
    bool version = false;
};

// The usage line, ending with a line break.
std::string appUsage();
// What --help prints: the usage line and every option.
std::string appHelp();

// What a start with --hidden prints where no tray item can open the mixer (nothing else would show
// that it runs): how to open it. `shortcut` is empty where global shortcuts do not work here.
std::string hiddenWithoutTrayNotice(QuonLanguage language, const std::string& shortcut);

// Reads the arguments after the program name. The error is what to print: why a value was refused,
// or the usage for an unknown option or a missing value.
Result<AppCommandLine, std::string> parseAppCommandLine(const std::vector<std::string>& arguments);

} // namespace quon
