// Fuzzes the mixer's remote-control layer the way the session-bus service drives it, without a bus:
// the input is decoded into a sequence of calls (a method selector and its arguments, with the
// argument types of the D-Bus interface) made on a mixer over the simulated audio system.
//
// What must hold whatever the calls:
//   - a refused call changes nothing: settings, channels, the master volume and the scenes are as
//     before, and nothing is announced for it;
//   - a refusal has a short message that is valid UTF-8 (the service sends it back as a D-Bus
//     error text, and sd-bus refuses to send a string that is not);
//   - after every call each channel's volume lies within 0…its limit, each balance within -1…1 and
//     the master volume within 0…1, all finite;
//   - announcements carry only the known change bits.
// Strings that D-Bus could not carry (a NUL, bytes that are not UTF-8) are never passed: sd-bus
// refuses such a message before the service sees it.
//
// One mixer serves every input (building it is far slower than a call); each input starts from the
// same state: channels back to neutral and free, no scenes, Safe Boost off, the master at 0.5 on the
// default output.
#include "core/engine/EngineTestSupport.h"
#include "platform/sim/SimulatedAudioHardware.h"
#include "platform/sim/SimulatedRunningApplicationWorkspace.h"
#include "runtime/BackgroundExecutor.h"
#include "runtime/ManualMainLoop.h"
#include "viewmodel/MixerControl.h"
#include "viewmodel/MixerEngineCoordinator.h"
#include "viewmodel/MixerViewModel.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quon;

void check(bool condition) {
    if (!condition) std::abort();
}

bool isUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1FU;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0FU;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07U;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0U) != 0x80U) return false;
            code = (code << 6U) | (next & 0x3FU);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

constexpr std::int32_t ownPID = 4242;
constexpr std::int32_t pidA = 100;
constexpr std::int32_t pidB = 200;
constexpr double tolerance = 1e-9;

// The mixer the calls go to: two outputs, one application playing and one paused.
struct World {
    SimulatedAudioHardware hw;
    AudioObjectID speakers = 0;
    std::filesystem::path dir;
    ManualMainLoop loop;
    ManualBackgroundExecutor background;
    std::shared_ptr<SimulatedRunningApplicationWorkspace> workspace =
        std::make_shared<SimulatedRunningApplicationWorkspace>();
    std::shared_ptr<ProcessTapMixerEngine> engine;
    std::shared_ptr<MixerViewModel> vm;
    std::shared_ptr<MixerControl> control;
    MixerControlChanges announced = 0;
    std::size_t announcements = 0;

    World() {
        auto speakerSpec = test::outputDevice("speakers");
        speakerSpec.outputControls.virtualMainVolume = SimulatedControl::present(0.6f);
        speakers = hw.plugDevice(speakerSpec);
        hw.plugDevice(test::outputDevice("usb"));
        hw.addProcess({ownPID, "com.quonlabs.quonmixer", true, {}, false, {}});
        hw.addProcess(test::player(pidA, 1000.0, test::kMinus6dBFSPeak));
        const auto appB = hw.addProcess(test::player(pidB, 500.0, test::kMinus6dBFSPeak));
        hw.setProcessPlaying(appB, false);
        workspace->setRunningApplications(
            {{pidA, "App A", "com.example.app100", true}, {pidB, "Ünïcödé Äpp ✓", "com.example.app200", true}});
        engine = std::make_shared<ProcessTapMixerEngine>(hw, ownPID);

        char pattern[] = "/tmp/quon-control-fuzz-XXXXXX";
        check(::mkdtemp(pattern) != nullptr);
        dir = pattern;
        vm = MixerViewModel::create(
            MixerViewModelCollaborators{std::make_shared<AudioDeviceManager>(hw),
                                        std::make_shared<AudioProcessEnumerator>(
                                            hw, [](std::int32_t) { return std::optional<std::int32_t>(1); }, ownPID),
                                        engine, std::make_shared<MixerProfileStore>(dir), workspace, loop, background,
                                        nullptr, QuonLanguage::en, false});
        vm->setBrowserTabIntegrationOptions(MixerViewModel::BrowserTabIntegrationOptions::onPort(0));
        settle();
        // A saved equaliser preset, so that choices by a custom preset's id and name have a target.
        vm->saveCustomEQPreset("Late Night");
        settle();
        control = MixerControl::create(vm, loop);
        control->setChangeHandler([this](MixerControlChanges changes) {
            announced |= changes;
            ++announcements;
        });
        check(vm->channels().size() == 2);
    }

    void settle() {
        for (int round = 0; round < 20; ++round) {
            std::size_t ran = loop.runUntilIdle();
            ran += background.runAll();
            vm->engineCoordinator().waitUntilIdle();
            engine->waitForListenerQueue();
            ran += loop.runUntilIdle();
            if (ran == 0) return;
        }
    }

    void advance(double seconds) {
        loop.advance(secondsDuration(seconds));
        settle();
    }

    // Back to the state every input starts from (nothing to do after an input that changed nothing).
    void reset() {
        if (baseline && vm->settings() == baseline->settings && vm->channels() == baseline->channels &&
            vm->masterVolume() == baseline->master && !vm->soloChannelID()) {
            announced = 0;
            announcements = 0;
            return;
        }
        for (const auto& channel : std::vector<AudioAppChannel>(vm->channels())) {
            vm->setChannelLocked(channel, false);
            vm->setChannelCeiling(channel, std::nullopt);
        }
        for (const auto& channel : std::vector<AudioAppChannel>(vm->channels()))
            vm->resetChannel(channel);
        if (vm->soloChannelID()) {
            for (const auto& channel : vm->channels())
                if (channel.id == *vm->soloChannelID()) {
                    vm->toggleSolo(channel);
                    break;
                }
        }
        for (const auto& scene : std::vector<MixerScene>(vm->settings().scenes))
            vm->deleteScene(scene.id);
        vm->setSafeBoostEnabled(false);
        vm->setMasterVolume(0.5);
        for (const auto& device : vm->outputDevices())
            if (device.uid == "speakers") vm->selectOutputDevice(device);
        advance(0.5); // saves and announcements of the reset run out
        if (!baseline) baseline = Baseline{vm->settings(), vm->channels(), vm->masterVolume()};
        announced = 0;
        announcements = 0;
    }

    struct Baseline {
        MixerSettings settings;
        std::vector<AudioAppChannel> channels;
        double master = 0;
    };
    std::optional<Baseline> baseline;
};

World& world() {
    static World* instance = new World(); // lives until the process ends, with its threads
    return *instance;
}

// What a refused call must leave as it was.
struct State {
    MixerSettings settings;
    std::vector<AudioAppChannel> channels;
    double master = 0;
    std::vector<MixerControlScene> scenes;
    bool operator==(const State&) const = default;
};

State stateOf(World& w) { return State{w.vm->settings(), w.vm->channels(), w.vm->masterVolume(), w.control->scenes()}; }

void checkInvariants(World& w) {
    const MixerViewModel& vm = *w.vm;
    check(std::isfinite(vm.masterVolume()) && vm.masterVolume() >= -tolerance && vm.masterVolume() <= 1 + tolerance);
    for (const auto& channel : w.control->channels()) {
        check(std::isfinite(channel.volume) && channel.volume >= -tolerance);
        check(channel.volume <= vm.maxChannelVolume(channel.id) + tolerance);
        check(std::isfinite(channel.pan) && channel.pan >= -1 - tolerance && channel.pan <= 1 + tolerance);
        if (channel.ceiling) check(*channel.ceiling >= 0 && *channel.ceiling <= MixerSettings::safeBoostMaxVolume);
    }
    constexpr MixerControlChanges known = (1U << 7U) - 1;
    check((w.announced & ~known) == 0);
}

// Texts as callers send them: the names the mixer knows (ids, device uids, scene and preset names),
// near misses of them, or any bytes.
std::string text(FuzzedDataProvider& in, World& w) {
    std::vector<std::string> known = {"",
                                      "global",
                                      "bypass",
                                      "bassBoost",
                                      "BASSBOOST",
                                      "flat",
                                      "custom:",
                                      "speakers",
                                      "usb",
                                      "Late Night",
                                      "late night",
                                      std::string(MixerControl::maxTextBytes, 'x'),
                                      std::string(MixerControl::maxTextBytes + 1, 'x')};
    for (const auto& channel : w.vm->channels())
        known.push_back(channel.id);
    for (const auto& device : w.vm->devices())
        known.push_back(device.uid);
    for (const auto& scene : w.vm->settings().scenes) {
        known.push_back(scene.id);
        known.push_back(scene.name);
    }
    for (const auto& preset : w.vm->settings().customEQPresets) {
        known.push_back(preset.id);
        known.push_back("custom:" + preset.id);
    }
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    if (pick < 128) return known[pick % known.size()];
    std::string raw = in.ConsumeRandomLengthString(MixerControl::maxTextBytes + 64);
    if (pick >= 192 && !known.empty()) raw = known[pick % known.size()] + raw; // a known name with more after it
    return raw;
}

double number(FuzzedDataProvider& in) {
    static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     0.5,
                                     1.5,
                                     1.5 + 1e-10,
                                     1.5 + 1e-8,
                                     1.0 + 1e-10,
                                     1.0 + 1e-8,
                                     -1e-10,
                                     -1e-8,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::lowest(),
                                     std::numeric_limits<double>::epsilon()};
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    if (pick < 64) return special[pick % std::size(special)];
    if (pick < 160) return in.ConsumeFloatingPointInRange(-2.0, 2.0);
    return in.ConsumeFloatingPoint<double>();
}

enum class Method : std::uint8_t {
    setVolume,
    stepVolume,
    setMuted,
    toggleMute,
    toggleSolo,
    setPan,
    setEqualizer,
    route,
    setLocked,
    setCeiling,
    clearCeiling,
    setMasterVolume,
    stepMasterVolume,
    selectOutputDevice,
    recallScene,
    saveScene,
    deleteScene,
    panic,
    muteAll,
    unmuteAll,
    listAll,
    safeBoost,
    wait,
    count
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    w.reset();
    FuzzedDataProvider in(data, size);
    for (int calls = 0; calls < 32 && in.remaining_bytes() > 0; ++calls) {
        const auto method = static_cast<Method>(in.ConsumeIntegral<std::uint8_t>() % static_cast<int>(Method::count));
        const std::string first = text(in, w);
        const std::string second = text(in, w);
        const double value = number(in);
        const bool flag = in.ConsumeBool();
        // What the bus would carry: no NUL (a C string ends there) and nothing but UTF-8.
        const std::string id = first.substr(0, first.find('\0'));
        const std::string other = second.substr(0, second.find('\0'));
        if (!isUTF8(id) || !isUTF8(other)) continue;

        MixerControl& c = *w.control;
        const State before = stateOf(w);
        const std::size_t announcementsBefore = w.announcements;
        MixerControlResult result;
        switch (method) {
        case Method::setVolume:
            result = c.setVolume(id, value);
            break;
        case Method::stepVolume:
            result = c.stepVolume(id, value);
            break;
        case Method::setMuted:
            result = c.setMuted(id, flag);
            break;
        case Method::toggleMute:
            result = c.toggleMute(id);
            break;
        case Method::toggleSolo:
            result = c.toggleSolo(id);
            break;
        case Method::setPan:
            result = c.setPan(id, value);
            break;
        case Method::setEqualizer:
            result = c.setEqualizer(id, other);
            break;
        case Method::route:
            result = c.route(id, other);
            break;
        case Method::setLocked:
            result = c.setLocked(id, flag);
            break;
        case Method::setCeiling:
            result = c.setCeiling(id, value);
            break;
        case Method::clearCeiling:
            result = c.clearCeiling(id);
            break;
        case Method::setMasterVolume:
            result = c.setMasterVolume(value);
            break;
        case Method::stepMasterVolume:
            result = c.stepMasterVolume(value);
            break;
        case Method::selectOutputDevice:
            result = c.selectOutputDevice(id);
            break;
        case Method::recallScene:
            result = c.recallScene(id);
            break;
        case Method::saveScene:
            result = c.saveScene(id);
            break;
        case Method::deleteScene:
            result = c.deleteScene(id);
            break;
        case Method::panic:
            result = c.panic();
            break;
        case Method::muteAll:
            result = c.muteAll();
            break;
        case Method::unmuteAll:
            result = c.unmuteAll();
            break;
        case Method::listAll:
            (void)c.channels();
            (void)c.devices();
            (void)c.scenes();
            check(c.language() == "en");
            break;
        case Method::safeBoost:
            w.vm->setSafeBoostEnabled(flag);
            break; // the popover's switch
        case Method::wait:
            w.advance(std::fabs(std::isfinite(value) ? std::fmod(value, 3.0) : 0.1));
            break;
        case Method::count:
            break;
        }
        w.settle();
        if (!result.ok()) {
            const std::string& message = result.error().message;
            check(!message.empty() && message.size() < 200);
            check(isUTF8(message));
            check(stateOf(w) == before);
            check(w.announcements == announcementsBefore);
        }
        checkInvariants(w);
    }
    return 0;
}
