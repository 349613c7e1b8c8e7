#include "platform/linux/XdgAutostartLaunchAtLogin.h"

#include "kit/localization/QuonStringUtilities.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

namespace quon {

namespace {
bool isTrue(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == "true" || it->second == "True" || it->second == "1");
}

bool isFalse(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == "false" || it->second == "False" || it->second == "0");
}
} // namespace

XdgAutostartLaunchAtLogin::XdgAutostartLaunchAtLogin(std::filesystem::path configDirectory,
                                                     ExecutableLocator executable)
    : configDirectory_(configDirectory.empty() ? QuonPaths::configDirectory() : std::move(configDirectory)),
      executable_(std::move(executable)) {
    if (!executable_) {
        executable_ = []() -> std::optional<std::filesystem::path> {
            std::error_code ec;
            auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec || !path.is_absolute()) return std::nullopt;
            return path;
        };
    }
}

std::filesystem::path XdgAutostartLaunchAtLogin::entryFile() const {
    return configDirectory_ / "autostart" / std::string(entryFileName);
}

std::string XdgAutostartLaunchAtLogin::quoteExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Value-string escaping comes last: readers undo it before they undo the quoting.
    std::string escaped;
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string XdgAutostartLaunchAtLogin::desktopEntry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=QuonMixer\n"
           "Exec=" +
           quoteExecArgument(executable.string()) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::map<std::string, std::string>> XdgAutostartLaunchAtLogin::parseDesktopEntry(std::string_view text) {
    std::map<std::string, std::string> keys;
    bool inEntryGroup = false;
    bool sawEntryGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text::trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 3) return std::nullopt;
            inEntryGroup = line == "[Desktop Entry]";
            sawEntryGroup = sawEntryGroup || inEntryGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = text::trim(line.substr(0, equals));
        if (key.empty()) return std::nullopt;
        if (inEntryGroup) keys[std::string(key)] = std::string(text::trim(line.substr(equals + 1)));
    }
    if (!sawEntryGroup) return std::nullopt;
    return keys;
}

bool XdgAutostartLaunchAtLogin::isEnabled() const {
    const auto content = readWholeFile(entryFile());
    if (!content) return false;
    const auto keys = parseDesktopEntry(content.value());
    if (!keys) return false;
    const auto type = keys->find("Type");
    const auto exec = keys->find("Exec");
    if (type == keys->end() || type->second != "Application") return false;
    if (exec == keys->end() || exec->second.empty()) return false;
    return !isTrue(*keys, "Hidden") && !isFalse(*keys, "X-GNOME-Autostart-enabled");
}

bool XdgAutostartLaunchAtLogin::setEnabled(bool enabled) {
    const auto file = entryFile();
    std::error_code ec;
    if (!enabled) {
        std::filesystem::remove(file, ec);
        return !ec;
    }
    const auto executable = executable_();
    if (!executable || !executable->is_absolute()) return false;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    return writeFileAtomically(file, desktopEntry(*executable)).ok();
}

} // namespace quon
