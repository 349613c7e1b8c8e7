#pragma once

#include "core/engine/RunningApplicationWorkspace.h"
#include "runtime/QuonMutex.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quon {

// One application's freedesktop desktop entry: what the [Desktop Entry] group says.
struct DesktopEntry {
    // The desktop-file id: the file's path below an "applications" folder with '/' turned into
    // '-' and without ".desktop" ("org.gnome.Totem", "kde4-kate").
    std::string id;
    std::string name;
    std::vector<std::pair<std::string, std::string>> localizedNames; // (locale, Name[locale]) in file order
    std::optional<ApplicationIcon> icon;
    std::string program;        // file name of the TryExec or Exec program; empty when none
    std::string startupWMClass; // empty when none
    bool noDisplay = false;     // not shown in menus (helpers, handlers)
    bool terminal = false;      // runs in a terminal (command-line programs)

    // The name in the language of `languageTag` (an interface-language tag: "tr", "pt-BR",
    // "zh-Hans"): Name[ll_CC], then Name[ll], else Name.
    [[nodiscard]] std::string localizedName(std::string_view languageTag) const;

    bool operator==(const DesktopEntry&) const = default;
};

// The desktop entries of the XDG data directories ($XDG_DATA_HOME, then $XDG_DATA_DIRS): every
// "*.desktop" file below their "applications" folders, an id found first shadowing the same id
// further down the list (a Hidden entry shadows it too, and is itself left out, as is any entry
// that is not of type Application).
//
// Parsed entries are kept and parsed again only when the modification time of an "applications"
// folder or of a folder below it changes, or such a folder appears or goes: installing or
// removing an application replaces files and so changes its folder's time.
//
// Thread-safety: catalog() may be called from any thread; mutex_ guards the cache and is never
// held while a caller uses a catalog (catalogs are immutable and shared).
class XdgDesktopEntries {
public:
    // The entries of one moment, with the lookups the workspace needs.
    class Catalog {
    public:
        explicit Catalog(std::vector<DesktopEntry> entries);

        // The entry with this id; an id that matches none is also tried in lower case.
        [[nodiscard]] const DesktopEntry* byID(std::string_view id) const;
        // The entry that a running program with this executable file name shows: the one whose
        // StartupWMClass is the name (ignoring case), else the one whose Exec program is the name.
        // Only entries shown in menus and not run in a terminal count, and never a launcher or
        // interpreter ("env", "sh", "flatpak", "python3", …) that starts other programs; a name
        // that two entries claim in the same way is nobody's.
        [[nodiscard]] const DesktopEntry* byProgram(std::string_view executable) const;
        [[nodiscard]] const std::vector<DesktopEntry>& entries() const { return entries_; }

    private:
        std::vector<DesktopEntry> entries_;
        std::unordered_map<std::string, std::size_t> byID_;
        std::unordered_map<std::string, std::size_t> byLowerID_;
        std::unordered_map<std::string, std::size_t> byWMClass_; // lower-cased; npos when claimed twice
        std::unordered_map<std::string, std::size_t> byExec_;    // npos when claimed twice
    };

    // `dataDirectories`: the XDG data directories in priority order; defaultDataDirectories()
    // when empty.
    explicit XdgDesktopEntries(std::vector<std::filesystem::path> dataDirectories = {});

    // $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
    static std::vector<std::filesystem::path> defaultDataDirectories();

    // The entries as the folders hold them now (see the class comment for when they are read).
    [[nodiscard]] std::shared_ptr<const Catalog> catalog() const EXCLUDES(mutex_);

    // The entry of a desktop file's text; none when it has no [Desktop Entry] group, is Hidden or
    // is not an Application.
    static std::optional<DesktopEntry> parse(std::string_view text, std::string id);
    // Whether a program (an executable's file name) is one that starts other programs: a shell,
    // "env", an interpreter ("python3.11", "perl", "java", …), a sandbox or package launcher
    // ("flatpak", "snap", "firejail", …). A desktop entry that runs one says nothing about which
    // program a process of that name is, and such a process may still become another program.
    static bool isLauncher(std::string_view program);
    // The file name of the program an Exec value starts (quotes and environment assignments
    // skipped, "env" passed over); none when it names none.
    static std::optional<std::string> programOfExec(std::string_view exec);

private:
    // One folder read into the catalogue, with the time it had then.
    struct Folder {
        std::filesystem::path path;
        bool exists = false;
        std::timespec modified{};
    };
    [[nodiscard]] bool foldersUnchangedLocked() const REQUIRES(mutex_);
    void readLocked() const REQUIRES(mutex_);

    std::vector<std::filesystem::path> dataDirectories_;
    mutable Mutex mutex_;
    mutable std::vector<Folder> folders_ GUARDED_BY(mutex_);
    mutable std::shared_ptr<const Catalog> catalog_ GUARDED_BY(mutex_);
};

} // namespace quon
