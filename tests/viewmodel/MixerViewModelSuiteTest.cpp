// The mixer on the suite buses: commands from siblings (held until the first refresh, then run
// against the channel list) and the live status and tile it publishes, read back through the
// buses from a temporary telemetry directory, with the in-process notification centre.
#include "viewmodel/ViewModelSimulatedWorld.h"

#include "kit/suite/QuonSuiteCommandBus.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"
#include "support/TempDir.h"
#include "support/TestLogger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <tuple>

namespace quon {
namespace {

using namespace std::chrono_literals;
using Kind = QuonSuiteCommandKind;
using Tone = QuonLiveActivityTile::Tone;

const std::string kA = "org.example.a";
const std::string kB = "org.example.b";
const std::string kC = "org.example.c";

// A simulated world whose view model is on the suite buses. The destructor tears the view model
// down first, so that it takes its status off the suite while the buses still exist.
struct SuiteWorld {
    test::TempDir suiteDir{"quon-suite-vm"};
    test::TestLogger log;
    std::shared_ptr<QuonInProcessNotificationCenter> center = std::make_shared<QuonInProcessNotificationCenter>();
    test::ViewModelSimulatedWorld world;
    QuonSuiteBusOptions options{suiteDir.path() / "SuiteTelemetry", center, log.get()};
    QuonSuiteTelemetryBus telemetry{world.loop, options};
    QuonSuiteCommandBus commands{world.loop, options};
    int peerNotices = 0;
    int seenPeerNotices = 0;
    QuonObservation noticeCounter = observe(center, QuonSuiteTelemetryBus::telemetryUpdatedNotification,
                                            [this](const QuonNotification&) { ++peerNotices; });

    ~SuiteWorld() {
        if (world.vm) {
            world.vm->tearDown();
            world.settle();
            world.vm.reset();
        }
    }

    // Builds the view model with the buses. With `runLaunch` false nothing has run yet: the launch
    // sequence waits on the main loop.
    MixerViewModel& start(bool runLaunch = true, QuonLanguage language = QuonLanguage::en) {
        world.engine = std::make_shared<ProcessTapMixerEngine>(world.hw, test::ViewModelSimulatedWorld::ownPID);
        world.vm = MixerViewModel::create(MixerViewModelCollaborators{
            .deviceManager = std::make_shared<AudioDeviceManager>(world.hw),
            .processEnumerator = std::make_shared<AudioProcessEnumerator>(
                world.hw, [](std::int32_t) { return std::optional<std::int32_t>(); },
                test::ViewModelSimulatedWorld::ownPID),
            .mixerEngine = world.engine,
            .store = std::make_shared<MixerProfileStore>(world.dir.path()),
            .workspace = world.workspace,
            .mainLoop = world.loop,
            .backgroundExecutor = world.background,
            .language = language,
            .telemetryBus = &telemetry,
            .commandBus = &commands,
            .logger = log.get(),
        });
        world.vm->setChangeHook([this](MixerProperty p) { ++world.notices[p]; });
        if (runLaunch) world.settle();
        return *world.vm;
    }

    AudioObjectID addSilentApp(std::int32_t pid, const std::string& bundleID, const std::string& name) {
        const AudioObjectID process = world.addApp(pid, bundleID, name);
        world.hw.setProcessPlaying(process, false);
        return process;
    }

    // What a sibling does: writes the command file and posts the mixer's command notification.
    void send(Kind kind, std::optional<std::string> targetName = std::nullopt,
              std::optional<std::string> payload = std::nullopt) {
        ASSERT_TRUE(commands.send(kind, QuonSuiteApp::quonSuiteCommand, QuonSuiteApp::quonMixer, std::nullopt,
                                  std::move(targetName), std::move(payload)));
    }

    // Whether the siblings were woken since the last call (a publication posts once for the
    // status and once more for the tile).
    bool peersWoken() {
        const bool woken = peerNotices > seenPeerNotices;
        seenPeerNotices = peerNotices;
        return woken;
    }

    [[nodiscard]] std::optional<QuonMixerLiveStatus> status() const {
        return telemetry.readMixerStatus(world.loop.now(), 25);
    }
    [[nodiscard]] std::optional<QuonLiveActivityTile> tile() const {
        return telemetry.readLiveTile(QuonSuiteApp::quonMixer, world.loop.now(), 25);
    }
    [[nodiscard]] const QuonMixerAudioAppItem& item(const QuonMixerLiveStatus& s, const std::string& id) const {
        for (const auto& i : s.channels)
            if (i.id == id) return i;
        throw std::runtime_error("no item " + id);
    }
    [[nodiscard]] std::map<std::string, bool> mutedByID() const {
        std::map<std::string, bool> muted;
        for (const auto& c : world.vm->channels())
            muted[c.id] = c.isMuted;
        return muted;
    }
    [[nodiscard]] int toasts() const {
        auto it = world.notices.find(MixerProperty::toastMessage);
        return it == world.notices.end() ? 0 : it->second;
    }
    [[nodiscard]] std::vector<std::string> suiteLogLines() {
        std::vector<std::string> lines;
        for (const auto& entry : log.logger().recentEntries(100, QuonLogLevel::info))
            if (entry.category == "suite") lines.push_back(entry.message);
        return lines;
    }
};

TEST(MixerViewModelSuiteTest, CommandsBeforeTheFirstRefreshAreHeldAndRunInOrderBeforeItsStatus) {
    SuiteWorld s;
    s.world.addApp(100, kA, "App A");
    s.world.addApp(200, kB, "App B");
    MixerViewModel& vm = s.start(/*runLaunch=*/false);

    // Launch: listening starts and the first refresh is handed to the background, which the test
    // holds, so the refresh stays in flight while the commands arrive.
    s.world.loop.runUntilIdle();
    ASSERT_TRUE(vm.isRefreshing());
    s.send(Kind::mixerMuteAllActive);
    s.world.loop.runUntilIdle();
    s.send(Kind::mixerToggleAppMute, std::nullopt, kA);
    s.world.loop.runUntilIdle();
    EXPECT_TRUE(vm.channels().empty());
    EXPECT_FALSE(std::filesystem::exists(s.commands.commandFile(QuonSuiteApp::quonMixer))) << "both were taken";
    EXPECT_EQ(s.toasts(), 0) << "nothing ran before the channels were known";
    EXPECT_FALSE(s.status()) << "no status before the first refresh";

    // The refresh completes: mute-all first (both muted), then the toggle (A unmuted again). The
    // other order would leave both muted.
    s.world.settle();
    EXPECT_EQ(s.mutedByID(), (std::map<std::string, bool>{{kA, false}, {kB, true}}));
    EXPECT_EQ(vm.toastMessage(), "Unmuted App A");
    const auto status = s.status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(s.item(*status, kA).isMuted) << "the status already shows the commands' effect";
    EXPECT_TRUE(s.item(*status, kB).isMuted);

    // Afterwards a command runs as soon as it arrives, without waiting for a refresh.
    s.send(Kind::mixerUnmuteAll);
    s.world.loop.runUntilIdle();
    EXPECT_FALSE(s.world.channel(kB).isMuted);
    EXPECT_FALSE(vm.isRefreshing());
}

TEST(MixerViewModelSuiteTest, MuteAllActiveMutesOnlyPlayingChannelsAndUnmuteAllBringsThemBack) {
    SuiteWorld s;
    s.world.addApp(100, kA, "App A");
    const double unprocessed = test::renderAndMeasure(s.world.hw, s.world.speakers);
    s.addSilentApp(200, kB, "App B");
    MixerViewModel& vm = s.start();
    (void)s.peersWoken();

    s.send(Kind::mixerMuteAllActive);
    s.world.settle();
    EXPECT_EQ(s.mutedByID(), (std::map<std::string, bool>{{kA, true}, {kB, false}}));
    EXPECT_EQ(vm.toastMessage(), "Muted 1 active audio app(s)");
    EXPECT_LT(s.world.levelDB(s.world.speakers, unprocessed), -60) << "the device no longer plays App A";
    EXPECT_TRUE(s.peersWoken());
    EXPECT_EQ(s.status()->mutedCount(), 1);

    // Nothing left to mute: no notice, no change.
    const int toastsBefore = s.toasts();
    s.send(Kind::mixerMuteAllActive);
    s.world.settle();
    EXPECT_EQ(s.toasts(), toastsBefore);

    s.send(Kind::mixerUnmuteAll);
    s.world.settle();
    EXPECT_EQ(s.mutedByID(), (std::map<std::string, bool>{{kA, false}, {kB, false}}));
    EXPECT_EQ(vm.toastMessage(), "Unmuted 1 app(s)");
    EXPECT_NEAR(s.world.levelDB(s.world.speakers, unprocessed), 0.0, 0.3);

    // Nothing muted: unmute-all says nothing either.
    const int toastsAfter = s.toasts();
    s.send(Kind::mixerUnmuteAll);
    s.world.settle();
    EXPECT_EQ(s.toasts(), toastsAfter);
}

TEST(MixerViewModelSuiteTest, ToggleFindsTheChannelByPayloadOrNameAndIgnoresEverythingElse) {
    SuiteWorld s;
    s.world.addApp(100, kA, "App A");
    s.world.addApp(200, kB, "App B");
    s.world.addApp(300, kC, "Müzik Çalar");
    s.start();

    struct Case {
        const char* what;
        std::optional<std::string> targetName;
        std::optional<std::string> payload;
        std::optional<std::string> toggled;
    };
    const std::vector<Case> cases = {
        {"bundle id in another case, padded", std::nullopt, "  ORG.EXAMPLE.B \n", kB},
        {"application name in another case, padded", "\tapp a ", std::nullopt, kA},
        {"application name in Turkish capitals", "MÜZİK ÇALAR", std::nullopt, kC},
        {"application name without its Turkish letters", "Muzik Calar", std::nullopt, std::nullopt},
        {"the first channel in order wins over a later payload match", "App A", kB, kA},
        {"a name is not a payload", std::nullopt, "App A", std::nullopt},
        {"a bundle id is not a name", kA, std::nullopt, std::nullopt},
        {"part of a name", "App", std::nullopt, std::nullopt},
        {"part of a bundle id", std::nullopt, "org.example", std::nullopt},
        {"white space only", " \n", " \t", std::nullopt},
        {"neither name nor payload", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = s.mutedByID();
        const int toastsBefore = s.toasts();
        const auto linesBefore = s.suiteLogLines().size();
        s.send(Kind::mixerToggleAppMute, c.targetName, c.payload);
        s.world.settle();
        auto expected = before;
        if (c.toggled) expected[*c.toggled] = !expected[*c.toggled];
        EXPECT_EQ(s.mutedByID(), expected);
        EXPECT_EQ(s.toasts() > toastsBefore, c.toggled.has_value()) << "only a toggle shows a notice";
        const auto lines = s.suiteLogLines();
        ASSERT_EQ(lines.size(), linesBefore + 1) << "one log line per command";
        EXPECT_EQ(lines.front().starts_with("Ignored the suite command mixerToggleAppMute"), !c.toggled)
            << lines.front();
    }
}

TEST(MixerViewModelSuiteTest, PeersAreWokenOnlyWhenTheSignatureChangesOrAUserActionForcesIt) {
    SuiteWorld s;
    // A tile left behind by an earlier run that crashed.
    std::filesystem::create_directories(s.telemetry.liveTileFile(QuonSuiteApp::quonMixer).parent_path());
    std::ofstream(s.telemetry.liveTileFile(QuonSuiteApp::quonMixer)) << "{}";

    // No channels at the first publication: the empty signature is the initial one.
    MixerViewModel& vm = s.start();
    ASSERT_TRUE(s.status());
    EXPECT_TRUE(s.status()->channels.empty());
    EXPECT_FALSE(s.peersWoken());
    EXPECT_FALSE(std::filesystem::exists(s.telemetry.liveTileFile(QuonSuiteApp::quonMixer)));

    // A channel appears: the next refresh wakes the peers and shows a tile.
    s.world.addApp(100, kA, "App A");
    s.world.loop.advance(MixerViewModel::refreshInterval);
    s.world.settle();
    EXPECT_TRUE(s.peersWoken());
    ASSERT_TRUE(s.tile());
    EXPECT_EQ(s.tile()->primaryMetric, "1 playing");

    // Volume, level and master volume changes are written at the next refresh, silently.
    vm.setChannelVolume(s.world.channel(kA), 0.4);
    vm.setMasterVolume(0.3);
    s.world.loop.advance(MixerViewModel::refreshInterval);
    s.world.settle();
    EXPECT_FALSE(s.peersWoken());
    EXPECT_DOUBLE_EQ(s.item(*s.status(), kA).volume, 0.4);
    EXPECT_NEAR(s.status()->masterVolume, 0.3, 1e-6);
    EXPECT_NEAR(s.tile()->progress.value_or(-1), 0.3, 1e-6);

    // A mute from the popover wakes them at once, before any refresh...
    vm.toggleChannelMute(s.world.channel(kA));
    EXPECT_TRUE(s.peersWoken());
    EXPECT_TRUE(s.item(*s.status(), kA).isMuted);
    // ...and the refresh that then sees the same signature does not wake them again.
    s.world.loop.advance(MixerViewModel::refreshInterval);
    s.world.settle();
    EXPECT_FALSE(s.peersWoken());

    // A forced publication wakes them although nothing changed.
    vm.publishSuiteMixerTelemetry(true);
    EXPECT_TRUE(s.peersWoken());
}

TEST(MixerViewModelSuiteTest, TileSummarisesPlayingAndMutedChannels) {
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, std::string, bool /*playing*/, bool /*muted*/>> apps;
        QuonLanguage language;
        std::string primary;
        std::string secondary;
        std::string symbol;
        Tone tone;
        std::int64_t priority;
    };
    const std::vector<Case> cases = {
        {"one playing, nothing muted",
         {{kA, "App A", true, false}},
         QuonLanguage::en,
         "1 playing",
         "App A",
         "speaker.wave.2.fill",
         Tone::active,
         76},
        {"one playing, one muted",
         {{kA, "App A", false, true}, {kB, "App B", true, false}},
         QuonLanguage::en,
         "1 playing",
         "App B, App A", // playing channels are listed first
         "speaker.wave.2.fill",
         Tone::warning,
         76},
        {"two muted, none playing",
         {{kA, "App A", true, true}, {kB, "App B", false, true}},
         QuonLanguage::en,
         "2 muted",
         "App A, App B",
         "speaker.slash.fill",
         Tone::warning,
         64},
        {"three playing: the first two are named",
         {{kA, "App A", true, false}, {kB, "App B", true, false}, {kC, "App C", true, false}},
         QuonLanguage::en,
         "3 playing",
         "App A, App B",
         "speaker.wave.2.fill",
         Tone::active,
         76},
        {"a silent channel is not named",
         {{kA, "App A", false, false}, {kB, "App B", true, false}},
         QuonLanguage::en,
         "1 playing",
         "App B",
         "speaker.wave.2.fill",
         Tone::active,
         76},
        {"Turkish, playing",
         {{kA, "App A", true, false}},
         QuonLanguage::tr,
         "1 aktif ses",
         "App A",
         "speaker.wave.2.fill",
         Tone::active,
         76},
        {"Turkish, muted",
         {{kA, "App A", false, true}},
         QuonLanguage::tr,
         "1 sessiz",
         "App A",
         "speaker.slash.fill",
         Tone::warning,
         64},
    };
    std::int32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SuiteWorld s;
        for (const auto& [id, name, playing, muted] : c.apps) {
            if (playing)
                s.world.addApp(pid++, id, name);
            else
                s.addSilentApp(pid++, id, name);
        }
        MixerViewModel& vm = s.start(true, c.language);
        for (const auto& [id, name, playing, muted] : c.apps)
            if (muted) vm.toggleChannelMute(s.world.channel(id));
        s.world.settle();
        const auto tile = s.tile();
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->app, QuonSuiteApp::quonMixer);
        EXPECT_EQ(tile->senderPID, static_cast<std::int32_t>(::getpid()));
        EXPECT_EQ(tile->titleEN, "QuonMixer");
        EXPECT_EQ(tile->titleTR, "QuonMixer");
        EXPECT_EQ(tile->primaryMetric, c.primary);
        EXPECT_EQ(tile->secondaryMetric, c.secondary);
        EXPECT_EQ(tile->symbolName, c.symbol);
        EXPECT_EQ(tile->tone, c.tone);
        EXPECT_EQ(tile->priority, c.priority);
        EXPECT_DOUBLE_EQ(tile->progress.value_or(-1), 0.5) << "the default output's volume";
        EXPECT_EQ(s.status()->outputDeviceName, "Speakers");
    }
}

TEST(MixerViewModelSuiteTest, TeardownTakesStatusAndTileOffTheSuiteAndStopsListening) {
    SuiteWorld s;
    s.world.addApp(100, kA, "App A");
    MixerViewModel& vm = s.start();
    ASSERT_TRUE(s.status());
    ASSERT_TRUE(s.tile());

    vm.tearDown();
    s.world.settle();
    EXPECT_FALSE(std::filesystem::exists(s.telemetry.statusFile(QuonSuiteApp::quonMixer)));
    EXPECT_FALSE(std::filesystem::exists(s.telemetry.liveTileFile(QuonSuiteApp::quonMixer)));

    // Nothing brings them back, and a command is no longer taken.
    s.send(Kind::mixerMuteAllActive);
    vm.publishSuiteMixerTelemetry(true);
    s.world.loop.advance(10s);
    s.world.settle();
    EXPECT_FALSE(std::filesystem::exists(s.telemetry.statusFile(QuonSuiteApp::quonMixer)));
    EXPECT_FALSE(std::filesystem::exists(s.telemetry.liveTileFile(QuonSuiteApp::quonMixer)));
    EXPECT_TRUE(std::filesystem::exists(s.commands.commandFile(QuonSuiteApp::quonMixer)));
}

} // namespace
} // namespace quon
