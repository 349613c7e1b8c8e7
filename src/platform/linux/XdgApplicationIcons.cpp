/*
 * Looks up an application's icon from freedesktop desktop entries in each data directory's
 * "applications" folder. iconForDesktopID opens "<id>.desktop" directly, while iconForBinary scans
 * every entry for a matching Exec program; both pass the file's text through entryValue into
 * parseIcon. DesktopEntryIconWorkspace chains them: it tries a bundle identifier as a desktop id,
 * then the process's binary name as an id, then as an Exec program. Nothing is cached, so every
 * query reads the files again.
 */
#include "platform/linux/XdgApplicationIcons.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quon {
namespace {

constexpr std::uintmax_t maxEntryBytes = 256 * 1024; // desktop entries are small; skip anything else

// Yields nothing when the path is not a regular file, when its size cannot be read, or when it
// exceeds maxEntryBytes; otherwise it returns the whole file's bytes, unparsed.
std::optional<std::string> readEntry(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maxEntryBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The value of `key` in the [Desktop Entry] group (localised variants such as Icon[tr] are not it).
std::optional<std::string> entryValue(std::string_view entry, std::string_view key) {
    bool inMainGroup = false;
    std::size_t start = 0;
    // The `<=` lets a final line without a trailing newline be read. When start reaches the size,
    // the line is empty and is skipped, and start then passes the size, which ends the loop.
    while (start <= entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string_view::npos) end = entry.size();
        const auto line = trim(entry.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other header, such as [Desktop Action new-window], ends the main group until
            // [Desktop Entry] appears again.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Only the exact key matches, so Icon[tr]=x is passed over. The first matching line wins
        // and later duplicates are ignored.
        if (trim(line.substr(0, equals)) == key) return std::string(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// An empty list means the environment's defaults, which are read once here.
XdgApplicationIcons::XdgApplicationIcons(std::vector<std::filesystem::path> dataDirectories)
    : dataDirectories_(dataDirectories.empty() ? defaultDataDirectories() : std::move(dataDirectories)) {}

std::vector<std::filesystem::path> XdgApplicationIcons::defaultDataDirectories() {
    std::vector<std::filesystem::path> directories;
    // A relative XDG_DATA_HOME is ignored and ~/.local/share is used instead. The user's folder
    // comes first, so its entries shadow the system's.
    if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && home[0] == '/')
        directories.emplace_back(home);
    else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/')
        directories.push_back(std::filesystem::path(user) / ".local" / "share");
    std::string list = "/usr/local/share:/usr/share";
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs != nullptr && dirs[0] != '\0') list = dirs;
    std::stringstream parts(list);
    // Empty and relative segments of the colon list are dropped, so ":/opt/share:share" yields
    // only /opt/share.
    for (std::string part; std::getline(parts, part, ':');)
        if (!part.empty() && part.front() == '/') directories.emplace_back(part);
    return directories;
}

std::optional<ApplicationIcon> XdgApplicationIcons::parseIcon(std::string_view desktopEntry) {
    auto value = entryValue(desktopEntry, "Icon");
    if (!value || value->empty()) return std::nullopt;
    // Example: Icon=/usr/share/pixmaps/app.png becomes a file path, Icon=firefox becomes a theme
    // name, and Icon=icons/app.png gives nothing.
    if (value->front() == '/') return ApplicationIcon::filePath(*value);
    if (value->find('/') != std::string::npos) return std::nullopt;
    return ApplicationIcon::themeName(*value);
}

std::optional<std::string> XdgApplicationIcons::execProgramName(std::string_view desktopEntry) {
    auto exec = entryValue(desktopEntry, "TryExec");
    // TryExec is preferred because it names the program alone; an empty TryExec falls back to
    // Exec.
    if (!exec || exec->empty()) exec = entryValue(desktopEntry, "Exec");
    if (!exec) return std::nullopt;
    // Example: Exec=env LANG=C "/opt/My App/bin/app" %U skips env and LANG=C, takes the quoted
    // word and returns "app".
    std::string_view rest = *exec;
    while (!rest.empty()) {
        rest = trim(rest);
        std::string word;
        if (!rest.empty() && rest.front() == '"') {
            const auto close = rest.find('"', 1);
            word = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
        } else {
            const auto space = rest.find_first_of(" \t");
            word = std::string(rest.substr(0, space));
            // The separator stays in rest; the trim at the top of the loop drops it.
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
        }
        if (word.empty()) continue;
        // "env A=B program" and "A=B program": skip the launcher and the assignments.
        if (word == "env" || word == "/usr/bin/env" || word.find('=') != std::string::npos) continue;
        const auto name = std::filesystem::path(word).filename().string();
        // A word such as "/" has no file name, so the method gives no answer rather than trying
        // the next word.
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::optional<ApplicationIcon> XdgApplicationIcons::iconForDesktopID(const std::string& id) const {
    // An id names a file in a known folder; anything that could leave it is not an id.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return std::nullopt;
    // The exact id is tried in every directory before the lower-case form. An entry without a
    // usable icon lets the search go on to the next directory.
    for (const auto& candidate : {id, lowerCase(id)}) {
        for (const auto& directory : dataDirectories_) {
            if (auto entry = readEntry(directory / "applications" / (candidate + ".desktop")))
                if (auto icon = parseIcon(*entry)) return icon;
        }
    }
    return std::nullopt;
}

std::optional<ApplicationIcon> XdgApplicationIcons::iconForBinary(const std::string& binaryName) const {
    if (binaryName.empty()) return std::nullopt;
    for (const auto& directory : dataDirectories_) {
        std::error_code error;
        // A data directory without a readable applications folder is skipped.
        std::filesystem::directory_iterator it(directory / "applications", error);
        if (error) continue;
        std::vector<std::filesystem::path> files;
        for (const auto& item : it)
            if (item.path().extension() == ".desktop") files.push_back(item.path());
        std::sort(files.begin(), files.end()); // a stable answer whatever the directory order
        for (const auto& file : files) {
            auto entry = readEntry(file);
            if (!entry) continue;
            // An entry with no Exec gives an empty optional, which never equals a name.
            if (execProgramName(*entry) == binaryName)
                if (auto icon = parseIcon(*entry)) return icon;
        }
    }
    return std::nullopt;
}

std::optional<std::string> XdgApplicationIcons::binaryNameOfProcess(std::int32_t pid,
                                                                    const std::filesystem::path& procRoot) {
    // Non-positive ids yield nothing.
    if (pid <= 0) return std::nullopt;
    const auto processDir = procRoot / std::to_string(pid);
    std::error_code error;
    const auto target = std::filesystem::read_symlink(processDir / "exe", error);
    // The exe link names the program's path, so its file name is the binary. When the link cannot
    // be read, the first line of comm is used instead.
    if (!error && !target.filename().empty()) return target.filename().string();
    std::ifstream comm(processDir / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

std::optional<ApplicationIcon> DesktopEntryIconWorkspace::iconOfRunningApplication(const std::string& bundleID) const {
    for (const auto& app : applications_->runningApplications()) {
        if (app.bundleID != bundleID) continue;
        // Only the first snapshot with this bundle identifier is used. When its id names no entry
        // with an icon, that application's process is looked up instead.
        if (auto icon = icons_.iconForDesktopID(bundleID)) return icon;
        return iconOfProcess(app.pid);
    }
    return std::nullopt;
}

std::optional<ApplicationIcon> DesktopEntryIconWorkspace::iconOfProcess(std::int32_t pid) const {
    const auto binary = XdgApplicationIcons::binaryNameOfProcess(pid, procRoot_);
    if (!binary) return std::nullopt;
    if (auto icon = icons_.iconForDesktopID(*binary)) return icon;
    // The binary name is tried first as a desktop id (firefox.desktop for firefox), then against
    // every entry's Exec program.
    return icons_.iconForBinary(*binary);
}

} // namespace quon
