#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quon {

// The complete bytes of the bridge's answers. Every answer closes its connection; there is no
// keep-alive and no chunked encoding.
struct HttpResponse {
    // A JSON answer: "HTTP/1.1 <status>", content type, length, "Cache-Control: no-store",
    // "Connection: close" and, only when the request had an origin, the echoed
    // Access-Control-Allow-Origin line. The body is compact JSON, or "{}" should encoding fail.
    [[nodiscard]] static std::string json(std::string_view status, const nlohmann::json& body,
                                          const std::optional<std::string>& origin);
    // The CORS preflight answer (204, no body).
    [[nodiscard]] static std::string preflight(const std::optional<std::string>& origin);

    [[nodiscard]] static std::string headersTooLarge();
    [[nodiscard]] static std::string forbiddenOrigin();
    // A request a web page made the browser send (foreign Host, navigation, no-cors, ...).
    [[nodiscard]] static std::string forbiddenCaller();
};

} // namespace quon
