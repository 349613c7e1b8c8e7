/*
 * Builds the usage and help texts, turns the arguments after the program name into an
 * AppCommandLine, and writes the notice for a hidden start on a desktop without a tray.
 * parseAppCommandLine reads the arguments left to right. Each of the four value options takes the
 * argument after it as its value. Any error comes back as the text to print. --help and --version
 * end the parse at once, so nothing after them is read.
 */
#include "AppCommandLine.h"

namespace quon {

std::string appUsage() {
    return "usage: quonmixer [--audio auto|pipewire|pulse|sim] [--world FILE] [--settings-dir DIR] [--lang en|tr] "
           "[--hidden] [--toggle]\n";
}

std::string appHelp() {
    return appUsage() +
           "A volume, equaliser and output device for every application that plays sound, in a tray item and\n"
           "its mixer window. One instance per user session: a second start shows the first one's mixer.\n"
           "\n"
           "  --audio auto|pipewire|pulse|sim  the sound system: PipeWire when it answers, else PulseAudio,\n"
           "                      else the simulated demo world (auto, the default); the others force one\n"
           "  --world FILE        the simulated world to play (with sim)\n"
           "  --settings-dir DIR  where the mixer keeps its settings\n"
           "  --lang CODE         the interface language, such as en or tr\n"
           "  --hidden            start without showing the mixer\n"
           "  --toggle            show or hide the running instance's mixer (starts one when none runs)\n"
           "  --help              print this text and exit\n"
           "  --version           print the version and exit\n";
}

Result<AppCommandLine, std::string> parseAppCommandLine(const std::vector<std::string>& arguments) {
    AppCommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Points at the next argument, or is null when this one is last; it is only dereferenced
        // in the branches of the four options that passed the null check below.
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        const bool takesValue = arg == "--audio" || arg == "--world" || arg == "--settings-dir" || arg == "--lang";
        if (takesValue) {
            if (value == nullptr) return fail(appUsage());
            // Skips the value so the next round does not read it as an option: ["--world",
            // "--hidden"] sets worldPath to "--hidden" and leaves startHidden false.
            ++i;
        }
        // A repeated option just overwrites the earlier value, so the last one wins.
        if (arg == "--audio") {
            const auto choice = parseAudioBackendChoice(*value);
            if (!choice) return fail(std::string("--audio: auto, pipewire, pulse or sim\n"));
            line.options.backend = *choice;
        } else if (arg == "--world") {
            line.options.worldPath = *value;
        } else if (arg == "--settings-dir") {
            line.options.settingsDirectory = *value;
        } else if (arg == "--lang") {
            const auto language = quonLanguageFromRaw(*value);
            if (!language) return fail(std::string("--lang: a language code such as en or tr\n"));
            line.options.language = *language;
        } else if (arg == "--hidden") {
            line.startHidden = true;
        } else if (arg == "--toggle") {
            line.toggle = true;
        } else if (arg == "--help" || arg == "-h") {
            // Returns before reading further: ["--help", "--bogus"] gives help, but ["--bogus",
            // "--help"] fails with the usage first.
            line.help = true;
            return line;
        } else if (arg == "--version") {
            line.version = true;
            return line;
        } else {
            // Any unrecognised argument fails with the usage, bare words included.
            return fail(appUsage());
        }
    }
    return line;
}

std::string hiddenWithoutTrayNotice(QuonLanguage language, const std::string& shortcut) {
    const bool turkish = language == QuonLanguage::tr;
    std::string text = turkish ? "quonmixer: gizli başlatıldı; bu masaüstünde sistem tepsisi yok. Mikseri açmak için: "
                                 "quonmixer --toggle"
                               : "quonmixer: started hidden, and this desktop has no tray. To open the mixer: "
                                 "quonmixer --toggle";
    // With the shortcut "Ctrl+Alt+M" the English text ends "quonmixer --toggle or Ctrl+Alt+M" and
    // then a line break.
    if (!shortcut.empty()) text += (turkish ? " veya " : " or ") + shortcut;
    return text + "\n";
}

} // namespace quon
