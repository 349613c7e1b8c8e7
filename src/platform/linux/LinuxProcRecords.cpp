/*
 * Parses /proc texts as plain byte views, with no file access. Small prefix, suffix and file-name
 * helpers and a part splitter serve the public parsers. Each parser returns a neutral value (0,
 * none or an empty string) rather than failing on input that is cut short or malformed. eachPart
 * drives the environment, key file and cgroup parsers, and each of them stops the walk once its
 * callback finds what it looks for.
 */
#include "platform/linux/LinuxProcRecords.h"

#include <algorithm>
#include <charconv>

namespace quon::linuxproc {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string_view fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Calls `visit` with each part of `text` that `separator` ends, until it returns true.
template <typename Visit> void eachPart(std::string_view text, char separator, Visit visit) {
    // An empty text visits nothing, and a trailing separator yields no empty last part, while
    // empty parts between two separators are still visited: "a\n\nb" visits "a", "" and "b".
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (visit(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

} // namespace

std::int32_t pidOfFolderName(std::string_view name) {
    std::int32_t pid = 0;
    const char* end = name.data() + name.size();
    auto [next, error] = std::from_chars(name.data(), end, pid);
    // from_chars must consume the whole name, so "01x" stops early and gives 0; "0", "-5" and a
    // number too large for int32 also give 0.
    return error == std::errc() && next == end && pid > 0 ? pid : 0;
}

std::optional<std::int32_t> parentPIDOfStat(std::string_view line) {
    // The command name may itself hold spaces and parentheses, so the fields after it start behind
    // the last ')'.
    const auto close = line.rfind(')');
    // Traced on "42 (a b) S 1 0": the last ')' is at 7, the state 'S' at 9, a space at 10, and the
    // parent "1" starts at 11.
    if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
    std::size_t at = close + 2; // the state character
    if (at + 2 >= line.size() || line[at + 1] != ' ') return std::nullopt;
    at += 2; // the parent pid
    std::int32_t parent = 0;
    const auto* begin = line.data() + at;
    const auto* end = line.data() + line.size();
    auto [next, error] = std::from_chars(begin, end, parent);
    // The number must end the line or be followed by a space, so a parent field such as "1x" gives
    // none.
    if (error != std::errc() || next == begin || (next != end && *next != ' ')) return std::nullopt;
    return parent;
}

std::string_view environmentValue(std::string_view block, std::string_view key) {
    std::string_view value;
    eachPart(block, '\0', [&](std::string_view item) {
        // The key must be followed directly by '=', so "PATH" does not match "PATHEXT=…". The
        // first match wins, and "KEY=" yields an empty value, the same as an absent key.
        if (item.size() <= key.size() || !startsWith(item, key) || item[key.size()] != '=') return false;
        value = item.substr(key.size() + 1);
        return true;
    });
    return value;
}

std::string keyFileValue(std::string_view text, std::string_view group, std::string_view key) {
    bool inGroup = false;
    std::string value;
    eachPart(text, '\n', [&](std::string_view line) {
        if (startsWith(line, "[")) {
            // Every line starting with '[' switches the group, and only the exact header "[group]"
            // turns matching on. Lines are not trimmed, so "name = x" does not match key "name".
            inGroup = line.size() == group.size() + 2 && line.substr(1, group.size()) == group && line.back() == ']';
        } else if (inGroup && line.size() > key.size() && startsWith(line, key) && line[key.size()] == '=') {
            value = line.substr(key.size() + 1);
            return true;
        }
        return false;
    });
    return value;
}

std::string cgroupPath(std::string_view text) {
    std::string_view unified;
    std::string_view systemd;
    eachPart(text, '\n', [&](std::string_view line) {
        constexpr std::string_view named = ":name=systemd:";
        // The unified "0::" line ends the walk; "name=systemd" lines are only a fallback, the last
        // one seen winning. "1:name=systemd:/user.slice/a\n0::/user.slice/b" gives
        // "/user.slice/b".
        if (startsWith(line, "0::")) {
            unified = line.substr(3);
            return true;
        }
        if (const auto at = line.find(named); at != std::string_view::npos) systemd = line.substr(at + named.size());
        return false;
    });
    return std::string(unified.empty() ? systemd : unified);
}

std::string unescapeUnitName(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // An escape needs "\x" plus two hex digits that from_chars consumes fully; "\x2d" becomes
        // '-' and the loop skips three more characters. A short or non-hex escape is copied
        // unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr == text.data() + i + 4) {
            result.push_back(static_cast<char>(value));
            i += 3;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string desktopIDOfPath(std::string_view path) {
    constexpr std::string_view folder = "/applications/";
    // The last "/applications/" counts, and its subfolders turn into dashes; without that folder
    // only the file name is kept, so "/opt/tool/x.desktop" gives "x".
    const auto at = path.rfind(folder);
    std::string id(at == std::string_view::npos ? fileName(path) : path.substr(at + folder.size()));
    std::replace(id.begin(), id.end(), '/', '-');
    constexpr std::string_view suffix = ".desktop";
    if (endsWith(id, suffix)) id.resize(id.size() - suffix.size());
    return id;
}

} // namespace quon::linuxproc
