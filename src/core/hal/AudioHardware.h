#pragma once

#include "core/hal/TapDescription.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quon {

class DispatchQueue;

// The vocabulary of the audio hardware layer: 32-bit object ids, property addresses made of a
// four-character selector, a scope and an element, and 32-bit statuses where 0 means success.
// Engine code speaks only this vocabulary, so a backend maps it onto its own sound system.

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
// Opaque handle of a registered I/O callback; 0 is "no proc".
using AudioDeviceIOProcID = std::uint32_t;

// 'abcd' as the big-endian 32-bit code the hardware layer uses.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// The four characters of a code, for logs, JSON worlds and test names.
std::string fourCharCodeText(std::uint32_t code);
// The code of a four-character text; 0 when the text is not exactly four characters long.
std::uint32_t fourCharCodeFromText(const std::string& text);

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The one system object: device list, defaults and the process list hang off it.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Property selectors the mixer reads or writes.
struct AudioSelector {
    // System object.
    static constexpr AudioObjectPropertySelector deviceList = fourCharCode("dev#");
    static constexpr AudioObjectPropertySelector defaultOutputDevice = fourCharCode("dOut");
    static constexpr AudioObjectPropertySelector defaultSystemOutputDevice = fourCharCode("sOut");
    static constexpr AudioObjectPropertySelector defaultInputDevice = fourCharCode("dIn ");
    static constexpr AudioObjectPropertySelector processList = fourCharCode("prs#");
    // Devices.
    static constexpr AudioObjectPropertySelector objectName = fourCharCode("lnam");
    static constexpr AudioObjectPropertySelector deviceUID = fourCharCode("uid ");
    static constexpr AudioObjectPropertySelector transportType = fourCharCode("tran");
    static constexpr AudioObjectPropertySelector nominalSampleRate = fourCharCode("nsrt");
    static constexpr AudioObjectPropertySelector streamConfiguration = fourCharCode("slay");
    static constexpr AudioObjectPropertySelector virtualMainVolume = fourCharCode("vmvc");
    static constexpr AudioObjectPropertySelector volumeScalar = fourCharCode("volm");
    static constexpr AudioObjectPropertySelector mute = fourCharCode("mute");
    // The profiles of the card a device belongs to (global scope, an AudioDeviceProfileList), and
    // the name of the one it runs in (global scope, a string, settable). A device without a card
    // that has profiles (a virtual device, a simple USB one) has neither. Every device of a card
    // reports the same profiles; switching one switches the card, which can remove the device
    // object itself (the sound server makes new ones for the new profile).
    static constexpr AudioObjectPropertySelector deviceProfileList = fourCharCode("prf#");
    static constexpr AudioObjectPropertySelector deviceActiveProfile = fourCharCode("prof");
    // Input scope, a 32-bit flag: 1 while an application other than this process records from the
    // device (our own streams and nodes never count). Not announced to listeners: read it at the
    // moment of deciding.
    static constexpr AudioObjectPropertySelector deviceIsRunningElsewhere = fourCharCode("orec");
    // Process objects. Their objectName is the application's name as its streams declare it, and
    // processIconName the icon-theme name they declare (sound servers carry both).
    static constexpr AudioObjectPropertySelector processPID = fourCharCode("ppid");
    static constexpr AudioObjectPropertySelector processIsRunningOutput = fourCharCode("piro");
    static constexpr AudioObjectPropertySelector processBundleID = fourCharCode("pbid");
    static constexpr AudioObjectPropertySelector processIconName = fourCharCode("picn");
    // The volume the application set on its own output streams at the sound server (global scope,
    // a Float32 on the same cubic scale as a device's volumeScalar, 1 = the server's 100 %),
    // settable. With several streams it reads the loudest and a write sets every one of them.
    // Announced to listeners when the application, another program or we change it. Absent while
    // the process has no stream.
    static constexpr AudioObjectPropertySelector processStreamVolume = fourCharCode("pvol");
    // Taps.
    static constexpr AudioObjectPropertySelector tapUID = fourCharCode("tuid");
    // Matches every selector in a listener registration.
    static constexpr AudioObjectPropertySelector wildcard = fourCharCode("****");
};

struct AudioScope {
    static constexpr AudioObjectPropertyScope global = fourCharCode("glob");
    static constexpr AudioObjectPropertyScope input = fourCharCode("inpt");
    static constexpr AudioObjectPropertyScope output = fourCharCode("outp");
    static constexpr AudioObjectPropertyScope wildcard = fourCharCode("****");
};

struct AudioElement {
    static constexpr AudioObjectPropertyElement main = 0;
    static constexpr AudioObjectPropertyElement wildcard = 0xFFFFFFFFu;
};

// Transport type codes ('tran').
struct AudioTransportCode {
    static constexpr std::uint32_t builtIn = fourCharCode("bltn");
    static constexpr std::uint32_t bluetooth = fourCharCode("blue");
    static constexpr std::uint32_t bluetoothLE = fourCharCode("blea");
    static constexpr std::uint32_t usb = fourCharCode("usb ");
    static constexpr std::uint32_t airPlay = fourCharCode("airp");
    static constexpr std::uint32_t virtualDevice = fourCharCode("virt");
    static constexpr std::uint32_t aggregate = fourCharCode("grup");
    static constexpr std::uint32_t unknown = 0;
};

// Statuses. Only 0 means success; callers never interpret the others beyond reporting them.
struct AudioStatus {
    static constexpr OSStatus ok = 0;
    static constexpr OSStatus unspecified = static_cast<OSStatus>(fourCharCode("what"));
    static constexpr OSStatus unknownProperty = static_cast<OSStatus>(fourCharCode("who?"));
    static constexpr OSStatus badPropertySize = static_cast<OSStatus>(fourCharCode("!siz"));
    static constexpr OSStatus illegalOperation = static_cast<OSStatus>(fourCharCode("nope"));
    static constexpr OSStatus badObject = static_cast<OSStatus>(fourCharCode("!obj"));
    static constexpr OSStatus badDevice = static_cast<OSStatus>(fourCharCode("!dev"));
    static constexpr OSStatus unsupportedOperation = static_cast<OSStatus>(fourCharCode("unop"));
    static constexpr OSStatus notRunning = static_cast<OSStatus>(fourCharCode("stop"));
};

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector selector = 0;
    AudioObjectPropertyScope scope = AudioScope::global;
    AudioObjectPropertyElement element = AudioElement::main;

    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// The layout of a device's streams in one scope ('slay'): one entry per buffer, giving the number
// of interleaved channels that buffer carries.
struct AudioStreamConfiguration {
    std::vector<std::uint32_t> bufferChannelCounts;

    [[nodiscard]] std::uint32_t totalChannels() const {
        std::uint32_t total = 0;
        for (auto channels : bufferChannelCounts)
            total += channels;
        return total;
    }
    bool operator==(const AudioStreamConfiguration&) const = default;
};

// What a card profile does for a Bluetooth headset. A2DP plays in stereo at full quality and has no
// microphone; a headset profile (HSP/HFP) has a mono microphone and mono playback at a low rate.
// Every other profile (off, audio gateway, the profiles of a wired card) is `other`.
enum class AudioDeviceProfileKind : std::uint32_t { other, a2dp, headset };

// One profile of a device's card ('prf#'), as the sound server lists it.
struct AudioDeviceProfile {
    std::string name;          // the server's name: "a2dp-sink-aac", "headset_head_unit", "off"
    std::string description;   // for people: "High Fidelity Playback (A2DP Sink, codec AAC)"
    std::int64_t priority = 0; // the server's preference: higher is better
    // False when the server knows the profile cannot work now (switching to it would fail).
    bool available = true;
    AudioDeviceProfileKind kind = AudioDeviceProfileKind::other;

    bool operator==(const AudioDeviceProfile&) const = default;
};
using AudioDeviceProfileList = std::vector<AudioDeviceProfile>;

// A property value. Each property has exactly one alternative: 32-bit unsigned (ids, transport
// codes, running flags, mute), 32-bit float (volumes), 64-bit float (sample rate), 32-bit signed
// (pids), a string (names, uids, bundle ids, the active profile), a list of object ids, a stream
// configuration, or a list of card profiles.
using AudioPropertyValue = std::variant<std::monostate, std::uint32_t, float, double, std::int32_t, std::string,
                                        std::vector<AudioObjectID>, AudioStreamConfiguration, AudioDeviceProfileList>;

// Byte size of a value as the hardware layer reports it (4 per 32-bit value or list entry, 8 for
// a 64-bit float or a string reference, 8 + 16 per buffer of a stream configuration, 32 per card
// profile: two string references, the priority, the flag and the kind).
std::uint32_t audioPropertyValueByteSize(const AudioPropertyValue& value);

// One buffer of an I/O cycle: `numberChannels` interleaved 32-bit float channels.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// The buffers of one direction of an I/O cycle. The storage belongs to the hardware layer and is
// valid only during the callback.
struct AudioBufferList {
    std::uint32_t numberBuffers = 0;
    AudioBuffer* buffers = nullptr;
};

struct AudioTimeStamp {
    double sampleTime = 0;
    std::uint64_t hostTime = 0; // nanoseconds of the steady clock
};

// The real-time callback of a device. Called on the hardware layer's real-time thread with the
// cycle's input buffers (read-only) and output buffers (to fill) and the client data pointer given
// at registration. It must not block, allocate, or call back into the hardware layer. Its return
// value is ignored.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);

// A property listener. Its identity (the pointer) is what removal matches on, together with the
// object, address and queue. It receives the addresses that changed.
using AudioObjectPropertyListenerBlock =
    std::shared_ptr<const std::function<void(const std::vector<AudioObjectPropertyAddress>&)>>;

inline AudioObjectPropertyListenerBlock
makeListenerBlock(std::function<void(const std::vector<AudioObjectPropertyAddress>&)> body) {
    return std::make_shared<const std::function<void(const std::vector<AudioObjectPropertyAddress>&)>>(std::move(body));
}

// Keys of a private aggregate device description.
struct AggregateDeviceKey {
    static constexpr const char* name = "name";
    static constexpr const char* uid = "uid";
    static constexpr const char* mainSubDevice = "master";
    static constexpr const char* isPrivate = "private";
    static constexpr const char* subDeviceList = "subdevices";
    static constexpr const char* tapList = "taps";
    // Inside an entry of "subdevices" or "taps".
    static constexpr const char* subDeviceUID = "uid";
    static constexpr const char* tapUID = "uid";
    static constexpr const char* tapDriftCompensation = "drift";
};

// The audio hardware layer. Every call may be made from any thread except from inside an I/O
// callback; implementations guard their own state. A status of 0 is success and callers never
// retry on failure.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // True when process taps (and therefore per-application mixing) are available. Everything that
    // builds taps checks it first and treats "false" as the unsupported platform.
    [[nodiscard]] virtual bool supportsProcessTaps() const = 0;

    virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        bool& outSettable) = 0;
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t& outDataSize) = 0;
    // Fills `outValue` with the property's value; leaves it untouched on failure.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     AudioPropertyValue& outValue) = 0;
    // Fails with badPropertySize when the value has the wrong alternative for the property.
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     const AudioPropertyValue& value) = 0;

    // `block` runs on `queue` (through DispatchQueue::async) whenever the property changes. The
    // queue must outlive the registration; once removal has returned, the block is not submitted
    // again (a submission already queued still runs).
    virtual OSStatus addPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              DispatchQueue& queue, AudioObjectPropertyListenerBlock block) = 0;
    virtual OSStatus removePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 DispatchQueue& queue,
                                                 const AudioObjectPropertyListenerBlock& block) = 0;

    // A tap id of 0 with status 0 is possible and means no tap was made.
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& outTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;

    // `description` is a JSON object with the keys of AggregateDeviceKey.
    virtual OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID& outProcID) = 0;
    // After start succeeds the proc is called once per I/O cycle until stop returns; once stop (or
    // destroy) has returned, the proc is not running and is not called again.
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
};

} // namespace quon
