/*
 * Replaces a file in one step. It writes a uniquely named hidden sibling, flushes it, renames it
 * over the target, and then flushes the directory so the rename itself persists; a reader sees
 * either the old content or the new. It also reads a whole regular file of any size. A small owner
 * class closes descriptors on every return, and the helpers report errno values that the public
 * functions turn into messages or error codes.
 */
#include "kit/system/QuonAtomicFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quon {

namespace {

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::generic_category().message(error);
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // −1 marks a descriptor already closed through close(), so it is not closed a second time.
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    // Closes now and reports the error close() gives (a delayed write error shows up here).
    int close() {
        // fd_ becomes −1 even when close fails, so the destructor never calls close again on that
        // number.
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// A name that no other writer in this or another process picks at the same moment.
std::filesystem::path temporarySibling(const std::filesystem::path& path, unsigned attempt) {
    // The counter separates writers in this process, the pid separates processes, and the tick
    // plus attempt changes the name on each retry; "config.json" becomes
    // ".config.json.tmp-<pid>-<n>-<tick>" in the same directory. The modulo keeps the last part to
    // at most ten digits.
    static std::atomic<unsigned> counter{0};
    const auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" + std::to_string((tick + attempt) % 1000000007ULL);
    return path.parent_path() / name;
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked. The loop skips past what was written, and retries
        // when a signal interrupts the call.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

void syncDirectory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent, which stands for the current directory.
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Best effort: some file systems refuse fsync on directories; the data itself is already safe.
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

Result<void, std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    // A path such as "dir/" has no file name for the rename to target.
    if (path.filename().empty()) return fail("write " + path.string() + ": not a file path");
    std::filesystem::path temporary;
    int fd = -1;
    // Up to 16 names are tried. Only EEXIST leads to another attempt; any other open error ends
    // the write at once. O_EXCL makes sure a name that already exists, a link included, is never
    // opened.
    for (unsigned attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporarySibling(path, attempt);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(describe("create", temporary, errno));
    }
    // When every name was taken, the error reported is EEXIST for the last name tried.
    if (fd < 0) return fail(describe("create", temporary, EEXIST));
    FileDescriptor file(fd);

    // Removes the temporary so a failed write leaves no stray file behind; the target is left as
    // it was.
    const auto abandon = [&](std::string_view what, int error) -> Result<void, std::string> {
        ::unlink(temporary.c_str());
        return fail(describe(what, temporary, error));
    };
    if (const int error = writeAll(file.get(), bytes); error != 0) return abandon("write", error);
    // Without this flush, a crash after the rename could leave the target name pointing at empty
    // or partial data.
    if (::fsync(file.get()) != 0) return abandon("fsync", errno);
    if (const int error = file.close(); error != 0) return abandon("close", error);
    // rename replaces the target in one step. On failure the temporary is removed and the message
    // names the target, not the temporary.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return fail(describe("rename to", path, error));
    }
    // The directory flush is best effort; success is reported once the rename has happened.
    syncDirectory(path.parent_path());
    return {};
}

Result<std::string, std::error_code> readWholeFile(const std::filesystem::path& path) {
    // O_NONBLOCK so that a FIFO in the file's place cannot hang the caller; it has no effect on the
    // regular files that are read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::error_code(errno, std::generic_category()));
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(std::error_code(errno, std::generic_category()));
    // A directory gets its own error code, so a caller can tell it apart from other non-regular
    // files.
    if (S_ISDIR(info.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(info.st_mode)) return fail(std::make_error_code(std::errc::invalid_argument));
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(std::error_code(errno, std::generic_category()));
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

} // namespace quon
