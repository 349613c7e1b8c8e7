/*
 * Works out who a sound-server stream belongs to from two property maps, the stream node's and its
 * client's. of() looks up each key in the node first and the client second, then falls back
 * through the bundle-id, name and icon keys in a fixed order. describe() copies the result into a
 * process table entry.
 */
#include "platform/pipewire/PipeWireAppIdentity.h"

#include <array>
#include <charconv>

namespace quon {

namespace {

std::string lookup(const PipeWireAppIdentity::Properties& properties, const char* key) {
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

std::int32_t parsePID(const std::string& text) {
    std::int32_t value = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, value);
    // Trailing text ("12a"), an empty string, a value beyond int32 and any value of 0 or below all
    // give 0, which callers read as no pid.
    if (error != std::errc() || ptr != end || value <= 0) return 0;
    return value;
}

} // namespace

std::string PipeWireAppIdentity::declaredName(std::string_view applicationName) {
    // The ALSA plug-ins of PipeWire and PulseAudio name a client after its program this way.
    static constexpr std::array<std::string_view, 2> wrappers = {"PipeWire ALSA [", "ALSA plug-in ["};
    for (const auto wrapper : wrappers) {
        // The size check needs at least one character between the wrapper and the closing ']'.
        // "ALSA plug-in [aplay]" yields "aplay", while "ALSA plug-in []" falls through and is
        // returned whole.
        if (applicationName.size() > wrapper.size() + 1 && applicationName.substr(0, wrapper.size()) == wrapper &&
            applicationName.back() == ']')
            return std::string(applicationName.substr(wrapper.size(), applicationName.size() - wrapper.size() - 1));
    }
    // SDL's name for an application that did not set one.
    if (applicationName == "SDL Application") return {};
    return std::string(applicationName);
}

PipeWireAppIdentity PipeWireAppIdentity::of(const Properties& node, const Properties& client) {
    auto either = [&](const char* key) {
        auto value = lookup(node, key);
        return value.empty() ? lookup(client, key) : value;
    };
    PipeWireAppIdentity identity;
    identity.pid = parsePID(lookup(node, "application.process.id"));
    // The node's pid wins; the client's is used only when the node has none or an unusable one.
    if (identity.pid == 0) identity.pid = parsePID(lookup(client, "application.process.id"));

    const std::string binary = either("application.process.binary");
    identity.bundleID = lookup(client, "pipewire.access.portal.app_id");
    if (identity.bundleID.empty()) identity.bundleID = either("application.flatpak.id");
    if (identity.bundleID.empty()) identity.bundleID = either("application.id");
    if (identity.bundleID.empty()) identity.bundleID = binary;

    identity.name = declaredName(either("application.name"));
    if (identity.name.empty()) identity.name = binary;
    // PulseAudio's key, which pipewire-pulse passes on, and PipeWire's own.
    identity.iconName = either("application.icon_name");
    if (identity.iconName.empty()) identity.iconName = either("application.icon-name");
    return identity;
}

void PipeWireAppIdentity::describe(ProcessObjectTable::Live& process) const {
    process.bundleID = bundleID;
    process.name = name;
    process.iconName = iconName;
}

} // namespace quon
