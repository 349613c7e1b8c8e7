#pragma once

#include "kit/system/QuonWorkspace.h"

#include <functional>
#include <string>
#include <vector>

namespace quon {

// The workspace on freedesktop systems: everything is handed to the desktop's opener, `xdg-open`,
// started without a shell with the target as its single argument.
// - openURL: only valid absolute URLs (see isValidURL), so a target can never pose as an option.
// - openDirectory / revealFile: the path is made absolute first; revealFile opens the folder that
//   holds the file (selecting the file would need the file manager's D-Bus interface).
// Every call returns false when the opener cannot be started; true only says it was started.
class XdgWorkspace final : public QuonWorkspace {
public:
    using Launcher = std::function<bool(const std::vector<std::string>& argv)>;

    // `opener` is the program to run ("xdg-open" looked up on PATH, or an absolute path);
    // `launcher` starts it (default: spawnDetached).
    explicit XdgWorkspace(std::string opener = "xdg-open", Launcher launcher = {});

    bool openURL(const std::string& url) override;
    bool openDirectory(const std::filesystem::path& directory) override;
    bool revealFile(const std::filesystem::path& file) override;

private:
    bool open(const std::string& target);

    std::string opener_;
    Launcher launcher_;
};

} // namespace quon
