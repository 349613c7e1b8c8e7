#pragma once

#include "kit/system/QuonWorkspace.h"

#include <functional>
#include <string>

class QUrl;

namespace quon {

// The workspace of the desktop application: folders and files are handed to the desktop through
// QDesktopServices. Only local places are opened: openURL takes file: URLs alone, so nothing the
// application is told from outside (a browser extension, a settings file) can make it open a web
// address or start a URL handler. Relative paths are made absolute first.
//
// openDirectoryReporting runs the desktop's opener program itself, because QDesktopServices only
// says whether the opener started, not whether it found an application.
//
// Threads: the GUI thread (QDesktopServices); openDirectoryReporting's outcome arrives on the
// thread that waits for the opener program.
class QtDesktopWorkspace final : public QuonWorkspace {
public:
    // Opens a URL; the default is QDesktopServices::openUrl. Tests pass a recorder.
    using Opener = std::function<bool(const QUrl&)>;
    // `folderOpener`: the program that openDirectoryReporting runs with the folder's absolute path
    // as its one argument (looked up on PATH).
    explicit QtDesktopWorkspace(Opener opener = {}, std::string folderOpener = "xdg-open");

    bool openURL(const std::string& url) override;
    bool openDirectory(const std::filesystem::path& directory) override;
    // Opens the folder that holds the file (selecting it would need the file manager's own interface).
    bool revealFile(const std::filesystem::path& file) override;
    // Opens a folder and reports what became of it: a desktop's opener can start and then find no
    // application for folders ("no method available"). `outcome` runs exactly once: true when the
    // opener program exits with status 0; false when it fails, cannot be started, or the path is
    // empty (at once, on the calling thread, in the last two cases).
    using OpenOutcome = std::function<void(bool opened)>;
    void openDirectoryReporting(const std::filesystem::path& directory, OpenOutcome outcome);

private:
    bool openLocal(const std::filesystem::path& path);
    Opener opener_;
    std::string folderOpener_;
};

} // namespace quon
