/*
 * Supplies the suite buses' default directory, creates private directories, reads files that other
 * processes wrote with a size cap and without following a link, and checks a directory's type and
 * owner. Each function calls POSIX directly so errno can be mapped to a specific outcome, and no
 * state is kept between calls.
 */
#include "kit/suite/QuonSuiteFiles.h"

#include "kit/system/QuonPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quon {

namespace {
std::string errnoText(int error) { return std::generic_category().message(error); }
} // namespace

std::filesystem::path defaultSuiteTelemetryDirectory() {
    return QuonPaths::applicationSupportDirectory() / "Quonlabs" / "SuiteTelemetry";
}

bool ensureSuiteDirectory(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    // Each prefix of the path is created in turn. For an absolute path the first prefix is "/",
    // whose mkdir fails with EEXIST and is passed over.
    for (const auto& component : directory) {
        partial /= component;
        // An existing component is accepted whatever it is, even a regular file, and its mode is
        // left alone; the final stat decides the result.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat info {};
    // stat follows links, so a link that leads to a directory counts as success here.
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string, QuonSuiteFileError> readSuiteFile(const std::filesystem::path& path, std::size_t maxBytes) {
    using Kind = QuonSuiteFileError::Kind;
    // O_NOFOLLOW: a link planted at our name is refused. O_NONBLOCK: a FIFO in its place cannot
    // hang the reader; it is refused below as not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // ENOENT and ELOOP get their own kinds so a caller can tell "nothing written yet" from a link
    // at the name. ELOOP is what O_NOFOLLOW gives when the last component is a link.
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return fail(QuonSuiteFileError{Kind::missing, "no file"});
        if (error == ELOOP) return fail(QuonSuiteFileError{Kind::symbolicLink, "it is a symbolic link"});
        return fail(QuonSuiteFileError{Kind::unreadable, "cannot open it: " + errnoText(error)});
    }
    // Closes the descriptor on every return below, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(QuonSuiteFileError{Kind::unreadable, "cannot stat it: " + errnoText(errno)});
    if (!S_ISREG(info.st_mode)) return fail(QuonSuiteFileError{Kind::notRegularFile, "it is not a regular file"});
    // The size from fstat only rejects early; the read loop enforces the limit again.
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        return fail(QuonSuiteFileError{Kind::tooLarge, "it is larger than " + std::to_string(maxBytes) + " bytes"});
    }
    std::string content;
    // One spare byte detects growth: with maxBytes 1024, a file that grew to 2000 bytes fills all
    // 1025 bytes and is rejected below as too large.
    content.resize(maxBytes + 1);
    std::size_t total = 0;
    // The size can change while reading (a writer that ignores the atomic rename): never read past
    // the limit.
    while (total < content.size()) {
        const ssize_t count = ::read(fd, content.data() + total, content.size() - total);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(QuonSuiteFileError{Kind::unreadable, "cannot read it: " + errnoText(errno)});
        }
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
    }
    if (total > maxBytes) {
        return fail(QuonSuiteFileError{Kind::tooLarge, "it is larger than " + std::to_string(maxBytes) + " bytes"});
    }
    content.resize(total);
    return content;
}

QuonSuiteDirectoryCheck checkSuiteDirectory(const std::filesystem::path& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        // A missing directory carries no problem text: exists is false and problem is empty.
        if (errno == ENOENT) return {false, std::nullopt};
        return {true, "cannot inspect " + directory.string() + ": " + errnoText(errno)};
    }
    if (S_ISLNK(info.st_mode)) return {true, directory.string() + " is a symbolic link"};
    if (!S_ISDIR(info.st_mode)) return {true, directory.string() + " is not a directory"};
    // The owner is compared with the effective user id, not the real one.
    if (info.st_uid != ::geteuid()) return {true, directory.string() + " is not owned by this user"};
    return {true, std::nullopt};
}

} // namespace quon
