#include "platform/pipewire/PipeWireAppIdentity.h"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <unistd.h>

namespace quon {

namespace {

std::string lookup(const PipeWireAppIdentity::Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

std::int32_t parsePID(const std::string& text) {
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || value <= 0) return 0;
    return value;
}

} // namespace

std::string PipeWireAppIdentity::desktopIDFromPath(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    constexpr std::string_view suffix = ".desktop";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

std::optional<std::string> PipeWireAppIdentity::desktopFileOfProcess(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    // Read with plain read(2): /proc files report a size of 0, and GCC 12 at -O3 reports a false
    // null dereference inside libstdc++'s stream buffers for the istreambuf_iterator form.
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string environ;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        environ.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
    std::size_t start = 0;
    while (start < environ.size()) {
        std::size_t end = environ.find('\0', start);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(start, key.size(), key) == 0) {
            auto id = desktopIDFromPath(environ.substr(start + key.size(), end - start - key.size()));
            if (!id.empty()) return id;
            return std::nullopt;
        }
        start = end + 1;
    }
    return std::nullopt;
}

PipeWireAppIdentity PipeWireAppIdentity::of(const Properties& node, const Properties& client,
                                            const DesktopFileLookup& desktopFile) {
    auto either = [&](const char* key) {
        auto value = lookup(node, key);
        return value.empty() ? lookup(client, key) : value;
    };
    PipeWireAppIdentity identity;
    identity.pid = parsePID(lookup(node, "application.process.id"));
    if (identity.pid == 0) identity.pid = parsePID(lookup(client, "application.process.id"));
    identity.applicationName = either("application.name");

    identity.bundleID = lookup(client, "pipewire.access.portal.app_id");
    if (identity.bundleID.empty()) identity.bundleID = either("application.flatpak.id");
    if (identity.bundleID.empty()) identity.bundleID = either("application.id");
    if (identity.bundleID.empty() && identity.pid > 0 && desktopFile) {
        if (auto id = desktopFile(identity.pid)) identity.bundleID = *id;
    }
    if (identity.bundleID.empty()) identity.bundleID = either("application.process.binary");
    return identity;
}

} // namespace quon
