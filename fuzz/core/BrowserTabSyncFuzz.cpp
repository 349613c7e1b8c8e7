// Runs arbitrary tab-sync bodies through the parser and the bridge state, then checks that
// what the state keeps obeys the documented limits.
#include "core/bridge/BrowserTabBridgeState.h"
#include "core/bridge/BrowserTabSyncRequest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Aborting makes the fuzzer record the input as a failure.
void check(bool condition) {
    if (!condition) std::abort();
}

// Characters of valid UTF-8 (the JSON parser only accepts valid UTF-8 strings).
std::size_t characters(const std::string& s) {
    // This counts every byte that is not a continuation byte (10xxxxxx), which is one per code
    // point; for example, "é" is two bytes and one character.
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The returned Cancel is empty and the callback is dropped, so nothing the state schedules ever
// fires.
class NoTimers final : public quon::BridgeTimerScheduler {
public:
    Cancel schedule(std::chrono::milliseconds, std::function<void()>) override { return {}; }
};

class Sink final : public quon::BridgeExchange {
public:
    // Only the latest response is kept; the checks below read it after one handle call.
    void respond(std::string response) override { last = std::move(response); }
    void cancel() override {}
    std::string last;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto parsed = quon::BrowserTabSyncRequest::parse(body);
    if (parsed.ok()) {
        const auto& sync = parsed.value();
        check(!sync.clientID.empty() && characters(sync.clientID) <= 64);
        check(!sync.browserName.empty() && characters(sync.browserName) <= 48);
        check(sync.tabs.size() <= 64);
        for (const auto& tab : sync.tabs) {
            check(tab.tabID >= 1);
            // A tab's id is the client id, a colon and the tab number; for example, client "c1"
            // with tab 7 gives "c1:7".
            check(tab.id == sync.clientID + ":" + std::to_string(tab.tabID));
            check(!tab.title.empty());
            check(characters(tab.url) <= 512);
            check(tab.maxVolume >= 1.0 && tab.maxVolume <= 2.0);
            check(tab.volume >= 0.0 && tab.volume <= tab.maxVolume);
            check(tab.rmsLevel >= 0.0F && tab.rmsLevel <= 1.0F);
            if (tab.favIconURL) check(!tab.favIconURL->empty() && characters(*tab.favIconURL) <= 4096);
        }
    }

    // The clock and the timers are static and outlive every state, but the state is built anew for
    // each input.
    static quon::ManualClock clock;
    static NoTimers timers;
    auto state = std::make_shared<quon::BrowserTabBridgeState>(clock, timers, nullptr);
    auto sink = std::make_shared<Sink>();
    quon::HttpRequest request;
    request.method = "POST";
    request.path = "/api/v1/tabs/sync";
    request.body = body;
    state->handle(request, sink);
    // Every answer is complete and its body is JSON.
    const auto head = sink->last.find("\r\n\r\n");
    // A complete answer has a header block ending in a blank line, and its body follows.
    check(head != std::string::npos);
    check(nlohmann::json::accept(sink->last.substr(head + 4)));
    // The status line must agree with the parser: 200 when the body parsed, 400 otherwise (rfind
    // at position 0 is a prefix test).
    check(sink->last.rfind(parsed.ok() ? "HTTP/1.1 200 OK" : "HTTP/1.1 400 Bad Request", 0) == 0);
    return 0;
}
