/*
 * Checks the mixer value types. Transport kinds and EQ presets convert to and from exact raw text,
 * and AudioAppChannel derives its id and clamps pan. EQ bands clamp gain and are built from gain
 * lists, while custom presets trim their names and fix their gain count. AppEQOverride resolves to
 * bands and labels, and MixerSettings derives its DSP need and volume limit from its flags and
 * bands.
 */
#include "core/model/MixerModels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quon {
namespace {

TEST(AudioTransportKindTest, RawValuesAndSymbolsRoundTrip) {
    struct Row {
        AudioTransportKind kind;
        const char* raw;
        const char* symbol;
    };
    const Row rows[] = {{AudioTransportKind::builtIn, "builtIn", "laptopcomputer"},
                        {AudioTransportKind::bluetooth, "bluetooth", "airpodspro"},
                        {AudioTransportKind::usb, "usb", "cable.connector"},
                        {AudioTransportKind::airPlay, "airPlay", "airplayaudio"},
                        {AudioTransportKind::virtual_, "virtual", "waveform.path"},
                        {AudioTransportKind::aggregate, "aggregate", "square.stack.3d.up"},
                        {AudioTransportKind::other, "other", "hifispeaker"}};
    for (const Row& row : rows) {
        EXPECT_EQ(toString(row.kind), row.raw);
        EXPECT_EQ(symbolName(row.kind), row.symbol) << row.raw;
        EXPECT_EQ(parseAudioTransportKind(row.raw), row.kind) << row.raw;
    }
    // Raw text is case-sensitive, and the enumerator spelling virtual_ is not the raw value.
    EXPECT_EQ(parseAudioTransportKind("Bluetooth"), std::nullopt);
    EXPECT_EQ(parseAudioTransportKind("virtual_"), std::nullopt);
}

TEST(AudioAppChannelTest, IdRuleAndConstructionClamps) {
    struct Row {
        std::optional<std::string> id;
        std::string bundleID;
        std::vector<std::int32_t> pids;
        std::string expected;
    };
    // Without an explicit id, the bundle id is used. Without a bundle id, the id is pid- followed
    // by the first pid, or by 0 when there are none. A negative pid is kept, giving a double dash.
    const Row rows[] = {{std::nullopt, "", {812, 900}, "pid-812"},
                        {std::nullopt, "", {}, "pid-0"},
                        {std::nullopt, "", {-3}, "pid--3"},
                        {std::nullopt, "org.example.player", {812}, "org.example.player"},
                        {std::string("explicit"), "org.example.player", {812}, "explicit"}};
    for (const Row& row : rows) {
        AudioAppChannel channel(AudioAppChannelInit{.id = row.id, .pids = row.pids, .bundleID = row.bundleID});
        EXPECT_EQ(channel.id, row.expected);
    }

    AudioAppChannel loud(AudioAppChannelInit{.bundleID = "a", .volume = 1.7, .pan = 3});
    EXPECT_EQ(loud.volume, 1.7); // the record does not enforce the volume limit
    // Pan is held to -1..1, so 3 becomes 1 and -2 becomes -1.
    EXPECT_EQ(loud.pan, 1.0);
    EXPECT_EQ(AudioAppChannel(AudioAppChannelInit{.pan = -2}).pan, -1.0);

    // processObjectID and pid report the first entry of their lists, or 0 when the list is empty.
    EXPECT_EQ(loud.processObjectID(), 0u);
    EXPECT_EQ(loud.pid(), 0);
    AudioAppChannel grouped(AudioAppChannelInit{.processObjectIDs = {71, 72}, .pids = {812, 813}});
    EXPECT_EQ(grouped.processObjectID(), 71u);
    EXPECT_EQ(grouped.pid(), 812);
}

TEST(AudioAppChannelTest, IsModifiedUsesStrictThresholds) {
    struct Row {
        const char* label;
        AudioAppChannelInit init;
        bool modified;
    };
    // A channel counts as modified when volume leaves a small band around 1.0, when pan goes
    // beyond 0.02 in magnitude (0.02 itself is within, 0.021 is not), or when it is muted, routed
    // to a device, or given any EQ override except followGlobal. Tap and metering state alone do
    // not count.
    const Row rows[] = {
        {"neutral", {}, false},
        {"within thresholds", {.volume = 1.01, .pan = 0.02}, false},
        {"pan exactly at threshold", {.pan = -0.02}, false},
        {"volume beyond", {.volume = 1.1}, true},
        {"volume below", {.volume = 0.98}, true},
        {"pan beyond", {.pan = 0.021}, true},
        {"muted", {.isMuted = true}, true},
        {"routed", {.outputDeviceUID = std::string("usb-dac")}, true},
        {"bypass", {.eqOverride = AppEQOverride::bypass()}, true},
        {"follow global", {.eqOverride = AppEQOverride::followGlobal()}, false},
        {"meters only", {.isTapActive = true, .isMeteringActive = true, .rmsLevel = 0.5f}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(AudioAppChannel(row.init).isModified(), row.modified) << row.label;
    }
}

TEST(EQBandConfigTest, FrequencyLabels) {
    // Below 1000 Hz the label is the whole number truncated, so 999.9 gives 999. From 1000 up it
    // is in kilohertz, with a fraction only when present: 1500 gives 1.5k and 2000 gives 2k.
    const std::pair<double, const char*> rows[] = {{32, "32"},     {125, "125"}, {999.9, "999"}, {1000, "1k"},
                                                   {1500, "1.5k"}, {2000, "2k"}, {16000, "16k"}, {12500, "12.5k"}};
    for (const auto& [frequency, label] : rows) {
        EXPECT_EQ(EQBandConfig(0, frequency, 0).frequencyLabel(), label) << frequency;
    }
}

TEST(EQBandConfigTest, BandRuleClampsGainsAndLimitsCount) {
    // Gain is clamped to plus or minus 12 dB, so 20 becomes 12 and -30 becomes -12, while the
    // given Q is kept.
    const EQBandConfig band(3, 250, 20, 2.0);
    EXPECT_EQ(band.gainDB, 12.0);
    EXPECT_EQ(band.qFactor, 2.0);
    EXPECT_EQ(EQBandConfig(0, 32, -30).gainDB, -12.0);

    // makeBands takes at most ten gains and pairs each with the isoFrequencies entry at its index
    // and a Q of 1.41. It also clamps each gain. The eleventh value is dropped, and an empty list
    // gives no bands.
    const std::vector<double> eleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const auto bands = makeBands(eleven);
    ASSERT_EQ(bands.size(), 10u);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_EQ(bands[i].id, static_cast<int>(i));
        EXPECT_EQ(bands[i].frequencyHz, EQBandConfig::isoFrequencies[i]);
        EXPECT_EQ(bands[i].qFactor, 1.41);
    }
    EXPECT_EQ(bands[9].gainDB, 10.0);
    EXPECT_EQ(makeBands(std::vector<double>{-40, 3}), (std::vector<EQBandConfig>{{0, 32, -12}, {1, 64, 3}}));
    EXPECT_TRUE(makeBands(std::vector<double>{}).empty());
}

TEST(EQPresetTest, RawValuesTitlesAndGains) {
    // Every preset's raw text parses back to that preset, and its ten bands carry exactly its
    // gainsDB values in order.
    for (EQPreset preset : allEQPresets) {
        EXPECT_EQ(parseEQPreset(toString(preset)), preset);
        const auto bands = makeBands(preset);
        ASSERT_EQ(bands.size(), 10u);
        for (std::size_t i = 0; i < bands.size(); ++i)
            EXPECT_EQ(bands[i].gainDB, gainsDB(preset)[i]);
    }
    EXPECT_EQ(toString(EQPreset::studioReference), "studioReference");
    EXPECT_EQ(parseEQPreset("Flat"), std::nullopt);
    // title pairs two display texts, and the raw value studioReference differs from both of its
    // titles.
    EXPECT_EQ(title(EQPreset::flat), (BilingualText{"Flat", "Düz (Flat)"}));
    EXPECT_EQ(title(EQPreset::podcast), (BilingualText{"Podcast & Calls", "Podcast & Toplantı"}));
    EXPECT_EQ(title(EQPreset::studioReference), (BilingualText{"Studio Air", "Stüdyo Referans"}));
    EXPECT_EQ(gainsDB(EQPreset::lateNight)[9], -3.5);
    EXPECT_EQ(gainsDB(EQPreset::bassBoost)[2], 3.5);
}

TEST(CustomEQPresetTest, ConstructionNormalisesNameAndGains) {
    // A gain list that is not ten long becomes ten zeros, while ten gains are kept but clamped to
    // 12. The name is trimmed of surrounding whitespace, including no-break and ideographic
    // spaces, but inner spaces stay.
    const CustomEQPreset nine("p1", "  Evening\n", std::vector<double>(9, 4.0));
    EXPECT_EQ(nine.name, "Evening");
    EXPECT_EQ(nine.gainsDB, std::vector<double>(10, 0.0));

    const CustomEQPreset loud("p2", "\t\u00a0Loud \u3000", std::vector<double>(10, 20.0));
    EXPECT_EQ(loud.name, "Loud");
    EXPECT_EQ(loud.gainsDB, std::vector<double>(10, 12.0));

    EXPECT_EQ(CustomEQPreset("p3", " Two  words ", std::vector<double>(10, -1)).name, "Two  words");
    EXPECT_EQ(CustomEQPreset("p4", " \n ", {}).name, "");
    EXPECT_EQ(CustomEQPreset("p5", "Düz", {}).name, "Düz"); // multi-byte text at the end stays whole

    // Assigning gainsDB directly skips the constructor's count rule. makeBands then uses the three
    // gains as given and still clamps 20 to 12.
    CustomEQPreset decodedShape;
    decodedShape.gainsDB = {20, -1, 0};
    const auto bands = decodedShape.makeBands();
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].gainDB, 12.0);
}

TEST(AppEQOverrideTest, ResolveBandsAndLabels) {
    const std::vector<CustomEQPreset> customs = {CustomEQPreset("c1", "Desk", std::vector<double>(10, 2.0))};
    struct Row {
        const char* label;
        AppEQOverride value;
        std::optional<ResolvedEQBands> resolved;
        BilingualText shortLabel;
        bool isCustom;
    };
    // resolveBands gives nothing for followGlobal or an unknown custom id, and otherwise gives a
    // flag with bands. The flag is false for bypass and the flat preset, and true for lateNight
    // and a found custom preset. A custom override's short label is the preset's name, or a
    // generic Custom label when the id is missing.
    const Row rows[] = {
        {"followGlobal", AppEQOverride::followGlobal(), std::nullopt, {"System EQ", "Sistem EQ"}, false},
        {"bypass", AppEQOverride::bypass(), ResolvedEQBands{false, flatBands()}, {"Bypass", "Bypass"}, true},
        {"preset flat",
         AppEQOverride::preset(EQPreset::flat),
         ResolvedEQBands{false, flatBands()},
         {"Flat", "Düz (Flat)"},
         true},
        {"preset lateNight",
         AppEQOverride::preset(EQPreset::lateNight),
         ResolvedEQBands{true, makeBands(EQPreset::lateNight)},
         {"Late Night", "Gece Modu"},
         true},
        {"custom known",
         AppEQOverride::custom("c1"),
         ResolvedEQBands{true, customs[0].makeBands()},
         {"Desk", "Desk"},
         true},
        {"custom missing", AppEQOverride::custom("gone"), std::nullopt, {"Custom", "Özel"}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.value.resolveBands(customs), row.resolved) << row.label;
        EXPECT_EQ(row.value.shortLabel(customs), row.shortLabel) << row.label;
        EXPECT_EQ(row.value.isCustomOverride(), row.isCustom) << row.label;
    }
}

// Equality and hash compare both the kind and its payload, and the default value equals
// followGlobal.
TEST(AppEQOverrideTest, EqualityAndHashFollowCaseAndPayload) {
    EXPECT_EQ(AppEQOverride(), AppEQOverride::followGlobal());
    EXPECT_EQ(AppEQOverride::custom("a"), AppEQOverride::custom("a"));
    EXPECT_NE(AppEQOverride::custom("a"), AppEQOverride::custom("b"));
    EXPECT_NE(AppEQOverride::preset(EQPreset::flat), AppEQOverride::bypass());
    EXPECT_NE(AppEQOverride::preset(EQPreset::flat), AppEQOverride::followGlobal());
    EXPECT_NE(AppEQOverride::preset(EQPreset::flat), AppEQOverride::preset(EQPreset::podcast));
    const std::hash<AppEQOverride> hash;
    EXPECT_EQ(hash(AppEQOverride::custom("a")), hash(AppEQOverride::custom("a")));
    EXPECT_EQ(AppEQOverride::preset(EQPreset::podcast).presetValue(), EQPreset::podcast);
    EXPECT_EQ(AppEQOverride::bypass().presetValue(), std::nullopt);
    EXPECT_EQ(AppEQOverride::custom("x").customPresetID(), "x");
}

TEST(RecordsConstructionTest, PreferenceClampsPanAndSceneTrimsName) {
    // The preference clamps pan (-7 becomes -1) but keeps volume, and the scene name loses
    // surrounding newlines and spaces.
    const AppChannelPreference preference(1.4, true, -7, "dac");
    EXPECT_EQ(preference.pan, -1.0);
    EXPECT_EQ(preference.volume, 1.4);
    EXPECT_EQ(MixerScene(MixerSceneInit{.id = "s", .name = "\n Focus \r\n"}).name, "Focus");
}

TEST(MixerSettingsTest, DefaultsAndComputedMembers) {
    MixerSettings settings;
    EXPECT_TRUE(settings.eqEnabled);
    EXPECT_FALSE(settings.monoOutputEnabled);
    EXPECT_EQ(settings.activePreset, EQPreset::flat);
    EXPECT_EQ(settings.customBands, makeBands(EQPreset::flat));
    EXPECT_TRUE(settings.bluetoothCodecGuardEnabled);
    EXPECT_FALSE(settings.micNoiseShieldEnabled);
    EXPECT_FALSE(settings.safeBoostEnabled);
    EXPECT_TRUE(settings.globalShortcutsEnabled);
    EXPECT_TRUE(settings.autoSwitchDeviceProfile);
    // The defaults need no master DSP, and the channel volume limit is 1.0 until safe boost raises
    // it to 1.5.
    EXPECT_FALSE(settings.needsGlobalMasterDSP());
    EXPECT_EQ(settings.maxChannelVolume(), 1.0);

    settings.safeBoostEnabled = true;
    EXPECT_EQ(settings.maxChannelVolume(), 1.5);

    struct Row {
        bool eqEnabled;
        double gain;
        bool mono;
        bool nonFlat;
        bool needsDSP;
    };
    // A band counts as non-flat only while EQ is enabled and its gain is beyond 0.05 in magnitude
    // (0.05 is flat, 0.06 is not). The master DSP is needed for non-flat EQ or for mono output, so
    // mono alone needs it even with EQ off.
    const Row rows[] = {{true, 0.05, false, false, false}, {true, 0.06, false, true, true},
                        {true, -0.06, false, true, true},  {false, 12, false, false, false},
                        {false, 0, true, false, true},     {true, 0, true, false, true}};
    for (const Row& row : rows) {
        MixerSettings s;
        s.eqEnabled = row.eqEnabled;
        s.monoOutputEnabled = row.mono;
        s.customBands[7].gainDB = row.gain;
        EXPECT_EQ(s.hasNonFlatEQ(), row.nonFlat) << row.gain << " eq " << row.eqEnabled;
        EXPECT_EQ(s.needsGlobalMasterDSP(), row.needsDSP) << row.gain << " mono " << row.mono;
    }
}

} // namespace
} // namespace quon
