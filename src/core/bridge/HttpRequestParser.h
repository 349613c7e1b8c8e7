#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// One parsed request of the loopback bridge.
struct HttpRequest {
    std::string method;   // upper-cased
    std::string target;   // as sent
    std::string path;     // percent-decoded path of the target, or the raw target when undecodable
    std::map<std::string, std::string> query;   // items with a value; the last of a name wins
    std::map<std::string, std::string> headers; // lower-cased trimmed names; the last of a name wins
    std::optional<std::string> origin;          // the "origin" header, when present
    std::string body;     // at most the announced Content-Length (capped) bytes

    bool operator==(const HttpRequest&) const = default;
};

// Whether a request origin may use the bridge: absent or empty (the extension's own background
// fetches), or an extension scheme in any case. Web pages are refused. An origin holding a
// control character is refused as well: the origin is echoed into a response header line.
[[nodiscard]] bool isAllowedBridgeOrigin(const std::optional<std::string>& origin);

// Incremental, socket-free reader of exactly one request: feed it the bytes of each receive in
// order and tell it when the peer has finished sending. It decides when the request is
// complete and what the connection must do. Not thread-safe (one connection drives it).
//
// Limits: a header that grows beyond headerLimit bytes without its blank line is refused
// (431); a body is read up to the announced Content-Length, at most bodyLimit bytes, and
// anything after it is dropped. Memory is therefore bounded by headerLimit + maxReadSize +
// bodyLimit per parser.
class HttpRequestParser {
public:
    static constexpr std::size_t maxReadSize = 32768;
    static constexpr std::size_t headerLimit = 65536;
    static constexpr std::size_t bodyLimit = 262144;

    enum class Outcome {
        needMore,         // keep receiving (at most nextReadSize() bytes)
        request,          // complete: route request()
        headersTooLarge,  // answer 431, no origin line
        forbiddenOrigin,  // answer 403, no origin line
        forbiddenCaller,  // answer 403, no origin line (see checkBridgeCaller)
        preflight,        // answer the CORS preflight (origin in request())
        drop,             // close without an answer
    };

    HttpRequestParser() = default;
    // serverPort: the port this connection was accepted on, against which the Host header is
    // checked; without it only the Sec-Fetch-* rules of checkBridgeCaller apply.
    explicit HttpRequestParser(std::optional<std::uint16_t> serverPort) : serverPort_(serverPort) {}

    // Appends received bytes. Once the outcome is not needMore, further input is ignored and the
    // same outcome is returned.
    Outcome feed(std::string_view bytes);
    // The peer finished sending: an incomplete header drops the connection, an incomplete body
    // is routed as far as it arrived.
    Outcome finish();

    [[nodiscard]] Outcome outcome() const { return outcome_; }
    // How many bytes the next receive should ask for (1...maxReadSize).
    [[nodiscard]] std::size_t nextReadSize() const;
    // Method, target, path, query, headers and origin are valid from request, forbiddenOrigin,
    // forbiddenCaller and preflight on; the body from request on.
    [[nodiscard]] const HttpRequest& request() const { return request_; }
    [[nodiscard]] HttpRequest takeRequest() { return std::move(request_); }

    // Content-Length as the bridge honours it: a decimal integer with an optional sign; missing,
    // not a number, out of range or negative gives 0; at most bodyLimit.
    [[nodiscard]] static std::size_t expectedBodyLength(const std::map<std::string, std::string>& headers);

private:
    Outcome parseHead(std::string_view head);
    Outcome appendBody(std::string_view bytes);

    enum class Phase { head, body, done };
    std::optional<std::uint16_t> serverPort_;
    Phase phase_ = Phase::head;
    Outcome outcome_ = Outcome::needMore;
    std::string buffer_;         // header bytes until the blank line is found
    std::size_t scanFrom_ = 0;   // where the next search for the blank line starts
    std::size_t expectedBody_ = 0;
    HttpRequest request_;
};

} // namespace quon
