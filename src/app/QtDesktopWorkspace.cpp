#include "QtDesktopWorkspace.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <system_error>

namespace quon {

QtDesktopWorkspace::QtDesktopWorkspace(Opener opener) : opener_(std::move(opener)) {
    if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool QtDesktopWorkspace::openURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.isLocalFile()) return false;
    return openLocal(parsed.toLocalFile().toStdString());
}

bool QtDesktopWorkspace::openDirectory(const std::filesystem::path& directory) { return openLocal(directory); }

bool QtDesktopWorkspace::revealFile(const std::filesystem::path& file) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file, ec);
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
