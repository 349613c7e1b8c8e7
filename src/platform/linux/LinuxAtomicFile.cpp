/*
 * Replaces a file's content by way of a temporary sibling file. A descriptor owner closes the
 * descriptor on every early return, and a cleanup guard unlinks the temporary unless the rename
 * went through. The steps run in a fixed order: create, chmod, write, fsync, close, rename, then
 * fsync the directory. A failing step returns text naming the step, the path and errno's message.
 */
#include "platform/linux/LinuxAtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quon::linux_platform {

namespace {
// Owns a file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    [[nodiscard]] int get() const { return fd_; }
    int close() {
        int result = 0;
        if (fd_ >= 0) result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Reads errno at the moment it is called, so it has to come straight after the failing system
// call, before anything else can overwrite errno.
Failure<std::string> failure(const std::string& step, const std::filesystem::path& path) {
    return fail(step + " " + path.string() + ": " + std::strerror(errno));
}
} // namespace

Result<void, std::string> writeFileAtomically(const std::filesystem::path& file, std::string_view content,
                                              mode_t mode) {
    // A bare name such as "settings" has no parent path, so the temporary goes into the working
    // directory, which is also where the rename lands.
    const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
    // For "/a/b.json" the pattern is "/a/.b.json.tmp-XXXXXX". mkostemp rewrites the six X's in
    // place, so it needs the writable, NUL-terminated copy built next.
    std::string pattern = (directory / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return failure("cannot create a temporary file in", directory);
    const std::filesystem::path temporary(name.data());
    struct RemoveUnlessRenamed {
        const std::filesystem::path& path;
        bool renamed = false;
        // The guard is declared after `fd`, so it is destroyed before it; the temporary may be
        // unlinked while still open, which unlink permits.
        ~RemoveUnlessRenamed() {
            if (!renamed) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    if (::fchmod(fd.get(), mode) != 0) return failure("cannot set the mode of", temporary);
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes at `written` until every byte is
    // out; EINTR retries the same slice.
    while (written < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("cannot write", temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return failure("cannot flush", temporary);
    // close can report a write error deferred until then, so it is checked before the rename makes
    // the new content visible.
    if (fd.close() != 0) return failure("cannot close", temporary);
    if (::rename(temporary.c_str(), file.c_str()) != 0) return failure("cannot replace", file);
    cleanup.renamed = true;
    // Make the rename itself durable; a failure here leaves a complete file, so it is not an error.
    FileDescriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() >= 0) (void)::fsync(directoryFd.get());
    return {};
}

} // namespace quon::linux_platform
