#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quon::testing {

// What one raw exchange with the bridge produced.
struct RawHttpResponse {
    bool answered = false; // false: closed (or reset) without a byte
    bool timedOut = false; // nothing conclusive within the time limit
    std::string raw;
    int status = 0;
    std::string statusLine;
    std::vector<std::string> headerLines;       // in order, without the status line
    std::map<std::string, std::string> headers; // lower-cased names
    std::string body;
    bool framingOK = false; // exactly Content-Length body bytes followed the head
    nlohmann::json json;    // discarded when the body is not JSON
};

// A blocking loopback client with a time limit on every read, so that a server bug fails a
// test instead of hanging it.
class BridgeTestClient {
public:
    explicit BridgeTestClient(std::uint16_t port);
    ~BridgeTestClient();
    BridgeTestClient(const BridgeTestClient&) = delete;
    BridgeTestClient& operator=(const BridgeTestClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    void shutdownWrite();
    // Reads until the server closes (or the time limit passes) and parses what arrived.
    RawHttpResponse readResponse(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when nothing has arrived and the connection is still open after `wait`.
    bool staysSilent(std::chrono::milliseconds wait);

private:
    int fd_ = -1;
};

// One request: connect, send, optionally half-close, read the answer.
RawHttpResponse httpExchange(std::uint16_t port, const std::string& bytes, bool halfClose = false,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string getRequest(const std::string& target, const std::optional<std::string>& origin = std::nullopt);
std::string postRequest(const std::string& target, const std::string& body,
                        const std::optional<std::string>& origin = std::nullopt);

RawHttpResponse parseRawResponse(const std::string& raw);

} // namespace quon::testing
