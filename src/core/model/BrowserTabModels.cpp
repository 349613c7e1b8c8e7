/*
 * Converts browser-tab models. It maps browser families to and from their raw and display names,
 * matches running applications and identification strings to a family, and clamps a tab's values
 * in its constructor. It also encodes and decodes tabs, connected browsers and tab commands as
 * strict JSON. Decoders read each field through typed readers that stop at the first missing or
 * mistyped key and report it as a DecodingError. Encoders refuse non-finite numbers before writing
 * anything. A decoded tab goes through the same constructor as a new one, so its clamping applies,
 * and its stored id must agree with the id that constructor derives.
 */
#include "core/model/BrowserTabModels.h"

#include "core/model/MixerModels.h"
#include "kit/localization/QuonStringUtilities.h"
#include "kit/system/QuonISODate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace quon {

namespace {

// Lower-cases byte by byte; the cast to unsigned char keeps negative chars away from tolower,
// which takes only unsigned char values or EOF.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// A prefix longer than s compares unequal, because substr clamps its count to what is left.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ---- dates ---------------------------------------------------------------------------------

std::string formatDate(Clock::TimePoint t) {
    using namespace std::chrono;
    // Splits the time into whole days and the time within that day; floor rounds toward the past,
    // so times before the epoch still land in their own day.
    const auto days = floor<std::chrono::days>(t);
    const year_month_day ymd{days};
    const hh_mm_ss<Clock::Duration> hms{t - days};
    char buf[64];
    const long long nanos = hms.subseconds().count();
    // Writes the YYYY-MM-DDThh:mm:ss part to whole seconds; the fraction and the zone follow.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                          static_cast<long long>(hms.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    // A fraction is written only when it is nonzero: the count is printed as nine digits and
    // trailing zeros are dropped, so 120000000 gives .12. The loop always stops, because a nonzero
    // count has a nonzero digit.
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", nanos);
        std::string f(frac);
        while (f.back() == '0')
            f.pop_back();
        out += f;
    }
    // The text is always in UTC with a Z suffix; decodeConnectedBrowserInfo reads it back through
    // parseISODate.
    out += 'Z';
    return out;
}

// ---- strict field readers --------------------------------------------------------------------

template <class T> using Decoded = Result<T, DecodingError>;

// Used only when the key is absent; a key present with a null value is reported by the readers as
// the wrong type.
DecodingError missing(std::string_view key) { return DecodingError{std::string(key), "required key is missing"}; }
DecodingError wrongType(std::string_view key, std::string_view expected) {
    return DecodingError{std::string(key), "expected " + std::string(expected)};
}

// The pointer points into j and is valid only while j is unchanged; it is null when the key is
// absent.
const nlohmann::json* find(const nlohmann::json& j, std::string_view key) {
    const auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

Decoded<std::string> readString(const nlohmann::json& j, std::string_view key) {
    const auto* v = find(j, key);
    if (!v) return fail(missing(key));
    if (!v->is_string()) return fail(wrongType(key, "a string"));
    return v->get<std::string>();
}

Decoded<bool> readBool(const nlohmann::json& j, std::string_view key) {
    const auto* v = find(j, key);
    if (!v) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrongType(key, "a boolean"));
    return v->get<bool>();
}

// Accepts integral and floating JSON numbers alike and converts both to double.
Decoded<double> readNumber(const nlohmann::json& j, std::string_view key) {
    const auto* v = find(j, key);
    if (!v) return fail(missing(key));
    if (!v->is_number()) return fail(wrongType(key, "a number"));
    return v->get<double>();
}

Decoded<std::int64_t> readInteger(const nlohmann::json& j, std::string_view key) {
    const auto* v = find(j, key);
    if (!v) return fail(missing(key));
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return fail(wrongType(key, "an integer"));
}

// Matches the string against raw values exactly; text that names no family is reported together
// with the text itself.
Decoded<BrowserFamily> readFamily(const nlohmann::json& j, std::string_view key) {
    QUON_TRY(text, readString(j, key));
    if (auto f = browserFamilyFromRawValue(text)) return *f;
    return fail(DecodingError{std::string(key), "unknown browser family \"" + text + "\""});
}

// JSON cannot hold NaN or infinity; writing them as null would make the record undecodable.
std::optional<EncodingError> nonFinite(std::initializer_list<std::pair<const char*, double>> numbers) {
    // Checks the numbers in the order given and reports only the first non-finite key.
    for (const auto& [key, value] : numbers) {
        if (!std::isfinite(value)) return EncodingError{key, "non-finite number"};
    }
    return std::nullopt;
}

} // namespace

// ---- BrowserFamily ---------------------------------------------------------------------------

std::string_view rawValue(BrowserFamily family) {
    // These raw values are the serialized family names that readFamily accepts; the final return
    // covers values outside the enumerators.
    switch (family) {
    case BrowserFamily::chrome:
        return "chrome";
    case BrowserFamily::opera:
        return "opera";
    case BrowserFamily::firefox:
        return "firefox";
    case BrowserFamily::brave:
        return "brave";
    case BrowserFamily::edge:
        return "edge";
    case BrowserFamily::arc:
        return "arc";
    case BrowserFamily::vivaldi:
        return "vivaldi";
    case BrowserFamily::chromium:
        return "chromium";
    case BrowserFamily::other:
        return "other";
    }
    return "other";
}

// Human-readable names; other, and any value outside the enumerators, read as Browser.
std::string_view displayName(BrowserFamily family) {
    switch (family) {
    case BrowserFamily::chrome:
        return "Google Chrome";
    case BrowserFamily::opera:
        return "Opera";
    case BrowserFamily::firefox:
        return "Firefox";
    case BrowserFamily::brave:
        return "Brave Browser";
    case BrowserFamily::edge:
        return "Microsoft Edge";
    case BrowserFamily::arc:
        return "Arc";
    case BrowserFamily::vivaldi:
        return "Vivaldi";
    case BrowserFamily::chromium:
        return "Chromium";
    case BrowserFamily::other:
        return "Browser";
    }
    return "Browser";
}

// The match is exact and case-sensitive against each case's raw value, so "Opera" decodes to
// nothing while "opera" decodes to opera.
std::optional<BrowserFamily> browserFamilyFromRawValue(std::string_view raw) {
    for (const BrowserFamily f : browserFamilyAllCases) {
        if (rawValue(f) == raw) return f;
    }
    return std::nullopt;
}

BrowserFamily browserFamilyFrom(std::string_view rawID) {
    // Trims and lower-cases first, so " OPERA " and "opera" give the same family.
    const std::string s = asciiLower(text::trim(rawID));
    // First matching rule wins; the order matters because several Chromium-based browsers also
    // carry "chrome" in their identification strings.
    if (contains(s, "opera") || s == "opr") return BrowserFamily::opera;
    // These are substring tests, so an identifier that merely contains one of these names still
    // lands in firefox.
    if (contains(s, "firefox") || contains(s, "zen") || contains(s, "librewolf") || contains(s, "waterfox") ||
        contains(s, "floorp")) {
        return BrowserFamily::firefox;
    }
    if (contains(s, "brave")) return BrowserFamily::brave;
    // Bare "edg" is matched whole, not as a substring.
    if (contains(s, "edge") || s == "edg") return BrowserFamily::edge;
    // Arc matches only the exact text arc or a thebrowser substring.
    if (s == "arc" || contains(s, "thebrowser")) return BrowserFamily::arc;
    if (contains(s, "vivaldi")) return BrowserFamily::vivaldi;
    if (contains(s, "chromium")) return BrowserFamily::chromium;
    // This is reached only after every family above has failed, so a string carrying chrome beside
    // a more specific name never gets here.
    if (contains(s, "chrome")) return BrowserFamily::chrome;
    // Anything unrecognised, including an empty or all-blank string, is other.
    return BrowserFamily::other;
}

namespace {

// How a Linux sound server names a browser's streams: the executable (application.process.binary,
// sometimes a full path), the desktop entry or Flatpak id (application.id, with or without
// ".desktop"), or the application name. Compared after lower-casing, dropping a directory and a
// ".desktop" suffix.
struct LinuxBrowserIdentity {
    BrowserFamily family;
    std::string_view identity;
};

// Entries are compared whole after linuxIdentity, never as prefixes, so an identity must be listed
// exactly to match through this table. A family may have several entries.
constexpr std::array<LinuxBrowserIdentity, 30> linuxBrowserIdentities{{
    {BrowserFamily::chrome, "google-chrome"},
    {BrowserFamily::chrome, "google-chrome-stable"},
    {BrowserFamily::chrome, "google-chrome-beta"},
    {BrowserFamily::chrome, "google-chrome-unstable"},
    {BrowserFamily::chrome, "chrome"},
    {BrowserFamily::chromium, "chromium"},
    {BrowserFamily::chromium, "chromium-browser"},
    {BrowserFamily::chromium, "org.chromium.chromium"},
    {BrowserFamily::brave, "brave"},
    {BrowserFamily::brave, "brave-browser"},
    {BrowserFamily::brave, "brave-browser-stable"},
    {BrowserFamily::brave, "brave-browser-beta"},
    {BrowserFamily::brave, "brave-browser-nightly"},
    {BrowserFamily::firefox, "firefox"},
    {BrowserFamily::firefox, "firefox-esr"},
    {BrowserFamily::firefox, "firefox-bin"},
    {BrowserFamily::firefox, "firefox-beta"},
    {BrowserFamily::firefox, "firefox-nightly"},
    {BrowserFamily::firefox, "firefox-developer-edition"},
    {BrowserFamily::firefox, "org.mozilla.firefox"},
    {BrowserFamily::edge, "microsoft-edge"},
    {BrowserFamily::edge, "microsoft-edge-stable"},
    {BrowserFamily::edge, "microsoft-edge-beta"},
    {BrowserFamily::edge, "microsoft-edge-dev"},
    {BrowserFamily::edge, "msedge"},
    {BrowserFamily::edge, "com.microsoft.edge"},
    {BrowserFamily::vivaldi, "vivaldi"},
    {BrowserFamily::vivaldi, "vivaldi-stable"},
    {BrowserFamily::vivaldi, "vivaldi-bin"},
    {BrowserFamily::opera, "opera"},
}};

// Normalises text for the table: "/usr/lib/firefox/firefox" becomes "firefox" and
// "org.mozilla.firefox.desktop" becomes "org.mozilla.firefox". A bare ".desktop" is kept as it is,
// since the suffix must leave something before it.
std::string linuxIdentity(std::string_view text) {
    std::string s = asciiLower(text::trim(text));
    if (const auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    constexpr std::string_view desktop = ".desktop";
    if (s.size() > desktop.size() && s.compare(s.size() - desktop.size(), desktop.size(), desktop) == 0) {
        s.resize(s.size() - desktop.size());
    }
    return s;
}

bool matchesLinuxIdentity(BrowserFamily family, std::string_view bundleID, std::string_view appName) {
    const std::string bundle = linuxIdentity(bundleID);
    const std::string name = linuxIdentity(appName);
    // True when the normalised bundle id or app name equals an entry of this family; an entry of
    // another family never counts.
    return std::any_of(linuxBrowserIdentities.begin(), linuxBrowserIdentities.end(), [&](const auto& entry) {
        return entry.family == family && (entry.identity == bundle || entry.identity == name);
    });
}

} // namespace

// Tries the Linux table first. Otherwise each family has its own bundle-prefix and name rules,
// applied to lower-cased but untrimmed text; com.google.Chrome.beta, for example, lower-cases to a
// com.google.chrome prefix and matches chrome.
bool matches(BrowserFamily family, std::string_view bundleID, std::string_view appName) {
    if (matchesLinuxIdentity(family, bundleID, appName)) return true;
    const std::string bundle = asciiLower(bundleID);
    const std::string name = asciiLower(appName);
    switch (family) {
    case BrowserFamily::chrome:
        return startsWith(bundle, "com.google.chrome") || name == "google chrome";
    case BrowserFamily::opera:
        // Opera accepts any app name that starts with opera, while chrome needs the exact name.
        return startsWith(bundle, "com.operasoftware.opera") || startsWith(name, "opera");
    case BrowserFamily::firefox: {
        static constexpr std::array<std::string_view, 6> prefixes{"org.mozilla.firefox", "org.mozilla.nightly",
                                                                  "app.zen-browser.",    "org.waterfoxproject.",
                                                                  "io.gitlab.librewolf", "one.ablaze.floorp"};
        const bool bundleMatch =
            std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return startsWith(bundle, p); });
        // Zen needs the exact name zen or the words zen browser, unlike the substring rules used
        // for the other forks.
        return bundleMatch || contains(name, "firefox") || name == "zen" || contains(name, "zen browser") ||
               contains(name, "librewolf") || contains(name, "waterfox") || contains(name, "floorp");
    }
    case BrowserFamily::brave:
        return startsWith(bundle, "com.brave.browser") || contains(name, "brave");
    case BrowserFamily::edge:
        return startsWith(bundle, "com.microsoft.edgemac") || contains(name, "microsoft edge");
    case BrowserFamily::arc:
        return startsWith(bundle, "company.thebrowser.browser") || name == "arc";
    case BrowserFamily::vivaldi:
        return startsWith(bundle, "com.vivaldi.vivaldi") || contains(name, "vivaldi");
    case BrowserFamily::chromium:
        return startsWith(bundle, "org.chromium.chromium") || name == "chromium";
    // other never matches an application.
    case BrowserFamily::other:
        return false;
    }
    return false;
}

// ---- BrowserAudioTab -------------------------------------------------------------------------

BrowserAudioTab::BrowserAudioTab(std::string browserClientID_, BrowserFamily browserFamily_, std::string browserName_,
                                 std::int64_t tabID_, std::int64_t windowID_, std::string title_, std::string domain_,
                                 std::string url_, std::optional<std::string> favIconURL_, bool isAudible_,
                                 bool isMuted_, double volume_, std::optional<double> maxVolume_, bool isCaptured_,
                                 float rmsLevel_)
    : id(browserClientID_ + ":" + std::to_string(tabID_)), browserClientID(std::move(browserClientID_)),
      browserFamily(browserFamily_), browserName(std::move(browserName_)), tabID(tabID_), windowID(windowID_),
      title(std::move(title_)), domain(std::move(domain_)), url(std::move(url_)), favIconURL(std::move(favIconURL_)),
      isAudible(isAudible_), isMuted(isMuted_), isCaptured(isCaptured_) {
    // NaN inputs fall back to the neutral value so that the invariants hold for any input.
    double maxV = maxVolume_.value_or(isCaptured_ ? 1.5 : 1.0);
    // Without a given maximum, a captured tab gets 1.5 and any other tab 1.0; a NaN maximum
    // becomes 1.0.
    if (std::isnan(maxV)) maxV = 1.0;
    // The maximum stays in [1, 2]: 3.0 becomes 2.0 and 0.5 becomes 1.0.
    maxVolume = std::clamp(maxV, 1.0, 2.0);
    const double v = std::isnan(volume_) ? 1.0 : volume_;
    // Volume is capped by the clamped maximum and floored at zero, so 1.8 with a maximum of 1.5
    // gives 1.5, and -0.2 gives 0. Infinities end at those bounds too.
    volume = std::max(std::min(v, maxVolume), 0.0);
    // RMS stays in [0, 1], with NaN treated as silence.
    rmsLevel = std::isnan(rmsLevel_) ? 0.0F : std::clamp(rmsLevel_, 0.0F, 1.0F);
}

// A tab counts as modified when it is muted or when NeutralityRule does not take its volume as
// unity; maxVolume and capture state play no part.
bool BrowserAudioTab::isModified() const { return isMuted || !NeutralityRule::isUnityVolume(volume); }

// ---- BrowserTabCommandKind -------------------------------------------------------------------

std::string_view toString(BrowserTabCommandKind kind) {
    // These strings are the command's wire form for kind; an out-of-range value falls back to
    // focusTab.
    switch (kind) {
    case BrowserTabCommandKind::setVolume:
        return "setVolume";
    case BrowserTabCommandKind::setMute:
        return "setMute";
    case BrowserTabCommandKind::resetTab:
        return "resetTab";
    case BrowserTabCommandKind::focusTab:
        return "focusTab";
    case BrowserTabCommandKind::stopCapture:
        return "stopCapture";
    }
    return "focusTab";
}

// An exact, case-sensitive lookup over the five kinds; any other text is absent, so the decoder
// can report the text it got.
std::optional<BrowserTabCommandKind> browserTabCommandKindFromString(std::string_view s) {
    for (const auto k :
         {BrowserTabCommandKind::setVolume, BrowserTabCommandKind::setMute, BrowserTabCommandKind::resetTab,
          BrowserTabCommandKind::focusTab, BrowserTabCommandKind::stopCapture}) {
        if (toString(k) == s) return k;
    }
    return std::nullopt;
}

// ---- JSON --------------------------------------------------------------------------------------

Result<nlohmann::json, EncodingError> browserAudioTabToJSON(const BrowserAudioTab& tab) {
    // Refuses the whole record when any of the three numbers is non-finite, before any JSON is
    // built.
    if (auto error = nonFinite({{"volume", tab.volume}, {"maxVolume", tab.maxVolume}, {"rmsLevel", tab.rmsLevel}})) {
        return fail(*error);
    }
    nlohmann::json j = nlohmann::json::object();
    j["id"] = tab.id;
    j["browserClientID"] = tab.browserClientID;
    j["browserFamily"] = std::string(rawValue(tab.browserFamily));
    j["browserName"] = tab.browserName;
    j["tabID"] = tab.tabID;
    j["windowID"] = tab.windowID;
    j["title"] = tab.title;
    j["domain"] = tab.domain;
    j["url"] = tab.url;
    // An absent icon leaves the key out instead of writing null, which decodeBrowserAudioTab would
    // reject.
    if (tab.favIconURL) j["favIconURL"] = *tab.favIconURL;
    j["isAudible"] = tab.isAudible;
    j["isMuted"] = tab.isMuted;
    j["volume"] = tab.volume;
    j["maxVolume"] = tab.maxVolume;
    j["isCaptured"] = tab.isCaptured;
    j["rmsLevel"] = tab.rmsLevel;
    return j;
}

// No check for non-finite numbers is made here and every path returns the object; lastSeen goes
// out as text from formatDate.
Result<nlohmann::json, EncodingError> connectedBrowserInfoToJSON(const ConnectedBrowserInfo& info) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = info.id;
    j["browserFamily"] = std::string(rawValue(info.browserFamily));
    j["browserName"] = info.browserName;
    j["extensionVersion"] = info.extensionVersion;
    j["tabCount"] = info.tabCount;
    j["audibleCount"] = info.audibleCount;
    j["lastSeen"] = formatDate(info.lastSeen);
    return j;
}

// A volume, when present, must be finite; only the optional fields that are set are written.
Result<nlohmann::json, EncodingError> browserTabCommandToJSON(const BrowserTabCommand& command) {
    if (command.volume) {
        if (auto error = nonFinite({{"volume", *command.volume}})) return fail(*error);
    }
    nlohmann::json j = nlohmann::json::object();
    j["id"] = command.id;
    j["kind"] = std::string(toString(command.kind));
    j["tabID"] = command.tabID;
    if (command.windowID) j["windowID"] = *command.windowID;
    if (command.volume) j["volume"] = *command.volume;
    if (command.isMuted) j["isMuted"] = *command.isMuted;
    return j;
}

Result<BrowserAudioTab, DecodingError> decodeBrowserAudioTab(const nlohmann::json& j) {
    // Input that is not a JSON object fails with an empty key.
    if (!j.is_object()) return fail(DecodingError{"", "expected an object"});
    QUON_TRY(id, readString(j, "id"));
    QUON_TRY(clientID, readString(j, "browserClientID"));
    QUON_TRY(family, readFamily(j, "browserFamily"));
    QUON_TRY(name, readString(j, "browserName"));
    QUON_TRY(tabID, readInteger(j, "tabID"));
    QUON_TRY(windowID, readInteger(j, "windowID"));
    QUON_TRY(title, readString(j, "title"));
    QUON_TRY(domain, readString(j, "domain"));
    QUON_TRY(url, readString(j, "url"));
    // favIconURL is optional, but when present it must be a string; null is rejected.
    std::optional<std::string> favIcon;
    if (const auto* f = find(j, "favIconURL")) {
        if (!f->is_string()) return fail(wrongType("favIconURL", "a string"));
        favIcon = f->get<std::string>();
    }
    QUON_TRY(audible, readBool(j, "isAudible"));
    QUON_TRY(muted, readBool(j, "isMuted"));
    // volume and maxVolume are not range-checked here; the constructor clamps them, so a stored
    // maximum of 3.0 decodes as 2.0.
    QUON_TRY(volume, readNumber(j, "volume"));
    QUON_TRY(maxVolume, readNumber(j, "maxVolume"));
    QUON_TRY(captured, readBool(j, "isCaptured"));
    QUON_TRY(rms, readNumber(j, "rmsLevel"));
    // The decoded fields go through the constructor, with rmsLevel narrowed to float, so
    // out-of-range values are clamped just as for a new tab.
    BrowserAudioTab tab(clientID, family, name, tabID, windowID, title, domain, url, favIcon, audible, muted, volume,
                        maxVolume, captured, static_cast<float>(rms));
    // The stored id must equal the derived browserClientID:tabID, so client c1 with tab 7 must
    // carry the id c1:7. Any other id fails, and the error names the expected one.
    if (tab.id != id) return fail(DecodingError{"id", "expected \"" + tab.id + "\""});
    return tab;
}

Result<ConnectedBrowserInfo, DecodingError> decodeConnectedBrowserInfo(const nlohmann::json& j) {
    if (!j.is_object()) return fail(DecodingError{"", "expected an object"});
    QUON_TRY(id, readString(j, "id"));
    QUON_TRY(family, readFamily(j, "browserFamily"));
    QUON_TRY(name, readString(j, "browserName"));
    QUON_TRY(version, readString(j, "extensionVersion"));
    QUON_TRY(tabCount, readInteger(j, "tabCount"));
    QUON_TRY(audibleCount, readInteger(j, "audibleCount"));
    QUON_TRY(lastSeenText, readString(j, "lastSeen"));
    // lastSeen must be text that parseISODate accepts; anything else is reported as the wrong
    // type.
    const auto lastSeen = parseISODate(lastSeenText);
    if (!lastSeen) return fail(wrongType("lastSeen", "an ISO 8601 date"));
    // The counts are stored as int, so they must be at least zero and at most the int maximum; -1,
    // or one past that maximum, fails.
    constexpr std::int64_t intMax = std::numeric_limits<int>::max();
    if (tabCount < 0 || tabCount > intMax) return fail(wrongType("tabCount", "a count"));
    if (audibleCount < 0 || audibleCount > intMax) return fail(wrongType("audibleCount", "a count"));
    ConnectedBrowserInfo info;
    info.id = std::move(id);
    info.browserFamily = family;
    info.browserName = std::move(name);
    info.extensionVersion = std::move(version);
    info.tabCount = static_cast<int>(tabCount);
    info.audibleCount = static_cast<int>(audibleCount);
    info.lastSeen = *lastSeen;
    return info;
}

Result<BrowserTabCommand, DecodingError> decodeBrowserTabCommand(const nlohmann::json& j) {
    if (!j.is_object()) return fail(DecodingError{"", "expected an object"});
    QUON_TRY(id, readString(j, "id"));
    QUON_TRY(kindText, readString(j, "kind"));
    const auto kind = browserTabCommandKindFromString(kindText);
    if (!kind) return fail(DecodingError{"kind", "unknown command kind \"" + kindText + "\""});
    QUON_TRY(tabID, readInteger(j, "tabID"));
    BrowserTabCommand c;
    c.id = std::move(id);
    c.kind = *kind;
    c.tabID = tabID;
    // Each optional field is read only when its key exists; a key holding null or the wrong type
    // fails the whole command instead of being skipped.
    if (find(j, "windowID")) {
        QUON_TRY(windowID, readInteger(j, "windowID"));
        c.windowID = windowID;
    }
    // The command's volume is neither range-checked nor clamped during decoding.
    if (find(j, "volume")) {
        QUON_TRY(volume, readNumber(j, "volume"));
        c.volume = volume;
    }
    if (find(j, "isMuted")) {
        QUON_TRY(isMuted, readBool(j, "isMuted"));
        c.isMuted = isMuted;
    }
    return c;
}

} // namespace quon
