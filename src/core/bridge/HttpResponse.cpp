/*
 * Builds each answer of the bridge as one complete HTTP/1.1 response string. json() encodes the
 * body first, so that Content-Length is its exact byte count, then writes the status, the fixed
 * headers, an optional echoed origin line, the blank line and the body. preflight() writes a 204
 * with the CORS allow headers and no body. The three error answers reuse json() with a fixed
 * message and never echo an origin.
 */
#include "core/bridge/HttpResponse.h"

namespace quon {

std::string HttpResponse::json(std::string_view status, const nlohmann::json& body,
                               const std::optional<std::string>& origin) {
    std::string text;
    try {
        // Strict encoding: a string that is not valid UTF-8 makes the whole body "{}" instead of
        // sending something the extension cannot parse.
        text = body.dump();
    } catch (const nlohmann::json::exception&) {
        text = "{}";
    }
    std::string out;
    // 200 bytes is room for the fixed header text; a long origin only makes the string grow.
    out.reserve(text.size() + 200);
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(text.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close";
    // The origin is copied verbatim into a header line; nothing here escapes it.
    if (origin) {
        out += "\r\nAccess-Control-Allow-Origin: ";
        out += *origin;
    }
    // The blank line ends the headers; exactly text.size() body bytes follow.
    out += "\r\n\r\n";
    out += text;
    return out;
}

std::string HttpResponse::preflight(const std::optional<std::string>& origin) {
    std::string out =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 600\r\nConnection: close";
    if (origin) {
        out += "\r\nAccess-Control-Allow-Origin: ";
        out += *origin;
    }
    out += "\r\n\r\n";
    return out;
}

std::string HttpResponse::headersTooLarge() {
    return json("431 Request Header Fields Too Large", {{"error", "Headers too large"}}, std::nullopt);
}

std::string HttpResponse::forbiddenOrigin() {
    return json("403 Forbidden", {{"error", "Origin not permitted"}}, std::nullopt);
}

std::string HttpResponse::forbiddenCaller() {
    return json("403 Forbidden", {{"error", "Request not permitted"}}, std::nullopt);
}

} // namespace quon
