// Event sounds on the alert device chosen on PipeWire, against a real PipeWire + WirePlumber +
// pipewire-pulse: which sink each stream plays on (the graph's links and the sinks' levels), what is
// left in the "default" metadata, and what a restart of the backend or of the daemon keeps.

#include "platform/pipewire/PipeWireBackendFixture.h"
#include "runtime/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace quon {
namespace {

using test::PipeWireBackendTest;
using test::PipeWireSession;
using test::toDecibels;
using test::toneAmplitude;

constexpr double eventHz = 880.0;
constexpr double eventAmplitude = 0.25;
constexpr const char* storeKey = "com.quonlabs.pipewire.alertDevice";

// Recorded, and nothing heard (a recording that failed reads below zero).
bool silent(double level) { return level >= 0.0 && level < 0.001; }

class PipeWireAlertSoundTest : public PipeWireBackendTest {
protected:
    // The backend as the application makes it: with a user-defaults store that outlives it.
    void connectWithStore() {
        PipeWireAudioHardware::Options options;
        options.userDefaults = userDefaults;
        connect(options);
    }

    AudioObjectID deviceID(const std::string& uid) const {
        for (const auto& device : devices->listDevices())
            if (device.uid == uid) return device.id;
        return kAudioObjectUnknown;
    }

    // Empty uid: follow the default output.
    bool choose(const std::string& uid) const {
        return devices->setSystemAlertOutputDevice(uid.empty() ? kAudioObjectUnknown : deviceID(uid));
    }

    std::string alertDevice() const {
        for (const auto& device : devices->listDevices())
            if (device.isSystemAlertOutput) return device.uid;
        return {};
    }

    // Waits until every stream of `pid` is linked to `sink` and nothing else.
    bool playsOnlyOn(pid_t pid, const std::string& sink) const {
        return PipeWireSession::waitFor(
            [&] { return hardware->linkedTargetsOfProcess(pid) == std::vector<std::string>{sink}; });
    }

    // The target.object entries of the "default" metadata, by subject.
    std::map<std::uint32_t, std::string> targets() const {
        std::string listing;
        session.run("pw-metadata -n default 2>/dev/null", &listing);
        std::map<std::uint32_t, std::string> found;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned subject = 0;
            char value[256] = {};
            if (std::sscanf(line.c_str(), " update: id:%u key:'target.object' value:'%255[^']'", &subject, value) == 2)
                found[subject] = value;
        }
        return found;
    }

    pid_t startEventPlayer(const std::string& role = "Event") {
        test::PlayerStyle style;
        style.role = role;
        return session.startOtherPlayer(eventHz, eventAmplitude, style);
    }

    std::shared_ptr<QuonInMemoryUserDefaults> userDefaults = std::make_shared<QuonInMemoryUserDefaults>();
};

TEST_F(PipeWireAlertSoundTest, EventStreamsPlayOnTheChosenDeviceAndEveryOtherStreamStaysOnTheDefault) {
    connectWithStore();
    const pid_t event = startEventPlayer();
    ASSERT_TRUE(playsOnlyOn(event, "speakers")) << graph();
    EXPECT_EQ(alertDevice(), "speakers");

    ASSERT_TRUE(choose("headphones"));
    EXPECT_EQ(alertDevice(), "headphones");
    EXPECT_EQ(userDefaults->string(storeKey), "headphones");
    ASSERT_TRUE(playsOnlyOn(event, "headphones")) << graph();
    const double eventLevel = eventAmplitude / std::sqrt(2.0);
    const double alertLevel = session.settledSinkRMS(
        "headphones", [&](double level) { return std::abs(toDecibels(level / eventLevel)) <= 0.5; });
    EXPECT_NEAR(toDecibels(alertLevel / eventLevel), 0.0, 0.5);
    EXPECT_TRUE(silent(session.sinkRMS("speakers")));

    // Event streams that appear later take the same route from their first sample (the default
    // output, recorded meanwhile, hears nothing of them): a native Notification, and libpulse
    // clients through pipewire-pulse with the "event" role or only libcanberra's event id.
    auto defaultOutput = std::async(std::launch::async, [&] { return session.sinkRMS("speakers", 3.0, 0.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t notification = startEventPlayer("Notification");
    const pid_t pulseEvent = session.startPulsePlayer(eventHz, eventAmplitude, {"media.role=event"});
    const pid_t pulseBell = session.startPulsePlayer(eventHz, eventAmplitude, {"event.id=bell"});
    for (pid_t pid : {notification, pulseEvent, pulseBell})
        EXPECT_TRUE(playsOnlyOn(pid, "headphones")) << pid << graph();
    EXPECT_TRUE(silent(defaultOutput.get()));

    // A music player stays on the default output (startPlayer waits for its only link to go there),
    // where it plays alone.
    startPlayer();
    const double musicLevel = toneAmplitude / std::sqrt(2.0);
    EXPECT_NEAR(toDecibels(session.sinkRMS("speakers") / musicLevel), 0.0, 0.5);
    const auto routed = targets();
    EXPECT_EQ(routed.size(), 4u) << graph();
    for (const auto& [subject, value] : routed)
        EXPECT_EQ(value, "headphones") << subject;
    for (std::uint32_t music : hardware->streamNodesOfProcess(playerPID))
        EXPECT_EQ(routed.count(music), 0u) << "the music stream was given a target";

    // Following the default output again takes every target of ours back.
    ASSERT_TRUE(choose(""));
    EXPECT_EQ(alertDevice(), "speakers");
    EXPECT_FALSE(userDefaults->string(storeKey).has_value());
    for (pid_t pid : {event, notification, pulseEvent, pulseBell, playerPID})
        EXPECT_TRUE(playsOnlyOn(pid, "speakers")) << pid << graph();
    EXPECT_TRUE(targets().empty()) << graph();
    // Nothing plays on the former alert device any more.
    EXPECT_TRUE(silent(session.sinkRMS("headphones")));
}

TEST_F(PipeWireAlertSoundTest, TheChoiceOutlivesTheBackendAndTheDaemonAndWaitsWhileItsDeviceIsGone) {
    connectWithStore();
    const pid_t event = startEventPlayer();
    ASSERT_TRUE(choose("headphones"));
    ASSERT_TRUE(playsOnlyOn(event, "headphones")) << graph();

    // The mixer quits: the event stream goes back to the default output and nothing of ours stays
    // in the metadata. Watched through a backend without a store, which routes nothing.
    hardware.reset();
    devices.reset();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return targets().empty(); })) << graph();
    connect();
    EXPECT_TRUE(playsOnlyOn(event, "speakers")) << graph();
    EXPECT_EQ(alertDevice(), "speakers");
    hardware.reset();
    devices.reset();

    // The mixer starts again: the stored choice routes the running event stream.
    connectWithStore();
    EXPECT_EQ(alertDevice(), "headphones");
    EXPECT_TRUE(playsOnlyOn(event, "headphones")) << graph();

    // The daemon restarts: the backend reconnects and new event streams go to the chosen sink.
    std::string error;
    ASSERT_TRUE(session.crash(error)) << error;
    ASSERT_TRUE(session.start({"speakers", "headphones"}, error)) << error;
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return hardware->isConnected(); }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(hardware->reconnectCount(), 1);
    const pid_t eventAfterRestart = startEventPlayer();
    EXPECT_TRUE(playsOnlyOn(eventAfterRestart, "headphones")) << graph();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return alertDevice() == "headphones"; }));

    // The chosen sink goes away: event sounds fall back to the default output, the listeners hear
    // that the alert device changed, and no target names the missing sink.
    DispatchQueue queue("pipewire-alert-listener");
    std::atomic<int> notices{0};
    auto block = makeListenerBlock([&](const std::vector<AudioObjectPropertyAddress>&) { ++notices; });
    const auto address = hal::globalAddress(AudioSelector::defaultSystemOutputDevice);
    ASSERT_EQ(hardware->addPropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);
    std::string module;
    session.run("pactl list short modules | awk '/sink_name=headphones/ {print $1}'", &module);
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(session.run("pactl unload-module " + module), 0);
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return alertDevice() == "speakers" && notices.load() > 0; }));
    EXPECT_TRUE(playsOnlyOn(eventAfterRestart, "speakers")) << graph();
    EXPECT_TRUE(targets().empty()) << graph();
    EXPECT_EQ(userDefaults->string(storeKey), "headphones");

    // It comes back: so do event sounds.
    ASSERT_EQ(session.run("pactl load-module module-null-sink sink_name=headphones "
                          "sink_properties=device.description=Headphones >/dev/null"),
              0);
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return alertDevice() == "headphones"; }));
    EXPECT_TRUE(playsOnlyOn(eventAfterRestart, "headphones")) << graph();
    EXPECT_EQ(hardware->removePropertyListenerBlock(kAudioObjectSystemObject, address, queue, block), AudioStatus::ok);

    hardware.reset();
    devices.reset();
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return targets().empty(); })) << graph();
}

TEST_F(PipeWireAlertSoundTest, ATappedEventStreamTakesTheRouteInForceWhenTheTapLetsGo) {
    connectWithStore();
    test::PlayerStyle style;
    style.role = "Event";
    playerPID = session.startPlayer(eventHz, eventAmplitude, false, style);
    ASSERT_TRUE(PipeWireSession::waitFor([&] { return playerChannel().has_value(); }));
    ProcessTapMixerEngine engine(*hardware, ::getpid());

    // A route chosen while a tap holds the stream waits for the tap to let it go. Empty: the
    // default output.
    struct Case {
        std::string before;
        std::string whileTapped;
    };
    for (const Case& route : {Case{"headphones", ""}, Case{"", "headphones"}}) {
        SCOPED_TRACE("from '" + route.before + "' to '" + route.whileTapped + "'");
        ASSERT_TRUE(choose(route.before));
        ASSERT_TRUE(playsOnlyOn(playerPID, route.before.empty() ? "speakers" : route.before)) << graph();
        ASSERT_TRUE(engine.updateChannel(settings(0.5)));
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return linkedOnlyToOurNode(); })) << graph();
        ASSERT_TRUE(choose(route.whileTapped));
        EXPECT_TRUE(linkedOnlyToOurNode()) << graph();
        engine.stopAllTaps();
        EXPECT_TRUE(playsOnlyOn(playerPID, route.whileTapped.empty() ? "speakers" : route.whileTapped)) << graph();
        EXPECT_EQ(targets().empty(), route.whileTapped.empty()) << graph();
    }
}

} // namespace
} // namespace quon
