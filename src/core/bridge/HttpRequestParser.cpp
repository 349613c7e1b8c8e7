/*
 * Parses one HTTP request incrementally. feed gathers bytes until the blank line ends the head,
 * then parseHead reads the request line and headers and checks origin and caller. After that, feed
 * collects exactly the Content-Length bytes, capped at bodyLimit. Once outcome_ leaves needMore it
 * sticks, and later feed or finish calls just return it. nextReadSize keeps reads within what the
 * body still needs. At end of stream, finish delivers a request whose head was complete even if
 * its body is short, and drops anything else.
 */
#include "core/bridge/HttpRequestParser.h"

#include "core/bridge/BridgeCallerPolicy.h"
#include "kit/localization/QuonStringUtilities.h"

#include "core/bridge/BridgeText.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace quon {

namespace bt = bridge_text;

namespace {

constexpr std::string_view blankLine = "\r\n\r\n";

// Empty parts are kept, so "a&&b" split on "&" gives "a", "", "b". An empty input gives one empty
// part, which keeps lines.front() in parseHead valid.
std::vector<std::string_view> split(std::string_view s, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + separator.size();
    }
}

// The decoded path of an origin-form target; a target that is not origin-form or whose escapes
// are malformed keeps its raw text (routes compare exactly, so it simply matches no route).
std::string targetPath(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::string(target);
    // Query and fragment are cut before decoding, so an encoded %3F stays part of the path.
    const std::string_view raw = target.substr(0, target.find_first_of("?#"));
    if (auto decoded = bt::percentDecode(raw)) return bt::sanitizeUtf8(*decoded);
    return std::string(target);
}

std::map<std::string, std::string> targetQuery(std::string_view target) {
    std::map<std::string, std::string> items;
    // Undecodable escapes keep their raw text, and a repeated name keeps its last value: "a=1&a=2"
    // stores a as "2".
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return items;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const std::string_view item : split(query, "&")) {
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue; // an item without a value is ignored
        const std::string_view rawName = item.substr(0, eq);
        const std::string_view rawValue = item.substr(eq + 1);
        auto name = bt::percentDecode(rawName);
        auto value = bt::percentDecode(rawValue);
        items[bt::sanitizeUtf8(name ? *name : rawName)] = bt::sanitizeUtf8(value ? *value : rawValue);
    }
    return items;
}

} // namespace

bool isAllowedBridgeOrigin(const std::optional<std::string>& origin) {
    // A missing or empty Origin passes here; checkBridgeCaller in parseHead still judges the
    // request.
    if (!origin || origin->empty()) return true;
    for (const char c : *origin) {
        const auto u = static_cast<unsigned char>(c);
        // Any control character in the origin rejects it outright.
        if (u < 0x20 || u == 0x7F) return false;
    }
    const std::string lower = bt::asciiLower(*origin);
    return bt::startsWith(lower, "chrome-extension://") || bt::startsWith(lower, "moz-extension://") ||
           bt::startsWith(lower, "extension://");
}

std::size_t HttpRequestParser::expectedBodyLength(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("content-length");
    if (it == headers.end()) return 0;
    std::string_view text = it->second;
    // One leading '+' is skipped and a second gives 0, so "+12" is 12 but "++12" is 0. Trailing
    // junk, overflow or a negative value also count as no body. Larger values are capped at
    // bodyLimit, and bytes beyond the cap are never collected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return 0;
    return static_cast<std::size_t>(std::min<long long>(value, static_cast<long long>(bodyLimit)));
}

std::size_t HttpRequestParser::nextReadSize() const {
    // The read size is clamped to at least 1; the body phase only lasts while bytes are still
    // owed.
    if (phase_ == Phase::body) return std::clamp<std::size_t>(expectedBody_ - request_.body.size(), 1, maxReadSize);
    return maxReadSize;
}

HttpRequestParser::Outcome HttpRequestParser::feed(std::string_view bytes) {
    if (outcome_ != Outcome::needMore) return outcome_;
    if (phase_ == Phase::body) return appendBody(bytes);

    buffer_.append(bytes);
    const std::size_t blank = buffer_.find(blankLine, scanFrom_);
    if (blank == std::string::npos) {
        // Without a terminator, a buffer beyond headerLimit ends parsing and frees its memory.
        if (buffer_.size() > headerLimit) {
            phase_ = Phase::done;
            buffer_.clear();
            buffer_.shrink_to_fit();
            return outcome_ = Outcome::headersTooLarge;
        }
        // The next search starts three bytes back, so a "\r\n\r" split at a chunk edge still
        // matches: with 100 bytes buffered, scanning resumes at 97.
        scanFrom_ = buffer_.size() >= blankLine.size() - 1 ? buffer_.size() - (blankLine.size() - 1) : 0;
        return outcome_;
    }
    const std::string head = buffer_.substr(0, blank);
    // Bytes already received after the blank line become the start of the body.
    const std::string initialBody = buffer_.substr(blank + blankLine.size());
    buffer_.clear();
    buffer_.shrink_to_fit();
    outcome_ = parseHead(head);
    if (outcome_ != Outcome::needMore) {
        phase_ = Phase::done;
        return outcome_;
    }
    // A bodiless request gets 0 here, so appendBody completes it at once.
    expectedBody_ = expectedBodyLength(request_.headers);
    phase_ = Phase::body;
    return appendBody(initialBody);
}

HttpRequestParser::Outcome HttpRequestParser::finish() {
    if (outcome_ != Outcome::needMore) return outcome_;
    if (phase_ == Phase::body) {
        phase_ = Phase::done;
        // A body cut short by end of stream is still delivered with whatever arrived.
        return outcome_ = Outcome::request;
    }
    phase_ = Phase::done;
    buffer_.clear();
    return outcome_ = Outcome::drop;
}

HttpRequestParser::Outcome HttpRequestParser::appendBody(std::string_view bytes) {
    const std::size_t room = expectedBody_ - request_.body.size();
    // Bytes past the expected length are discarded, so nothing after the body is kept.
    request_.body.append(bytes.substr(0, std::min(room, bytes.size())));
    if (request_.body.size() >= expectedBody_) {
        phase_ = Phase::done;
        outcome_ = Outcome::request;
    }
    return outcome_;
}

HttpRequestParser::Outcome HttpRequestParser::parseHead(std::string_view headBytes) {
    // The head is sanitized once, and every field is copied into strings, because the split views
    // point into this local copy.
    const std::string head = bt::sanitizeUtf8(headBytes);
    const std::vector<std::string_view> lines = split(head, "\r\n");

    std::vector<std::string_view> pieces;
    // Runs of spaces collapse, the version piece is never read, and fewer than two pieces drop the
    // request.
    for (const std::string_view piece : split(lines.front(), " ")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() < 2) return Outcome::drop;

    request_.method = bt::asciiUpper(pieces[0]);
    request_.target = std::string(pieces[1]);
    request_.path = targetPath(pieces[1]);
    request_.query = targetQuery(pieces[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        // Lines without a colon are skipped; names are lowercased and trimmed, so a repeated
        // header keeps its last value.
        if (colon == std::string_view::npos) continue;
        std::string name = bt::asciiLower(text::trim(lines[i].substr(0, colon)));
        request_.headers[std::move(name)] = std::string(text::trim(lines[i].substr(colon + 1)));
    }
    if (const auto it = request_.headers.find("origin"); it != request_.headers.end()) request_.origin = it->second;

    if (!isAllowedBridgeOrigin(request_.origin)) return Outcome::forbiddenOrigin;
    // Before the preflight too: a page must not learn anything from this server.
    if (checkBridgeCaller(request_.headers, request_.origin, serverPort_) != BridgeCallerVerdict::allowed) {
        return Outcome::forbiddenCaller;
    }
    if (request_.method == "OPTIONS") return Outcome::preflight;
    // needMore here means the head was accepted and the body comes next.
    return Outcome::needMore;
}

} // namespace quon
