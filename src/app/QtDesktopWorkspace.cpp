/*
 * Turns workspace requests either into local file URLs handed to the opener or into a spawned
 * folder-opener process whose exit status is reported. openURL, openDirectory and revealFile all
 * end in openLocal, which makes the path absolute and normalised before building the file URL.
 */
#include "QtDesktopWorkspace.h"

#include "platform/linux/LinuxProcessLauncher.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <system_error>

namespace quon {

QtDesktopWorkspace::QtDesktopWorkspace(Opener opener, std::string folderOpener)
    : opener_(std::move(opener)), folderOpener_(std::move(folderOpener)) {
    // An empty Opener falls back to QDesktopServices::openUrl.
    if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool QtDesktopWorkspace::openURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // StrictMode rejects malformed input, and a valid URL that is not a local file returns false
    // without opening anything.
    if (!parsed.isValid() || !parsed.isLocalFile()) return false;
    return openLocal(parsed.toLocalFile().toStdString());
}

bool QtDesktopWorkspace::openDirectory(const std::filesystem::path& directory) { return openLocal(directory); }

void QtDesktopWorkspace::openDirectoryReporting(const std::filesystem::path& directory, OpenOutcome outcome) {
    std::error_code ec;
    // An empty path is kept empty so that the check below rejects it.
    const auto absolute = directory.empty() ? directory : std::filesystem::absolute(directory, ec);
    // A leading '-' could pose as an option; an absolute path never starts with one.
    if (absolute.empty() || ec || !absolute.is_absolute()) {
        outcome(false);
        return;
    }
    // The outcome is shared with the reaping thread, which calls it only once the opener has run.
    auto shared = std::make_shared<OpenOutcome>(std::move(outcome));
    // The folder is passed as one normalised absolute argument. If spawning fails, the outcome
    // runs here at once with false; otherwise only the reaping callback calls it.
    if (!linux_platform::spawnReportingExit({folderOpener_, absolute.lexically_normal().string()},
                                            [shared](bool succeeded) { (*shared)(succeeded); }))
        (*shared)(false);
}

bool QtDesktopWorkspace::revealFile(const std::filesystem::path& file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
    // A failure of absolute, or a path with no parent, returns false without opening anything.
    if (ec || !absolute.has_parent_path()) return false;
    return openLocal(absolute.parent_path());
}

bool QtDesktopWorkspace::openLocal(const std::filesystem::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return false;
    return opener_(QUrl::fromLocalFile(QString::fromStdString(absolute.lexically_normal().string())));
}

} // namespace quon
