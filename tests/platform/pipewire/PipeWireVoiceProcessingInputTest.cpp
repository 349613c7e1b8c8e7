// The noise shield on a real PipeWire + WirePlumber started for each test: a source that hears
// the test player (a 440 Hz sine) stands in for the microphone and a null sink for the speakers. What the graph
// holds (nodes, the default input) is read with the daemons' own tools, as a user would see it.

#include "platform/pipewire/PipeWireVoiceProcessingInput.h"
#include "core/services/MicNoiseShieldService.h"
#include "platform/pipewire/PipeWireSession.h"
#include "runtime/ManualMainLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using test::PipeWireSession;

class PipeWireNoiseShieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PipeWireSession::missingPrograms();
        if (!missing.empty()) GTEST_SKIP() << "the PipeWire suite needs pipewire, wireplumber and pipewire-pulse";
        std::string error;
        ASSERT_TRUE(session.start({"speakers"}, error)) << error;
        options.stateDirectory = session.runtimeDir() + "/shield-notes";
        factory = std::make_unique<PipeWireVoiceProcessingInputFactory>(options);
    }

    // A microphone that hears the test player: a source remapped from the monitor of a sink
    // ("micfeed") the player plays into. The speakers stay the default sink, so the echo reference
    // is not the microphone's own signal.
    void addMicrophone(const std::string& name) {
        if (session.run("pactl list sinks short | grep -q micfeed") != 0) {
            ASSERT_EQ(session.run("pactl load-module module-null-sink sink_name=micfeed >/dev/null"), 0);
            ::setenv("PIPEWIRE_NODE", "micfeed", 1);
            const pid_t player = session.startPlayer(440.0, 0.5);
            ::unsetenv("PIPEWIRE_NODE");
            ASSERT_GT(player, 0);
        }
        ASSERT_EQ(session.run("pactl load-module module-remap-source master=micfeed.monitor source_name=" + name +
                              " >/dev/null"),
                  0);
        ASSERT_TRUE(PipeWireSession::waitFor([&] { return nodeNames().find(" " + name + "\n") != std::string::npos; }));
    }

    // The input the user chose (the session manager's setting, not what it applied).
    std::string configuredSource() const {
        std::string text;
        session.run("pw-metadata 0 default.configured.audio.source 2>/dev/null", &text);
        std::smatch match;
        if (!std::regex_search(text, match, std::regex(R"re("name"\s*:\s*"([^"]*)")re"))) return {};
        return match[1];
    }

    void chooseDefaultSource(const std::string& name) {
        ASSERT_TRUE(PipeWireSession::waitFor([&] {
            return session.run("pactl set-default-source " + name + " 2>/dev/null") == 0 && defaultSource() == name;
        })) << defaultSource();
    }

    std::string defaultSource() const {
        std::string text;
        session.run("pactl get-default-source 2>/dev/null", &text);
        return text.substr(0, text.find('\n'));
    }

    // Every node name of the graph, each as " <name>\n".
    std::string nodeNames() const {
        std::string text;
        session.run("pw-cli ls Node 2>/dev/null | sed -n 's/^.*node.name = \"\\(.*\\)\"$/ \\1/p'", &text);
        return text;
    }

    bool noNodeOfOursLeft() const { return nodeNames().find(" quonmixer.") == std::string::npos; }

    std::unique_ptr<MicNoiseShieldService> startShield() {
        auto shield = std::make_unique<MicNoiseShieldService>(*factory, loop);
        shield->setOnLevelUpdated([this](float level) { lastLevel = level; });
        auto started = shield->start();
        EXPECT_TRUE(started) << (started ? "" : started.error().errorDescription().en);
        return shield;
    }

    bool levelArrives() {
        return PipeWireSession::waitFor([&] {
            loop.runUntilIdle();
            return lastLevel > 0.01f;
        });
    }

    PipeWireSession session;
    ManualMainLoop loop;
    PipeWireVoiceProcessingInputFactory::Options options;
    std::unique_ptr<PipeWireVoiceProcessingInputFactory> factory;
    float lastLevel = 0.0f;
};

TEST_F(PipeWireNoiseShieldTest, TheCleanedMicrophoneIsTheDefaultInputWhileTheShieldRuns) {
    addMicrophone("mic");
    chooseDefaultSource("mic");
    auto shield = startShield();
    ASSERT_TRUE(shield->isActive());
    // Our processed source is what other applications record from now, and its capture listens to
    // the microphone.
    EXPECT_EQ(defaultSource().rfind(PipeWireVoiceProcessingInputFactory::sourcePrefix, 0), 0u) << defaultSource();
    std::string links;
    session.run("pw-link -l 2>/dev/null", &links);
    EXPECT_NE(links.find("mic:capture_FL\n  |-> quonmixer.voice."), std::string::npos) << links;
    EXPECT_TRUE(levelArrives()) << lastLevel;

    shield->stop();
    EXPECT_EQ(lastLevel, 0.0f);
    EXPECT_EQ(defaultSource(), "mic");
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return noNodeOfOursLeft(); })) << nodeNames();
    // A second run works the same way (a new engine each time), and destruction ends it too.
    shield = startShield();
    EXPECT_EQ(defaultSource().rfind(PipeWireVoiceProcessingInputFactory::sourcePrefix, 0), 0u) << defaultSource();
    shield.reset();
    EXPECT_EQ(defaultSource(), "mic");
    EXPECT_TRUE(PipeWireSession::waitFor([&] { return noNodeOfOursLeft(); })) << nodeNames();
    EXPECT_TRUE(std::filesystem::is_empty(options.stateDirectory));
}

TEST_F(PipeWireNoiseShieldTest, WithoutAMicrophoneTheShieldStaysOffAndLoadsNothing) {
    // No source at all, then the speakers' monitor chosen as the input: neither is a microphone.
    for (const bool monitorChosen : {false, true}) {
        SCOPED_TRACE(monitorChosen ? "the monitor chosen" : "no source");
        if (monitorChosen) {
            ASSERT_TRUE(PipeWireSession::waitFor(
                [&] { return session.run("pactl set-default-source speakers.monitor 2>/dev/null") == 0; }));
            factory = std::make_unique<PipeWireVoiceProcessingInputFactory>(options);
        }
        auto shield = startShield();
        EXPECT_FALSE(shield->isActive());
        EXPECT_TRUE(noNodeOfOursLeft()) << nodeNames();
    }
}

TEST_F(PipeWireNoiseShieldTest, AfterACrashTheNextStartGivesThePreviousDefaultInputBack) {
    addMicrophone("mic");
    addMicrophone("headset");
    chooseDefaultSource("mic");

    // A mixer process starts its shield and dies without any teardown: its source goes with it,
    // while the session manager's setting still names it.
    const auto crashAShield = [&] {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            PipeWireVoiceProcessingInputFactory childFactory(options);
            auto input = childFactory.makeInput();
            input->setVoiceProcessingEnabled(true);
            const bool started = input->inputFormat().channelCount > 0 && input->prepare() && input->start();
            (void)!::write(ready[1], started ? "y" : "n", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        const bool read = ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(read && answer == 'y') << "the child never started its shield";
        const std::string dead = std::string(PipeWireVoiceProcessingInputFactory::sourcePrefix) + std::to_string(child);
        EXPECT_EQ(configuredSource().rfind(dead, 0), 0u) << configuredSource() << " / " << defaultSource();
        EXPECT_TRUE(PipeWireSession::waitFor([&] { return defaultSource().rfind(dead, 0) != 0; }));
    };
    struct Case {
        const char* who;
        std::function<void()> next;
    };
    // Either way gives it back: the application's start, or the next shield.
    const std::vector<Case> cases = {
        {"the application's start", [&] { EXPECT_EQ(factory->cleanLeftovers(), 1); }},
        {"the next shield",
         [&] {
             auto shield = startShield();
             EXPECT_TRUE(shield->isActive());
             shield->stop();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        crashAShield();
        ASSERT_FALSE(HasFailure());
        c.next();
        EXPECT_EQ(configuredSource(), "mic");
        EXPECT_TRUE(PipeWireSession::waitFor([&] { return defaultSource() == "mic"; })) << defaultSource();
        EXPECT_TRUE(std::filesystem::is_empty(options.stateDirectory));
    }

    // A default the user chose after the crash stays.
    crashAShield();
    chooseDefaultSource("headset");
    EXPECT_EQ(factory->cleanLeftovers(), 0);
    EXPECT_EQ(configuredSource(), "headset");
    EXPECT_TRUE(std::filesystem::is_empty(options.stateDirectory));

    // A note that cannot be read is dropped; the note of a process that lives is left alone.
    const auto garbage = options.stateDirectory / "quonmixer.voice.1.1.json";
    const auto live = options.stateDirectory / "quonmixer.voice.2.1.json";
    std::ofstream(garbage) << "{\"pid\": ";
    std::ofstream(live) << R"({"pid": )" << ::getpid() << R"(, "source": "quonmixer.voice.2.1", "previous": null})";
    EXPECT_EQ(factory->cleanLeftovers(), 0);
    EXPECT_FALSE(std::filesystem::exists(garbage));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(configuredSource(), "headset");
}

} // namespace
} // namespace quon
