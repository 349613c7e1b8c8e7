/*
 * Reads every desktop entry under the data directories' applications folders into an immutable
 * Catalog, indexed by desktop id, by StartupWMClass and by Exec program. catalog() holds the
 * mutex, compares the recorded folders' existence and modification times, and rereads everything
 * when any of them differs. It hands out a shared pointer, so a catalog a caller already holds
 * stays valid. readLocked walks the folders in priority order, turning subfolder paths into id
 * prefixes, and parse reduces one file to a DesktopEntry. Catalog lookups refuse a window class or
 * program that two entries claim rather than picking one.
 */
#include "platform/linux/XdgDesktopEntries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <sys/stat.h>

namespace quon {
namespace {

constexpr std::uintmax_t maxEntryBytes = 256 * 1024; // desktop entries are small; skip anything else
constexpr int maxFolderDepth = 3;                    // applications/vendor/sub/x.desktop at most
// Marks a window class or program that more than one entry claims. It is the largest size_t, which
// no real index into the entries reaches.
constexpr std::size_t claimedTwice = static_cast<std::size_t>(-1);

// Yields nothing when the size cannot be read or exceeds maxEntryBytes; otherwise it returns the
// bytes as they are.
std::optional<std::string> readEntry(const std::filesystem::path& file) {
    std::error_code error;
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

std::string lowerCase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// A string value with the escapes of the desktop-entry format (\s \n \t \r \\) resolved.
std::string unescape(std::string_view value) {
    static constexpr std::string_view escapes = "sntr";
    static constexpr std::string_view characters = " \n\t\r";
    std::string result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone trailing backslash is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            result.push_back(value[i]);
            continue;
        }
        const char escaped = value[++i];
        const auto at = escapes.find(escaped);
        result.push_back(at == std::string_view::npos ? escaped : characters[at]);
    }
    return result;
}

// "pt-BR" → {"pt_BR", "pt"}; the Chinese scripts map to their usual regions.
std::vector<std::string> localeKeys(std::string_view tag) {
    // Example: "pt-br" gives {"pt_BR", "pt"} and "de" gives {"de"}; the fuller key is tried first.
    if (tag == "zh-Hans") return {"zh_CN", "zh"};
    if (tag == "zh-Hant") return {"zh_TW", "zh"};
    const auto separator = tag.find_first_of("-_");
    std::string language(tag.substr(0, separator));
    if (separator == std::string_view::npos) return {language};
    std::string region(tag.substr(separator + 1));
    std::transform(region.begin(), region.end(), region.begin(), [](unsigned char c) { return std::toupper(c); });
    return {language + "_" + region, language};
}

// The nanosecond field is included, so two changes within one second still differ.
std::timespec modificationTime(const struct stat& status) { return status.st_mtim; }

} // namespace

std::string DesktopEntry::localizedName(std::string_view languageTag) const {
    // Each locale key scans all Name[...] values before the next, less specific key is tried. An
    // empty translation is passed over, and the plain Name is the last resort.
    for (const auto& key : localeKeys(languageTag)) {
        for (const auto& [locale, value] : localizedNames)
            if (locale == key && !value.empty()) return value;
    }
    return name;
}

// Returns the file name of the first word that is neither env nor a VAR=value assignment. Quoted
// words may contain spaces, and an empty or whitespace-only value gives nothing.
std::optional<std::string> XdgDesktopEntries::programOfExec(std::string_view exec) {
    std::string_view rest = exec;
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
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
        }
        if (word.empty()) continue;
        // "env A=B program" and "A=B program": skip the launcher and the assignments.
        if (word == "env" || word == "/usr/bin/env" || word.find('=') != std::string::npos) continue;
        const auto name = std::filesystem::path(word).filename().string();
        // A first word with no file name, such as "/", gives no program instead of trying the next
        // word.
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

bool XdgDesktopEntries::isLauncher(std::string_view program) {
    static constexpr std::array<std::string_view, 23> launchers = {
        "env",      "sh",         "bash", "dash", "zsh",    "ksh",         "fish",    "flatpak",
        "snap",     "perl",       "ruby", "java", "node",   "gjs",         "mono",    "wine",
        "xdg-open", "gtk-launch", "gio",  "sudo", "pkexec", "systemd-run", "firejail"};
    // These programs run something else, so the Catalog does not index entries under them;
    // otherwise every entry started through sh or flatpak would claim that name.
    if (std::find(launchers.begin(), launchers.end(), program) != launchers.end()) return true;
    // python, python3, python3.11, …
    constexpr std::string_view python = "python";
    // Example: python, python3 and python3.11 match; pythonw does not, because w is neither a
    // digit nor a dot.
    return program.substr(0, python.size()) == python &&
           std::all_of(program.begin() + static_cast<std::ptrdiff_t>(python.size()), program.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

std::optional<DesktopEntry> XdgDesktopEntries::parse(std::string_view text, std::string id) {
    DesktopEntry entry;
    entry.id = std::move(id);
    bool inMainGroup = false;
    bool sawMainGroup = false;
    std::string type;
    std::string exec;
    std::string tryExec;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first [Desktop Entry] group counts; actions and later groups do not.
            inMainGroup = line == "[Desktop Entry]" && !sawMainGroup;
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        if (key == "Name") {
            entry.name = unescape(value);
        } else if (key.size() > 6 && key.substr(0, 5) == "Name[" && key.back() == ']') {
            entry.localizedNames.emplace_back(std::string(key.substr(5, key.size() - 6)), unescape(value));
        } else if (key == "Icon") {
            entry.icon = ApplicationIcon::fromValue(unescape(value));
        } else if (key == "Exec") {
            exec = unescape(value);
        } else if (key == "TryExec") {
            tryExec = unescape(value);
        } else if (key == "StartupWMClass") {
            entry.startupWMClass = unescape(value);
        } else if (key == "NoDisplay") {
            // Only the exact value "true" sets the flag; True or 1 does not.
            entry.noDisplay = value == "true";
        } else if (key == "Terminal") {
            entry.terminal = value == "true";
        } else if (key == "Hidden") {
            // A hidden entry is dropped at once. readLocked has already taken its id, so it also
            // hides entries with that id in lower-priority folders.
            if (value == "true") return std::nullopt;
        } else if (key == "Type") {
            type = value;
        }
    }
    // An absent Type is accepted, but any Type other than Application, such as Link, drops the
    // entry.
    if (!sawMainGroup || (!type.empty() && type != "Application")) return std::nullopt;
    auto program = programOfExec(tryExec);
    // TryExec names the program alone, so it is preferred; Exec is used when TryExec is absent or
    // yields nothing.
    if (!program) program = programOfExec(exec);
    entry.program = program.value_or(std::string());
    return entry;
}

XdgDesktopEntries::Catalog::Catalog(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {
    // A second claim on a key replaces its index with claimedTwice, so the key stays taken but
    // answers for no entry; later claims leave it so.
    auto claim = [](std::unordered_map<std::string, std::size_t>& map, std::string key, std::size_t index) {
        auto [it, inserted] = map.emplace(std::move(key), index);
        if (!inserted) it->second = claimedTwice;
    };
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const DesktopEntry& entry = entries_[i];
        // emplace keeps the first entry of an id, and entries arrive in priority order.
        byID_.emplace(entry.id, i);
        byLowerID_.emplace(lowerCase(entry.id), i);
        // NoDisplay and terminal entries keep their ids but claim no window class or program.
        if (entry.noDisplay || entry.terminal) continue;
        if (!entry.startupWMClass.empty()) claim(byWMClass_, lowerCase(entry.startupWMClass), i);
        // Launchers are skipped so that every "sh -c" entry does not claim "sh".
        if (!entry.program.empty() && !isLauncher(entry.program)) claim(byExec_, entry.program, i);
    }
}

const DesktopEntry* XdgDesktopEntries::Catalog::byID(std::string_view id) const {
    if (id.empty()) return nullptr;
    if (auto found = byID_.find(std::string(id)); found != byID_.end()) return &entries_[found->second];
    // The lower-case fallback lets "Org.Foo" find an entry whose id is org.foo.
    if (auto found = byLowerID_.find(lowerCase(id)); found != byLowerID_.end()) return &entries_[found->second];
    return nullptr;
}

const DesktopEntry* XdgDesktopEntries::Catalog::byProgram(std::string_view executable) const {
    if (executable.empty()) return nullptr;
    for (const auto& [map, key] :
         {std::pair{&byWMClass_, lowerCase(executable)}, std::pair{&byExec_, std::string(executable)}}) {
        auto found = map->find(key);
        if (found != map->end()) return found->second == claimedTwice ? nullptr : &entries_[found->second];
    }
    return nullptr;
}

XdgDesktopEntries::XdgDesktopEntries(std::vector<std::filesystem::path> dataDirectories)
    : dataDirectories_(dataDirectories.empty() ? defaultDataDirectories() : std::move(dataDirectories)) {}

std::vector<std::filesystem::path> XdgDesktopEntries::defaultDataDirectories() {
    std::vector<std::filesystem::path> directories;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && home[0] == '/')
        directories.emplace_back(home);
    else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/')
        directories.push_back(std::filesystem::path(user) / ".local" / "share");
    std::string list = "/usr/local/share:/usr/share";
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs != nullptr && dirs[0] != '\0') list = dirs;
    std::stringstream parts(list);
    for (std::string part; std::getline(parts, part, ':');)
        if (!part.empty() && part.front() == '/') directories.emplace_back(part);
    return directories;
}

std::shared_ptr<const XdgDesktopEntries::Catalog> XdgDesktopEntries::catalog() const {
    MutexLock lock(mutex_);
    // The folder check runs only once a catalog exists; a change to any recorded folder rebuilds
    // the whole catalog.
    if (!catalog_ || !foldersUnchangedLocked()) readLocked();
    return catalog_;
}

bool XdgDesktopEntries::foldersUnchangedLocked() const {
    for (const Folder& folder : folders_) {
        struct stat status {};
        const bool exists = ::stat(folder.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        // A folder that appears or disappears counts as a change.
        if (exists != folder.exists) return false;
        if (!exists) continue;
        const auto modified = modificationTime(status);
        // Adding, removing or renaming a file updates its folder's modification time, so this
        // comparison notices those changes.
        if (modified.tv_sec != folder.modified.tv_sec || modified.tv_nsec != folder.modified.tv_nsec) return false;
    }
    return true;
}

void XdgDesktopEntries::readLocked() const {
    std::vector<Folder> folders;
    std::vector<DesktopEntry> entries;
    std::unordered_set<std::string> seen; // ids taken by a folder earlier in the list
    // Reads one folder (`prefix` is its path below "applications" as an id prefix) and those below it.
    auto readFolder = [&](auto& self, const std::filesystem::path& folder, const std::string& prefix,
                          int depth) -> void {
        struct stat status {};
        // Every visited folder is recorded, missing ones too, so that creating it later
        // invalidates the catalog.
        Folder record{folder, ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode), {}};
        if (record.exists) record.modified = modificationTime(status);
        folders.push_back(record);
        if (!record.exists) return;
        std::error_code error;
        std::vector<std::filesystem::directory_entry> items;
        for (const auto& item : std::filesystem::directory_iterator(folder, error))
            items.push_back(item);
        // A stable answer whatever the directory's order (two files of one folder never share an id,
        // but a file and a subfolder's file can: "a-b.desktop" and "a/b.desktop").
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const auto& item : items) {
            const auto name = item.path().filename().string();
            std::error_code kindError;
            if (item.is_directory(kindError)) {
                // A subfolder adds its name and a dash to the id prefix, so kde/org.app.desktop
                // gets the id kde-org.app. Once depth reaches maxFolderDepth, subfolders are no
                // longer entered.
                if (depth < maxFolderDepth) self(self, item.path(), prefix + name + "-", depth + 1);
                continue;
            }
            constexpr std::string_view suffix = ".desktop";
            // A file named just ".desktop" is skipped, since it would give an empty id.
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string id = prefix + name.substr(0, name.size() - suffix.size());
            // The id is claimed before the file is read, so an unreadable, oversized or hidden
            // entry still shadows the same id in later folders.
            if (!seen.insert(id).second) continue;
            const auto text = readEntry(item.path());
            if (!text) continue;
            if (auto entry = parse(*text, std::move(id))) entries.push_back(std::move(*entry));
        }
    };
    // Data directories come in priority order, so the user's entries win over the system's.
    for (const auto& directory : dataDirectories_)
        readFolder(readFolder, directory / "applications", "", 0);
    folders_ = std::move(folders);
    // The old catalog is replaced, not changed, so callers holding it keep their copy.
    catalog_ = std::make_shared<const Catalog>(std::move(entries));
}

} // namespace quon
