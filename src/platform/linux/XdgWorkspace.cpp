/*
 * Hands URLs, folders and files to the opener program through launcher_, with the target as its
 * only argument after the opener's name. Each public method checks or normalizes its input and
 * then goes through open().
 */
#include "platform/linux/XdgWorkspace.h"

#include "kit/system/QuonURL.h"
#include "platform/linux/LinuxProcessLauncher.h"

namespace quon {

namespace {
std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::absolute(path, ec);
    // A failed absolute() gives an empty path, and open() refuses the resulting empty target.
    return ec ? std::filesystem::path() : result.lexically_normal();
}
} // namespace

XdgWorkspace::XdgWorkspace(std::string opener, Launcher launcher)
    : opener_(std::move(opener)), launcher_(launcher ? std::move(launcher) : Launcher(linux_platform::spawnDetached)) {}

bool XdgWorkspace::open(const std::string& target) {
    // A target that begins with '-' is refused, as the opener could take it for an option.
    if (target.empty() || target.front() == '-') return false;
    return launcher_({opener_, target});
}

bool XdgWorkspace::openURL(const std::string& url) {
    if (!isValidURL(url)) return false;
    return open(url);
}

bool XdgWorkspace::openDirectory(const std::filesystem::path& directory) {
    if (directory.empty()) return false;
    return open(absolutePath(directory).string());
}

bool XdgWorkspace::revealFile(const std::filesystem::path& file) {
    if (file.empty()) return false;
    auto full = absolutePath(file);
    // "/a/b/" names the folder b: drop the trailing separator so that its parent is opened.
    if (!full.has_filename()) full = full.parent_path();
    return open(full.parent_path().string());
}

} // namespace quon
