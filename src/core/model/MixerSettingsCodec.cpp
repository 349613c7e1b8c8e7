/*
 * Converts mixer settings and audio device descriptions to and from nlohmann::json documents and
 * text, and reports failures as result values that carry a dotted coding path instead of throwing.
 * Encoding walks a MixerSettings through Encoder, which rejects non-finite numbers. Decoding walks
 * a parsed document through Decoder, whose shape, scalar and record helpers rebuild the settings.
 * Both coders keep a path_ stack that nested() pushes and pops, and an error_ slot that only the
 * first failure fills; after that, later steps return placeholders, and encodeWith/decodeWith turn
 * the slot into the failed result. decodeMixerSettings parses text first and, on a syntax error,
 * parses again with a SAX handler only to collect the parser's message.
 */
#include "core/model/MixerSettingsCodec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace quon {

using nlohmann::json;

namespace {

// Index components that start with '[' attach directly, while every other component after the
// first gets a dot, so {"scenes", "[2]", "customBands", "[0]", "gainDB"} becomes
// "scenes[2].customBands[0].gainDB". The first component never gets a leading dot because path is
// still empty at that point.
std::string joinPath(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        if (!path.empty() && component.front() != '[') path += '.';
        path += component;
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// Encoding
//
// Both directions keep the first failure in the coder instead of unwinding: once a failure is
// recorded every step returns a placeholder at once, and the entry point turns the recorded failure
// into the result. Only the first failure is reported; the rest would be its consequences.

class Encoder {
public:
    [[nodiscard]] const std::optional<EncodingError>& error() const { return error_; }

    // NaN and ±infinity have no JSON form, so the first one records an error whose path is the
    // current path plus key. Once error_ is set, every call returns a null json, even for finite
    // values. That partial output is harmless because encodeWith throws the document away.
    json number(double value, std::string_view key) {
        if (!std::isfinite(value) && !error_) {
            error_ = EncodingError{joinWith(key), "Unable to encode the non-finite number " + std::to_string(value) +
                                                      " directly in JSON."};
        }
        return error_ ? json() : json(value);
    }

    // Runs `body` with `component` appended to the coding path.
    template <class F> json nested(std::string component, F&& body) {
        // The pop happens only after body returns, so any error recorded inside body sees
        // component as the last path element, and path_ has the same depth on exit as on entry.
        path_.push_back(std::move(component));
        json result = body();
        path_.pop_back();
        return result;
    }

    // The loop stops once any error exists. Each band runs under an "[i]" component, so an
    // infinite gain in the third band is reported as "customBands[2].gainDB".
    json bands(const std::vector<EQBandConfig>& bands) {
        json array = json::array();
        for (std::size_t i = 0; i < bands.size() && !error_; ++i) {
            array.push_back(nested("[" + std::to_string(i) + "]", [&] {
                const EQBandConfig& band = bands[i];
                return json{{"id", band.id},
                            {"frequencyHz", number(band.frequencyHz, "frequencyHz")},
                            {"gainDB", number(band.gainDB, "gainDB")},
                            {"qFactor", number(band.qFactor, "qFactor")}};
            }));
        }
        return array;
    }

    // Writes an externally tagged object with exactly one key that names the case; cases that
    // carry a value put it under "_0". Decoder::eqOverride reads this same shape back and requires
    // exactly one recognised key.
    static json eqOverride(const AppEQOverride& value) {
        switch (value.kind()) {
        case AppEQOverride::Kind::followGlobal:
            return json{{"followGlobal", json::object()}};
        case AppEQOverride::Kind::bypass:
            return json{{"bypass", json::object()}};
        case AppEQOverride::Kind::preset:
            return json{{"preset", json{{"_0", toString(*value.presetValue())}}}};
        case AppEQOverride::Kind::custom:
            return json{{"custom", json{{"_0", *value.customPresetID()}}}};
        }
        // Reached only if kind() returns a value outside the four listed cases.
        return json::object();
    }

    json preference(const AppChannelPreference& preference) {
        json object{{"volume", number(preference.volume, "volume")},
                    {"isMuted", preference.isMuted},
                    {"pan", number(preference.pan, "pan")},
                    {"eqOverride", eqOverride(preference.eqOverride)}};
        // Written only when set, which matches the decoder's optional read of outputDeviceUID.
        if (preference.outputDeviceUID) object["outputDeviceUID"] = *preference.outputDeviceUID;
        return object;
    }

    json preferences(const std::map<std::string, AppChannelPreference>& preferences) {
        json object = json::object();
        for (const auto& entry : preferences) {
            if (error_) break;
            // The map key becomes a bare path component, so an error reads like
            // "appPreferences.<key>.volume". The loop checks error_ before each entry so it stops
            // after the first failure.
            object[entry.first] = nested(entry.first, [&] { return preference(entry.second); });
        }
        return object;
    }

    // Every gain uses the same key "gainsDB" with no index component, so an error path names the
    // preset's index but not the gain's position.
    json customPreset(const CustomEQPreset& preset) {
        json gains = json::array();
        for (double gain : preset.gainsDB)
            gains.push_back(number(gain, "gainsDB"));
        return json{{"id", preset.id}, {"name", preset.name}, {"gainsDB", std::move(gains)}};
    }

    json profile(const DeviceAudioProfile& profile) {
        // Optional members (only activeCustomPresetID here) are added after the object is built
        // and only when present, so absent values produce no key rather than a null.
        json object{{"eqEnabled", profile.eqEnabled},
                    {"activePreset", toString(profile.activePreset)},
                    {"customBands", nested("customBands", [&] { return bands(profile.customBands); })},
                    {"monoOutputEnabled", profile.monoOutputEnabled}};
        if (profile.activeCustomPresetID) object["activeCustomPresetID"] = *profile.activeCustomPresetID;
        return object;
    }

    json scene(const MixerScene& scene) {
        // The three optional UIDs and the shortcut are written only when set. The decoder reads
        // each of them with optional(), so leaving them out round-trips as absent.
        json object{{"id", scene.id},
                    {"name", scene.name},
                    {"eqEnabled", scene.eqEnabled},
                    {"monoOutputEnabled", scene.monoOutputEnabled},
                    {"activePreset", toString(scene.activePreset)},
                    {"customBands", nested("customBands", [&] { return bands(scene.customBands); })},
                    {"safeBoostEnabled", scene.safeBoostEnabled},
                    {"appPreferences", nested("appPreferences", [&] { return preferences(scene.appPreferences); })}};
        if (scene.outputDeviceUID) object["outputDeviceUID"] = *scene.outputDeviceUID;
        if (scene.systemAlertDeviceUID) object["systemAlertDeviceUID"] = *scene.systemAlertDeviceUID;
        if (scene.activeCustomPresetID) object["activeCustomPresetID"] = *scene.activeCustomPresetID;
        if (scene.shortcut) object["shortcut"] = toJSON(*scene.shortcut);
        return object;
    }

    // Members are assigned one by one instead of in an initializer list, because several of them
    // depend on conditions. Every nested section checks error_ in its loop, so a failure in an
    // earlier section leaves the later sections short or empty.
    json settings(const MixerSettings& s) {
        json object = json::object();
        object["eqEnabled"] = s.eqEnabled;
        object["monoOutputEnabled"] = s.monoOutputEnabled;
        object["activePreset"] = toString(s.activePreset);
        if (s.activeCustomPresetID) object["activeCustomPresetID"] = *s.activeCustomPresetID;
        object["customBands"] = nested("customBands", [&] { return bands(s.customBands); });
        object["customEQPresets"] = nested("customEQPresets", [&] {
            json array = json::array();
            for (std::size_t i = 0; i < s.customEQPresets.size() && !error_; ++i) {
                array.push_back(
                    nested("[" + std::to_string(i) + "]", [&] { return customPreset(s.customEQPresets[i]); }));
            }
            return array;
        });
        object["bluetoothCodecGuardEnabled"] = s.bluetoothCodecGuardEnabled;
        if (s.preferredHighQualityMicUID) object["preferredHighQualityMicUID"] = *s.preferredHighQualityMicUID;
        object["micNoiseShieldEnabled"] = s.micNoiseShieldEnabled;
        object["safeBoostEnabled"] = s.safeBoostEnabled;
        object["globalShortcutsEnabled"] = s.globalShortcutsEnabled;
        object["autoSwitchDeviceProfile"] = s.autoSwitchDeviceProfile;
        object["appPreferences"] = nested("appPreferences", [&] { return preferences(s.appPreferences); });
        // Preset names go through toString and cannot fail, so this section needs neither nested()
        // nor an error check.
        json devicePresets = json::object();
        for (const auto& [uid, preset] : s.deviceEQPresets)
            devicePresets[uid] = toString(preset);
        object["deviceEQPresets"] = std::move(devicePresets);
        object["deviceProfiles"] = nested("deviceProfiles", [&] {
            json profiles = json::object();
            for (const auto& entry : s.deviceProfiles) {
                if (error_) break;
                profiles[entry.first] = nested(entry.first, [&] { return profile(entry.second); });
            }
            return profiles;
        });
        object["scenes"] = nested("scenes", [&] {
            json array = json::array();
            for (std::size_t i = 0; i < s.scenes.size() && !error_; ++i) {
                array.push_back(nested("[" + std::to_string(i) + "]", [&] { return scene(s.scenes[i]); }));
            }
            return array;
        });
        // Written only when used, so that the documents of everyone who never locks a channel, sets
        // a ceiling or holds the microphone stay as they were.
        if (!s.lockedChannelIDs.empty()) object["lockedChannelIDs"] = s.lockedChannelIDs;
        // Each ceiling's error path is "channelCeilings.<id>.ceiling", because the key passed to
        // number() is appended after the entry's component.
        if (!s.channelCeilings.empty()) {
            object["channelCeilings"] = nested("channelCeilings", [&] {
                json ceilings = json::object();
                for (const auto& entry : s.channelCeilings)
                    ceilings[entry.first] = nested(entry.first, [&] { return number(entry.second, "ceiling"); });
                return ceilings;
            });
        }
        // Written only when present and checked by number() for finiteness. The decoder reads it
        // back through level() and caps it at 1.0.
        if (s.heldMicLevel) object["heldMicLevel"] = number(*s.heldMicLevel, "heldMicLevel");
        // Written only when false. A document without the key decodes to whatever a
        // default-constructed MixerSettings holds for this flag.
        if (!s.onScreenConfirmationsEnabled) object["onScreenConfirmationsEnabled"] = false;
        return object;
    }

    // sampleRate is the only value here that can record an error. Every other member is a string,
    // bool, integer or enum name.
    json device(const AudioDeviceInfo& d) {
        return json{{"id", d.id},
                    {"uid", d.uid},
                    {"name", d.name},
                    {"transport", toString(d.transport)},
                    {"hasInput", d.hasInput},
                    {"hasOutput", d.hasOutput},
                    {"sampleRate", number(d.sampleRate, "sampleRate")},
                    {"isDefaultOutput", d.isDefaultOutput},
                    {"isDefaultInput", d.isDefaultInput},
                    {"isSystemAlertOutput", d.isSystemAlertOutput}};
    }

private:
    // Copies path_ and appends key, so building the message leaves the live path unchanged for the
    // steps that follow.
    std::string joinWith(std::string_view key) const {
        std::vector<std::string> components = path_;
        components.emplace_back(key);
        return joinPath(components);
    }

    std::vector<std::string> path_;
    std::optional<EncodingError> error_;
};

// When an error was recorded, the document that body built is thrown away and only the first error
// is returned.
template <class F> Result<json, EncodingError> encodeWith(F&& body) {
    Encoder encoder;
    json document = body(encoder);
    if (encoder.error()) return fail(*encoder.error());
    return document;
}

// ---------------------------------------------------------------------------------------------
// Decoding

std::string_view typeName(const json& value) {
    // Maps the value's JSON type to the phrase used in "Expected … but found … instead." messages.
    // Integer, unsigned and float values all read "a number". Binary and discarded values fall
    // through to the generic phrase below.
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "a dictionary";
    case json::value_t::array:
        return "an array";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "a bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return "a number";
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "an unsupported value";
}

// Reads JSON back into model values. Each step reports its first failure into error_ and returns a
// placeholder. The strict records (bands, presets, profiles, scenes, devices) use required() for
// their members, while preferences and the top-level settings use orDefault() so that old or
// partial documents still load.
class Decoder {
public:
    [[nodiscard]] const std::optional<DecodingError>& error() const { return error_; }
    [[nodiscard]] bool failed() const { return error_.has_value(); }

    // Records a failure at the current path (the first one only).
    void failHere(std::string description) {
        // Later failures are dropped because they usually follow from the first. The path is
        // frozen at the moment of the call, so callers must call this inside the nested() scope
        // they want reported.
        if (!error_) error_ = DecodingError{joinPath(path_), std::move(description)};
    }

    // Runs `body` with `component` appended to the coding path.
    template <class F> auto nested(std::string component, F&& body) {
        // Same push/pop discipline as Encoder::nested. The return type follows body, so it can
        // carry any decoded value.
        path_.push_back(std::move(component));
        auto result = body();
        path_.pop_back();
        return result;
    }

    static std::string index(std::size_t i) { return "[" + std::to_string(i) + "]"; }

    // ---- shapes (null after a failure)

    const json* object(const json& value) {
        // Returns null without a new error when a failure already exists, so callers that stop on
        // null never add a second message.
        if (failed()) return nullptr;
        if (!value.is_object()) {
            failHere("Expected to decode Dictionary but found " + std::string(typeName(value)) + " instead.");
            return nullptr;
        }
        return &value;
    }

    const json* array(const json& value) {
        if (failed()) return nullptr;
        if (!value.is_array()) {
            failHere("Expected to decode Array but found " + std::string(typeName(value)) + " instead.");
            return nullptr;
        }
        return &value;
    }

    // The member `key` of `object`, or null when it has none.
    static const json* member(const json& object, const std::string& key) {
        // Returns a pointer into object, which stays valid only as long as the document it came
        // from.
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    // A required member: missing or null is an error.
    template <class F> auto required(const json& object, const std::string& key, F&& decode) {
        using T = decltype(decode(object));
        // T is the decoder's return type, and a default-constructed T is the placeholder after any
        // failure.
        if (failed()) return T{};
        const json* value = member(object, key);
        // A missing key is reported at the parent path, before key is pushed. A null value is
        // reported one level deeper: a band without "gainDB" gives path "customBands[0]", while
        // "gainDB": null gives "customBands[0].gainDB".
        if (value == nullptr) {
            failHere("No value associated with key \"" + key + "\".");
            return T{};
        }
        return nested(key, [&]() -> T {
            if (value->is_null()) {
                failHere("Expected a value but found null instead.");
                return T{};
            }
            return decode(*value);
        });
    }

    // An optional member: missing or null is absent, anything else must decode.
    template <class F>
    auto optional(const json& object, const std::string& key, F&& decode) -> std::optional<decltype(decode(object))> {
        if (failed()) return std::nullopt;
        const json* value = member(object, key);
        // Missing and explicit null both mean absent with no error, but a present value of the
        // wrong type still fails, for example "outputDeviceUID": 5.
        if (value == nullptr || value->is_null()) return std::nullopt;
        return nested(key, [&] { return decode(*value); });
    }

    // A member that takes `fallback` when missing or null (the tolerant records).
    template <class T, class F> T orDefault(const json& object, const std::string& key, T fallback, F&& decode) {
        // When decode fails, optional() still yields a value (the placeholder), so the result is
        // that placeholder rather than fallback; the recorded error makes the whole decode fail
        // anyway.
        auto value = optional(object, key, std::forward<F>(decode));
        return value ? std::move(*value) : std::move(fallback);
    }

    // ---- scalars (a placeholder after a failure)

    bool boolean(const json& value) {
        // There is no failed() check here: after an earlier failure a mismatch calls failHere,
        // which leaves the first error in place, and false is returned.
        if (!value.is_boolean()) {
            failHere("Expected to decode Bool but found " + std::string(typeName(value)) + " instead.");
            return false;
        }
        return value.get<bool>();
    }

    double number(const json& value) {
        // Accepts integer, unsigned and float JSON numbers alike; get<double> converts the integer
        // forms.
        if (!value.is_number()) {
            failHere("Expected to decode Double but found " + std::string(typeName(value)) + " instead.");
            return 0;
        }
        return value.get<double>();
    }

    // An integer in [low, high]; a number written with a fraction part of zero is accepted.
    std::int64_t integer(const json& value, std::int64_t low, std::int64_t high, std::string_view typeLabel) {
        std::optional<std::int64_t> result;
        // Signed integers pass through unchanged. Unsigned values above the int64 maximum leave
        // result empty and fall to the "does not fit" error below.
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            result = value.get<std::int64_t>();
        } else if (value.is_number_unsigned()) {
            const auto raw = value.get<std::uint64_t>();
            if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                result = static_cast<std::int64_t>(raw);
        } else if (value.is_number_float()) {
            const double raw = value.get<double>();
            // A float counts only if it has no fraction part and lies inside [low, high] before
            // the cast, so the cast never goes outside the target range. For "Int", 2.0 becomes 2,
            // while 2.5 and 1e20 are rejected as not fitting.
            if (std::trunc(raw) == raw && raw >= static_cast<double>(low) && raw <= static_cast<double>(high)) {
                result = static_cast<std::int64_t>(raw);
            }
        } else {
            failHere("Expected to decode " + std::string(typeLabel) + " but found " + std::string(typeName(value)) +
                     " instead.");
            return 0;
        }
        // This range check also covers the integer branches. For UInt32, the value -1 arrives as a
        // signed integer and fails here, and so does 4294967296.
        if (!result || *result < low || *result > high) {
            failHere("Parsed JSON number <" + value.dump() + "> does not fit in " + std::string(typeLabel) + ".");
            return 0;
        }
        return *result;
    }

    // A volume or input level: a number, pulled into 0…safeBoostMaxVolume (a hand-edited value out
    // of range is the nearest level rather than a reason to drop the whole document).
    double level(const json& value) { return std::clamp(number(value), 0.0, MixerSettings::safeBoostMaxVolume); }

    std::string string(const json& value) {
        if (!value.is_string()) {
            failHere("Expected to decode String but found " + std::string(typeName(value)) + " instead.");
            return {};
        }
        return value.get<std::string>();
    }

    EQPreset preset(const json& value) {
        // The string check comes first, so a non-string reports the type mismatch instead of an
        // invalid preset name.
        const std::string raw = string(value);
        if (failed()) return EQPreset{};
        const auto preset = parseEQPreset(raw);
        if (!preset) {
            failHere("Cannot initialize EQPreset from invalid String value " + raw);
            return EQPreset{};
        }
        return *preset;
    }

    QuonHotkeyDescriptor hotkey(const json& value) {
        // The hotkey decoder's own error text becomes the description at the current path, so its
        // message gets this decoder's path in front of it.
        auto decoded = hotkeyDescriptorFromJSON(value);
        if (!decoded.ok()) {
            failHere(decoded.error());
            return {};
        }
        return decoded.value();
    }

    AudioTransportKind transport(const json& value) {
        // Same two-step check as preset(): first that the value is a string, then that the name is
        // a known transport kind.
        const std::string raw = string(value);
        if (failed()) return AudioTransportKind{};
        const auto kind = parseAudioTransportKind(raw);
        if (!kind) {
            failHere("Cannot initialize AudioTransportKind from invalid String value " + raw);
            return AudioTransportKind{};
        }
        return *kind;
    }

    // ---- records (empty or neutral after a failure)

    template <class T, class F> std::vector<T> list(const json& value, F&& element) {
        std::vector<T> result;
        const json* elements = array(value);
        if (elements == nullptr) return result;
        // reserve is safe here because elements is known to be an array, and the loop reads by
        // index so each element's error path carries its "[i]".
        result.reserve(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) {
            T item = nested(index(i), [&] { return element((*elements)[i]); });
            // A single bad element empties the whole list, so the caller gets no partial data
            // together with the error.
            if (failed()) return {};
            result.push_back(std::move(item));
        }
        return result;
    }

    template <class T, class F> std::map<std::string, T> dictionary(const json& value, F&& element) {
        std::map<std::string, T> result;
        const json* members = object(value);
        if (members == nullptr) return result;
        // items() yields each member's key as the path component. The result is a std::map, so its
        // order is the key order, not the document order.
        for (const auto& entry : members->items()) {
            const json& item = entry.value();
            T decoded = nested(entry.key(), [&] { return element(item); });
            // As in list(), one bad entry discards every entry decoded so far.
            if (failed()) return {};
            result.emplace(entry.key(), std::move(decoded));
        }
        return result;
    }

    EQBandConfig band(const json& value) {
        EQBandConfig band;
        const json* o = object(value);
        if (o == nullptr) return band;
        // The id must be a whole number in int's range. The int64 result is narrowed only after
        // integer() has checked that range.
        band.id = static_cast<int>(required(*o, "id", [&](const json& v) {
            return integer(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "Int");
        }));
        band.frequencyHz = required(*o, "frequencyHz", [&](const json& v) { return number(v); });
        band.gainDB = required(*o, "gainDB", [&](const json& v) { return number(v); });
        band.qFactor = required(*o, "qFactor", [&](const json& v) { return number(v); });
        return band;
    }

    std::vector<EQBandConfig> bands(const json& value) {
        return list<EQBandConfig>(value, [&](const json& v) { return band(v); });
    }

    CustomEQPreset customPreset(const json& value) {
        CustomEQPreset preset;
        const json* o = object(value);
        if (o == nullptr) return preset;
        preset.id = required(*o, "id", [&](const json& v) { return string(v); });
        preset.name = required(*o, "name", [&](const json& v) { return string(v); });
        // Each gain is checked as a number and its position goes into the path, for example
        // "customEQPresets[1].gainsDB[3]".
        preset.gainsDB = required(*o, "gainsDB", [&](const json& v) {
            return list<double>(v, [&](const json& gain) { return number(gain); });
        });
        return preset;
    }

    AppEQOverride eqOverride(const json& value) {
        // Keys outside these four are ignored rather than rejected. Only the recognised names are
        // counted.
        static const std::array<std::string, 4> cases = {"followGlobal", "bypass", "preset", "custom"};
        const json* o = object(value);
        if (o == nullptr) return AppEQOverride::followGlobal();
        const std::string* found = nullptr;
        int recognised = 0;
        for (const std::string& name : cases) {
            if (member(*o, name) != nullptr) {
                found = &name;
                ++recognised;
            }
        }
        // Zero or several recognised keys both fail. For example {"bypass": {}, "preset": {…}}
        // counts two. The found == nullptr test cannot be true when exactly one key matched.
        if (recognised != 1 || found == nullptr) {
            failHere("Invalid number of keys found, expected one.");
            return AppEQOverride::followGlobal();
        }
        return nested(*found, [&]() -> AppEQOverride {
            // The payload must be an object even for followGlobal and bypass, which carry nothing.
            // "bypass": true fails with "Expected to decode Dictionary".
            const json* payload = object(*member(*o, *found));
            if (payload == nullptr) return AppEQOverride::followGlobal();
            if (*found == "followGlobal") return AppEQOverride::followGlobal();
            if (*found == "bypass") return AppEQOverride::bypass();
            if (*found == "preset") {
                return AppEQOverride::preset(required(*payload, "_0", [&](const json& v) { return preset(v); }));
            }
            // Reached only for "custom", because the other three names return above.
            return AppEQOverride::custom(required(*payload, "_0", [&](const json& v) { return string(v); }));
        });
    }

    // Every member is tolerant: a missing volume is 1.0, a missing pan is 0.0, muted is false, and
    // the EQ follows the global setting. volume is read with number(), so it is not clamped the
    // way level() clamps.
    AppChannelPreference preference(const json& value) {
        const json* o = object(value);
        if (o == nullptr) return AppChannelPreference();
        const double volume = orDefault(*o, "volume", 1.0, [&](const json& v) { return number(v); });
        const bool muted = orDefault(*o, "isMuted", false, [&](const json& v) { return boolean(v); });
        const double pan = orDefault(*o, "pan", 0.0, [&](const json& v) { return number(v); });
        auto device = optional(*o, "outputDeviceUID", [&](const json& v) { return string(v); });
        auto eq =
            orDefault(*o, "eqOverride", AppEQOverride::followGlobal(), [&](const json& v) { return eqOverride(v); });
        return AppChannelPreference(volume, muted, pan, std::move(device), std::move(eq));
    }

    std::map<std::string, AppChannelPreference> preferences(const json& value) {
        return dictionary<AppChannelPreference>(value, [&](const json& v) { return preference(v); });
    }

    // Unlike a preference, a profile is strict: only activeCustomPresetID may be missing, and
    // anything else missing or null fails the whole decode.
    DeviceAudioProfile profile(const json& value) {
        DeviceAudioProfile profile;
        const json* o = object(value);
        if (o == nullptr) return profile;
        profile.eqEnabled = required(*o, "eqEnabled", [&](const json& v) { return boolean(v); });
        profile.activePreset = required(*o, "activePreset", [&](const json& v) { return preset(v); });
        profile.activeCustomPresetID = optional(*o, "activeCustomPresetID", [&](const json& v) { return string(v); });
        profile.customBands = required(*o, "customBands", [&](const json& v) { return bands(v); });
        profile.monoOutputEnabled = required(*o, "monoOutputEnabled", [&](const json& v) { return boolean(v); });
        return profile;
    }

    // Strict like a profile: the four UIDs/IDs and the shortcut may be absent, but every flag, the
    // preset, the bands and appPreferences must be present.
    MixerScene scene(const json& value) {
        MixerScene scene;
        const json* o = object(value);
        if (o == nullptr) return scene;
        scene.id = required(*o, "id", [&](const json& v) { return string(v); });
        scene.name = required(*o, "name", [&](const json& v) { return string(v); });
        scene.outputDeviceUID = optional(*o, "outputDeviceUID", [&](const json& v) { return string(v); });
        scene.systemAlertDeviceUID = optional(*o, "systemAlertDeviceUID", [&](const json& v) { return string(v); });
        scene.eqEnabled = required(*o, "eqEnabled", [&](const json& v) { return boolean(v); });
        scene.monoOutputEnabled = required(*o, "monoOutputEnabled", [&](const json& v) { return boolean(v); });
        scene.activePreset = required(*o, "activePreset", [&](const json& v) { return preset(v); });
        scene.activeCustomPresetID = optional(*o, "activeCustomPresetID", [&](const json& v) { return string(v); });
        scene.customBands = required(*o, "customBands", [&](const json& v) { return bands(v); });
        scene.safeBoostEnabled = required(*o, "safeBoostEnabled", [&](const json& v) { return boolean(v); });
        scene.appPreferences = required(*o, "appPreferences", [&](const json& v) { return preferences(v); });
        scene.shortcut = optional(*o, "shortcut", [&](const json& v) { return hotkey(v); });
        return scene;
    }

    MixerSettings settings(const json& value) {
        // Fallbacks come from a default-constructed MixerSettings, so a document of {} decodes to
        // exactly those defaults.
        MixerSettings s;
        const json* document = object(value);
        if (document == nullptr) return s;
        const json& o = *document;
        // Each flag's fallback is its current value in s, which at that point is still the
        // default.
        const auto boolKey = [&](const char* key, bool fallback) {
            return orDefault(o, key, fallback, [&](const json& v) { return boolean(v); });
        };
        s.eqEnabled = boolKey("eqEnabled", s.eqEnabled);
        s.monoOutputEnabled = boolKey("monoOutputEnabled", s.monoOutputEnabled);
        s.activePreset = orDefault(o, "activePreset", s.activePreset, [&](const json& v) { return preset(v); });
        s.activeCustomPresetID = optional(o, "activeCustomPresetID", [&](const json& v) { return string(v); });
        // The default bands are moved in as the fallback and assigned back to the same member.
        // After this line s.customBands holds either the decoded list or the original defaults.
        s.customBands = orDefault(o, "customBands", std::move(s.customBands), [&](const json& v) { return bands(v); });
        s.customEQPresets = orDefault(o, "customEQPresets", std::vector<CustomEQPreset>{}, [&](const json& v) {
            return list<CustomEQPreset>(v, [&](const json& item) { return customPreset(item); });
        });
        s.bluetoothCodecGuardEnabled = boolKey("bluetoothCodecGuardEnabled", s.bluetoothCodecGuardEnabled);
        s.preferredHighQualityMicUID =
            optional(o, "preferredHighQualityMicUID", [&](const json& v) { return string(v); });
        s.micNoiseShieldEnabled = boolKey("micNoiseShieldEnabled", s.micNoiseShieldEnabled);
        s.safeBoostEnabled = boolKey("safeBoostEnabled", s.safeBoostEnabled);
        s.globalShortcutsEnabled = boolKey("globalShortcutsEnabled", s.globalShortcutsEnabled);
        s.autoSwitchDeviceProfile = boolKey("autoSwitchDeviceProfile", s.autoSwitchDeviceProfile);
        // The encoder writes this key only when it is false, so documents without it come back
        // with the default.
        s.onScreenConfirmationsEnabled = boolKey("onScreenConfirmationsEnabled", s.onScreenConfirmationsEnabled);
        s.appPreferences = orDefault(o, "appPreferences", std::map<std::string, AppChannelPreference>{},
                                     [&](const json& v) { return preferences(v); });
        s.deviceEQPresets = orDefault(o, "deviceEQPresets", std::map<std::string, EQPreset>{}, [&](const json& v) {
            return dictionary<EQPreset>(v, [&](const json& item) { return preset(item); });
        });
        s.deviceProfiles =
            orDefault(o, "deviceProfiles", std::map<std::string, DeviceAudioProfile>{}, [&](const json& v) {
                return dictionary<DeviceAudioProfile>(v, [&](const json& item) { return profile(item); });
            });
        s.scenes = orDefault(o, "scenes", std::vector<MixerScene>{}, [&](const json& v) {
            return list<MixerScene>(v, [&](const json& item) { return scene(item); });
        });
        const auto ids = orDefault(o, "lockedChannelIDs", std::vector<std::string>{}, [&](const json& v) {
            return list<std::string>(v, [&](const json& item) { return string(item); });
        });
        // Duplicate ids in the array collapse into one set entry. For example ["a", "b", "a"]
        // gives {"a", "b"}.
        s.lockedChannelIDs = std::set<std::string>(ids.begin(), ids.end());
        s.channelCeilings = orDefault(o, "channelCeilings", std::map<std::string, double>{}, [&](const json& v) {
            // Ceilings go through level(), so a negative ceiling becomes 0 and values above
            // safeBoostMaxVolume are pulled down to it.
            return dictionary<double>(v, [&](const json& item) { return level(item); });
        });
        // The held microphone level is clamped and then capped at 1.0, so 1.4 becomes 1.0 and -0.2
        // becomes 0.
        s.heldMicLevel = optional(o, "heldMicLevel", [&](const json& v) { return std::min(level(v), 1.0); });
        return s;
    }

    AudioDeviceInfo device(const json& value) {
        AudioDeviceInfo d;
        const json* o = object(value);
        if (o == nullptr) return d;
        // The id must be a whole number between 0 and 4294967295; integer() enforces that range,
        // so the narrowing cast cannot wrap.
        d.id = static_cast<std::uint32_t>(required(*o, "id", [&](const json& v) {
            // Every member of a device record is required, so a missing or null field fails the
            // record with the key's path.
            return integer(v, 0, std::numeric_limits<std::uint32_t>::max(), "UInt32");
        }));
        d.uid = required(*o, "uid", [&](const json& v) { return string(v); });
        d.name = required(*o, "name", [&](const json& v) { return string(v); });
        d.transport = required(*o, "transport", [&](const json& v) { return transport(v); });
        d.hasInput = required(*o, "hasInput", [&](const json& v) { return boolean(v); });
        d.hasOutput = required(*o, "hasOutput", [&](const json& v) { return boolean(v); });
        d.sampleRate = required(*o, "sampleRate", [&](const json& v) { return number(v); });
        d.isDefaultOutput = required(*o, "isDefaultOutput", [&](const json& v) { return boolean(v); });
        d.isDefaultInput = required(*o, "isDefaultInput", [&](const json& v) { return boolean(v); });
        d.isSystemAlertOutput = required(*o, "isSystemAlertOutput", [&](const json& v) { return boolean(v); });
        return d;
    }

private:
    std::vector<std::string> path_;
    std::optional<DecodingError> error_;
};

// T must be default-constructible, because body returns a placeholder value after a failure. That
// value is thrown away when an error was recorded.
template <class T, class F> Result<T, DecodingError> decodeWith(F&& body) {
    Decoder decoder;
    T value = body(decoder);
    if (decoder.error()) return fail(*decoder.error());
    return value;
}

// Reads a document's syntax error without exceptions: the parser reports it to this handler.
class SyntaxErrorReader final : public nlohmann::json_sax<json> {
public:
    // This default is kept when the parser never calls parse_error, for example if it stops before
    // reporting anything.
    std::string message = "Unexpected end of input.";

    // Every event handler returns true so parsing continues up to the syntax error. Only the
    // error's text matters here.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // what() is the library exception's message, which describes the position and the token
        // where parsing failed. Returning false stops the parser.
        message = error.what();
        return false;
    }
};

} // namespace

std::string DecodingError::message() const {
    // An empty path means a top-level failure such as bad syntax, so the message is just the
    // description. Otherwise it reads like "scenes[0]: No value associated with key \"name\"."
    return codingPath.empty() ? debugDescription : codingPath + ": " + debugDescription;
}

std::string EncodingError::message() const {
    // Same format as DecodingError::message, for example "customBands[1].gainDB: Unable to encode
    // the non-finite number …".
    return codingPath.empty() ? debugDescription : codingPath + ": " + debugDescription;
}

// The JSON form without serialising it. A failure means some number in the settings was NaN or
// infinite.
Result<json, EncodingError> mixerSettingsToJSON(const MixerSettings& settings) {
    return encodeWith([&](Encoder& encoder) { return encoder.settings(settings); });
}

Result<std::string, EncodingError> encodeMixerSettings(const MixerSettings& settings, bool pretty) {
    // QUON_TRY returns early with the encoding error when the conversion fails. Otherwise it binds
    // the JSON to document.
    QUON_TRY(document, mixerSettingsToJSON(settings));
    // Strings that are not valid UTF-8 (possible only for values built in code, never for decoded
    // ones) are written with replacement characters rather than failing the whole save.
    return document.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
}

Result<MixerSettings, DecodingError> mixerSettingsFromJSON(const json& document) {
    // Decodes an already-parsed value, so callers that hold a json can skip text parsing.
    return decodeWith<MixerSettings>([&](Decoder& decoder) { return decoder.settings(document); });
}

Result<MixerSettings, DecodingError> decodeMixerSettings(std::string_view text) {
    // With exceptions turned off, a syntax error makes parse return a value marked as discarded
    // instead of throwing.
    json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        SyntaxErrorReader reader;
        // The text is parsed a second time only to collect the error message, since the
        // non-throwing parse above returns none. The resulting error has an empty coding path.
        json::sax_parse(text.begin(), text.end(), &reader);
        return fail(DecodingError{"", "The given data was not valid JSON. " + reader.message});
    }
    // Syntactically valid text can still fail here on shape, for example a top-level array fails
    // with "Expected to decode Dictionary but found an array instead."
    return mixerSettingsFromJSON(document);
}

Result<json, EncodingError> audioDeviceInfoToJSON(const AudioDeviceInfo& device) {
    // Fails only when sampleRate is NaN or infinite; every other member always encodes.
    return encodeWith([&](Encoder& encoder) { return encoder.device(device); });
}

Result<AudioDeviceInfo, DecodingError> decodeAudioDeviceInfo(const json& value) {
    // Every member of a device record is required, so this decode is strict.
    return decodeWith<AudioDeviceInfo>([&](Decoder& decoder) { return decoder.device(value); });
}

} // namespace quon
