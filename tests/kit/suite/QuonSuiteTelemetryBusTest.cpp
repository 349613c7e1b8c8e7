/*
 * Tests the telemetry bus, which keeps each app's live status and tile as JSON files under a
 * private directory. Publishing writes a file and, when asked, posts a notification on an
 * in-process center. Reading returns a record only while it decodes, is fresh, comes from a live
 * sender, and is neither a link, a FIFO nor oversized; clearing deletes the file. Observers are
 * called on the ManualMainLoop, so the tests move time with advance and deliver with runUntilIdle.
 * A threaded test checks that readers never see a partly replaced file.
 */
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "kit/suite/QuonSuiteFiles.h"
#include "runtime/ManualMainLoop.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quon {
namespace {

using namespace std::chrono_literals;

// Channel i plays when i is even and is muted when i is divisible by 3. So app0 plays and is
// muted, and app1 does neither. The sender is this process, so it reads as alive.
QuonMixerLiveStatus statusAt(Clock::TimePoint now, std::size_t channelCount = 2) {
    QuonMixerLiveStatus status{now, static_cast<std::int32_t>(::getpid()), 0.5, "Speakers", {}};
    for (std::size_t i = 0; i < channelCount; ++i) {
        status.channels.push_back({"app" + std::to_string(i), "org.example.app" + std::to_string(i),
                                   "App " + std::to_string(i), i % 2 == 0, i % 3 == 0, 1.0, 0.1F});
    }
    return status;
}

// Every optional field is set, so equality after reading covers all of them.
QuonLiveActivityTile tileAt(Clock::TimePoint now) {
    return QuonLiveActivityTile{QuonSuiteApp::quonMixer,
                                now,
                                static_cast<std::int32_t>(::getpid()),
                                "QuonMixer",
                                "QuonMixer",
                                "1 playing",
                                "App 0",
                                0.5,
                                "speaker.wave.2.fill",
                                QuonLiveActivityTile::Tone::active,
                                76};
}

// Each test gets its own temp dir, loop and center. notices counts telemetryUpdated posts as they
// reach the center, without running the loop.
struct TelemetryFixture {
    test::TempDir dir{"quon-telemetry"};
    ManualMainLoop loop;
    std::shared_ptr<QuonInProcessNotificationCenter> center = std::make_shared<QuonInProcessNotificationCenter>();
    QuonSuiteTelemetryBus bus{loop, QuonSuiteBusOptions{dir.path() / "SuiteTelemetry", center, nullptr}};
    int notices = 0;
    QuonObservation counter = observe(center, QuonSuiteTelemetryBus::telemetryUpdatedNotification,
                                      [this](const QuonNotification&) { ++notices; });
};

TEST(QuonSuiteTelemetryBusTest, StatusIsPublishedReadWhileFreshAndClearedWithNoticesOnlyWhenAsked) {
    TelemetryFixture f;
    EXPECT_EQ(f.bus.readMixerStatus(25), std::nullopt); // nothing yet, not even the directory
    const auto status = statusAt(f.loop.now());
    // With notifyPeers false the file is written but no notice is posted.
    f.bus.publishMixerStatus(status, /*notifyPeers=*/false);
    EXPECT_EQ(f.notices, 0);
    EXPECT_TRUE(std::filesystem::exists(f.dir / "SuiteTelemetry" / "quonmixer-live.json"));
    EXPECT_EQ(f.bus.readMixerStatus(25), status);
    f.bus.publishMixerStatus(status, /*notifyPeers=*/true);
    EXPECT_EQ(f.notices, 1);

    // The telemetry directory is created owner-only, with mode 0700.
    struct stat info {};
    ASSERT_EQ(::stat((f.dir / "SuiteTelemetry").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // After 26s the record is too old for a 25 s limit but fine for 30, so the age limit is chosen
    // per read.
    f.loop.advance(26s);
    EXPECT_EQ(f.bus.readMixerStatus(25), std::nullopt);
    EXPECT_EQ(f.bus.readMixerStatus(30), status);
    f.bus.clearStatus(QuonSuiteApp::quonMixer);
    EXPECT_EQ(f.bus.readMixerStatus(30), std::nullopt);
    f.bus.clearStatus(QuonSuiteApp::quonMixer); // a missing file is fine
}

TEST(QuonSuiteTelemetryBusTest, AStatusOfAnExitedSenderOrInAnUnreadableFileIsNotShown) {
    TelemetryFixture f;
    const auto file = f.bus.statusFile(QuonSuiteApp::quonMixer);
    auto status = statusAt(f.loop.now());
    // A reaped child's pid belongs to no process, so a status from it is withheld even though it
    // is valid and fresh.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    status.senderPID = static_cast<std::int32_t>(child);
    f.bus.publishMixerStatus(status, false);
    EXPECT_EQ(f.bus.readMixerStatus(25), std::nullopt);

    const auto valid = encodeMixerLiveStatus(statusAt(f.loop.now())).value();
    // The valid record is placed outside the bus directory, so the symlink case fails only because
    // the file is a link.
    const auto target = f.dir / "elsewhere.json";
    test::writeFile(target, valid);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The FIFO case also shows that a read returns instead of waiting for a writer. Padding by
    // maxRecordBytes spaces pushes the file past the limit, though trailing whitespace alone would
    // still parse.
    const Case cases[] = {
        {"truncated", [&] { test::writeFile(file, valid.substr(0, valid.size() / 2)); }},
        {"symbolic link to a valid record",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(target, file);
         }},
        {"FIFO", [&] { ::mkfifo(file.c_str(), 0600); }},
        {"too large", [&] { test::writeFile(file, valid + std::string(QuonSuiteTelemetryBus::maxRecordBytes, ' ')); }},
    };
    for (const auto& c : cases) {
        // Removing first lets each case create its own kind of file at the path.
        std::filesystem::remove(file);
        c.make();
        EXPECT_EQ(f.bus.readMixerStatus(25), std::nullopt) << c.what;
    }
}

TEST(QuonSuiteTelemetryBusTest, TilesLiveInTheirOwnFolderAndAreShownOnlyForTheirApp) {
    TelemetryFixture f;
    const auto tile = tileAt(f.loop.now());
    f.bus.publishLiveTile(tile, /*notifyPeers=*/true);
    EXPECT_EQ(f.notices, 1);
    // Tiles go in a LiveTile subfolder, one file per app named in lowercase.
    EXPECT_EQ(f.bus.liveTileFile(QuonSuiteApp::quonMixer), f.dir / "SuiteTelemetry" / "LiveTile" / "quonmixer.json");
    EXPECT_EQ(f.bus.readLiveTile(QuonSuiteApp::quonMixer, 25), tile);

    // A tile naming another application in the mixer's file is not the mixer's.
    auto foreign = tile;
    foreign.app = QuonSuiteApp::quonSuiteCommand;
    // The file is written directly, so the app check inside the read is tested apart from
    // publishing.
    test::writeFile(f.bus.liveTileFile(QuonSuiteApp::quonMixer), encodeLiveActivityTile(foreign).value());
    EXPECT_EQ(f.bus.readLiveTile(QuonSuiteApp::quonMixer, 25), std::nullopt);

    f.bus.publishLiveTile(tile, /*notifyPeers=*/false);
    EXPECT_EQ(f.notices, 1);
    // 30 s is past the 25 s limit, so the republished tile is stale.
    f.loop.advance(30s);
    EXPECT_EQ(f.bus.readLiveTile(QuonSuiteApp::quonMixer, 25), std::nullopt);
    f.bus.clearLiveTile(QuonSuiteApp::quonMixer);
    EXPECT_FALSE(std::filesystem::exists(f.bus.liveTileFile(QuonSuiteApp::quonMixer)));
}

TEST(QuonSuiteTelemetryBusTest, ObserversRunOnTheMainLoopAndNeverAfterReset) {
    TelemetryFixture f;
    int calls = 0;
    // The returned observation keeps the callback registered until it is reset.
    auto observation = f.bus.observeTelemetryUpdates([&] { ++calls; });
    f.bus.publishMixerStatus(statusAt(f.loop.now()), true);
    EXPECT_EQ(calls, 0); // not on the posting thread
    f.loop.runUntilIdle();
    EXPECT_EQ(calls, 1);

    f.bus.publishMixerStatus(statusAt(f.loop.now()), true);
    observation.reset(); // the hop is already queued on the main loop
    f.loop.runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST(QuonSuiteTelemetryBusConcurrencyTest, AReaderNeverSeesAHalfWrittenStatus) {
    TelemetryFixture f;
    const auto file = f.bus.statusFile(QuonSuiteApp::quonMixer);
    const auto small = statusAt(f.loop.now(), 1);
    const auto large = statusAt(f.loop.now(), 400); // ~60 KiB: many write() calls per file
    f.bus.publishMixerStatus(small, false);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i)
            f.bus.publishMixerStatus(i % 2 == 0 ? large : small, false);
        done = true;
    });
    int reads = 0;
    int torn = 0;
    // Reading continues until the writer is done and at least 50 reads have happened, so reads
    // occur even if the writer finishes first.
    while (!done.load() || reads < 50) {
        auto content = readSuiteFile(file, QuonSuiteTelemetryBus::maxRecordBytes);
        // The file must exist at every read: a replacement never leaves a moment with no file.
        ASSERT_TRUE(content) << content.error().message;
        auto decoded = decodeMixerLiveStatus(content.value());
        // A read that fails to decode, or equals neither record, counts as torn.
        if (!decoded || (decoded.value() != small && decoded.value() != large)) ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Only the record is left: no temporary file of an interrupted write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

} // namespace
} // namespace quon
