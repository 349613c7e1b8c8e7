// Event sounds on the chosen alert device. PipeWire has no alert device of its own: the session
// manager plays every stream on the default output unless the stream's target.object in the
// "default" metadata names another node. So the backend gives each event stream that target while a
// sink is chosen and present, and takes its targets back when event sounds follow the default again.

#include "platform/pipewire/PipeWireAudioHardwareImpl.h"

#include <algorithm>
#include <cctype>

#if defined(__clang__)
// PipeWire's metadata calls are macros that expand to GNU statement expressions, which clang's
// -Wpedantic reports at every use.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace quon {

using namespace pw;

namespace {

// The user-defaults key of the chosen sink's node name.
constexpr std::string_view alertDeviceKey = "com.quonlabs.pipewire.alertDevice";
constexpr const char* targetKey = "target.object";

bool equalsIgnoringCase(const std::string& text, std::string_view word) {
    return std::equal(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// What desktops play event sounds with: the PipeWire roles, libpulse's "event" (pipewire-pulse
// turns it into "Notification"; older servers pass it on), and libcanberra's event.id, which some
// players set without a role.
bool isEventStream(const Node& node) {
    if (node.kind != NodeKind::stream) return false;
    if (node.props.count("event.id") > 0) return true;
    auto role = node.props.find(PW_KEY_MEDIA_ROLE);
    return role != node.props.end() &&
           (equalsIgnoringCase(role->second, "event") || equalsIgnoringCase(role->second, "notification"));
}

bool chosenSinkPresent(const PipeWireAudioHardware::Impl& impl) {
    const Node* chosen = impl.alertDeviceName.empty() ? nullptr : impl.nodeByName(impl.alertDeviceName);
    return chosen != nullptr && chosen->kind == NodeKind::sink;
}

} // namespace

std::string PipeWireAudioHardware::Impl::storedAlertDevice() const {
    if (!options.userDefaults) return {};
    return options.userDefaults->string(alertDeviceKey).value_or(std::string());
}

OSStatus PipeWireAudioHardware::Impl::chooseAlertDeviceLocked(AudioObjectID device) {
    std::string name;
    if (device != kAudioObjectUnknown) {
        const Node* node = deviceNode(device);
        if (node == nullptr || node->kind != NodeKind::sink) return AudioStatus::badDevice;
        name = node->name();
    }
    if (name != alertDeviceName) {
        alertDeviceName = name;
        // A rare write of a small file: done under the loop lock, which only delays the loop's
        // events, never the real-time thread.
        if (options.userDefaults) {
            const bool kept = name.empty() ? options.userDefaults->remove(alertDeviceKey)
                                           : options.userDefaults->set(alertDeviceKey, name);
            if (!kept) log("cannot keep the alert device in the user defaults; it lasts until the mixer quits");
        }
    }
    applyAlertRouteLocked(true);
    // The moves reach the daemon before the caller goes on.
    roundTripLocked();
    return AudioStatus::ok;
}

std::string PipeWireAudioHardware::Impl::alertSinkNameLocked() const {
    return chosenSinkPresent(*this) ? alertDeviceName : defaultSinkName;
}

void PipeWireAudioHardware::Impl::alertNodeChangedLocked(Node& node) {
    if (node.kind == NodeKind::sink) {
        applyAlertRouteLocked();
        return;
    }
    // A stream is routed once, when it is first seen as an event stream: one that someone moved
    // elsewhere afterwards stays where they put it.
    if (alertTarget.empty() || alertRoutes.count(node.id) > 0 || !isEventStream(node)) return;
    setAlertTargetLocked(node.id, alertTarget);
}

void PipeWireAudioHardware::Impl::alertNodeRemovedLocked(const Node& node) {
    alertRoutes.erase(node.id);
    if (node.kind == NodeKind::sink) applyAlertRouteLocked();
}

void PipeWireAudioHardware::Impl::applyAlertRouteLocked(bool force) {
    const bool present = chosenSinkPresent(*this);
    const std::string device = present ? alertDeviceName : defaultSinkName;
    if (device != alertPublished) {
        alertPublished = device;
        notifyLocked(kAudioObjectSystemObject, {AudioSelector::defaultSystemOutputDevice});
    }
    const std::string target = present ? alertDeviceName : std::string();
    if (target == alertTarget && !force) return;
    if (!present && !alertDeviceName.empty() && alertTarget == alertDeviceName)
        log("the alert device " + alertDeviceName +
            " is gone; event sounds play on the default output until it returns");
    alertTarget = target;
    for (const auto& [id, node] : nodes)
        if (isEventStream(*node)) setAlertTargetLocked(id, target);
}

void PipeWireAudioHardware::Impl::setAlertTargetLocked(std::uint32_t stream, const std::string& target) {
    if (metadata == nullptr) return;
    auto ours = alertRoutes.find(stream);
    // A stream a tap has moved into its private sink: the tap puts back what it found when it lets
    // go, so the route goes there.
    for (auto& [id, aggregate] : aggregates) {
        auto moved = aggregate->moved.find(stream);
        if (moved == aggregate->moved.end()) continue;
        auto& saved = moved->second.object;
        if (!target.empty()) {
            saved = std::pair<std::string, std::string>("Spa:String", target);
            alertRoutes[stream] = target;
        } else if (ours != alertRoutes.end()) {
            if (saved && saved->second == ours->second) saved.reset();
            alertRoutes.erase(ours);
        }
        return;
    }
    if (target.empty() && ours == alertRoutes.end()) return;
    auto& entries = metadataEntries[stream];
    auto current = entries.find(targetKey);
    const bool holds = current != entries.end();
    if (!target.empty()) {
        alertRoutes[stream] = target;
        if (holds && current->second.second == target) return;
        pw_metadata_set_property(metadata, stream, targetKey, "Spa:String", target.c_str());
        // Mirrored at once: what a tap saves before its own move, and what the release compares, must
        // not depend on the daemon's echo having arrived.
        entries[targetKey] = {"Spa:String", target};
        return;
    }
    // A target someone else wrote since is theirs.
    if (holds && current->second.second == ours->second) {
        pw_metadata_set_property(metadata, stream, targetKey, nullptr, nullptr);
        entries.erase(current);
    }
    alertRoutes.erase(ours);
}

void PipeWireAudioHardware::Impl::releaseAlertRoutesLocked() {
    if (alertRoutes.empty()) return;
    std::vector<std::uint32_t> streams;
    for (const auto& [stream, target] : alertRoutes)
        streams.push_back(stream);
    for (std::uint32_t stream : streams)
        setAlertTargetLocked(stream, {});
    alertTarget.clear();
    roundTripLocked();
}

void PipeWireAudioHardware::Impl::forgetAlertRoutesLocked() {
    alertRoutes.clear();
    alertTarget.clear();
    alertPublished.clear();
}

} // namespace quon
