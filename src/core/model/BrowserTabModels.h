#pragma once

#include "core/model/MixerSettingsCodec.h"
#include "runtime/Clock.h"
#include "runtime/Result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Records that carry what browser extensions report (their tabs, themselves) and what the
// application sends back to them (tab commands). These JSON encodings use the field names as
// keys; they are not the wire format of the loopback bridge, which has its own keys.

namespace quon {

// The family of a reporting browser. Declaration order is the order of browserFamilyAllCases.
enum class BrowserFamily { chrome, opera, firefox, brave, edge, arc, vivaldi, chromium, other };

inline constexpr std::array<BrowserFamily, 9> browserFamilyAllCases{
    BrowserFamily::chrome,  BrowserFamily::opera,   BrowserFamily::firefox,
    BrowserFamily::brave,   BrowserFamily::edge,    BrowserFamily::arc,
    BrowserFamily::vivaldi, BrowserFamily::chromium, BrowserFamily::other};

// "chrome", "opera", ... : the stored and JSON form.
[[nodiscard]] std::string_view rawValue(BrowserFamily family);
// "Google Chrome", "Opera", ..., "Browser" for other.
[[nodiscard]] std::string_view displayName(BrowserFamily family);
// Exact raw value only (strict decoding); nullopt for anything else.
[[nodiscard]] std::optional<BrowserFamily> browserFamilyFromRawValue(std::string_view raw);

// Tolerant detection from the family string an extension sends ("Opera GX", "google-chrome",
// "opr", ...). Never fails: unknown strings give BrowserFamily::other.
[[nodiscard]] BrowserFamily browserFamilyFrom(std::string_view rawID);

// Whether a running application (bundle identifier, display name) is a browser of `family`.
// Bundle identifiers are prefix-tested, so channel variants (".canary", ".beta") match too.
[[nodiscard]] bool matches(BrowserFamily family, std::string_view bundleID, std::string_view appName);

// One browser tab as last reported by an extension client.
//
// Invariants established by the constructor: id == browserClientID + ":" + tabID,
// 1 <= maxVolume <= 2, 0 <= volume <= maxVolume, 0 <= rmsLevel <= 1. The mutable fields
// (isAudible, isMuted, volume, maxVolume, isCaptured, rmsLevel) may be changed afterwards by
// optimistic updates; whoever changes volume keeps it within 0...maxVolume.
struct BrowserAudioTab {
    std::string id;
    std::string browserClientID;
    BrowserFamily browserFamily = BrowserFamily::other;
    std::string browserName;
    std::int64_t tabID = 0;
    std::int64_t windowID = 0;
    std::string title;
    std::string domain;
    std::string url;
    std::optional<std::string> favIconURL;
    bool isAudible = false;
    bool isMuted = false;
    double volume = 1.0;
    double maxVolume = 1.0;
    bool isCaptured = false;
    float rmsLevel = 0.0F;

    // Normalises as documented above. An absent maxVolume means 1.5 for a captured tab (the
    // extension can boost what it captures) and 1.0 otherwise.
    BrowserAudioTab(std::string browserClientID, BrowserFamily browserFamily, std::string browserName,
                    std::int64_t tabID, std::int64_t windowID, std::string title, std::string domain,
                    std::string url, std::optional<std::string> favIconURL, bool isAudible,
                    bool isMuted, double volume, std::optional<double> maxVolume, bool isCaptured,
                    float rmsLevel);

    // Muted, or a volume more than 1.5 % away from unity (slider jitter does not count).
    [[nodiscard]] bool isModified() const;

    bool operator==(const BrowserAudioTab&) const = default;
};

// One connected extension client.
struct ConnectedBrowserInfo {
    std::string id;
    BrowserFamily browserFamily = BrowserFamily::other;
    std::string browserName;
    std::string extensionVersion;
    int tabCount = 0;
    int audibleCount = 0; // tabs that are audible and not muted
    Clock::TimePoint lastSeen{};

    bool operator==(const ConnectedBrowserInfo&) const = default;
};

enum class BrowserTabCommandKind { setVolume, setMute, resetTab, focusTab, stopCapture };

[[nodiscard]] std::string_view toString(BrowserTabCommandKind kind);
[[nodiscard]] std::optional<BrowserTabCommandKind> browserTabCommandKindFromString(std::string_view s);

// One command for an extension client. `id` is chosen by the sender and unique per command.
struct BrowserTabCommand {
    std::string id;
    BrowserTabCommandKind kind = BrowserTabCommandKind::focusTab;
    std::int64_t tabID = 0;
    std::optional<std::int64_t> windowID;
    std::optional<double> volume;  // setVolume
    std::optional<bool> isMuted;   // setMute

    bool operator==(const BrowserTabCommand&) const = default;
};

// JSON: field names as keys, absent optionals omitted (never null), lastSeen as ISO 8601 in UTC
// ("2026-01-01T00:00:00Z", fractional seconds only when not zero). Encoding fails only for a
// non-finite number. Decoding is strict: a missing required key, a wrong type, an unknown enum
// value, a date that is not ISO 8601 (decoding accepts "Z" or an offset such as "+03:00") or a tab
// id that does not match its client and tab is an error naming the key. Never throws.
[[nodiscard]] Result<nlohmann::json, EncodingError> browserAudioTabToJSON(const BrowserAudioTab& tab);
[[nodiscard]] Result<nlohmann::json, EncodingError> connectedBrowserInfoToJSON(const ConnectedBrowserInfo& info);
[[nodiscard]] Result<nlohmann::json, EncodingError> browserTabCommandToJSON(const BrowserTabCommand& command);

[[nodiscard]] Result<BrowserAudioTab, DecodingError> decodeBrowserAudioTab(const nlohmann::json& value);
[[nodiscard]] Result<ConnectedBrowserInfo, DecodingError> decodeConnectedBrowserInfo(const nlohmann::json& value);
[[nodiscard]] Result<BrowserTabCommand, DecodingError> decodeBrowserTabCommand(const nlohmann::json& value);

} // namespace quon
