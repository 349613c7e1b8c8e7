// The noise shield on a real PulseAudio server started for each test: a sine source stands in for
// the microphone and a null sink for the speakers. What the server holds (modules, the default
// input) is read with pactl, as a user would see it.

#include "platform/pulse/PulseVoiceProcessingInput.h"
#include "core/services/MicNoiseShieldService.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "platform/pulse/PulseSession.h"
#include "runtime/ManualMainLoop.h"
#include "support/KilledHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quon {
namespace {

using test::PulseSession;

class PulseNoiseShieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = PulseSession::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        std::string error;
        ASSERT_TRUE(session.start({"speakers"}, error)) << error;
    }

    void addMicrophone(const std::string& name = "mic") {
        ASSERT_EQ(session.run("pactl load-module module-sine-source source_name=" + name +
                              " rate=48000 frequency=440 >/dev/null"),
                  0);
        ASSERT_EQ(session.run("pactl set-default-source " + name), 0);
    }

    std::string defaultSource() const {
        std::string text;
        session.run("pactl get-default-source", &text);
        return text.substr(0, text.find('\n'));
    }

    // The arguments of every loaded module-echo-cancel, one a line.
    std::string echoCancellers() const {
        std::string text;
        session.run("pactl list modules short | grep module-echo-cancel", &text);
        return text;
    }

    // Starts the shield, with the levels it reports collected from the main loop.
    std::unique_ptr<MicNoiseShieldService> startShield() {
        auto shield = std::make_unique<MicNoiseShieldService>(factory, loop);
        shield->setOnLevelUpdated([this](float level) { lastLevel = level; });
        auto started = shield->start();
        EXPECT_TRUE(started) << (started ? "" : started.error().errorDescription().en);
        return shield;
    }

    bool levelArrives() {
        return PulseSession::waitFor([&] {
            loop.runUntilIdle();
            return lastLevel > 0.01f;
        });
    }

    PulseSession session;
    ManualMainLoop loop;
    PulseVoiceProcessingInputFactory factory;
    float lastLevel = 0.0f;
};

TEST_F(PulseNoiseShieldTest, TheCleanedMicrophoneIsTheDefaultInputWhileTheShieldRuns) {
    addMicrophone();
    auto shield = startShield();
    ASSERT_TRUE(shield->isActive());
    // The echo canceller runs on the microphone and the speakers, and its source is what other
    // applications record from now.
    const std::string modules = echoCancellers();
    EXPECT_NE(modules.find("source_master=mic sink_master=speakers"), std::string::npos) << modules;
    EXPECT_NE(modules.find("noise_suppression=1"), std::string::npos) << modules;
    EXPECT_EQ(defaultSource().rfind(PulseVoiceProcessingInputFactory::sourcePrefix, 0), 0u) << defaultSource();
    EXPECT_TRUE(levelArrives()) << lastLevel;

    shield->stop();
    EXPECT_EQ(lastLevel, 0.0f);
    EXPECT_EQ(echoCancellers(), "");
    EXPECT_EQ(defaultSource(), "mic");
    // A second run of the shield works the same way (a new engine each time).
    shield = startShield();
    EXPECT_NE(echoCancellers(), "");
    shield.reset();
    EXPECT_EQ(echoCancellers(), "") << "the engine's destruction must unload its module too";
    EXPECT_EQ(defaultSource(), "mic");
}

TEST_F(PulseNoiseShieldTest, WithoutAMicrophoneTheShieldStaysOffAndLoadsNothing) {
    // Only the speakers' monitor is a source: that is no microphone.
    auto shield = startShield();
    EXPECT_FALSE(shield->isActive());
    EXPECT_EQ(echoCancellers(), "");
}

TEST_F(PulseNoiseShieldTest, WhatACrashedRunLeftIsUnloadedAndTheMicrophoneIsTheDefaultAgain) {
    // Left to itself, the server falls back to the source it found first: the headset, not the
    // microphone the user chose.
    addMicrophone("headset");
    addMicrophone("mic");
    // A mixer process starts its shield and dies without any teardown; its processed source stays
    // the default input. Returns that source's name.
    const auto crashAShield = [&]() -> std::string {
        const auto killed = test::runUntilReadyThenKill(QUON_PULSE_TAP_HELPER, "shield");
        EXPECT_EQ(killed.answer, 'y') << "the child never started its shield";
        const std::string source =
            std::string(PulseVoiceProcessingInputFactory::sourcePrefix) + std::to_string(killed.pid);
        EXPECT_NE(echoCancellers().find(source), std::string::npos);
        EXPECT_EQ(defaultSource().rfind(source, 0), 0u) << defaultSource();
        return source;
    };
    struct Case {
        const char* who;
        std::function<void()> connect;
    };
    // Either of our connections cleans up: the mixer's backend at its start, or the next shield.
    const std::vector<Case> cases = {
        {"the backend", [] { EXPECT_NE(PulseAudioHardware::connect({}), nullptr); }},
        {"the next shield",
         [&] {
             auto shield = startShield();
             const std::string modules = echoCancellers();
             EXPECT_EQ(std::count(modules.begin(), modules.end(), '\n'), 1) << modules; // its own only
             shield->stop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        const std::string dead = crashAShield();
        ASSERT_FALSE(HasFailure());
        c.connect();
        EXPECT_EQ(echoCancellers().find(dead), std::string::npos) << echoCancellers();
        EXPECT_EQ(defaultSource(), "mic");
    }

    // A default the user chose while the dead shield's source lingered stays.
    crashAShield();
    ASSERT_EQ(session.run("pactl set-default-source headset"), 0);
    EXPECT_NE(PulseAudioHardware::connect({}), nullptr);
    EXPECT_EQ(echoCancellers(), "");
    EXPECT_EQ(defaultSource(), "headset");
}

} // namespace
} // namespace quon
