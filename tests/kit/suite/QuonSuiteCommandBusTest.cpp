/*
 * Tests the file-based command bus between suite apps, using a temporary directory, an in-process
 * notification center and a hand-run main loop. Each target app has one command file, and a newer
 * command replaces an older one. Peek reads the file and consume reads it and deletes it. Both
 * reject a file that is too old or dated too far ahead, malformed, addressed elsewhere, too large
 * or not a regular file; they log one warning and remove it. A listener gets commands only through
 * the loop and checks once for a leftover file 350 ms after it starts.
 */
#include "kit/suite/QuonSuiteCommandBus.h"
#include "runtime/ManualMainLoop.h"
#include "support/TempDir.h"
#include "support/TestLogger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace quon {
namespace {

using namespace std::chrono_literals;

// The bus is rooted at SuiteTelemetry inside the temporary directory, and file is the mixer's
// command file.
struct CommandFixture {
    test::TempDir dir{"quon-commands"};
    test::TestLogger log;
    ManualMainLoop loop;
    std::shared_ptr<QuonInProcessNotificationCenter> center = std::make_shared<QuonInProcessNotificationCenter>();
    QuonSuiteCommandBus bus{loop, QuonSuiteBusOptions{dir.path() / "SuiteTelemetry", center, log.get()}};
    std::filesystem::path file = bus.commandFile(QuonSuiteApp::quonMixer);

    // The timestamp is now minus age, so a positive age backdates the command and a negative age
    // dates it ahead; the three optional fields stay empty.
    QuonSuiteCommandEnvelope envelope(QuonSuiteCommandKind kind, Clock::Duration age = 0s,
                                      QuonSuiteApp target = QuonSuiteApp::quonMixer) const {
        return QuonSuiteCommandEnvelope{
            makeSuiteCommandID(), loop.now() - age, QuonSuiteApp::quonSuiteCommand, target, kind, std::nullopt,
            std::nullopt,         std::nullopt};
    }
    // Lists the commands directory, so tests can check that nothing was left behind, including a
    // claimed copy.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(bus.commandsDirectory()))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(QuonSuiteCommandBusTest, FilesAndNotificationNamesFollowTheTargetApp) {
    CommandFixture f;
    // The file name is the lower-cased app name plus -cmd.json, inside Commands.
    EXPECT_EQ(f.file, f.dir / "SuiteTelemetry" / "Commands" / "quonmixer-cmd.json");
    EXPECT_EQ(QuonSuiteCommandBus::notificationName(QuonSuiteApp::quonMixer), "com.quonlabs.suite.command.quonmixer");
    EXPECT_EQ(QuonSuiteCommandBus::dataChangedNotificationName(QuonSuiteApp::quonMixer),
              "com.quonlabs.suite.datachanged.quonmixer");
    EXPECT_EQ(bundleIdentifier(QuonSuiteApp::quonMixer), "com.quonlabs.quonmixer");
}

TEST(QuonSuiteCommandBusTest, PeekKeepsTheFileConsumeDeletesItAndANewerCommandReplacesAnOlderOne) {
    CommandFixture f;
    const auto first = f.envelope(QuonSuiteCommandKind::mixerMuteAllActive);
    auto second = f.envelope(QuonSuiteCommandKind::mixerToggleAppMute);
    second.payload = "org.example.player";
    ASSERT_TRUE(f.bus.enqueue(first));
    // The second enqueue overwrites the file, so only the second command remains.
    ASSERT_TRUE(f.bus.enqueue(second));
    EXPECT_FALSE(nlohmann::json::parse(test::readFile(f.file)).contains("targetPID")); // omitted, never null

    // 25 is the allowed distance from now, in seconds, in either direction.
    EXPECT_EQ(f.bus.peekPendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), second);
    EXPECT_EQ(f.bus.peekPendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), second);
    // Consume returns the same command and deletes the file, so a second consume finds nothing.
    EXPECT_EQ(f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), second);
    EXPECT_EQ(f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), std::nullopt);
    EXPECT_TRUE(f.entries().empty());
    EXPECT_TRUE(f.log.warnings().empty());
}

TEST(QuonSuiteCommandBusTest, EveryKindOfBadCommandFileIsIgnoredWithOneWarningAndDeleted) {
    CommandFixture f;
    ASSERT_TRUE(f.bus.enqueue(f.envelope(QuonSuiteCommandKind::mixerUnmuteAll))); // makes the directory
    const auto valid = encodeSuiteCommandEnvelope(f.envelope(QuonSuiteCommandKind::mixerUnmuteAll)).value();
    // A valid command outside the bus, used as the target of the symbolic-link case.
    const auto elsewhere = f.dir / "elsewhere.json";
    test::writeFile(elsewhere, valid);
    const auto write = [&](const std::string& text) { test::writeFile(f.file, text); };
    const auto enqueue = [&](const QuonSuiteCommandEnvelope& e) { ASSERT_TRUE(f.bus.enqueue(e)); };

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* warningMentions;
    };
    const Case cases[] = {
        {"not JSON", [&] { write("mute everything"); }, "not a valid command envelope"},
        {"an envelope without a kind",
         [&] {
             auto json = nlohmann::json::parse(valid);
             json.erase("kind");
             write(json.dump());
         },
         "\"kind\""},
        {"an unknown kind",
         [&] {
             auto json = nlohmann::json::parse(valid);
             json["kind"] = "shutdown";
             write(json.dump());
         },
         "\"kind\""},
        {"for another app",
         [&] {
             // A sender that wrote into the mixer's file a command addressed elsewhere.
             write(encodeSuiteCommandEnvelope(
                       f.envelope(QuonSuiteCommandKind::mixerUnmuteAll, 0s, QuonSuiteApp::quonSuiteCommand))
                       .value());
         },
         "addressed to QuonSuiteCommand"},
        {"older than 25 s", [&] { enqueue(f.envelope(QuonSuiteCommandKind::mixerUnmuteAll, 26s)); }, "away from now"},
        {"dated more than 25 s ahead", [&] { enqueue(f.envelope(QuonSuiteCommandKind::mixerUnmuteAll, -26s)); },
         "away from now"},
        {"a symbolic link to a valid command", [&] { std::filesystem::create_symlink(elsewhere, f.file); },
         "symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0); }, "not a regular file"},
        {"a directory", [&] { std::filesystem::create_directory(f.file); }, "not a regular file"},
        {"larger than 64 KiB",
         [&] { write(valid.substr(0, valid.size() - 1) + ",\"payload\":\"" + std::string(64 * 1024, 'x') + "\"}"); },
         "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        (void)f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25); // start empty
        const auto before = f.log.warnings().size();
        c.make();
        EXPECT_EQ(f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), std::nullopt) << c.what;
        const auto warnings = f.log.warnings();
        // Exactly one warning per bad file, naming what was wrong with it.
        ASSERT_EQ(warnings.size(), before + 1) << c.what;
        EXPECT_NE(warnings.back().find(c.warningMentions), std::string::npos) << c.what << ": " << warnings.back();
        EXPECT_TRUE(f.entries().empty()) << c.what << ": the file (or its claimed copy) was left behind";
    }
    // The link was removed, not what it pointed to.
    EXPECT_EQ(test::readFile(elsewhere), valid);
}

TEST(QuonSuiteCommandBusTest, ACommandInADirectoryOfAnotherUserIsIgnoredAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    CommandFixture f;
    ASSERT_TRUE(f.bus.enqueue(f.envelope(QuonSuiteCommandKind::mixerMuteAllActive)));
    // The directory is handed to another user's id, and the bus must refuse to read from it.
    ASSERT_EQ(::chown(f.bus.commandsDirectory().c_str(), 65534, 65534), 0);
    EXPECT_EQ(f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), std::nullopt);
    ASSERT_EQ(f.log.warnings().size(), 1u);
    EXPECT_NE(f.log.warnings()[0].find("not owned by this user"), std::string::npos);
    // A refused file is left in place, not deleted.
    EXPECT_TRUE(std::filesystem::exists(f.file));

    // A link in place of the directory is refused the same way.
    const auto commands = f.bus.commandsDirectory();
    std::filesystem::rename(commands, f.dir / "real");
    std::filesystem::create_symlink(f.dir / "real", commands);
    // The real directory belongs to this user again, so only the link itself causes the refusal.
    ASSERT_EQ(::chown((f.dir / "real").c_str(), 0, 0), 0);
    EXPECT_EQ(f.bus.consumePendingCommand(QuonSuiteApp::quonMixer, f.loop.now(), 25), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(f.dir / "real" / "quonmixer-cmd.json"));
}

TEST(QuonSuiteCommandBusTest, AListenerGetsCommandsOnTheMainLoopAndOneLeftFromBeforeItStarted) {
    CommandFixture f;
    // At 10 s old, the command is within the 25 s limit when the startup check runs.
    auto early = f.envelope(QuonSuiteCommandKind::mixerUnmuteAll, 10s); // written before the mixer ran
    ASSERT_TRUE(f.bus.enqueue(early));
    std::vector<QuonSuiteCommandEnvelope> received;
    auto listening = f.bus.startListening(QuonSuiteApp::quonMixer, [&](const auto& e) { received.push_back(e); });

    // The startup check runs 350 ms after listening starts, not before.
    f.loop.advance(349ms);
    EXPECT_TRUE(received.empty());
    f.loop.advance(1ms);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], early);

    // A notification without a file does nothing; a sent command arrives only through the loop.
    f.center->post(QuonSuiteCommandBus::notificationName(QuonSuiteApp::quonMixer));
    f.loop.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    ASSERT_TRUE(f.bus.send(QuonSuiteCommandKind::mixerToggleAppMute, QuonSuiteApp::quonSuiteCommand,
                           QuonSuiteApp::quonMixer, std::nullopt, "Player", " org.example.player "));
    // send does not call the listener directly; delivery waits for the loop.
    EXPECT_EQ(received.size(), 1u);
    f.loop.runUntilIdle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].kind, QuonSuiteCommandKind::mixerToggleAppMute);
    EXPECT_EQ(received[1].targetName, "Player");
    // The payload keeps its spaces; it is not trimmed.
    EXPECT_EQ(received[1].payload, " org.example.player ");
    // The timestamp is stored in whole seconds.
    EXPECT_EQ(received[1].timestamp, std::chrono::floor<std::chrono::seconds>(f.loop.now()));

    // After reset nothing more is handed over, though the command is still sent.
    listening.reset();
    ASSERT_TRUE(
        f.bus.send(QuonSuiteCommandKind::mixerUnmuteAll, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer));
    f.loop.runUntilIdle();
    EXPECT_EQ(received.size(), 2u);
    // Nobody consumed the second command, so its file remains.
    EXPECT_TRUE(std::filesystem::exists(f.file));
}

TEST(QuonSuiteCommandBusTest, ACommandTooOldForTheStartupCheckIsDiscarded) {
    CommandFixture f;
    ASSERT_TRUE(f.bus.enqueue(f.envelope(QuonSuiteCommandKind::mixerMuteAllActive, 25s)));
    int calls = 0;
    auto listening = f.bus.startListening(QuonSuiteApp::quonMixer, [&](const auto&) { ++calls; });
    f.loop.advance(1s); // 25.35 s old by the time it is read
    EXPECT_EQ(calls, 0);
    // The stale command is deleted and logged once instead of delivered.
    EXPECT_FALSE(std::filesystem::exists(f.file));
    EXPECT_EQ(f.log.warnings().size(), 1u);
}

TEST(QuonSuiteCommandBusTest, AListenerOutlivingItsBusDeliversNothing) {
    test::TempDir dir{"quon-commands"};
    ManualMainLoop loop;
    auto center = std::make_shared<QuonInProcessNotificationCenter>();
    int calls = 0;
    QuonSuiteObservation listening;
    {
        // Built with a null logger, which the bus must accept.
        QuonSuiteCommandBus bus(loop, QuonSuiteBusOptions{dir.path(), center, nullptr});
        listening = bus.startListening(QuonSuiteApp::quonMixer, [&](const auto&) { ++calls; });
        ASSERT_TRUE(
            bus.send(QuonSuiteCommandKind::mixerUnmuteAll, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer));
    }
    // The bus is already gone, so the queued delivery must not call the listener.
    loop.advance(1s);
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace quon
