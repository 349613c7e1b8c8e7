#include "AppCommandLine.h"

namespace quon {

std::string appUsage() {
    return "usage: quonmixer [--audio auto|pipewire|pulse|sim] [--world FILE] [--settings-dir DIR] [--lang en|tr] "
           "[--hidden] [--toggle]\n";
}

Result<AppCommandLine, std::string> parseAppCommandLine(const std::vector<std::string>& arguments) {
    AppCommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        const bool takesValue = arg == "--audio" || arg == "--world" || arg == "--settings-dir" || arg == "--lang";
        if (takesValue) {
            if (value == nullptr) return fail(appUsage());
            ++i;
        }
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
            line.help = true;
            return line;
        } else {
            return fail(appUsage());
        }
    }
    return line;
}

} // namespace quon
