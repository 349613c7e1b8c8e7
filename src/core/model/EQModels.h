#pragma once

#include "core/model/BilingualText.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// One peaking band of the ten-band equaliser. Identified by `id` (band index, lowest first).
// Constructing a band clamps its gain to ±gainLimitDB; the decoder of the settings document assigns
// stored gains as they are, so a decoded band may hold a gain outside that range.
struct EQBandConfig {
    static constexpr std::size_t bandCount = 10;
    static constexpr double defaultQFactor = 1.41;
    static constexpr double gainLimitDB = 12.0;
    // Centre frequencies of bands 0…9, in Hz.
    static constexpr std::array<double, bandCount> isoFrequencies = {32,   64,   125,  250,  500,
                                                                     1000, 2000, 4000, 8000, 16000};

    int id = 0;
    double frequencyHz = 0;
    double gainDB = 0;
    double qFactor = defaultQFactor;

    EQBandConfig() = default;
    EQBandConfig(int bandID, double frequency, double gain, double q = defaultQFactor);

    // "32", "125", "1k", "1.5k", "16k".
    [[nodiscard]] std::string frequencyLabel() const;

    bool operator==(const EQBandConfig&) const = default;
};

// Band i gets id i, the i-th ISO frequency, the i-th gain clamped to ±12 dB and Q 1.41; at most ten
// bands, fewer when fewer gains are given.
std::vector<EQBandConfig> makeBands(std::span<const double> gainsDB);
// The ten bands at 0 dB: the neutral working bands of a fresh installation.
std::vector<EQBandConfig> flatBands();

// The built-in presets, in display order. The raw string (toString) is also the preset's id and its
// encoding in the settings document.
enum class EQPreset { flat, bassBoost, vocalClarity, podcast, lateNight, studioReference };

inline constexpr std::array<EQPreset, 6> allEQPresets = {EQPreset::flat,         EQPreset::bassBoost,
                                                         EQPreset::vocalClarity, EQPreset::podcast,
                                                         EQPreset::lateNight,    EQPreset::studioReference};

std::string_view toString(EQPreset preset);
std::optional<EQPreset> parseEQPreset(std::string_view raw);
// The preset's ten gains in dB, bands 0…9.
const std::array<double, EQBandConfig::bandCount>& gainsDB(EQPreset preset);
BilingualText title(EQPreset preset);
std::vector<EQBandConfig> makeBands(EQPreset preset);

// A preset saved by the user. Construction trims white space and line breaks around `name` and
// normalises the gains (exactly ten gains: each clamped to ±12 dB; any other count: ten zeros).
// Decoding keeps the stored values as they are, so `makeBands` may yield fewer than ten bands.
struct CustomEQPreset {
    std::string id;
    std::string name;
    std::vector<double> gainsDB;

    CustomEQPreset() = default;
    CustomEQPreset(std::string presetID, std::string_view displayName, std::vector<double> gains);

    [[nodiscard]] std::vector<EQBandConfig> makeBands() const;

    bool operator==(const CustomEQPreset&) const = default;
};

// What an equaliser choice resolves to for one channel: whether the equaliser runs, and its bands.
struct ResolvedEQBands {
    bool enabled = false;
    std::vector<EQBandConfig> bands;

    bool operator==(const ResolvedEQBands&) const = default;
};

// A channel's equaliser choice: follow the global equaliser (default), bypass it, a built-in preset,
// or a user preset referenced by its id. The payload of the cases without one is normalised, so
// two values are equal exactly when case and payload are equal.
class AppEQOverride {
public:
    enum class Kind { followGlobal, bypass, preset, custom };

    AppEQOverride() = default; // followGlobal
    static AppEQOverride followGlobal() { return {}; }
    static AppEQOverride bypass() { return AppEQOverride(Kind::bypass, EQPreset::flat, {}); }
    static AppEQOverride preset(EQPreset p) { return AppEQOverride(Kind::preset, p, {}); }
    static AppEQOverride custom(std::string customPresetID) {
        return AppEQOverride(Kind::custom, EQPreset::flat, std::move(customPresetID));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The preset of a `preset` choice; absent for every other case.
    [[nodiscard]] std::optional<EQPreset> presetValue() const {
        return kind_ == Kind::preset ? std::optional<EQPreset>(preset_) : std::nullopt;
    }
    // The custom preset id of a `custom` choice; absent for every other case.
    [[nodiscard]] std::optional<std::string> customPresetID() const {
        return kind_ == Kind::custom ? std::optional<std::string>(customID_) : std::nullopt;
    }

    // True for every choice except following the global equaliser.
    [[nodiscard]] bool isCustomOverride() const { return kind_ != Kind::followGlobal; }
    // Short label for menus: the preset's title, the custom preset's name ("Custom" when it no
    // longer exists), "System EQ" or "Bypass".
    [[nodiscard]] BilingualText shortLabel(const std::vector<CustomEQPreset>& customPresets) const;
    // Absent when the channel has no equaliser setting of its own: followGlobal, or a custom
    // preset that no longer exists. Bypass resolves to a disabled equaliser with flat bands.
    [[nodiscard]] std::optional<ResolvedEQBands> resolveBands(const std::vector<CustomEQPreset>& customPresets) const;

    bool operator==(const AppEQOverride&) const = default;

private:
    AppEQOverride(Kind k, EQPreset p, std::string id) : kind_(k), preset_(p), customID_(std::move(id)) {}

    Kind kind_ = Kind::followGlobal;
    EQPreset preset_ = EQPreset::flat;
    std::string customID_;
};

} // namespace quon

template <> struct std::hash<quon::AppEQOverride> {
    std::size_t operator()(const quon::AppEQOverride& value) const noexcept;
};
