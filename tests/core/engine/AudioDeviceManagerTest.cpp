/*
 * Checks AudioDeviceManager against SimulatedAudioHardware. Each test plugs devices with chosen
 * streams, transports, controls and unreadable properties, and may inject faults into property
 * calls. It then compares the manager's device list, transport mapping, master and input volume,
 * mute state and default-device writes with expected values. Every test builds a fresh hardware
 * object and binds a manager to it before any device exists. The results still reflect devices
 * plugged later, so the manager reads the hardware at call time rather than keeping a snapshot
 * from construction.
 */
#include "core/engine/AudioDeviceManager.h"

#include "core/hal/AudioHardwareReads.h"
#include "platform/sim/SimulatedAudioHardware.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Builds a device spec. Each vector entry is one stream, and an empty vector means no streams in
// that direction, which later shows up as hasInput or hasOutput false. The sample rate defaults to
// 48000 unless a test overrides it.
SimulatedDeviceSpec device(std::string uid, std::string name, const char* transport, std::vector<std::uint32_t> in,
                           std::vector<std::uint32_t> out, double rate = 48000) {
    SimulatedDeviceSpec spec;
    spec.uid = std::move(uid);
    spec.name = std::move(name);
    spec.transport = fourCharCodeFromText(transport);
    spec.inputStreams = std::move(in);
    spec.outputStreams = std::move(out);
    spec.sampleRate = rate;
    spec.recordingSeconds = 0;
    return spec;
}

// Builds an expected AudioDeviceInfo row. The three default and alert flags are false unless
// passed, so most rows in the listing test leave them off.
AudioDeviceInfo info(AudioObjectID id, std::string uid, std::string name, AudioTransportKind transport, bool in,
                     bool out, double rate, bool defOut = false, bool defIn = false, bool alert = false) {
    AudioDeviceInfo d;
    d.id = id;
    d.uid = std::move(uid);
    d.name = std::move(name);
    d.transport = transport;
    d.hasInput = in;
    d.hasOutput = out;
    d.sampleRate = rate;
    d.isDefaultOutput = defOut;
    d.isDefaultInput = defIn;
    d.isSystemAlertOutput = alert;
    return d;
}

// Each device below breaks one property read. The expected list shows which fallback the manager
// substitutes and which devices it drops.
TEST(AudioDeviceManagerTest, ListsDevicesWithFallbacksAndSkipsOwnAggregatesAndStreamlessDevices) {
    SimulatedAudioHardware hw;
    AudioDeviceManager manager(hw);
    // With nothing plugged, listDevices yields an empty vector rather than failing.
    EXPECT_TRUE(manager.listDevices().empty()); // an empty system

    // No default is set for this device, yet the expected row marks it as default output, so the
    // simulator assigns that itself when it is plugged.
    const auto speakers = hw.plugDevice(device("spk", "Speakers", "bltn", {}, {2}));
    auto nameless = device("nameless", "x", "blea", {1}, {2}, 16000);
    // With objectName unreadable, the expected row names this device "Audio Device". The Bluetooth
    // LE code still maps to bluetooth.
    nameless.unreadableProperties = {AudioSelector::objectName};
    const auto namelessID = hw.plugDevice(nameless);
    auto uidless = device("uidless", "No UID", "usb ", {2}, {}, 44100);
    // With the UID unreadable, it falls back to the decimal object ID. With the transport
    // unreadable, the kind becomes other.
    uidless.unreadableProperties = {AudioSelector::deviceUID, AudioSelector::transportType};
    const auto uidlessID = hw.plugDevice(uidless);
    // No streams in either direction, so this device is absent from the expected list.
    hw.plugDevice(device("dead", "No Streams", "virt", {}, {}));
    auto rateless = device("rateless", "Display", "dprt", {}, {1, 1});
    // With the nominal rate unreadable, the expected row reports 48000 rather than dropping the
    // device.
    rateless.unreadableProperties = {AudioSelector::nominalSampleRate};
    const auto ratelessID = hw.plugDevice(rateless);
    auto layoutless = device("layoutless", "Broken", "airp", {}, {2});
    layoutless.unreadableProperties = {AudioSelector::streamConfiguration};
    hw.plugDevice(layoutless); // its channels cannot be counted: treated as streamless
    // This makes the nameless device the system alert output, which is why its expected row has
    // isSystemAlertOutput true.
    ASSERT_TRUE(hw.setDefaultDevice(AudioSelector::defaultSystemOutputDevice, namelessID));

    // Aggregates: our own (session and metering) are hidden, anyone else's is listed.
    auto tap = TapDescription::stereoMixdownOfProcesses({});
    // The aggregate descriptions below reference this tap by its uuid, so the tap must exist
    // before any aggregate is created.
    AudioObjectID tapID = 0;
    ASSERT_EQ(hw.createProcessTap(tap, tapID), AudioStatus::ok);
    // Creates a private aggregate with the speakers as master and the tap attached, and returns
    // its object ID. Only the UID differs between calls, so the UID alone decides whether the
    // manager hides it.
    auto aggregate = [&](const std::string& uid) {
        AudioObjectID id = 0;
        EXPECT_EQ(hw.createAggregateDevice({{"name", "agg"},
                                            {"uid", uid},
                                            {"master", "spk"},
                                            {"private", true},
                                            {"subdevices", nlohmann::json::array({{{"uid", "spk"}}})},
                                            {"taps", nlohmann::json::array({{{"uid", tap.uuid}, {"drift", true}}})}},
                                           id),
                  AudioStatus::ok);
        return id;
    };
    // Both this UID and the next carry this program's own aggregate prefix, one session-style and
    // one metering-style. Neither appears in the expected list.
    aggregate("com.quonlabs.quonmixer.agg.5D1C");
    aggregate("com.quonlabs.quonmixer.agg.meter.77AB");
    const auto foreign = aggregate("com.other.tool.agg.1");

    // Rows follow plug order with the dropped devices removed. The vector comparison is
    // order-sensitive. The foreign aggregate reports both directions, the aggregate kind and
    // 48000.
    const std::vector<AudioDeviceInfo> expected = {
        info(speakers, "spk", "Speakers", AudioTransportKind::builtIn, false, true, 48000, true, false, false),
        info(namelessID, "nameless", "Audio Device", AudioTransportKind::bluetooth, true, true, 16000, false, true,
             true),
        info(uidlessID, std::to_string(uidlessID), "No UID", AudioTransportKind::other, true, false, 44100),
        info(ratelessID, "rateless", "Display", AudioTransportKind::other, false, true, 48000),
        info(foreign, "com.other.tool.agg.1", "agg", AudioTransportKind::aggregate, true, true, 48000),
    };
    EXPECT_EQ(manager.listDevices(), expected);

    // A failed list read gives an empty list.
    hw.injectFault(SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified)
                       .onObject(kAudioObjectSystemObject)
                       .onSelector(AudioSelector::deviceList));
    // These faults are made without Mode::always, so each one fails a single call. The next
    // listDevices call consumes the next fault.
    EXPECT_TRUE(manager.listDevices().empty());
    // A size-query failure on the system object, for any selector, also empties the list.
    hw.injectFault(SimulatedFault::make(SimulatedCall::getPropertyDataSize, AudioStatus::unspecified)
                       .onObject(kAudioObjectSystemObject));
    EXPECT_TRUE(manager.listDevices().empty());
    // Both one-shot faults are now spent, so the full list returns unchanged.
    EXPECT_EQ(manager.listDevices().size(), expected.size());
}

// Each four-character code is an exact match, trailing space included: "usb_" and the unknown
// "hdmi" both fall to other.
TEST(AudioDeviceManagerTest, MapsEveryTransportCode) {
    const std::pair<const char*, AudioTransportKind> cases[] = {
        {"bltn", AudioTransportKind::builtIn},   {"blue", AudioTransportKind::bluetooth},
        {"blea", AudioTransportKind::bluetooth}, {"usb ", AudioTransportKind::usb},
        {"airp", AudioTransportKind::airPlay},   {"virt", AudioTransportKind::virtual_},
        {"grup", AudioTransportKind::aggregate}, {"hdmi", AudioTransportKind::other},
        {"usb_", AudioTransportKind::other},
    };
    for (const auto& [code, kind] : cases)
        EXPECT_EQ(AudioDeviceManager::transportKind(fourCharCodeFromText(code)), kind) << code;
}

// One output device shape per row: which controls exist and can be set, and what a write of the
// master volume does.
TEST(AudioDeviceManagerTest, MasterVolumeFollowsTheControlsTheDefaultOutputHas) {
    // One row per output-device shape. Each iteration plugs a single device carrying these
    // controls, so that device is the default output.
    struct Case {
        const char* what;
        SimulatedScopeControls controls;
        bool canControl;
        float written;                    // value passed to setMasterOutputVolume
        float readBack;                   // masterOutputVolume afterwards
        std::array<float, 3> volumeAfter; // 'volm' elements 0…2 afterwards (-1 = absent)
    };
    using C = SimulatedControl;
    // Packs the virtual main volume and volume elements 0 to 2 into one scope-controls value. A
    // default-constructed SimulatedControl means the control is absent.
    auto controls = [](C vmvc, C v0, C v1, C v2) {
        SimulatedScopeControls c;
        c.virtualMainVolume = vmvc;
        c.volume = {v0, v1, v2};
        return c;
    };
    const C none{};
    // The "fixed main, settable channels" row reads back 0.7 even though channels 1 and 2 were
    // written 0.2. This shows the read prefers the main volume, while the write falls through to
    // the settable channels. present(v, false) makes a control present but not settable.
    const Case cases[] = {
        {"main volume, clamped above", controls(C::present(0.4f), none, none, none), true, 1.4f, 1.0f, {-1, -1, -1}},
        {"main volume, clamped below", controls(C::present(0.4f), none, none, none), true, -0.2f, 0.0f, {-1, -1, -1}},
        {"per-channel only",
         controls(none, none, C::present(0.9f), C::present(0.8f)),
         true,
         0.3f,
         0.3f,
         {-1, 0.3f, 0.3f}},
        {"scalar main element", controls(none, C::present(0.9f), none, none), true, 0.25f, 0.25f, {0.25f, -1, -1}},
        {"fixed volume",
         controls(C::present(1.0f, false), C::present(1.0f, false), none, none),
         false,
         0.3f,
         1.0f,
         {1.0f, -1, -1}},
        {"fixed main, settable channels",
         controls(C::present(0.7f, false), none, C::present(0.7f), C::present(0.7f)),
         true,
         0.2f,
         0.7f,
         {-1, 0.2f, 0.2f}},
        {"no controls", controls(none, none, none, none), false, 0.3f, 0.5f, {-1, -1, -1}},
    };
    // Fresh hardware per row keeps each row's writes from reaching another row.
    for (const auto& c : cases) {
        SimulatedAudioHardware hw;
        AudioDeviceManager manager(hw);
        auto spec = device("out", "Out", "bltn", {}, {2});
        spec.outputControls = c.controls;
        const auto id = hw.plugDevice(spec);
        EXPECT_EQ(manager.canControlMasterVolume(), c.canControl) << c.what;
        manager.setMasterOutputVolume(c.written);
        EXPECT_FLOAT_EQ(manager.masterOutputVolume(), c.readBack) << c.what;
        // Reads elements 0 to 2 straight from the hardware. An absent control yields an empty
        // optional, which value_or turns into -1 to match volumeAfter.
        for (AudioObjectPropertyElement e = 0; e < 3; ++e) {
            auto value = hal::readProperty<float>(hw, id, {AudioSelector::volumeScalar, AudioScope::output, e});
            EXPECT_EQ(value.value_or(-1.0f), c.volumeAfter[e]) << c.what << " element " << e;
        }
    }
}

// The main volume exists but its write fails once. writeVolume must still report success by
// writing channel 1 instead, and leave the main value at 0.5.
TEST(AudioDeviceManagerTest, AFailedMainVolumeWriteFallsBackToTheChannels) {
    SimulatedAudioHardware hw;
    AudioDeviceManager manager(hw);
    auto spec = device("out", "Out", "bltn", {}, {2});
    spec.outputControls.virtualMainVolume = SimulatedControl::present(0.5f);
    spec.outputControls.volume[1] = SimulatedControl::present(0.5f);
    const auto id = hw.plugDevice(spec);
    hw.injectFault(SimulatedFault::make(SimulatedCall::setPropertyData, AudioStatus::unspecified)
                       .onSelector(AudioSelector::virtualMainVolume));
    EXPECT_TRUE(manager.writeVolume(0.2f, id, AudioScope::output));
    EXPECT_EQ(hal::readProperty<float>(hw, id, {AudioSelector::volumeScalar, AudioScope::output, 1}), 0.2f);
    EXPECT_EQ(hal::readProperty<float>(hw, id, {AudioSelector::virtualMainVolume, AudioScope::output, 0}), 0.5f);
}

// With no devices at all, every read returns a fixed fallback and every write returns false.
TEST(AudioDeviceManagerTest, MissingDefaultsGiveTheFallbacks) {
    SimulatedAudioHardware hw;
    AudioDeviceManager manager(hw);
    EXPECT_FALSE(manager.canControlMasterVolume());
    EXPECT_FLOAT_EQ(manager.masterOutputVolume(), 0.5f);
    manager.setMasterOutputVolume(0.1f); // nothing to write to; must not fail
    EXPECT_FLOAT_EQ(manager.defaultInputVolume(), 0.75f);
    EXPECT_FALSE(manager.isDefaultInputMuted());
    EXPECT_FALSE(manager.setDefaultInputVolume(0.2f));
    EXPECT_FALSE(manager.setDefaultInputHardwareMuted(true));
    EXPECT_EQ(manager.defaultDeviceID(AudioSelector::defaultOutputDevice), 0u);
    // Mode::always makes every default-output read fail. Plugging a device afterwards still gives
    // ID 0 and the 0.5 fallback volume.
    hw.injectFault(
        SimulatedFault::make(SimulatedCall::getPropertyData, AudioStatus::unspecified, SimulatedFault::Mode::always)
            .onSelector(AudioSelector::defaultOutputDevice));
    hw.plugDevice(device("out", "Out", "bltn", {}, {2}));
    EXPECT_EQ(manager.defaultDeviceID(AudioSelector::defaultOutputDevice), 0u);
    EXPECT_FLOAT_EQ(manager.masterOutputVolume(), 0.5f);
}

// Input mute comes from any mute element, checked across elements 0 and 1. Only when no mute
// control exists does it fall back to treating a volume near zero as muted. The "mute element 0
// clear" row has volume 0 but is not muted, because a present mute control decides.
TEST(AudioDeviceManagerTest, DefaultInputMuteReadsTheControlOrAFlooredVolume) {
    struct Case {
        const char* what;
        SimulatedControl mute0, mute1;
        SimulatedControl volume0;
        bool muted;
    };
    using C = SimulatedControl;
    const Case cases[] = {
        {"mute element 0 set", C::present(1), C{}, C::present(0.5f), true},
        {"mute element 0 clear", C::present(0), C{}, C::present(0.0f), false},
        {"only element 1", C{}, C::present(1), C::present(0.5f), true},
        {"no mute, volume at floor", C{}, C{}, C::present(0.0005f), true},
        {"no mute, audible volume", C{}, C{}, C::present(0.3f), false},
        {"no mute, no volume", C{}, C{}, C{}, false},
    };
    for (const auto& c : cases) {
        SimulatedAudioHardware hw;
        AudioDeviceManager manager(hw);
        auto spec = device("mic", "Mic", "usb ", {1}, {});
        // Mute elements 0 and 1 vary per row, and element 2 is always absent.
        spec.inputControls.mute = {c.mute0, c.mute1, C{}};
        spec.inputControls.volume[0] = c.volume0;
        hw.plugDevice(spec);
        EXPECT_EQ(manager.isDefaultInputMuted(), c.muted) << c.what;
    }
}

TEST(AudioDeviceManagerTest, WritesDefaultsInputVolumeAndMute) {
    SimulatedAudioHardware hw;
    AudioDeviceManager manager(hw);
    const auto speakers = hw.plugDevice(device("spk", "Speakers", "bltn", {}, {2}));
    auto headsetSpec = device("hs", "Headset", "blue", {1}, {2});
    headsetSpec.inputControls.volume[0] = SimulatedControl::present(0.8f);
    headsetSpec.inputControls.mute = {SimulatedControl::present(0), SimulatedControl::present(0),
                                      SimulatedControl::present(0, false)};
    const auto headset = hw.plugDevice(headsetSpec);

    // The default and alert output can point at different devices, and each is read back through
    // its own selector below.
    EXPECT_TRUE(manager.setDefaultOutputDevice(headset));
    EXPECT_TRUE(manager.setSystemAlertOutputDevice(speakers));
    EXPECT_FALSE(manager.setDefaultInputDevice(speakers)); // no input streams
    EXPECT_EQ(manager.defaultDeviceID(AudioSelector::defaultOutputDevice), headset);
    EXPECT_EQ(manager.defaultDeviceID(AudioSelector::defaultSystemOutputDevice), speakers);

    EXPECT_TRUE(manager.setDefaultInputVolume(0.4f));
    EXPECT_FLOAT_EQ(manager.defaultInputVolume(), 0.4f);
    // Muting writes every settable mute element. Element 2 is fixed with present(0, false), so it
    // stays 0 while element 1 becomes 1.
    EXPECT_TRUE(manager.setDefaultInputHardwareMuted(true));
    EXPECT_TRUE(manager.isDefaultInputMuted());
    // Every settable element was written; the fixed one kept its value.
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, headset, {AudioSelector::mute, AudioScope::input, 1}), 1u);
    EXPECT_EQ(hal::readProperty<std::uint32_t>(hw, headset, {AudioSelector::mute, AudioScope::input, 2}), 0u);
}

} // namespace
} // namespace quon
