#pragma once

#include "kit/system/QuonLaunchAtLogin.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The login item as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/quonmixer.desktop, which
// freedesktop session managers start at login:
//   [Desktop Entry]
//   Type=Application
//   Name=QuonMixer
//   Exec="<absolute path of the running executable>" --hidden
//   X-GNOME-Autostart-enabled=true
//
// --hidden makes a start at login silent: the mixer runs (tray item, shortcuts, processing) without
// opening its window.
//
// isEnabled() reads the file on every call: enabled when it exists and parses as a desktop entry
// of Type=Application with a non-empty Exec, and is neither Hidden=true nor
// X-GNOME-Autostart-enabled=false (both mean "do not start" to session managers). So an entry the
// user edits or deletes behind our back shows at once.
//
// setEnabled(true) (re)writes the entry atomically, pointing at the executable that runs now;
// setEnabled(false) deletes it and also reports success when there was none. Both return false
// when the file system refuses.
class XdgAutostartLaunchAtLogin final : public QuonLaunchAtLogin {
public:
    using ExecutableLocator = std::function<std::optional<std::filesystem::path>()>;
    static constexpr std::string_view entryFileName = "quonmixer.desktop";
    static constexpr std::string_view hiddenStartArgument = "--hidden";

    // `configDirectory` is $XDG_CONFIG_HOME (default QuonPaths::configDirectory()); `executable`
    // finds the program to start (default: /proc/self/exe).
    explicit XdgAutostartLaunchAtLogin(std::filesystem::path configDirectory = {}, ExecutableLocator executable = {});

    [[nodiscard]] bool isEnabled() const override;
    bool setEnabled(bool enabled) override;

    // Entries written before starts at login were silent lack hiddenStartArgument, so the window
    // would open at every login. When the entry is enabled and its Exec does not pass the argument,
    // appends it to the Exec line and rewrites the file atomically; every other line stays as the
    // user has it. A missing or disabled entry is left alone (the user's choice stands), and so is
    // an Exec line that cannot be read. False only when a needed rewrite failed.
    bool upgradeEntry();

    [[nodiscard]] std::filesystem::path entryFile() const;

    // The entry's text for `executable`.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // One Exec argument quoted by the desktop entry rules: inside double quotes, `"`, `` ` ``, `$`
    // and `\` get a backslash, `%` is doubled (field codes), and the value-string escapes are then
    // applied (so a backslash in the path is written as four backslashes, a line break as "\n").
    static std::string quoteExecArgument(std::string_view argument);
    // The arguments of an Exec value as it stands in the file (the reverse of quoteExecArgument,
    // for any number of arguments separated by spaces), or none when a quote is not closed.
    static std::optional<std::vector<std::string>> execArguments(std::string_view value);
    // The keys of the "[Desktop Entry]" group, or none when the text is not a desktop entry
    // (a line that is neither blank, comment, group header nor key=value; no such group).
    static std::optional<std::map<std::string, std::string>> parseDesktopEntry(std::string_view text);

private:
    std::filesystem::path configDirectory_;
    ExecutableLocator executable_;
};

} // namespace quon
