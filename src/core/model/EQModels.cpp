/*
 * Holds the ten-band equaliser's built-in presets in one table that maps each preset to its raw
 * string, its two titles and its ten gains, and builds band lists from those gains or from user
 * gains. Every band list passes through makeBands, which clamps each gain to ±12 dB. AppEQOverride
 * resolves a channel's choice against the user's presets, looking custom presets up by id. The
 * hash combines only the payload the current case exposes, so values that compare equal hash
 * equal.
 */
#include "core/model/EQModels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/model/MixerModels.h"

namespace quon {

namespace {

// Both limits come from one constant, so a gain of 15 becomes 12 and −20 becomes −12.
double clampGain(double gain) { return std::clamp(gain, -EQBandConfig::gainLimitDB, EQBandConfig::gainLimitDB); }

// Formats with printf rules; used instead of integer casts so that any decoded frequency, however
// large, formats without undefined behaviour.
std::string formatNumber(const char* format, double value) {
    char buffer[512];
    // snprintf returns the length the full output would need, which can exceed the buffer.
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    // A negative length means a formatting error, which yields an empty label.
    if (length < 0) return {};
    // Longer output is cut to the 511 characters the buffer holds, not counting the terminator.
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
}

// One built-in preset: its enum value, its raw string and id, its titles in the two languages of
// BilingualText, and its gains for bands 0 to 9.
struct PresetRow {
    EQPreset preset;
    std::string_view raw;
    std::string_view titleEN;
    std::string_view titleTR;
    std::array<double, EQBandConfig::bandCount> gains;
};

// The size follows allEQPresets, so adding a preset without a row fails to compile, and the rows
// are listed in enum order.
constexpr std::array<PresetRow, allEQPresets.size()> presetRows = {{
    {EQPreset::flat, "flat", "Flat", "Düz (Flat)", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {EQPreset::bassBoost, "bassBoost", "Deep Bass", "Derin Bas", {6, 5, 3.5, 1, 0, 0, 0.5, 1, 1.5, 1}},
    {EQPreset::vocalClarity, "vocalClarity", "Vocal Clarity", "Net Vokal", {-2.5, -2, -1, 0.5, 2.5, 4, 4.5, 3, 1, 0}},
    {EQPreset::podcast,
     "podcast",
     "Podcast & Calls",
     "Podcast & Toplantı",
     {-4.5, -3, -0.5, 1.5, 2.5, 3.5, 3, 1.5, -0.5, -2}},
    {EQPreset::lateNight, "lateNight", "Late Night", "Gece Modu", {-4, -3, -1, 1, 2, 2.5, 2, 0.5, -1.5, -3.5}},
    {EQPreset::studioReference,
     "studioReference",
     "Studio Air",
     "Stüdyo Referans",
     {1.5, 1, 0, -0.5, 0, 0.5, 1, 1.5, 2.5, 3}},
}};

// A linear search over six rows; a value with no row falls back to the flat preset.
const PresetRow& rowOf(EQPreset preset) {
    for (const PresetRow& row : presetRows) {
        if (row.preset == preset) return row;
    }
    return presetRows.front();
}

} // namespace

EQBandConfig::EQBandConfig(int bandID, double frequency, double gain, double q)
    : id(bandID), frequencyHz(frequency), gainDB(clampGain(gain)), qFactor(q) {}

std::string EQBandConfig::frequencyLabel() const {
    // For 1000 the quotient is exactly 1, giving "1k"; for 1500 it is 1.5, giving "1.5k".
    if (frequencyHz >= 1000) {
        const double kilo = frequencyHz / 1000;
        if (std::floor(kilo) == kilo) return formatNumber("%.0f", kilo) + "k";
        return formatNumber("%.1fk", kilo);
    }
    // Below 1 kHz the fraction is dropped rather than rounded, so 125.7 Hz reads "125".
    return formatNumber("%.0f", std::trunc(frequencyHz));
}

std::vector<EQBandConfig> makeBands(std::span<const double> gainsDB) {
    // Gains past the tenth are ignored, so twelve gains give ten bands and three gains give three.
    const std::size_t count = std::min(gainsDB.size(), EQBandConfig::bandCount);
    std::vector<EQBandConfig> bands;
    bands.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The band constructor clamps the gain and sets Q to 1.41.
        bands.emplace_back(static_cast<int>(i), EQBandConfig::isoFrequencies[i], gainsDB[i]);
    }
    return bands;
}

std::vector<EQBandConfig> flatBands() { return makeBands(EQPreset::flat); }

std::string_view toString(EQPreset preset) { return rowOf(preset).raw; }

// The match is exact and case-sensitive, so "BassBoost" is rejected.
std::optional<EQPreset> parseEQPreset(std::string_view raw) {
    for (const PresetRow& row : presetRows) {
        if (row.raw == raw) return row.preset;
    }
    return std::nullopt;
}

// The reference points into the constant table and stays valid for the whole program.
const std::array<double, EQBandConfig::bandCount>& gainsDB(EQPreset preset) { return rowOf(preset).gains; }

BilingualText title(EQPreset preset) {
    const PresetRow& row = rowOf(preset);
    return {std::string(row.titleEN), std::string(row.titleTR)};
}

std::vector<EQBandConfig> makeBands(EQPreset preset) { return makeBands(std::span<const double>(rowOf(preset).gains)); }

CustomEQPreset::CustomEQPreset(std::string presetID, std::string_view displayName, std::vector<double> gains)
    : id(std::move(presetID)), name(trimWhitespace(displayName)) {
    // Only a full set of ten gains is kept; nine or eleven gains are all replaced by zeros.
    if (gains.size() == EQBandConfig::bandCount) {
        for (double& gain : gains)
            gain = clampGain(gain);
        gainsDB = std::move(gains);
    } else {
        gainsDB.assign(EQBandConfig::bandCount, 0.0);
    }
}

std::vector<EQBandConfig> CustomEQPreset::makeBands() const {
    return quon::makeBands(std::span<const double>(gainsDB));
}

namespace {
// Returns the first preset with that id, or null; the pointer is valid only while the vector is
// unchanged.
const CustomEQPreset* findCustom(const std::vector<CustomEQPreset>& presets, const std::string& id) {
    const auto it = std::find_if(presets.begin(), presets.end(), [&](const CustomEQPreset& p) { return p.id == id; });
    return it == presets.end() ? nullptr : &*it;
}
} // namespace

BilingualText AppEQOverride::shortLabel(const std::vector<CustomEQPreset>& customPresets) const {
    switch (kind_) {
    case Kind::followGlobal:
        return {"System EQ", "Sistem EQ"};
    case Kind::bypass:
        return {"Bypass", "Bypass"};
    case Kind::preset:
        return title(preset_);
    case Kind::custom:
        // A user preset has a single name, which is used for both languages.
        if (const CustomEQPreset* match = findCustom(customPresets, customID_)) return {match->name, match->name};
        return {"Custom", "Özel"};
    }
    return {};
}

std::optional<ResolvedEQBands> AppEQOverride::resolveBands(const std::vector<CustomEQPreset>& customPresets) const {
    switch (kind_) {
    case Kind::followGlobal:
        return std::nullopt;
    case Kind::bypass:
        // Bypass gives flat bands with the equaliser off, so it differs from following the global
        // equaliser.
        return ResolvedEQBands{false, flatBands()};
    case Kind::preset:
        // The flat preset turns the equaliser off, since its bands would change nothing.
        return ResolvedEQBands{preset_ != EQPreset::flat, makeBands(preset_)};
    case Kind::custom:
        if (const CustomEQPreset* match = findCustom(customPresets, customID_)) {
            // A custom preset always enables the equaliser, even when all of its gains are zero.
            return ResolvedEQBands{true, match->makeBands()};
        }
        // A dangling custom id resolves the same way as followGlobal.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace quon

std::size_t std::hash<quon::AppEQOverride>::operator()(const quon::AppEQOverride& value) const noexcept {
    std::size_t seed = static_cast<std::size_t>(value.kind()) * 0x9e3779b97f4a7c15ULL;
    // The preset takes part only for the preset case and the id only for the custom case, so a
    // payload left in another case cannot change the hash.
    if (const auto preset = value.presetValue()) seed ^= static_cast<std::size_t>(*preset) + 0x51ed27;
    if (const auto id = value.customPresetID()) seed ^= std::hash<std::string>{}(*id) + (seed << 6) + (seed >> 2);
    return seed;
}
