#include "support/BridgeTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace quon::testing {

BridgeTestClient::BridgeTestClient(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of any program the test process later executes.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

BridgeTestClient::~BridgeTestClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool BridgeTestClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a connection the server already closed into an error
        // return instead of a SIGPIPE that would end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // A signal interrupting send is retried; zero bytes or any other error reports
            // failure.
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void BridgeTestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

RawHttpResponse BridgeTestClient::readResponse(std::chrono::milliseconds limit) {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (!closed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Deadline reached: leave with closed still false, so the response is marked timedOut.
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // Zero means poll ran out of time with nothing readable; together with other errors it
        // ends the loop as a timeout.
        if (r <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result (a reset, say) is treated the same, so
        // neither counts as a timeout.
        if (n <= 0) {
            closed = true;
        } else {
            raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    RawHttpResponse response = parseRawResponse(raw);
    response.timedOut = !closed;
    return response;
}

// A close would make the socket readable with end of file, so only a poll that times out with
// nothing pending returns true.
bool BridgeTestClient::staysSilent(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

RawHttpResponse httpExchange(std::uint16_t port, const std::string& bytes, bool halfClose,
                             std::chrono::milliseconds limit) {
    BridgeTestClient client(port);
    // A failed connect or send yields a default response: answered false, status 0.
    if (!client.connected() || !client.send(bytes)) return {};
    // Half-closing ends the request stream while the read side stays open for the answer.
    if (halfClose) client.shutdownWrite();
    return client.readResponse(limit);
}

std::string getRequest(const std::string& target, const std::optional<std::string>& origin) {
    // No Host header: the port is not known here, and a request without one is served.
    std::string r = "GET " + target + " HTTP/1.1\r\n";
    if (origin) r += "Origin: " + *origin + "\r\n";
    return r + "\r\n";
}

std::string postRequest(const std::string& target, const std::string& body, const std::optional<std::string>& origin) {
    std::string r = "POST " + target + " HTTP/1.1\r\nContent-Type: application/json\r\n";
    if (origin) r += "Origin: " + *origin + "\r\n";
    // Content-Length counts the body's bytes, not its characters.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return r + body;
}

RawHttpResponse parseRawResponse(const std::string& raw) {
    RawHttpResponse r;
    r.raw = raw;
    // answered is set by any byte at all, even when no head can be parsed from it.
    r.answered = !raw.empty();
    // json starts as discarded, so a response without a complete head still reads as not JSON.
    r.json = nlohmann::json(nlohmann::json::value_t::discarded);
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return r;
    const std::string head = raw.substr(0, headEnd);
    std::size_t start = 0;
    bool first = true;
    // The `<=` lets the last header line, which has no CRLF inside head, be read: for head
    // "HTTP/1.1 200 OK\r\nA: b" the second pass finds nothing, takes "A: b" up to size 22, and
    // start becomes 24, ending the loop.
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        if (first) {
            r.statusLine = line;
            // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; shorter lines leave status 0.
            if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
            first = false;
        } else {
            r.headerLines.push_back(line);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A repeated header keeps only its last value here, while headerLines keeps every
                // line.
                r.headers[name] = value;
            }
        }
        start = end + 2;
    }
    r.body = raw.substr(headEnd + 4);
    const auto length = r.headers.find("content-length");
    // The length compares as text, so "Content-Length: 05" with a 5-byte body fails; without the
    // header the body must be empty.
    r.framingOK = length == r.headers.end() ? r.body.empty() : std::to_string(r.body.size()) == length->second;
    // With exceptions off, an empty or non-JSON body parses to a discarded value instead of
    // throwing.
    r.json = nlohmann::json::parse(r.body, nullptr, false);
    return r;
}

} // namespace quon::testing
