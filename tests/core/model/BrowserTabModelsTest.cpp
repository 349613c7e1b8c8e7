/*
 * Checks the browser tab models. It covers how a raw browser name, or a bundle identifier with an
 * application name, maps to a BrowserFamily. It covers how BrowserAudioTab clamps its numbers at
 * construction and decides whether it is modified. It also covers how tabs, connected-browser
 * records and tab commands encode to JSON and decode back strictly. makeTab builds one fixed tab,
 * so each case varies only the values it passes in.
 */
#include "core/model/BrowserTabModels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace quon {
namespace {

// Only the last five constructor arguments vary per call: muted, volume, maxVolume, captured and
// rms, in that order. The client id c1 and tab id 17 give the composed id checked below.
BrowserAudioTab makeTab(double volume, std::optional<double> maxVolume, bool captured, bool muted = false,
                        float rms = 0.0F) {
    return BrowserAudioTab("c1", BrowserFamily::chrome, "Google Chrome", 17, 3, "Title", "example.com",
                           "https://example.com/", std::nullopt, true, muted, volume, maxVolume, captured, rms);
}

// browserFamilyFrom trims surrounding whitespace, ignores case and takes the first rule that fits,
// so a name holding two family words lands in the earlier rule's family. A bare short token does
// not match when more letters follow it, as oprx and arcade show, and an empty name gives other.
TEST(BrowserFamilyTest, DetectionFollowsRuleOrder) {
    const struct {
        const char* raw;
        BrowserFamily expected;
    } cases[] = {
        {"  Opera GX \n", BrowserFamily::opera},
        {"opr", BrowserFamily::opera},
        {"oprx", BrowserFamily::other},
        {"Microsoft Edge", BrowserFamily::edge},
        {"edg", BrowserFamily::edge},
        {"chromium", BrowserFamily::chromium}, // before the "chrome" rule
        {"google-chrome", BrowserFamily::chrome},
        {"", BrowserFamily::other},
        {"Zen", BrowserFamily::firefox},
        {"LibreWolf", BrowserFamily::firefox},
        {"brave-chrome", BrowserFamily::brave}, // brave before chrome
        {"ARC", BrowserFamily::arc},
        {"arcade", BrowserFamily::other},
        {"company.thebrowser.Browser", BrowserFamily::arc},
        {"Vivaldi", BrowserFamily::vivaldi},
        {"opera-firefox", BrowserFamily::opera}, // opera is rule 1
        {"safari", BrowserFamily::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browserFamilyFrom(c.raw), c.expected) << '"' << c.raw << '"';
    }
}

// matches weighs the bundle identifier and the application name together, and the rule differs by
// family. An extra word after the name still matches for some families but not for others. The arc
// rows show that the name alone is not enough without the bundle. The other family does not match
// even a known bundle.
TEST(BrowserFamilyTest, ApplicationMatching) {
    const struct {
        BrowserFamily family;
        const char* bundle;
        const char* name;
        bool expected;
    } cases[] = {
        {BrowserFamily::firefox, "org.mozilla.nightly", "", true},
        {BrowserFamily::firefox, "", "Zen", true},
        {BrowserFamily::firefox, "", "Zenith", false},
        {BrowserFamily::firefox, "", "Zen Browser Beta", true},
        {BrowserFamily::arc, "", "Arc Browser", false},
        {BrowserFamily::arc, "company.thebrowser.browser", "Arc Browser", true},
        {BrowserFamily::chrome, "com.google.Chrome.canary", "", true},
        {BrowserFamily::chrome, "", "Google Chrome Canary", false},
        {BrowserFamily::opera, "", "Opera GX", true},
        {BrowserFamily::edge, "", "Microsoft Edge Beta", true},
        {BrowserFamily::chromium, "", "Chromium", true},
        {BrowserFamily::other, "com.google.chrome", "Browser", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.family, c.bundle, c.name), c.expected)
            << rawValue(c.family) << " / " << c.bundle << " / " << c.name;
    }
}

// How PulseAudio and PipeWire name the streams of real browsers on Linux: the executable (maybe
// as a path), the desktop entry or Flatpak id, the application name.
TEST(BrowserFamilyTest, LinuxIdentitiesOfRealBrowsersMatchTheirFamily) {
    const struct {
        const char* bundle;
        const char* name;
        BrowserFamily family;
    } cases[] = {
        {"chromium", "Chromium", BrowserFamily::chromium},
        {"chromium.desktop", "", BrowserFamily::chromium},
        {"chromium-browser", "", BrowserFamily::chromium},
        {"org.chromium.Chromium", "", BrowserFamily::chromium},
        {"/usr/lib/chromium/chromium", "", BrowserFamily::chromium},
        {"chrome", "", BrowserFamily::chrome},
        {"/opt/google/chrome/chrome", "", BrowserFamily::chrome},
        {"google-chrome.desktop", "", BrowserFamily::chrome},
        {"google-chrome-stable", "", BrowserFamily::chrome},
        {"com.google.Chrome", "", BrowserFamily::chrome},
        {"", "Google Chrome", BrowserFamily::chrome},
        {"brave", "", BrowserFamily::brave},
        {"brave-browser.desktop", "", BrowserFamily::brave},
        {"com.brave.Browser", "", BrowserFamily::brave},
        {"", "Brave", BrowserFamily::brave},
        {"firefox", "", BrowserFamily::firefox},
        {"firefox-esr", "", BrowserFamily::firefox},
        {"firefox-esr.desktop", "", BrowserFamily::firefox},
        {"firefox-bin", "", BrowserFamily::firefox},
        {"org.mozilla.firefox", "", BrowserFamily::firefox},
        {"org.mozilla.firefox.desktop", "", BrowserFamily::firefox},
        {"", "Firefox", BrowserFamily::firefox},
        {"", "Firefox ESR", BrowserFamily::firefox},
        {"microsoft-edge", "", BrowserFamily::edge},
        {"vivaldi-bin", "", BrowserFamily::vivaldi},
    };
    // Each identity is tried against every family, so a case passes only when exactly its own
    // family matches.
    for (const auto& c : cases) {
        for (const auto f : browserFamilyAllCases) {
            // Only its own family; "chromium" must not also land under Chrome.
            EXPECT_EQ(matches(f, c.bundle, c.name), f == c.family)
                << rawValue(f) << " / " << c.bundle << " / " << c.name;
        }
    }
    // Not browsers, or not these browsers.
    for (const char* other :
         {"chromedriver", "firefox-helper", "pacat", "speech-dispatcher", "chrome-remote-desktop"}) {
        // Helper and tool executables whose names begin like a browser's must match no family at
        // all.
        for (const auto f : browserFamilyAllCases)
            EXPECT_FALSE(matches(f, other, "")) << other;
    }
}

// rawValue and browserFamilyFromRawValue must invert each other for every family, while
// displayName gives separate human-facing text.
TEST(BrowserFamilyTest, RawValuesAndNamesRoundTrip) {
    ASSERT_EQ(browserFamilyAllCases.front(), BrowserFamily::chrome);
    ASSERT_EQ(browserFamilyAllCases.back(), BrowserFamily::other);
    for (const auto f : browserFamilyAllCases) {
        EXPECT_EQ(browserFamilyFromRawValue(rawValue(f)), f);
    }
    EXPECT_EQ(displayName(BrowserFamily::brave), "Brave Browser");
    EXPECT_EQ(displayName(BrowserFamily::other), "Browser");
    EXPECT_FALSE(browserFamilyFromRawValue("Chrome").has_value()); // raw values are exact
}

// Volume is clamped at zero and at maxVolume. With no explicit maximum, maxVolume is 1.5 for a
// captured tab and 1.0 otherwise, and an explicit maximum is held between 1.0 and 2.0. rmsLevel is
// clamped to 0..1. For example, 3.0 captured becomes 1.5, 1.8 with maximum 5.0 stays 1.8 under a
// maximum of 2.0, and rms 1.7 becomes 1.0.
TEST(BrowserAudioTabTest, ConstructionNormalises) {
    const struct {
        double volume;
        std::optional<double> maxVolume;
        bool captured;
        float rms;
        double expectedVolume;
        double expectedMax;
        float expectedRms;
    } cases[] = {
        {3.0, std::nullopt, true, 0.2F, 1.5, 1.5, 0.2F},   {1.2, std::nullopt, false, 0.2F, 1.0, 1.0, 0.2F},
        {1.8, 5.0, false, 0.2F, 1.8, 2.0, 0.2F},           {0.7, 0.5, true, 0.2F, 0.7, 1.0, 0.2F},
        {-1.0, std::nullopt, false, 1.7F, 0.0, 1.0, 1.0F}, {0.5, std::nullopt, false, -0.3F, 0.5, 1.0, 0.0F},
    };
    for (const auto& c : cases) {
        const auto tab = makeTab(c.volume, c.maxVolume, c.captured, false, c.rms);
        EXPECT_DOUBLE_EQ(tab.volume, c.expectedVolume) << c.volume;
        EXPECT_DOUBLE_EQ(tab.maxVolume, c.expectedMax) << c.volume;
        EXPECT_FLOAT_EQ(tab.rmsLevel, c.expectedRms) << c.volume;
    }
    // The id joins the client id and the tab id with a colon.
    EXPECT_EQ(makeTab(1, std::nullopt, false).id, "c1:17");
}

// isModified allows a small tolerance around full volume: 1.01 counts as unchanged, but 0.98 does
// not. Muting alone makes a tab modified.
TEST(BrowserAudioTabTest, IsModifiedIgnoresSmallDeviations) {
    EXPECT_FALSE(makeTab(1.01, std::nullopt, true).isModified());
    EXPECT_FALSE(makeTab(1.0, std::nullopt, false).isModified());
    EXPECT_TRUE(makeTab(0.98, std::nullopt, false).isModified());
    EXPECT_TRUE(makeTab(1.0, std::nullopt, false, /*muted*/ true).isModified());
}

// Encoding returns a status-or-value. Absent optionals are left out of the JSON rather than
// written as null, and decoding the result gives back an equal record.
TEST(BrowserTabModelsJsonTest, RecordsRoundTripAndOmitAbsentOptionals) {
    auto tab = makeTab(0.5, 2.0, true, true, 0.25F);
    auto tabJson = browserAudioTabToJSON(tab).value();
    EXPECT_FALSE(tabJson.contains("favIconURL"));
    EXPECT_EQ(tabJson["tabID"], 17);
    auto tabBack = decodeBrowserAudioTab(tabJson);
    ASSERT_TRUE(tabBack.ok()) << tabBack.error().message();
    EXPECT_EQ(tabBack.value(), tab);
    tab.favIconURL = "https://example.com/i.png";
    auto withIcon = decodeBrowserAudioTab(browserAudioTabToJSON(tab).value());
    ASSERT_TRUE(withIcon.ok());
    EXPECT_EQ(withIcon.value(), tab);

    ConnectedBrowserInfo info{"c1",
                              BrowserFamily::firefox,
                              "Firefox",
                              "2.1.0",
                              3,
                              1,
                              ManualClock::defaultStart() + std::chrono::milliseconds(1250)};
    // lastSeen is written as UTC text with fractional seconds. Decoding accepts another offset and
    // converts it to the same instant, as the edited value below shows.
    auto infoJson = connectedBrowserInfoToJSON(info).value();
    EXPECT_EQ(infoJson["lastSeen"], "2026-01-01T00:00:01.25Z");
    auto infoBack = decodeConnectedBrowserInfo(infoJson);
    ASSERT_TRUE(infoBack.ok()) << infoBack.error().message();
    EXPECT_EQ(infoBack.value(), info);
    infoJson["lastSeen"] = "2026-01-01T03:00:01.25+03:00";
    EXPECT_EQ(decodeConnectedBrowserInfo(infoJson).value().lastSeen, info.lastSeen);

    // With its three optionals empty, the command writes only id, kind and tabID. The dump lists
    // keys in sorted order because nlohmann::json objects keep them sorted by default.
    BrowserTabCommand bare{"x1", BrowserTabCommandKind::focusTab, 5, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(browserTabCommandToJSON(bare).value().dump(), R"({"id":"x1","kind":"focusTab","tabID":5})");
    BrowserTabCommand full{"x2", BrowserTabCommandKind::setMute, 5, 9, 0.25, true};
    auto fullBack = decodeBrowserTabCommand(browserTabCommandToJSON(full).value());
    ASSERT_TRUE(fullBack.ok());
    EXPECT_EQ(fullBack.value(), full);

    // NaN cannot be written as JSON: encoding fails instead of writing null.
    full.volume = std::nan("");
    EXPECT_FALSE(browserTabCommandToJSON(full).ok());
    tab.volume = std::nan("");
    ASSERT_FALSE(browserAudioTabToJSON(tab).ok());
    // codingPath names the member that could not be encoded.
    EXPECT_EQ(browserAudioTabToJSON(tab).error().codingPath, "volume");
}

// Decoding is strict. It rejects a missing or wrongly typed member, null for an optional that must
// be absent instead, a composed id that disagrees with the tab id, unknown enum text, a
// non-integral tab number, a time that is out of range or lacks a zone, and a negative count.
TEST(BrowserTabModelsJsonTest, StrictDecodingRejectsBadDocuments) {
    const auto goodTab = browserAudioTabToJSON(makeTab(1, std::nullopt, false)).value();
    const auto goodCommand = browserTabCommandToJSON(BrowserTabCommand{"x", BrowserTabCommandKind::setVolume, 1,
                                                                       std::nullopt, 0.5, std::nullopt})
                                 .value();
    const auto goodInfo =
        connectedBrowserInfoToJSON(ConnectedBrowserInfo{"c", BrowserFamily::chrome, "n", "v", 0, 0, {}}).value();
    struct Case {
        const char* what;
        nlohmann::json doc;
        int which; // 0 tab, 1 command, 2 info
    };
    // edit works on a copy of a valid document and sets one key, or removes it when given a
    // discarded value. Each case therefore differs from a good document in exactly one place.
    auto edit = [](nlohmann::json j, const char* key, nlohmann::json v) {
        if (v.is_discarded())
            j.erase(key);
        else
            j[key] = std::move(v);
        return j;
    };
    // A discarded json value is the marker that tells edit to remove the key.
    const nlohmann::json erase(nlohmann::json::value_t::discarded);
    const Case cases[] = {
        {"tab missing title", edit(goodTab, "title", erase), 0},
        {"tab id inconsistent", edit(goodTab, "id", "c1:18"), 0},
        {"tab volume as string", edit(goodTab, "volume", "1"), 0},
        {"tab unknown family", edit(goodTab, "browserFamily", "netscape"), 0},
        {"tab favicon null", edit(goodTab, "favIconURL", nullptr), 0},
        {"tab id as float", edit(goodTab, "tabID", 17.5), 0},
        {"not an object", nlohmann::json::array(), 0},
        {"unknown kind", edit(goodCommand, "kind", "setPan"), 1},
        {"muted as number", edit(goodCommand, "isMuted", 1), 1},
        {"volume null", edit(goodCommand, "volume", nullptr), 1},
        {"bad date", edit(goodInfo, "lastSeen", "2026-13-01T00:00:00Z"), 2},
        {"date without zone", edit(goodInfo, "lastSeen", "2026-01-01T00:00:00"), 2},
        // Instants a nanosecond clock cannot hold are refused, never wrapped into some other date.
        {"date after 2261", edit(goodInfo, "lastSeen", "9999-12-31T23:59:59Z"), 2},
        {"date before 1678", edit(goodInfo, "lastSeen", "1000-01-01T00:00:00Z"), 2},
        {"negative count", edit(goodInfo, "tabCount", -1), 2},
    };
    // which selects the decoder, and any case that still decodes fails the test under its label.
    for (const auto& c : cases) {
        bool ok = true;
        if (c.which == 0) ok = decodeBrowserAudioTab(c.doc).ok();
        if (c.which == 1) ok = decodeBrowserTabCommand(c.doc).ok();
        if (c.which == 2) ok = decodeConnectedBrowserInfo(c.doc).ok();
        EXPECT_FALSE(ok) << c.what;
    }
}

} // namespace
} // namespace quon
