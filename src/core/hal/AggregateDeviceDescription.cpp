/*
 * Checks the shape of a private aggregate-device JSON object and writes one back. parse rejects
 * unknown keys and requires a name, a non-empty uid and a boolean private flag. It then reads an
 * optional sub-device list of at most one entry, a master key that must match that entry, and a
 * tap list whose entries may carry a drift flag. Every error comes back as a Result failure
 * carrying a hardware status.
 */
#include "core/hal/AggregateDeviceDescription.h"

namespace quon {

namespace {

using Parsed = Result<AggregateDeviceDescription, OSStatus>;

// Shorthand for the illegalOperation failure that most checks return.
Failure<OSStatus> illegal() { return fail(AudioStatus::illegalOperation); }

// Each key must appear in allowed, so an empty object passes. Values are not looked at here.
bool hasOnlyKeys(const nlohmann::json& object, std::initializer_list<const char*> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed)
            known = known || key == name;
        if (!known) return false;
    }
    return true;
}

// The required string under `key`; absent when missing or of another type.
std::optional<std::string> stringAt(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An empty array is accepted and gives no uids. The size is checked before the entries, so a
// two-entry array fails as unsupportedOperation even when its entries are malformed.
Result<std::vector<std::string>, OSStatus> parseSubDevices(const nlohmann::json& subs) {
    if (!subs.is_array()) return illegal();
    if (subs.size() > 1) return fail(AudioStatus::unsupportedOperation);
    std::vector<std::string> uids;
    for (const auto& entry : subs) {
        // Each entry must be an object whose only key is a string uid.
        if (!entry.is_object() || entry.size() != 1) return illegal();
        auto uid = stringAt(entry, AggregateDeviceKey::subDeviceUID);
        if (!uid) return illegal();
        uids.push_back(std::move(*uid));
    }
    return uids;
}

Result<std::vector<AggregateDeviceDescription::TapEntry>, OSStatus> parseTaps(const nlohmann::json& taps) {
    if (!taps.is_array()) return illegal();
    std::vector<AggregateDeviceDescription::TapEntry> entries;
    for (const auto& entry : taps) {
        // Only uid and drift may appear in an entry, and uid is required.
        if (!entry.is_object() ||
            !hasOnlyKeys(entry, {AggregateDeviceKey::tapUID, AggregateDeviceKey::tapDriftCompensation}))
            return illegal();
        auto uid = stringAt(entry, AggregateDeviceKey::tapUID);
        if (!uid) return illegal();
        // The drift flag stays nullopt when the key is absent, so toJSON leaves it out again.
        AggregateDeviceDescription::TapEntry tap{std::move(*uid), std::nullopt};
        if (auto drift = entry.find(AggregateDeviceKey::tapDriftCompensation); drift != entry.end()) {
            if (!drift->is_boolean()) return illegal();
            tap.driftCompensation = drift->get<bool>();
        }
        entries.push_back(std::move(tap));
    }
    return entries;
}

} // namespace

Parsed AggregateDeviceDescription::parse(const nlohmann::json& description) {
    // Exactly the keys the mixer uses; anything else is a programming error worth failing on.
    if (!description.is_object()) return illegal();
    if (!hasOnlyKeys(description,
                     {AggregateDeviceKey::name, AggregateDeviceKey::uid, AggregateDeviceKey::mainSubDevice,
                      AggregateDeviceKey::isPrivate, AggregateDeviceKey::subDeviceList, AggregateDeviceKey::tapList}))
        return illegal();

    AggregateDeviceDescription result;
    auto name = stringAt(description, AggregateDeviceKey::name);
    auto uid = stringAt(description, AggregateDeviceKey::uid);
    // An empty name is accepted, but an empty uid is not.
    if (!name || !uid || uid->empty()) return illegal();
    result.name = std::move(*name);
    result.uid = std::move(*uid);
    auto isPrivate = description.find(AggregateDeviceKey::isPrivate);
    if (isPrivate == description.end() || !isPrivate->is_boolean()) return illegal();
    result.isPrivate = isPrivate->get<bool>();
    // Only private aggregates: a public one would be visible to every application.
    if (!result.isPrivate) return fail(AudioStatus::unsupportedOperation);

    // Sub-devices are parsed before master so that master can be compared with them.
    if (auto subs = description.find(AggregateDeviceKey::subDeviceList); subs != description.end()) {
        auto parsed = parseSubDevices(*subs);
        if (!parsed) return fail(parsed.error());
        result.subDeviceUIDs = std::move(parsed).value();
    }
    if (auto main = description.find(AggregateDeviceKey::mainSubDevice); main != description.end()) {
        const std::string sub = result.subDeviceUIDs.empty() ? std::string() : result.subDeviceUIDs.front();
        // The master must be a string equal to the first sub-device uid. With no sub-device, only
        // an empty string passes.
        if (!main->is_string() || main->get<std::string>() != sub) return illegal();
        result.mainSubDeviceUID = sub;
    }
    if (auto taps = description.find(AggregateDeviceKey::tapList); taps != description.end()) {
        auto parsed = parseTaps(*taps);
        // The parser's own status is passed on, so unsupportedOperation from parseSubDevices is
        // kept.
        if (!parsed) return fail(parsed.error());
        result.taps = std::move(parsed).value();
    }
    // A description naming neither a sub-device nor a tap is rejected, for example one with only
    // name, uid and private.
    if (result.subDeviceUIDs.empty() && result.taps.empty()) return illegal();
    return result;
}

nlohmann::json AggregateDeviceDescription::toJSON() const {
    // The private flag is always written. Master, sub-devices and taps are written only when
    // present, and parse treats an absent list as empty, so a round trip gives back an equal
    // value.
    nlohmann::json json{
        {AggregateDeviceKey::name, name}, {AggregateDeviceKey::uid, uid}, {AggregateDeviceKey::isPrivate, isPrivate}};
    if (mainSubDeviceUID) json[AggregateDeviceKey::mainSubDevice] = *mainSubDeviceUID;
    if (!subDeviceUIDs.empty()) {
        auto subs = nlohmann::json::array();
        for (const auto& sub : subDeviceUIDs)
            subs.push_back({{AggregateDeviceKey::subDeviceUID, sub}});
        json[AggregateDeviceKey::subDeviceList] = std::move(subs);
    }
    if (!taps.empty()) {
        auto list = nlohmann::json::array();
        for (const auto& tap : taps) {
            nlohmann::json entry{{AggregateDeviceKey::tapUID, tap.uid}};
            if (tap.driftCompensation) entry[AggregateDeviceKey::tapDriftCompensation] = *tap.driftCompensation;
            list.push_back(std::move(entry));
        }
        json[AggregateDeviceKey::tapList] = std::move(list);
    }
    return json;
}

} // namespace quon
