#pragma once

#include "kit/system/QuonWorkspace.h"

#include <functional>

class QUrl;

namespace quon {

// The workspace of the desktop application: folders and files are handed to the desktop through
// QDesktopServices. Only local places are opened: openURL takes file: URLs alone, so nothing the
// application is told from outside (a browser extension, a settings file) can make it open a web
// address or start a URL handler. Relative paths are made absolute first.
//
// Threads: the GUI thread (QDesktopServices).
class QtDesktopWorkspace final : public QuonWorkspace {
public:
    // Opens a URL; the default is QDesktopServices::openUrl. Tests pass a recorder.
    using Opener = std::function<bool(const QUrl&)>;
    explicit QtDesktopWorkspace(Opener opener = {});

    bool openURL(const std::string& url) override;
    bool openDirectory(const std::filesystem::path& directory) override;
    // Opens the folder that holds the file (selecting it would need the file manager's own interface).
    bool revealFile(const std::filesystem::path& file) override;

private:
    bool openLocal(const std::filesystem::path& path);
    Opener opener_;
};

} // namespace quon
