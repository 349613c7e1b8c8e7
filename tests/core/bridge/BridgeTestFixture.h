/*
 * Starts a BrowserTabBridgeServer on a free loopback port before each test, with the fixture's
 * ManualClock injected and a callback that counts state changes. The helpers build GET, tab-sync
 * and command-poll requests and send them to the bound port, and commandIDs pulls the ids out of a
 * commands answer.
 */
#pragma once

#include "core/bridge/BrowserTabBridgeServer.h"
#include "runtime/Clock.h"
#include "support/BridgeTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace quon::testing {

// A running bridge on a free loopback port with a manual clock.
class BridgeServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        BrowserTabBridgeServer::Options options;
        options.clock = &clock;
        // Every state change the server reports increments stateChanges, which tests read to prove
        // nothing changed.
        server = std::make_unique<BrowserTabBridgeServer>([this] { stateChanges.fetch_add(1); }, options);
        // Port 0 asks the system for any free port, and the port actually bound comes back in the
        // result.
        auto started = server->start(0);
        ASSERT_TRUE(started.ok()) << started.error().message;
        port = started.value();
    }

    RawHttpResponse get(const std::string& target, const std::optional<std::string>& origin = std::nullopt) {
        return httpExchange(port, getRequest(target, origin));
    }
    RawHttpResponse sync(const nlohmann::json& body, const std::optional<std::string>& origin = std::nullopt) {
        return httpExchange(port, postRequest("/api/v1/tabs/sync", body.dump(), origin));
    }
    // The default waitMs of 0 asks for an answer without waiting for new commands.
    RawHttpResponse poll(const std::string& client, int waitMs = 0) {
        return get("/api/v1/commands?clientId=" + client + "&waitMs=" + std::to_string(waitMs));
    }
    // The ids of the commands in a commands answer, in order.
    static std::vector<std::string> commandIDs(const RawHttpResponse& r) {
        std::vector<std::string> ids;
        // Any answer that is not an object with a commands field yields an empty list, and a
        // command without an id is listed as "?".
        if (r.json.is_object() && r.json.contains("commands")) {
            for (const auto& c : r.json["commands"])
                ids.push_back(c.value("id", "?"));
        }
        return ids;
    }

    ManualClock clock;
    std::atomic<int> stateChanges{0};
    std::unique_ptr<BrowserTabBridgeServer> server;
    // The port stays 0 until SetUp stores the one the server bound.
    std::uint16_t port = 0;
};

} // namespace quon::testing
