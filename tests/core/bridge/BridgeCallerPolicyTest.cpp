/*
 * Tests which HTTP callers the bridge server answers and which it refuses, using raw requests
 * against the fixture's running server. One table-driven test sends a health request with
 * different methods and Host, Origin and Sec-Fetch-* headers and checks the status of each. Every
 * refusal must carry the same 403 status line and JSON error, no allow-origin header and
 * well-formed framing. A second test checks that a refused command poll and a refused tab sync
 * leave the queued command and the tab list untouched and never fire the state-change callback.
 */
#include "BridgeTestFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace quon::testing {
namespace {

// The empty subclass gives these tests their own suite name on the fixture's running server.
class BridgeCallerPolicyTest : public BridgeServerFixture {};

// What real callers send: the Chromium extension's GET (no origin, site none), its POST (extension
// origin, site may be cross-site), a Firefox extension (site same-origin, with or without its
// moz-extension origin), tools without Sec-Fetch-*; and what pages can make a browser send: navigations, frames,
// images, scripts, no-cors fetches, requests to a rebound foreign host name.
TEST_F(BridgeCallerPolicyTest, RefusesWhatPagesCanMakeBrowsersSendBeforeRouting) {
    // Host names the server's own loopback address and the port it actually bound. Rows add it to
    // their headers to pass the host check.
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // These are the Sec-Fetch values of an extension's own background fetch, used by the allowed
    // GET row and the allowed preflight.
    const std::string extensionFetch = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
    const struct {
        const char* name;
        std::string method;
        std::string headers;
        int status;
    } cases[] = {
        {"tool without host", "GET", "", 200},
        {"tool with own host", "GET", own, 200},
        {"localhost any case", "GET", "Host: LocalHost:" + std::to_string(port) + "\r\n", 200},
        {"chromium extension GET", "GET", own + extensionFetch, 200},
        {"extension POST cross-site with its origin", "GET",
         own + "Origin: chrome-extension://abc\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
               "Sec-Fetch-Dest: empty\r\n",
         200},
        {"firefox extension", "GET",
         own + "Origin: moz-extension://1-2\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\n"
               "Sec-Fetch-Dest: empty\r\n",
         200},
        {"firefox extension GET without origin", "GET",
         own + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", 200},
        {"rebound foreign name", "GET", "Host: attacker.example:" + std::to_string(port) + "\r\n", 403},
        {"own address, other port", "GET", "Host: 127.0.0.1:1\r\n", 403},
        {"own address without port", "GET", "Host: 127.0.0.1\r\n", 403},
        {"other loopback address", "GET", "Host: 127.0.0.2:" + std::to_string(port) + "\r\n", 403},
        {"top-level navigation", "GET",
         own + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 403},
        {"typed into the address bar", "GET",
         own + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", 403},
        {"iframe", "GET", own + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
         403},
        {"img", "GET", own + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", 403},
        {"no-cors fetch", "GET",
         own + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n", 403},
        {"cors fetch, site none, script dest", "GET",
         own + "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: script\r\n", 403},
        {"cors fetch from a page without origin", "GET",
         own + "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", 403},
        {"cross-site cors fetch", "GET",
         own + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", 403},
        {"only a mode header", "GET", "Sec-Fetch-Mode: no-cors\r\n", 403},
        {"preflight from a rebound name", "OPTIONS",
         "Host: evil.test:" + std::to_string(port) + "\r\nOrigin: chrome-extension://abc\r\n", 403},
        {"preflight with navigate mode", "OPTIONS",
         own + "Origin: chrome-extension://abc\r\nSec-Fetch-Mode: navigate\r\n", 403},
        {"extension preflight", "OPTIONS", own + "Origin: chrome-extension://abc\r\n" + extensionFetch, 204},
    };
    for (const auto& c : cases) {
        // The blank line after the headers ends the request, and no body is sent.
        const auto r = httpExchange(port, c.method + " /api/v1/health HTTP/1.1\r\n" + c.headers + "\r\n");
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only refusals get the extra checks; the status alone is checked for 200 and 204 rows.
        if (c.status == 403) {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden") << c.name;
            EXPECT_EQ(r.json, nlohmann::json({{"error", "Request not permitted"}})) << c.name;
            EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0U) << c.name;
            EXPECT_TRUE(r.framingOK) << c.name;
        }
    }
}

// A refused long poll or sync changes nothing: the command stays for the real extension and no
// tab is forged.
TEST_F(BridgeCallerPolicyTest, RefusedRequestsNeitherTakeCommandsNorAddTabs) {
    // Command c1, which focuses tab 3, is queued for client ext before any request is made.
    server->enqueueCommand(
        "ext", BrowserTabCommand{"c1", BrowserTabCommandKind::focusTab, 3, std::nullopt, std::nullopt, std::nullopt});
    // These are the Sec-Fetch values of an image load, which a page can trigger.
    const std::string pageHeaders =
        "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
    // waitMs=0 keeps the refused poll from waiting for commands.
    const auto stolen =
        httpExchange(port, "GET /api/v1/commands?clientId=ext&waitMs=0 HTTP/1.1\r\n" + pageHeaders + "\r\n");
    EXPECT_EQ(stolen.status, 403);

    const std::string body = R"({"clientId":"forged","tabs":[{"tabId":1,"title":"x","audible":true}]})";
    // Host names a foreign name on the bound port, and text/plain is a content type a page can
    // send cross-origin without a preflight.
    const auto forged = httpExchange(
        port, "POST /api/v1/tabs/sync HTTP/1.1\r\nHost: evil.test:" + std::to_string(port) +
                  "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(forged.status, 403);
    // The snapshot at the manual clock's current time must hold no tabs, and a count of 0 means
    // the state-change callback never ran.
    EXPECT_TRUE(server->snapshot(clock.now()).tabs.empty());
    EXPECT_EQ(stateChanges.load(), 0);

    // An ordinary poll without Sec-Fetch headers still receives c1, showing the refused poll did
    // not consume it.
    EXPECT_EQ(commandIDs(poll("ext")), std::vector<std::string>{"c1"});
}

} // namespace
} // namespace quon::testing
