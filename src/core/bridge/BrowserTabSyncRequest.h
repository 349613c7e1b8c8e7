#pragma once

#include "core/model/BrowserTabModels.h"
#include "runtime/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace quon {

// The body of POST /api/v1/tabs/sync after the tolerant field rules: wrong types take their
// defaults, strings are trimmed and cut to their character limits, malformed tabs are skipped.
// Only a body that is not a JSON object is an error.
struct BrowserTabSyncRequest {
    static constexpr std::size_t maxClientIDLength = 64;
    static constexpr std::size_t maxBrowserNameLength = 48;
    static constexpr std::size_t maxTabs = 64;
    static constexpr std::size_t maxTitleLength = 120;
    static constexpr std::size_t maxURLLength = 512;
    static constexpr std::size_t maxDomainLength = 64;
    static constexpr std::size_t maxFavIconURLLength = 4096;

    std::string clientID;  // never empty: a nameless extension takes its family's raw value
    BrowserFamily browserFamily = BrowserFamily::chrome;
    std::string browserName;
    std::string extensionVersion;
    std::vector<BrowserAudioTab> tabs; // accepted tabs in report order

    // Error (the body is not a JSON object) carries no detail: the answer is always the same.
    [[nodiscard]] static Result<BrowserTabSyncRequest, std::string> parse(std::string_view body);

    bool operator==(const BrowserTabSyncRequest&) const = default;
};

} // namespace quon
