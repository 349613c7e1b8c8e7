// ctest-label: concurrency
#include "kit/logging/QuonAppLogger.h"
#include "kit/logging/QuonSecretRedactor.h"

#include "support/RecordingWorkspace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace quon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Keeps each mirrored line as "level [category] message" under a mutex, because the concurrency
// test logs from four threads.
class RecordingSystemLog : public QuonSystemLog {
public:
    void write(QuonLogLevel level, std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(rawValue(level)) + " [" + std::string(category) + "] " + std::string(message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Each test gets a fresh directory and a clock frozen at one instant, so every entry has the same
// timestamp and expected lines can be written in full.
struct LoggerFixture : ::testing::Test {
    TempDir dir;
    ManualClock clock{ManualClock::TimePoint(std::chrono::milliseconds(1740820527412))}; // 2025-03-01T09:15:27.412Z
    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();

    // The default limit is 2 MiB. The app name "Quon Mixer" gives the file quon-mixer.log,
    // lower-cased with the space made a dash.
    std::unique_ptr<QuonAppLogger> make(std::uint64_t maxBytes = 2'097'152, int rotated = 5) {
        return std::make_unique<QuonAppLogger>("Quon Mixer", dir.path() / "logs", maxBytes, rotated,
                                               [] { return QuonAppVersion{"2.3.1", "231"}; }, systemLog, clock);
    }
};

TEST(QuonSecretRedactorTest, MasksEachKindOfSecretAndLeavesOtherTextAlone) {
    // At 20 characters the token is long enough to be masked; the seven-character token below is
    // not.
    const std::string bearer20 = "abcdefghij0123456789";
    // Keywords match in any case. A value ends at a space, comma or semicolon, or runs to the end
    // of the line. sk- keys must start a word, and short sk- and AIza strings are left alone.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Authorization: Bearer " + bearer20 + " done", "Authorization: Bearer [REDACTED] done"},
        {"BEARER\t\tabc.def_ghi-jk", "BEARER\t\t[REDACTED]"},
        {"bearer short7x stays", "bearer short7x stays"},
        {"login password: hunter2, retry", "login password: [REDACTED], retry"},
        {"API-KEY=abc;next", "API-KEY=[REDACTED];next"},
        {"apikey : 'quoted'", "apikey : 'quoted'"}, // the value would start with a quote: no match
        {"token=xyz secret:=1", "token=[REDACTED] secret:[REDACTED]"},
        {"key sk-abcdefghij12 end", "key [REDACTED_KEY] end"},
        {"key sk-abcdefghijkl- end", "key [REDACTED_KEY]- end"}, // the word ends before the dash
        {"xsk-abcdefghij12 is part of a word", "xsk-abcdefghij12 is part of a word"},
        {"sk-short", "sk-short"},
        {"google AIzaSyA1234567890abcdefXYZ.", "google [REDACTED_KEY]."},
        {"AIza123 too short", "AIza123 too short"},
        {"nothing to hide here: 42", "nothing to hide here: 42"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redactSecrets(input), expected) << input;
}

TEST(QuonSecretRedactorTest, HandlesVeryLongMessagesWithoutRecursion) {
    // A million-character value must still collapse into a single marker.
    const std::string huge = "password=" + std::string(1'000'000, 'x');
    EXPECT_EQ(redactSecrets(huge), "password=[REDACTED]");
}

TEST_F(LoggerFixture, WritesMaskedSortedJsonLinesAndMirrorsThem) {
    auto logger = make();
    logger->info("connected with Bearer abcdefghij0123456789", "tab-bridge");
    const std::string content = test::readFile(logger->currentLogFile());
    EXPECT_EQ(logger->currentLogFile(), dir.path() / "logs" / "quon-mixer.log");
    // Each entry is exactly one line.
    ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
    // Sorted keys, compact form.
    EXPECT_EQ(content.find("{\"build\":\"231\",\"category\":\"tab-bridge\",\"id\":\""), 0u) << content;
    EXPECT_NE(content.find("\"level\":\"info\",\"message\":\"connected with Bearer [REDACTED]\","
                           "\"timestamp\":\"2025-03-01T09:15:27.412Z\",\"version\":\"2.3.1\"}"),
              std::string::npos)
        << content;
    // The mirror gets the masked text too, so masking happens before either output.
    ASSERT_EQ(systemLog->lines.size(), 1u);
    EXPECT_EQ(systemLog->lines[0], "info [tab-bridge] connected with Bearer [REDACTED]");
    const auto entries = logger->recentEntries(10, QuonLogLevel::debug);
    ASSERT_EQ(entries.size(), 1u);
    // A 36-character id with '4' at index 14 is the text form of a version 4 UUID.
    EXPECT_EQ(entries[0].id.size(), 36u);
    EXPECT_EQ(entries[0].id[14], '4');
}

TEST_F(LoggerFixture, RotatesWhenTheFileReachedTheLimit) {
    auto logger = make(4096, 2);
    const std::string filler(600, 'a');
    // Fill past 4096 bytes; each line is about 800 bytes.
    while (!fs::exists(logger->currentLogFile()) || fs::file_size(logger->currentLogFile()) < 4096) {
        logger->info(filler, "fill");
    }
    const auto fullSize = fs::file_size(logger->currentLogFile());
    logger->info("first of file two", "rotate");
    // The full file moves to .1 unchanged.
    EXPECT_EQ(fs::file_size(dir.path() / "logs" / "quon-mixer.log.1"), fullSize);
    // recentEntries reads only the current file, which now holds one entry.
    EXPECT_EQ(logger->recentEntries(10, QuonLogLevel::debug).size(), 1u);

    // Two more rotations: number 1 moves to 2, number 2 is deleted, never a number 3.
    for (int round = 0; round < 2; ++round) {
        while (fs::file_size(logger->currentLogFile()) < 4096) logger->info(filler, "fill");
        logger->info("round " + std::to_string(round), "rotate");
    }
    // With two rotated files kept, .1 shifts to .2, the old .2 is deleted, and .3 never appears.
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "quon-mixer.log.2"));
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "quon-mixer.log.3"));
    const std::string newestRotated = test::readFile(dir.path() / "logs" / "quon-mixer.log.1");
    EXPECT_EQ(newestRotated.find("first of file two"), std::string::npos);
    EXPECT_NE(test::readFile(dir.path() / "logs" / "quon-mixer.log.2").find("first of file two"), std::string::npos);
}

TEST_F(LoggerFixture, RecentEntriesFilterByLevelNewestFirstAndSkipBadLines) {
    auto logger = make();
    for (int i = 0; i < 5; ++i) logger->info("info " + std::to_string(i), "c");
    logger->warn("warn one", "c");
    {
        // A line that is not JSON, a JSON line missing its fields, and a blank line; reading must
        // skip all three.
        std::ofstream out(logger->currentLogFile(), std::ios::app);
        out << "not json\n{\"id\":\"x\"}\n\n";
    }
    logger->error("error two", "c");
    logger->info("info last", "c");

    // Only the error and the warning reach warn level, so asking for three gives two, newest
    // first.
    auto entries = logger->recentEntries(3, QuonLogLevel::warn);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "error two");
    EXPECT_EQ(entries[1].message, "warn one");
    EXPECT_EQ(logger->recentEntries(2, QuonLogLevel::debug).size(), 2u);

    // Export lists the chosen entries oldest first, joined by newlines with none at the end.
    EXPECT_EQ(logger->exportPlainText(2, QuonLogLevel::debug),
              "[2025-03-01T09:15:27.412Z] [ERROR] [v2.3.1#231] [c] error two\n"
              "[2025-03-01T09:15:27.412Z] [INFO] [v2.3.1#231] [c] info last");
}

TEST_F(LoggerFixture, LimitsAreRaisedToTheirMinimums) {
    // A limit of 10 bytes is raised to 4096 and zero rotated files to 1.
    auto logger = make(10, 0);
    EXPECT_EQ(logger->maxFileBytes(), 4096u);
    EXPECT_EQ(logger->maxRotatedFiles(), 1);
}

TEST_F(LoggerFixture, AWriteFailureNeverThrowsAndStillMirrors) {
    // A plain file stands where a folder must be created, so every write fails.
    test::writeFile(dir.path() / "blocker", "a file where the log folder should be");
    // An empty version provider is passed, so the failure path cannot depend on version text.
    QuonAppLogger logger("QuonMixer", dir.path() / "blocker" / "logs", 4096, 1, {}, systemLog, clock);
    testing::internal::CaptureStderr();
    logger.error("cannot be written", "lifecycle");
    const std::string err = testing::internal::GetCapturedStderr();
    // A failure goes to stderr prefixed with the app name and does not throw.
    EXPECT_EQ(err.find("[QuonAppLogger:QuonMixer] write failed: "), 0u) << err;
    EXPECT_EQ(systemLog->lines.size(), 1u);
    // Nothing was written, so nothing can be read back.
    EXPECT_TRUE(logger.recentEntries().empty());
}

TEST_F(LoggerFixture, ClearRemovesEveryFileAndRevealUsesTheWorkspace) {
    auto logger = make(4096, 2);
    auto workspace = std::make_shared<test::RecordingWorkspace>();
    // Without a workspace there is nothing to ask, so the call returns false.
    EXPECT_FALSE(logger->revealInFinder()); // no workspace yet
    logger->setWorkspace(workspace);
    EXPECT_TRUE(logger->revealInFinder());
    // Before any log file exists, the directory itself is opened.
    EXPECT_EQ(workspace->requests().back(), "directory:" + (dir.path() / "logs").string());

    while (!fs::exists(logger->currentLogFile()) || fs::file_size(logger->currentLogFile()) < 4096) {
        logger->info(std::string(600, 'b'), "fill");
    }
    logger->info("after rotation", "c");
    EXPECT_TRUE(logger->revealInFinder());
    // Once a log file exists, that file is revealed instead.
    EXPECT_EQ(workspace->requests().back(), "reveal:" + logger->currentLogFile().string());
    logger->clear();
    // Both the current file and the rotated file are gone.
    EXPECT_TRUE(fs::is_empty(dir.path() / "logs"));
}

TEST(QuonAppLoggerPathsTest, DefaultDirectoryFollowsTheStateHome) {
    TempDir dir;
    // The variable is saved here and restored at the end, because setenv changes it for the whole
    // test process.
    const char* previous = std::getenv("XDG_STATE_HOME");
    const std::string saved = previous ? previous : "";
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    // Built as state home / Quonlabs / app name / logs.
    EXPECT_EQ(QuonAppLogger::defaultDirectory("QuonMixer"), dir.path() / "Quonlabs" / "QuonMixer" / "logs");
    auto& shared = QuonAppLogger::shared("QuonMixer Paths Test");
    // shared returns one instance per name.
    EXPECT_EQ(&shared, &QuonAppLogger::shared("QuonMixer Paths Test"));
    // "QuonMixer Paths Test" becomes quonmixer-paths-test.log: lower-cased with spaces turned into
    // dashes.
    EXPECT_EQ(shared.currentLogFile(),
              dir.path() / "Quonlabs" / "QuonMixer Paths Test" / "logs" / "quonmixer-paths-test.log");
    shared.info("hello", "lifecycle");
    EXPECT_TRUE(fs::exists(shared.currentLogFile()));
    if (previous) setenv("XDG_STATE_HOME", saved.c_str(), 1); else unsetenv("XDG_STATE_HOME");
}

TEST_F(LoggerFixture, QuonAppLoggerConcurrencyTestLinesNeverInterleave) {
    auto logger = make(1 << 20, 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Four threads each write 100 lines, 400 in all, while the reader below reads at the
            // same time.
            for (int i = 0; i < 100; ++i) logger->info("thread " + std::to_string(t) + " line " + std::to_string(i), "c");
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 20; ++i) (void)logger->recentEntries(5, QuonLogLevel::debug);
    });
    for (auto& t : threads) t.join();
    reader.join();
    // All 400 lines parse back only if no two writes were cut into or merged with each other.
    EXPECT_EQ(logger->recentEntries(1000, QuonLogLevel::debug).size(), 400u);
}

} // namespace
} // namespace quon
