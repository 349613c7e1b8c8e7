// Feeds arbitrary request bytes to the bridge's request parser, split into receives at points
// chosen by the input itself, and checks the parser's limits and its promises.
#include "core/bridge/BridgeCallerPolicy.h"
#include "core/bridge/HttpRequestParser.h"
#include "core/bridge/HttpResponse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using quon::HttpRequestParser;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes seed the chunk sizes; the rest is what the peer sends.
    std::uint32_t seed = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    constexpr std::uint16_t port = 49273;
    HttpRequestParser parser(port);
    const auto callerAllowed = [&](const quon::HttpRequest& r) {
        return quon::checkBridgeCaller(r.headers, r.origin, port) == quon::BridgeCallerVerdict::allowed;
    };
    std::size_t offset = 0;
    auto outcome = HttpRequestParser::Outcome::needMore;
    while (offset < bytes.size() && outcome == HttpRequestParser::Outcome::needMore) {
        seed = seed * 1103515245U + 12345U;
        const std::size_t wanted = parser.nextReadSize();
        check(wanted >= 1 && wanted <= HttpRequestParser::maxReadSize);
        const std::size_t chunk = std::min<std::size_t>({wanted, bytes.size() - offset, 1 + (seed >> 16) % 4096});
        outcome = parser.feed(bytes.substr(offset, chunk));
        offset += chunk;
    }
    if (outcome == HttpRequestParser::Outcome::needMore && (seed & 1U)) outcome = parser.finish();
    // Once decided, the outcome never changes.
    if (outcome != HttpRequestParser::Outcome::needMore) check(parser.feed("more") == outcome);

    const auto& request = parser.request();
    switch (outcome) {
    case HttpRequestParser::Outcome::request:
        check(request.body.size() <= HttpRequestParser::bodyLimit);
        check(request.body.size() <= HttpRequestParser::expectedBodyLength(request.headers));
        check(quon::isAllowedBridgeOrigin(request.origin));
        check(request.method != "OPTIONS");
        check(callerAllowed(request));
        break;
    case HttpRequestParser::Outcome::preflight:
        check(request.method == "OPTIONS");
        check(callerAllowed(request));
        check(quon::HttpResponse::preflight(request.origin).find("\r\n\r\n") != std::string::npos);
        break;
    case HttpRequestParser::Outcome::forbiddenOrigin:
        check(!quon::isAllowedBridgeOrigin(request.origin));
        break;
    case HttpRequestParser::Outcome::forbiddenCaller:
        check(quon::isAllowedBridgeOrigin(request.origin) && !callerAllowed(request));
        break;
    default: break;
    }
    // An echoed origin never carries a line break into the answer.
    if (request.origin && quon::isAllowedBridgeOrigin(request.origin)) {
        check(request.origin->find_first_of("\r\n") == std::string::npos);
    }
    return 0;
}
