/*
 * Manages the login item as a freedesktop autostart entry. setEnabled writes or deletes the file,
 * and isEnabled and upgradeEntry read it back through parseDesktopEntry and startsAtLogin.
 * quoteExecArgument and execArguments are the two halves of the Exec value format: writing applies
 * quoting and then value-string escaping, and reading undoes them in reverse order. upgradeEntry
 * relies on execArguments to see whether the hidden-start argument is already passed, then edits
 * only the Exec line. The executable locator is called at each setEnabled(true), so the entry
 * follows the program that runs now.
 */
#include "platform/linux/XdgAutostartLaunchAtLogin.h"

#include "kit/localization/QuonStringUtilities.h"
#include "kit/system/QuonAtomicFile.h"
#include "kit/system/QuonPaths.h"

#include <algorithm>
#include <utility>

namespace quon {

namespace {
bool isTrue(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto it = keys.find(key);
    // Only these three spellings count; any other value, such as "yes", is neither true nor false
    // here.
    return it != keys.end() && (it->second == "true" || it->second == "True" || it->second == "1");
}

bool isFalse(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == "false" || it->second == "False" || it->second == "0");
}

// What session managers start: an application entry with a command that is neither Hidden nor
// switched off for GNOME.
bool startsAtLogin(const std::map<std::string, std::string>& keys) {
    const auto type = keys.find("Type");
    const auto exec = keys.find("Exec");
    if (type == keys.end() || type->second != "Application") return false;
    if (exec == keys.end() || exec->second.empty()) return false;
    // When Hidden or X-GNOME-Autostart-enabled is absent, the entry still starts.
    return !isTrue(keys, "Hidden") && !isFalse(keys, "X-GNOME-Autostart-enabled");
}
} // namespace

XdgAutostartLaunchAtLogin::XdgAutostartLaunchAtLogin(std::filesystem::path configDirectory,
                                                     ExecutableLocator executable)
    : configDirectory_(configDirectory.empty() ? QuonPaths::configDirectory() : std::move(configDirectory)),
      executable_(std::move(executable)) {
    // Without a locator, the running program's path comes from /proc/self/exe. A relative or
    // unreadable link gives no executable, so setEnabled(true) then fails.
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
        // Example: /a b$c becomes "/a b\$c" after this loop and "/a b\\$c" after the next one,
        // which execArguments reads back as /a b$c.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A literal % is doubled so it is not taken as a field code such as %U.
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
           quoteExecArgument(executable.string()) + " " + std::string(hiddenStartArgument) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::vector<std::string>> XdgAutostartLaunchAtLogin::execArguments(std::string_view value) {
    // Readers undo the value-string escapes first, then the quoting.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A trailing lone backslash is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        switch (value[++i]) {
        case 's':
            unescaped += ' ';
            break;
        case 'n':
            unescaped += '\n';
            break;
        case 't':
            unescaped += '\t';
            break;
        case 'r':
            unescaped += '\r';
            break;
        case '\\':
            unescaped += '\\';
            break;
        default: // not a value-string escape: the quoting's, kept for the next step
            unescaped += '\\';
            unescaped += value[i];
        }
    }
    std::vector<std::string> arguments;
    // The optional separates "no argument yet" from an empty quoted argument: "" emplaces current
    // and yields one empty argument.
    std::optional<std::string> current; // absent between arguments
    bool quoted = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < unescaped.size()) {
                *current += unescaped[++i];
            } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
                *current += unescaped[++i];
            } else {
                *current += c;
            }
        } else if (c == ' ' || c == '\t') {
            // A run of spaces or tabs ends the current argument once; an argument is pushed only
            // when one was started.
            if (current) arguments.push_back(*std::exchange(current, std::nullopt));
        } else {
            // Outside quotes, a backslash is kept as a literal character; only %% is collapsed.
            if (!current) current.emplace();
            if (c == '"')
                quoted = true;
            else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%')
                *current += unescaped[++i];
            else
                *current += c;
        }
    }
    // An unclosed quote makes the whole value unreadable rather than guessing where it ends.
    if (quoted) return std::nullopt;
    if (current) arguments.push_back(*current);
    return arguments;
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
            // A header needs a closing bracket and a name, so "[]" or "[Desktop Entry" rejects the
            // whole file.
            if (line.back() != ']' || line.size() < 3) return std::nullopt;
            inEntryGroup = line == "[Desktop Entry]";
            sawEntryGroup = sawEntryGroup || inEntryGroup;
            continue;
        }
        const auto equals = line.find('=');
        // Malformed lines are rejected in every group, not only in [Desktop Entry].
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = text::trim(line.substr(0, equals));
        if (key.empty()) return std::nullopt;
        // A repeated key keeps its last value, and the keys of every [Desktop Entry] group are
        // merged.
        if (inEntryGroup) keys[std::string(key)] = std::string(text::trim(line.substr(equals + 1)));
    }
    if (!sawEntryGroup) return std::nullopt;
    return keys;
}

bool XdgAutostartLaunchAtLogin::isEnabled() const {
    const auto content = readWholeFile(entryFile());
    // An entry that cannot be read, or that parses as no desktop entry, counts as disabled.
    if (!content) return false;
    const auto keys = parseDesktopEntry(content.value());
    return keys && startsAtLogin(*keys);
}

bool XdgAutostartLaunchAtLogin::upgradeEntry() {
    const auto content = readWholeFile(entryFile());
    // Having nothing to upgrade counts as success: a missing, unparsable or disabled entry is left
    // as it is.
    if (!content) return true;
    const auto keys = parseDesktopEntry(content.value());
    if (!keys || !startsAtLogin(*keys)) return true;
    const auto arguments = execArguments(keys->at("Exec")); // startsAtLogin checked that it is there
    if (!arguments || arguments->empty()) return true;
    // The search starts after the program itself, so only a real argument equal to --hidden
    // counts.
    if (std::find(arguments->begin() + 1, arguments->end(), hiddenStartArgument) != arguments->end()) return true;

    // Line by line, so comments, other groups and the user's own keys survive untouched.
    std::string upgraded;
    std::string_view rest = content.value();
    bool inEntryGroup = false;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string_view trimmed = text::trim(line);
        // Group tracking mirrors parseDesktopEntry, so only Exec lines in [Desktop Entry] groups
        // are touched, and each such line gets the argument.
        if (!trimmed.empty() && trimmed.front() == '[') inEntryGroup = trimmed == "[Desktop Entry]";
        const auto equals = trimmed.find('=');
        if (inEntryGroup && equals != std::string_view::npos && text::trim(trimmed.substr(0, equals)) == "Exec") {
            const bool carriageReturn = !line.empty() && line.back() == '\r';
            // Trailing spaces, tabs and a carriage return are cut before the argument is appended,
            // and the carriage return is restored afterwards, so a CRLF file keeps its line
            // endings. Example: "Exec=/bin/q  \r" becomes "Exec=/bin/q --hidden\r".
            upgraded += line.substr(0, line.find_last_not_of(" \t\r") + 1);
            upgraded += " ";
            upgraded += hiddenStartArgument;
            if (carriageReturn) upgraded += '\r';
        } else {
            upgraded += line;
        }
        // A newline is added only where the original had one, so a last line without one stays
        // that way.
        if (end != std::string_view::npos) upgraded += '\n';
    }
    return writeFileAtomically(entryFile(), upgraded).ok();
}

bool XdgAutostartLaunchAtLogin::setEnabled(bool enabled) {
    const auto file = entryFile();
    std::error_code ec;
    if (!enabled) {
        std::filesystem::remove(file, ec);
        // remove reports no error for a missing file, so disabling an absent entry succeeds.
        return !ec;
    }
    const auto executable = executable_();
    // A relative path would depend on the session's working folder, so it is refused.
    if (!executable || !executable->is_absolute()) return false;
    // This creates the autostart folder and its parents when they do not exist yet.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return false;
    return writeFileAtomically(file, desktopEntry(*executable)).ok();
}

} // namespace quon
