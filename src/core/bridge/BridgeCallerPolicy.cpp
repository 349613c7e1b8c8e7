/*
 * Judges whether an HTTP request to the local bridge came from a fetch by a page or extension
 * aimed at this very server. It checks Host, then Sec-Fetch-Mode, Sec-Fetch-Dest and
 * Sec-Fetch-Site, and returns the first refusal it finds. A missing header passes its check, so a
 * client that sends none of these headers is allowed.
 */
#include "core/bridge/BridgeCallerPolicy.h"

#include "core/bridge/BridgeText.h"

#include <string_view>

namespace quon {

namespace bt = bridge_text;

namespace {

// Looks names up exactly as given, so header keys must already be lowercase.
const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

bool isExtensionOrigin(const std::optional<std::string>& origin) {
    if (!origin) return false;
    const std::string lower = bt::asciiLower(*origin);
    return bt::startsWith(lower, "chrome-extension://") || bt::startsWith(lower, "moz-extension://") ||
           bt::startsWith(lower, "extension://");
}

bool isOwnHost(std::string_view host, std::uint16_t port) {
    const std::string lower = bt::asciiLower(host);
    const std::string suffix = ":" + std::to_string(port);
    return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
}

} // namespace

BridgeCallerVerdict checkBridgeCaller(const std::map<std::string, std::string>& headers,
                                      const std::optional<std::string>& origin,
                                      std::optional<std::uint16_t> serverPort) {
    // Host is checked only when the server's port is known.
    if (const std::string* host = header(headers, "host"); host && serverPort && !isOwnHost(*host, *serverPort)) {
        return BridgeCallerVerdict::foreignHost;
    }
    if (const std::string* mode = header(headers, "sec-fetch-mode"); mode && bt::asciiLower(*mode) != "cors") {
        return BridgeCallerVerdict::notAFetch;
    }
    if (const std::string* dest = header(headers, "sec-fetch-dest"); dest && bt::asciiLower(*dest) != "empty") {
        return BridgeCallerVerdict::notAFetch;
    }
    // Cross-site and same-site fetches pass only when they come from an extension origin.
    if (const std::string* site = header(headers, "sec-fetch-site"); site && bt::asciiLower(*site) != "none" &&
                                                                     bt::asciiLower(*site) != "same-origin" &&
                                                                     !isExtensionOrigin(origin)) {
        return BridgeCallerVerdict::crossSite;
    }
    return BridgeCallerVerdict::allowed;
}

} // namespace quon
