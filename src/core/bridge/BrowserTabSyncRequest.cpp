/*
 * Turns a sync body into a BrowserTabSyncRequest without throwing. Typed field readers return
 * nothing for a missing or wrongly typed key, so each caller supplies its own default. parse
 * checks that the document is an object and fills the client fields first, because parseTab copies
 * them into every tab. It then hands up to maxTabs array entries to parseTab, which derives a
 * missing domain from the URL host and a missing title from the domain or the tab id.
 */
#include "core/bridge/BrowserTabSyncRequest.h"

#include "kit/localization/QuonStringUtilities.h"

#include "core/bridge/BridgeText.h"

#include <cmath>
#include <limits>
#include <optional>

namespace quon {

namespace bt = bridge_text;
using nlohmann::json;

namespace {

std::optional<std::string> stringField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> boolField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Infinities and NaN are rejected along with non-numbers, so volume and rms fall back to their
// defaults instead of carrying them.
std::optional<double> numberField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// Integers as JavaScript sends them; a float with an integral value (17.0) counts as well.
std::optional<std::int64_t> integerField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned values above the int64 maximum yield nullopt instead of wrapping; 2^63 is rejected
    // and 2^63 - 1 is accepted.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The 9.0e18 bound keeps the cast inside int64 range, whose maximum is about 9.22e18: 17.0
        // becomes 17, while 17.5 and 1e19 yield nullopt.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::string limited(std::string_view s, std::size_t characters) {
    return std::string(bt::prefixCharacters(s, characters));
}

// owner must already have its clientID, family and name filled in, since every tab copies them.
std::optional<BrowserAudioTab> parseTab(const json& entry, const BrowserTabSyncRequest& owner) {
    const auto tabID = integerField(entry, "tabId");
    // A missing id, or one below 1, drops the entry; a missing windowId becomes 0.
    if (!tabID || *tabID < 1) return std::nullopt;
    const std::int64_t windowID = integerField(entry, "windowId").value_or(0);

    const std::string url = limited(stringField(entry, "url").value_or(""), BrowserTabSyncRequest::maxURLLength);

    std::string domain =
        limited(text::trim(stringField(entry, "domain").value_or("")), BrowserTabSyncRequest::maxDomainLength);
    if (domain.empty()) {
        domain = bt::sanitizeUtf8(bt::urlHost(url));
        if (bt::startsWith(domain, "www.")) domain.erase(0, 4);
    }

    std::string title =
        limited(text::trim(stringField(entry, "title").value_or("")), BrowserTabSyncRequest::maxTitleLength);
    // With neither title nor domain, tab 7 is titled "Tab #7".
    if (title.empty()) title = domain.empty() ? "Tab #" + std::to_string(*tabID) : domain;

    std::optional<std::string> favIcon;
    if (auto raw = stringField(entry, "favIconUrl")) {
        const std::string_view trimmed = text::trim(*raw);
        // Only the first 16 characters are lowercased, which is enough to compare the scheme
        // prefixes case-insensitively.
        const std::string lower = bt::asciiLower(trimmed.substr(0, 16));
        // The icon is kept only when it is non-empty, fits within maxFavIconURLLength characters
        // and uses http, https or an image data URL. A longer one is discarded, not cut, because
        // its prefix must equal the whole string.
        if (!trimmed.empty() &&
            bt::prefixCharacters(trimmed, BrowserTabSyncRequest::maxFavIconURLLength).size() == trimmed.size() &&
            (bt::startsWith(lower, "https://") || bt::startsWith(lower, "http://") ||
             bt::startsWith(lower, "data:image/"))) {
            favIcon = std::string(trimmed);
        }
    }

    // Unreported flags default to false, volume to 1.0 and rms to 0; maxVolume stays absent when
    // it is not sent.
    return BrowserAudioTab(owner.clientID, owner.browserFamily, owner.browserName, *tabID, windowID,
                           std::move(title), std::move(domain), url, std::move(favIcon),
                           boolField(entry, "audible").value_or(false), boolField(entry, "muted").value_or(false),
                           numberField(entry, "volume").value_or(1.0), numberField(entry, "maxVolume"),
                           boolField(entry, "captured").value_or(false),
                           static_cast<float>(numberField(entry, "rms").value_or(0.0)));
}

} // namespace

Result<BrowserTabSyncRequest, std::string> BrowserTabSyncRequest::parse(std::string_view body) {
    // No exceptions: a parse error yields a discarded value. The depth of nesting is bounded by
    // the body limit of the transport.
    const json document = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions*/ false);
    // Any top level other than an object, such as an array or a bare number, fails with the same
    // message.
    if (document.is_discarded() || !document.is_object()) return fail(std::string("Invalid JSON body"));

    BrowserTabSyncRequest request;
    // A missing or non-string browserFamily is read as "chrome".
    request.browserFamily = browserFamilyFrom(stringField(document, "browserFamily").value_or("chrome"));
    request.clientID = limited(text::trim(stringField(document, "clientId").value_or("")), maxClientIDLength);
    // An id that is empty after trimming and cutting takes the family's raw value.
    if (request.clientID.empty()) request.clientID = std::string(rawValue(request.browserFamily));
    request.browserName = limited(text::trim(stringField(document, "browserName").value_or("")), maxBrowserNameLength);
    if (request.browserName.empty()) request.browserName = std::string(displayName(request.browserFamily));
    // Unlike the other strings, extensionVersion is neither trimmed nor cut.
    request.extensionVersion = stringField(document, "extensionVersion").value_or("1.0.0");

    const auto tabs = document.find("tabs");
    // A missing or non-array "tabs" still gives a valid request, with no tabs.
    if (tabs == document.end() || !tabs->is_array()) return request;
    // Entries past maxTabs are never inspected, so a malformed 65th entry cannot void the list.
    const std::size_t examined = std::min(tabs->size(), maxTabs);
    for (std::size_t i = 0; i < examined; ++i) {
        // One entry that is not an object voids the whole list: the report is not trustworthy.
        if (!(*tabs)[i].is_object()) {
            request.tabs.clear();
            return request;
        }
        // A tab that parseTab rejects is skipped alone; only a non-object entry clears the whole
        // list.
        if (auto tab = parseTab((*tabs)[i], request)) request.tabs.push_back(std::move(*tab));
    }
    return request;
}

} // namespace quon
