// ctest-label: concurrency
#include "BridgeTestFixture.h"

#include "core/bridge/HttpRequestParser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace quon::testing {
namespace {

using namespace std::chrono_literals;

class BrowserTabBridgeServerTest : public BridgeServerFixture {};

TEST_F(BrowserTabBridgeServerTest, HealthAnswerIsFramedExactly) {
    EXPECT_TRUE(server->isRunning());
    // The server reports the port that start(0) chose, which is never 0.
    EXPECT_EQ(server->activePort(), port);
    EXPECT_NE(port, 0);

    const auto r = get("/api/v1/health", "chrome-extension://abc");
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // The header lines must match exactly and in this order: Content-Length equals the received
    // body size, and the allowed origin is echoed last.
    const std::vector<std::string> expectedLines{
        "Content-Type: application/json; charset=utf-8", "Content-Length: " + std::to_string(r.body.size()),
        "Cache-Control: no-store", "Connection: close", "Access-Control-Allow-Origin: chrome-extension://abc"};
    EXPECT_EQ(r.headerLines, expectedLines);
    EXPECT_TRUE(r.framingOK);
    // The version comes from the logger's build version and port is the bound port.
    EXPECT_EQ(r.json, nlohmann::json({{"ok", true},
                                      {"app", "QuonMixer"},
                                      {"version", QuonAppLogger::buildVersion().version},
                                      {"port", port},
                                      {"popoverOpen", false},
                                      {"connectedBrowsers", 0},
                                      {"activeTabs", 0}}));
}

TEST_F(BrowserTabBridgeServerTest, PortInUseFailsAndLeavesServerUsable) {
    BrowserTabBridgeServer second;
    // The fixture's server already holds the port, so this bind fails with EADDRINUSE and the
    // message names the loopback address and port.
    auto clash = second.start(port);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().code.value(), EADDRINUSE);
    EXPECT_NE(clash.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.activePort(), 0);

    // A failed start leaves the server stopped but able to start again on a free port.
    auto retry = second.start(0);
    ASSERT_TRUE(retry.ok());
    EXPECT_TRUE(second.isRunning());
    EXPECT_EQ(httpExchange(retry.value(), getRequest("/api/v1/health")).status, 200);
}

TEST_F(BrowserTabBridgeServerTest, OriginPolicy) {
    // No Origin is allowed but not echoed. Web origins, a loopback http origin and the literal
    // "null" get 403. The extension schemes match whatever their case and are echoed as sent.
    // "chrome-extension:/x" lacks the double slash and is refused.
    const struct {
        std::optional<std::string> origin;
        int status;
        bool echoed;
    } cases[] = {
        {std::nullopt, 200, false},
        {"https://example.com", 403, false},
        {"http://127.0.0.1:49273", 403, false},
        {"CHROME-EXTENSION://abc", 200, true},
        {"Moz-Extension://1234-5678", 200, true},
        {"extension://x", 200, true},
        {"chrome-extension:/x", 403, false},
        {"null", 403, false},
    };
    for (const auto& c : cases) {
        const auto r = get("/api/v1/health", c.origin);
        EXPECT_EQ(r.status, c.status) << c.origin.value_or("<none>");
        const auto acao = r.headers.find("access-control-allow-origin");
        EXPECT_EQ(acao != r.headers.end(), c.echoed) << c.origin.value_or("<none>");
        if (c.echoed && acao != r.headers.end()) {
            EXPECT_EQ(acao->second, *c.origin);
        }
        if (c.status == 403) {
            EXPECT_EQ(r.json, nlohmann::json({{"error", "Origin not permitted"}}));
        }
    }
    // The origin is echoed into a header line: one carrying a control character is refused.
    const auto injected = httpExchange(port, "GET /api/v1/health HTTP/1.1\r\nOrigin: chrome-extension://a\nX-Evil: 1\r\n\r\n");
    EXPECT_EQ(injected.status, 403);
    // An empty origin counts the same as a missing one: both are allowed.
    EXPECT_TRUE(BrowserTabBridgeServer::isAllowedOrigin(std::string()));
    EXPECT_TRUE(BrowserTabBridgeServer::isAllowedOrigin(std::nullopt));
}

TEST_F(BrowserTabBridgeServerTest, OversizedHeaderGets431WithoutOriginLine) {
    std::string request = "GET /api/v1/health HTTP/1.1\r\nOrigin: chrome-extension://abc\r\nX-Fill: ";
    // The request reaches 70000 bytes without ending its header block, and the server answers with
    // 431 rather than waiting for more.
    request.append(70000 - request.size(), 'a');
    BridgeTestClient client(port);
    ASSERT_TRUE(client.send(request));
    const auto r = client.readResponse();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r.json, nlohmann::json({{"error", "Headers too large"}}));
    // No allow-origin header is sent on the 431, even though a complete, allowed Origin line came
    // first.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0U);
}

TEST_F(BrowserTabBridgeServerTest, PreflightAnswersAnyPath) {
    const auto r = httpExchange(port, "OPTIONS /no/such/route HTTP/1.1\r\nOrigin: moz-extension://q\r\n\r\n");
    // The whole raw answer is compared: a 204 with no body and no Content-Length, the allowed
    // methods and headers, a 600 s cache time, and the origin echoed last.
    EXPECT_EQ(r.raw,
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 600\r\n"
              "Connection: close\r\nAccess-Control-Allow-Origin: moz-extension://q\r\n\r\n");
    // A lower-case method on another path with no Origin still gets a 204, but without an
    // allow-origin header.
    const auto bare = httpExchange(port, "options / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bare.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(bare.headers.count("access-control-allow-origin"), 0U);
}

TEST_F(BrowserTabBridgeServerTest, ContentLengthHandling) {
    const std::string sync = R"({"clientId":"cl"})";
    // Extra bytes after the announced length are cut off.
    auto extra = httpExchange(port, "POST /api/v1/tabs/sync HTTP/1.1\r\nContent-Length: " + std::to_string(sync.size()) +
                                    "\r\n\r\n" + sync + "GARBAGE");
    EXPECT_EQ(extra.status, 200);

    // Not a number, or negative: no body is read, so the sync body is empty and invalid.
    for (const char* length : {"abc", "-5", "", "1e3", "99999999999999999999"}) {
        auto r = httpExchange(port, std::string("POST /api/v1/tabs/sync HTTP/1.1\r\nContent-Length: ") + length +
                                    "\r\n\r\n" + sync);
        EXPECT_EQ(r.status, 400) << length;
        EXPECT_EQ(r.json, nlohmann::json({{"error", "Invalid JSON body"}})) << length;
    }

    // 300000 announced: at most 262144 bytes are read, and the answer comes without the rest.
    std::string big = R"({"clientId":"big"})";
    // The body is exactly 262144 bytes of JSON padded with spaces, so it still parses; 37856
    // announced bytes never arrive, and timedOut false shows the server answered without waiting
    // for them.
    big.append(262144 - big.size(), ' ');
    BridgeTestClient client(port);
    ASSERT_TRUE(client.send("POST /api/v1/tabs/sync HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + big));
    const auto r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.timedOut);

    // The peer closes before the announced body is complete: the partial body is routed.
    auto partial = httpExchange(port, "POST /api/v1/tabs/sync HTTP/1.1\r\nContent-Length: 500\r\n\r\n" +
                                      std::string(R"({"clientId":"short"})"),
                            /*halfClose*/ true);
    EXPECT_EQ(partial.status, 200);
    const auto snap = server->snapshot(clock.now());
    // Three browsers from the 200 answers (cl, big and short) are listed with big first and short
    // last.
    ASSERT_EQ(snap.browsers.size(), 3U);
    EXPECT_EQ(snap.browsers[0].id, "big");
    EXPECT_EQ(snap.browsers[2].id, "short");
}

TEST_F(BrowserTabBridgeServerTest, QueryItemsAndRequestTarget) {
    BrowserTabCommand focus{"f1", BrowserTabCommandKind::focusTab, 3, std::nullopt, std::nullopt, std::nullopt};
    server->enqueueCommand("second", focus);
    // The last value of a repeated name wins; an item without a value is ignored.
    const auto r = get("/api/v1/commands?clientId=first&clientId=second&waitMs&clientId");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(commandIDs(r), std::vector<std::string>{"f1"});

    // Percent-decoding applies to the path and the query values; the method is case-insensitive.
    server->enqueueCommand("a b", focus);
    // %63 decodes to c in the path, and %20a%20b%20 decodes to " a b ", which must match the queue
    // stored under "a b".
    const auto decoded = httpExchange(port, "get /api/v1/%63ommands?clientId=%20a%20b%20 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(commandIDs(decoded), std::vector<std::string>{"f1"});

    // Paths match exactly: a trailing slash or the wrong method gives 404.
    EXPECT_EQ(get("/api/v1/health/").status, 404);
    EXPECT_EQ(httpExchange(port, "POST /api/v1/health HTTP/1.1\r\n\r\n").status, 404);
    const auto notFound = get("/nope", "extension://z");
    EXPECT_EQ(notFound.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(notFound.json, nlohmann::json({{"error", "Not found"}}));
    // A 404 still echoes an allowed origin.
    EXPECT_EQ(notFound.headers.at("access-control-allow-origin"), "extension://z");
}

TEST_F(BrowserTabBridgeServerTest, ConnectionsClosedWithoutAnswer) {
    // A request line with fewer than two pieces, and a peer that closes mid-header.
    for (const std::string bytes : {"GET\r\n\r\n", "   \r\nHost: x\r\n\r\n", "GET /api/v1/health HTTP/1.1\r\nHost"}) {
        // halfClose ends the client's sending side so the server sees end of input; answered and
        // timedOut both false mean the server closed the connection instead of waiting.
        const auto r = httpExchange(port, bytes, /*halfClose*/ true);
        EXPECT_FALSE(r.answered) << bytes;
        EXPECT_FALSE(r.timedOut) << bytes;
    }
}

TEST_F(BrowserTabBridgeServerTest, StopClosesPendingPollsUnansweredAndKeepsSessions) {
    ASSERT_EQ(sync({{"clientId", "c1"}, {"tabs", {{{"tabId", 1}}}}}).status, 200);
    // State set before the stop: one synced tab, the popover open, and a command queued for
    // another client.
    server->setPopoverOpen(true);
    server->enqueueCommand("queued", {"q", BrowserTabCommandKind::focusTab, 1, {}, {}, {}});

    BridgeTestClient waiting(port);
    ASSERT_TRUE(waiting.send(getRequest("/api/v1/commands?clientId=c1&waitMs=20000")));
    for (int i = 0; i < 200 && server->pendingLongPollCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->pendingLongPollCount(), 1U);

    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->activePort(), 0);
    // The waiting poll's connection closes without any bytes.
    const auto r = waiting.readResponse(5s);
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.timedOut);
    // The old port no longer accepts connections.
    EXPECT_NE(BridgeTestClient(port).connected(), true);

    auto again = server->start(0);
    ASSERT_TRUE(again.ok());
    port = again.value();
    // The popover state and the synced tab survive the stop and restart.
    EXPECT_TRUE(server->isPopoverOpen());
    EXPECT_EQ(server->snapshot(clock.now()).tabs.size(), 1U);
    EXPECT_TRUE(commandIDs(poll("queued")).empty()); // queues were emptied
}

TEST_F(BrowserTabBridgeServerTest, ConnectionCapClosesTheExcessAtOnce) {
    BrowserTabBridgeServer::Options options;
    options.maxConnections = 4;
    // A separate server allowed four open connections.
    BrowserTabBridgeServer small({}, options);
    const auto started = small.start(0);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(small.maxConnections(), 4U);

    std::vector<std::unique_ptr<BridgeTestClient>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<BridgeTestClient>(started.value()));
    // Waits up to 1 s for the server to accept all four idle connections.
    for (int i = 0; i < 200 && small.openConnectionCount() < 4; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(small.openConnectionCount(), 4U);

    // A fifth connection is closed at once with no answer; the 5 s read bound and timedOut false
    // show it was not left waiting.
    const auto refused = httpExchange(started.value(), getRequest("/api/v1/health"), false, 5s);
    EXPECT_FALSE(refused.answered);
    EXPECT_FALSE(refused.timedOut);

    idle.clear(); // the idle peers go away; their slots come back
    // Waits up to 2 s for the server to notice the closed peers before a new request must be
    // served.
    for (int i = 0; i < 400 && small.openConnectionCount() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(httpExchange(started.value(), getRequest("/api/v1/health")).status, 200);
}

TEST_F(BrowserTabBridgeServerTest, DestructionWithPendingPollDoesNotAnswer) {
    BridgeTestClient waiting(port);
    ASSERT_TRUE(waiting.send(getRequest("/api/v1/commands?clientId=c&waitMs=20000")));
    for (int i = 0; i < 200 && server->pendingLongPollCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Destroying the server, without calling stop, also closes the waiting poll with no answer.
    server.reset();
    const auto r = waiting.readResponse(5s);
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.timedOut);
}

} // namespace
} // namespace quon::testing
