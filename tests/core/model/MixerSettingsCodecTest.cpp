/*
 * Checks the JSON codec for mixer settings and for audio device records against literal documents.
 * decodeMixerSettings takes text and returns a result that is either a value or a DecodingError
 * made of a coding path and a description; encodeMixerSettings turns a value back into pretty or
 * compact text. The decoding tests cover defaults for missing or null keys, which stored values
 * are clamped and which are kept, the tagged form of per-app EQ overrides, and the exact path of
 * each failure. The encoding tests cover round trips in both layouts, sorted keys, omitted
 * optionals and non-finite numbers. The AudioDeviceInfo tests need all ten keys on decode.
 */
#include "core/model/MixerSettingsCodec.h"

#include "core/model/MixerSettingsFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

namespace quon {

// Defined in the error type's namespace so GoogleTest's printer finds it by argument-dependent
// lookup; a failed comparison of two DecodingError values then prints their messages.
void PrintTo(const DecodingError& error, std::ostream* out) { *out << error.message(); }

namespace {

using nlohmann::json;

// The top-level member names of a pretty-printed document, in the order they are written.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    // Matches a line that starts with exactly two spaces and then a quote. In a pretty-printed
    // document only top-level members have that indent. For example, `  "eqEnabled": true,` yields
    // eqEnabled, while `    "pan": 0` fails because its third character is a space, not a quote.
    const std::regex member(R"re(^  "([^"]+)":)re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // Group 1 is the member name without its quotes; lines that are not top-level members are
        // skipped.
        if (std::regex_search(line, match, member)) keys.push_back(match[1]);
    }
    return keys;
}

// Besides comparing with a default-constructed value, the test pins each default explicitly, so a
// change to the defaults themselves fails here and not only in the equality check.
TEST(MixerSettingsCodecTest, EmptyObjectDecodesToTheFreshInstallationDefaults) {
    const auto decoded = decodeMixerSettings("{}");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const MixerSettings& s = decoded.value();
    EXPECT_EQ(s, MixerSettings{});
    EXPECT_TRUE(s.eqEnabled);
    EXPECT_FALSE(s.monoOutputEnabled);
    EXPECT_EQ(s.activePreset, EQPreset::flat);
    EXPECT_EQ(s.activeCustomPresetID, std::nullopt);
    // The default custom EQ has ten bands; the last one sits at 16000 Hz with zero gain and Q
    // 1.41.
    ASSERT_EQ(s.customBands.size(), 10u);
    EXPECT_EQ(s.customBands[9], EQBandConfig(9, 16000, 0, 1.41));
    EXPECT_TRUE(s.bluetoothCodecGuardEnabled);
    EXPECT_FALSE(s.micNoiseShieldEnabled);
    EXPECT_FALSE(s.safeBoostEnabled);
    EXPECT_TRUE(s.globalShortcutsEnabled);
    EXPECT_TRUE(s.autoSwitchDeviceProfile);
    EXPECT_TRUE(s.customEQPresets.empty() && s.appPreferences.empty() && s.deviceEQPresets.empty() &&
                s.deviceProfiles.empty() && s.scenes.empty());
}

// An explicit null counts as missing. eqEnabled stays at its default true, and scenes and
// activeCustomPresetID stay empty. The unknown futureSetting is ignored rather than rejected, and
// only the two keys with real values move away from the defaults.
TEST(MixerSettingsCodecTest, TopLevelTakesDefaultsForMissingOrNullKeysOnly) {
    const auto decoded = decodeMixerSettings(R"({"safeBoostEnabled": true, "eqEnabled": null, "scenes": null,
        "activeCustomPresetID": null, "futureSetting": [1, 2], "monoOutputEnabled": true})");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    MixerSettings expected;
    expected.safeBoostEnabled = true;
    expected.monoOutputEnabled = true;
    EXPECT_EQ(decoded.value(), expected);
}

// A preference object with no members decodes to the default preference (volume 1.0). Pan is
// clamped to the range -1 to 1, so 3 becomes 1.0 and -9.5 becomes -1.0. Volume 1.7 passes through
// unchanged.
TEST(MixerSettingsCodecTest, ChannelPreferencesAreTolerantAndClampOnlyPan) {
    const auto decoded = decodeMixerSettings(R"({"appPreferences": {
        "empty": {},
        "wide": {"pan": 3, "volume": 1.7},
        "left": {"pan": -9.5, "isMuted": true, "outputDeviceUID": "dac", "eqOverride": {"custom": {"_0": "c9"}}}}})");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const auto& prefs = decoded.value().appPreferences;
    EXPECT_EQ(prefs.at("empty"), AppChannelPreference());
    EXPECT_EQ(prefs.at("empty").volume, 1.0);
    EXPECT_EQ(prefs.at("wide").pan, 1.0);
    EXPECT_EQ(prefs.at("wide").volume, 1.7);
    // The constructor arguments here are volume, muted flag, pan, output device uid and EQ
    // override. The missing volume takes its default 1.0, and the pan of -9.5 arrives clamped.
    EXPECT_EQ(prefs.at("left"), AppChannelPreference(1.0, true, -1.0, "dac", AppEQOverride::custom("c9")));
}

// Channel ceilings come in clamped to 0 to 1.5: -1 becomes 0, 7 becomes 1.5, and 0.6 is kept.
// heldMicLevel is clamped to at most 1.0, so 2 becomes 1.0.
TEST(MixerSettingsCodecTest, LevelsOutOfRangeComeInAtTheNearestLevel) {
    const auto decoded = decodeMixerSettings(R"({"channelCeilings": {"a": -1, "b": 7, "c": 0.6}, "heldMicLevel": 2})");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value().channelCeilings, (std::map<std::string, double>{{"a", 0}, {"b", 1.5}, {"c", 0.6}}));
    EXPECT_EQ(decoded.value().heldMicLevel, 1.0) << "an input level is at most full scale";
}

// Unlike pan and levels, EQ values are not clamped: gain 30 dB and Q 9 survive. The id 7.0 is
// accepted as the integer 7 because it has no fractional part, and 1e3 is read as 1000 Hz. Names
// keep their surrounding spaces.
TEST(MixerSettingsCodecTest, DecodingKeepsStoredValuesAsTheyAre) {
    const auto decoded = decodeMixerSettings(R"({
        "customBands": [{"id": 0, "frequencyHz": 40, "gainDB": 30, "qFactor": 9}, {"id": 7.0, "frequencyHz": 1e3, "gainDB": -20, "qFactor": 1}],
        "customEQPresets": [{"id": "p", "name": "  spaced  ", "gainsDB": [20, 0, -1]}],
        "scenes": [{"id": "s", "name": " Night ", "eqEnabled": true, "monoOutputEnabled": false, "activePreset": "flat",
                    "customBands": [], "safeBoostEnabled": false, "appPreferences": {}, "outputDeviceUID": null}]})");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const MixerSettings& s = decoded.value();
    ASSERT_EQ(s.customBands.size(), 2u);
    EXPECT_EQ(s.customBands[0].gainDB, 30.0);
    EXPECT_EQ(s.customBands[1].id, 7);
    EXPECT_EQ(s.customBands[1].gainDB, -20.0);
    EXPECT_EQ(s.customEQPresets[0].name, "  spaced  ");
    EXPECT_EQ(s.customEQPresets[0].gainsDB, (std::vector<double>{20, 0, -1}));
    // A custom preset with three gains yields three bands, not the default ten.
    EXPECT_EQ(s.customEQPresets[0].makeBands().size(), 3u);
    EXPECT_EQ(s.scenes[0].name, " Night ");
    // A scene's outputDeviceUID given as null becomes an empty optional, not a decoding error.
    EXPECT_EQ(s.scenes[0].outputDeviceUID, std::nullopt);
    EXPECT_TRUE(s.scenes[0].customBands.empty());
}

// An override is an object whose single recognised key names the case. Cases with a payload carry
// it under "_0". Unrecognised sibling members such as "note", and extra members inside the case's
// own object, do not count and are ignored.
TEST(MixerSettingsCodecTest, EqOverrideForms) {
    struct Row {
        const char* json;
        AppEQOverride expected;
    };
    const Row rows[] = {
        {R"({"followGlobal": {}})", AppEQOverride::followGlobal()},
        {R"({"bypass": {}})", AppEQOverride::bypass()},
        {R"({"bypass": {"ignored": 1}, "note": "unrecognised members do not count"})", AppEQOverride::bypass()},
        {R"({"preset": {"_0": "lateNight"}})", AppEQOverride::preset(EQPreset::lateNight)},
        {R"({"custom": {"_0": "c-1"}})", AppEQOverride::custom("c-1")},
    };
    for (const Row& row : rows) {
        // Splices the row's override into the preference of app "a"; the closing "}}}" ends that
        // preference, appPreferences and the root object.
        const auto decoded =
            decodeMixerSettings(R"({"appPreferences": {"a": {"eqOverride": )" + std::string(row.json) + "}}}");
        ASSERT_TRUE(decoded.ok()) << row.json << ": " << decoded.error().message();
        EXPECT_EQ(decoded.value().appPreferences.at("a").eqOverride, row.expected) << row.json;
    }
}

// Every row must make the whole decode fail, with no partial value. Paths join object members with
// dots and array elements with [index], and the "_0" payload appears as a member. Rows without a
// path are parse errors whose wording comes from the JSON parser, so only a substring is checked.
TEST(MixerSettingsCodecTest, InvalidDocumentsFailAsAWhole) {
    // Every required scene member except id and name, so a row can leave out name or set it to
    // null and get exactly that error.
    const std::string scene =
        R"("eqEnabled": true, "monoOutputEnabled": false, "activePreset": "flat", "customBands": [],
                                 "safeBoostEnabled": false, "appPreferences": {})";
    // Leaves out monoOutputEnabled on purpose, so that the deviceProfiles row fails on that key.
    const std::string profile = R"("eqEnabled": true, "activePreset": "flat", "customBands": [])";
    struct Row {
        std::string document;
        std::string path;
        std::string description; // exact when the path is given, else a substring
    };
    // Shared by three different shapes: two recognised keys, no keys, and a key that matches only
    // if case is ignored ("Bypass"). All of these count as having other than one recognised key.
    const std::string keyCount = "Invalid number of keys found, expected one.";
    const Row rows[] = {
        {"{", "", "not valid JSON"},
        {"", "", "not valid JSON"},
        {"[]", "", "Expected to decode Dictionary"},
        {R"({"activePreset": "nope"})", "activePreset", "Cannot initialize EQPreset from invalid String value nope"},
        {R"({"activePreset": "Flat"})", "activePreset", "Cannot initialize EQPreset from invalid String value Flat"},
        {R"({"eqEnabled": "yes"})", "eqEnabled", "Expected to decode Bool but found a string instead."},
        {R"({"eqEnabled": 1})", "eqEnabled", "Expected to decode Bool but found a number instead."},
        {R"({"scenes": {}})", "scenes", "Expected to decode Array but found a dictionary instead."},
        {R"({"activeCustomPresetID": 5})", "activeCustomPresetID",
         "Expected to decode String but found a number instead."},
        {R"({"scenes": [{"id": "s", )" + scene + "}]}", "scenes[0]", "No value associated with key \"name\"."},
        {R"({"scenes": [{"id": "s", "name": null, )" + scene + "}]}", "scenes[0].name",
         "Expected a value but found null instead."},
        {R"({"appPreferences": {"a": {"eqOverride": {"preset": {"_0": "flat"}, "bypass": {}}}}})",
         "appPreferences.a.eqOverride", keyCount},
        {R"({"appPreferences": {"a": {"eqOverride": {}}}})", "appPreferences.a.eqOverride", keyCount},
        {R"({"appPreferences": {"a": {"eqOverride": {"Bypass": {}}}}})", "appPreferences.a.eqOverride", keyCount},
        {R"({"appPreferences": {"a": {"eqOverride": {"preset": {"_0": "loud"}}}}})",
         "appPreferences.a.eqOverride.preset._0", "Cannot initialize EQPreset from invalid String value loud"},
        {R"({"appPreferences": {"a": {"eqOverride": {"preset": {}}}}})", "appPreferences.a.eqOverride.preset",
         "No value associated with key \"_0\"."},
        {R"({"appPreferences": {"a": {"eqOverride": {"bypass": null}}}})", "appPreferences.a.eqOverride.bypass",
         "Expected to decode Dictionary but found null instead."},
        {R"({"appPreferences": {"a": {"eqOverride": "bypass"}}})", "appPreferences.a.eqOverride",
         "Expected to decode Dictionary but found a string instead."},
        {R"({"appPreferences": {"a": {"volume": "loud"}}})", "appPreferences.a.volume",
         "Expected to decode Double but found a string instead."},
        {R"({"appPreferences": {"a": 1}})", "appPreferences.a",
         "Expected to decode Dictionary but found a number instead."},
        {R"({"customBands": [{"id": 0, "frequencyHz": 32, "gainDB": 0}]})", "customBands[0]",
         "No value associated with key \"qFactor\"."},
        {R"({"customBands": [{"id": 1.5, "frequencyHz": 32, "gainDB": 0, "qFactor": 1}]})", "customBands[0].id",
         "Parsed JSON number <1.5> does not fit in Int."},
        {R"({"customBands": [{"id": 4294967296, "frequencyHz": 32, "gainDB": 0, "qFactor": 1}]})", "customBands[0].id",
         "Parsed JSON number <4294967296> does not fit in Int."},
        {R"({"customBands": [{"id": "1", "frequencyHz": 32, "gainDB": 0, "qFactor": 1}]})", "customBands[0].id",
         "Expected to decode Int but found a string instead."},
        {R"({"customEQPresets": [{"id": "p", "name": "n"}]})", "customEQPresets[0]",
         "No value associated with key \"gainsDB\"."},
        {R"({"customEQPresets": [{"id": "p", "name": "n", "gainsDB": [1, "2"]}]})", "customEQPresets[0].gainsDB[1]",
         "Expected to decode Double but found a string instead."},
        {R"({"deviceEQPresets": {"dac": "nope"}})", "deviceEQPresets.dac",
         "Cannot initialize EQPreset from invalid String value nope"},
        {R"({"deviceProfiles": {"dac": {)" + profile + "}}}", "deviceProfiles.dac",
         "No value associated with key \"monoOutputEnabled\"."},
        {R"({"scenes": [{"id": "s", "name": "n", "shortcut": {"keyCode": 18}, )" + scene + "}]}", "scenes[0].shortcut",
         "hot key: missing \"carbonModifiers\""},
        {R"({"lockedChannelIDs": ["a", 1]})", "lockedChannelIDs[1]",
         "Expected to decode String but found a number instead."},
        {R"({"channelCeilings": {"a": "60%"}})", "channelCeilings.a",
         "Expected to decode Double but found a string instead."},
    };
    for (const Row& row : rows) {
        const auto decoded = decodeMixerSettings(row.document);
        ASSERT_FALSE(decoded.ok()) << row.document;
        // An empty path means the description is matched against debugDescription as a substring;
        // otherwise path and description must both be equal.
        if (row.path.empty()) {
            EXPECT_NE(decoded.error().debugDescription.find(row.description), std::string::npos)
                << row.document << " -> " << decoded.error().message();
        } else {
            EXPECT_EQ(decoded.error(), (DecodingError{row.path, row.description})) << row.document;
        }
    }
}

// The same rich value is encoded pretty and compact. Only the pretty text contains newlines, and
// both texts must decode back to a value equal to the original.
TEST(MixerSettingsCodecTest, RichSettingsRoundTripInBothLayouts) {
    const MixerSettings rich = test::richMixerSettings();
    for (bool pretty : {true, false}) {
        const auto text = encodeMixerSettings(rich, pretty);
        ASSERT_TRUE(text.ok()) << text.error().message();
        EXPECT_EQ(text.value().find('\n') != std::string::npos, pretty);
        const auto decoded = decodeMixerSettings(text.value());
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        EXPECT_EQ(decoded.value(), rich);
    }
}

// Defaults encode to exactly these fourteen top-level keys in sorted order. Unset optionals such
// as activeCustomPresetID are left out rather than written as null, which the search for "null"
// also checks.
TEST(MixerSettingsCodecTest, DocumentShapeSortedKeysNoNullsAndTaggedOverrides) {
    const auto defaults = encodeMixerSettings(MixerSettings{}, true);
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(topLevelKeys(defaults.value()),
              (std::vector<std::string>{"activePreset", "appPreferences", "autoSwitchDeviceProfile",
                                        "bluetoothCodecGuardEnabled", "customBands", "customEQPresets",
                                        "deviceEQPresets", "deviceProfiles", "eqEnabled", "globalShortcutsEnabled",
                                        "micNoiseShieldEnabled", "monoOutputEnabled", "safeBoostEnabled", "scenes"}));
    EXPECT_EQ(defaults.value().find("null"), std::string::npos);

    const auto rich = encodeMixerSettings(test::richMixerSettings(), false);
    ASSERT_TRUE(rich.ok());
    const std::string& text = rich.value();
    EXPECT_EQ(text.find("null"), std::string::npos);
    // In compact form a preference's members come out sorted (eqOverride, isMuted,
    // outputDeviceUID, pan, volume), with no spaces. A preset override is written as
    // {"preset":{"_0":...}}.
    EXPECT_NE(
        text.find(
            R"({"eqOverride":{"preset":{"_0":"lateNight"}},"isMuted":false,"outputDeviceUID":"usb-dac","pan":-0.25,"volume":1.35})"),
        std::string::npos);
    EXPECT_NE(text.find(R"("eqOverride":{"bypass":{}})"), std::string::npos);
    EXPECT_NE(text.find(R"("eqOverride":{"followGlobal":{}})"), std::string::npos);
    EXPECT_NE(text.find(R"("eqOverride":{"custom":{"_0":"custom-1"}})"), std::string::npos);
    // Doubles are written with a fractional part (32.0, 1.0), while the integer band id is written
    // as 0.
    EXPECT_NE(text.find(R"({"frequencyHz":32.0,"gainDB":-2.5,"id":0,"qFactor":1.41})"), std::string::npos);
    EXPECT_NE(text.find(R"({"gainsDB":[1.0,2.0,3.0],"id":"custom-2","name":"Three bands"})"), std::string::npos);
    EXPECT_NE(text.find("Akşam dinleme"), std::string::npos); // UTF-8, not \u escapes
    // The bare scene has no optional keys at all.
    EXPECT_NE(text.find(R"({"activePreset":"flat","appPreferences":{},"customBands":[)"), std::string::npos);
}

// A NaN or an infinity cannot be written as a JSON number, so encoding fails and names the field.
// The app key "org.example.player" goes into the path as is, dots included.
TEST(MixerSettingsCodecTest, NonFiniteNumbersAreAnEncodingError) {
    MixerSettings s;
    s.appPreferences["org.example.player"].volume = std::numeric_limits<double>::quiet_NaN();
    const auto encoded = encodeMixerSettings(s);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().codingPath, "appPreferences.org.example.player.volume");

    MixerSettings bands;
    bands.customBands[3].gainDB = std::numeric_limits<double>::infinity();
    ASSERT_FALSE(encodeMixerSettings(bands).ok());
    // Index 3 of the ten default bands appears in the path as [3].
    EXPECT_EQ(encodeMixerSettings(bands).error().codingPath, "customBands[3].gainDB");
}

// The largest 32-bit id, 4294967295, round-trips. The enumerator virtual_ is written as "virtual",
// and all ten members are written.
TEST(AudioDeviceInfoCodecTest, AllTenKeysRequired) {
    const AudioDeviceInfo device{.id = 4294967295u,
                                 .uid = "usb-dac",
                                 .name = "USB DAC",
                                 .transport = AudioTransportKind::virtual_,
                                 .hasInput = false,
                                 .hasOutput = true,
                                 .sampleRate = 48000,
                                 .isDefaultOutput = true,
                                 .isDefaultInput = false,
                                 .isSystemAlertOutput = true};
    const auto encoded = audioDeviceInfoToJSON(device);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(encoded.value().size(), 10u);
    EXPECT_EQ(encoded.value().at("transport"), "virtual");
    const auto decoded = decodeAudioDeviceInfo(encoded.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), device);

    // Removes each key in turn from a fresh copy; the decode must fail for every one of the ten.
    for (const auto& [key, ignored] : encoded.value().items()) {
        json missing = encoded.value();
        missing.erase(key);
        EXPECT_FALSE(decodeAudioDeviceInfo(missing).ok()) << key;
    }
    json tooLarge = encoded.value();
    // One past the 32-bit range is rejected rather than wrapped.
    tooLarge["id"] = 4294967296ull;
    EXPECT_FALSE(decodeAudioDeviceInfo(tooLarge).ok());
    json unknownTransport = encoded.value();
    unknownTransport["transport"] = "firewire";
    EXPECT_EQ(decodeAudioDeviceInfo(unknownTransport).error().codingPath, "transport");
}

} // namespace
} // namespace quon
