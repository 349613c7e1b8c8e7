#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quon {

// Why a request that passed the origin check is still refused.
enum class BridgeCallerVerdict {
    allowed,
    foreignHost, // Host names something other than this server (DNS rebinding)
    notAFetch,   // a browser says it is a navigation, frame, image, script or no-cors fetch
    crossSite,   // a browser says a web site sent it, and it carries no extension origin
};

// Who may talk to the bridge besides the origin rule. A web page cannot set an Origin header,
// but it can make the browser send requests without one (images, scripts, frames, no-cors
// fetches, navigations, or any request after rebinding a foreign name to 127.0.0.1), and such a
// request could take the commands meant for the extension. Browsers describe every request in
// the Sec-Fetch-* headers, which pages cannot forge, so a request is refused when:
//   - Host is present and is not "127.0.0.1:<serverPort>" or "localhost:<serverPort>" (host names
//     compared without case; without a known serverPort this rule is skipped);
//   - Sec-Fetch-Mode is present and is not "cors", or Sec-Fetch-Dest is present and not "empty";
//   - Sec-Fetch-Site is present and is neither "none" nor "same-origin", unless the origin is an
//     extension origin. Chromium marks an extension's Origin-less fetch "none"; Firefox marks the
//     fetch of an extension holding a host permission for the bridge "same-origin", with or
//     without its Origin. No page can send "same-origin": that needs a document of the bridge's
//     own origin, and the bridge serves none (navigations to it are refused by the mode rule).
// Clients that send no Sec-Fetch-* headers (tools, tests, older browsers) are not affected.
// `headers` has lower-cased names, as HttpRequest keeps them.
[[nodiscard]] BridgeCallerVerdict checkBridgeCaller(const std::map<std::string, std::string>& headers,
                                                    const std::optional<std::string>& origin,
                                                    std::optional<std::uint16_t> serverPort);

} // namespace quon
