/*
 * Races three saving threads against one loading thread on a MixerProfileStore. Every load must
 * return the whole value of a single save. Afterwards the file, the memory and the directory must
 * agree.
 */
#include "core/store/MixerProfileStore.h"

#include "core/model/MixerSettingsCodec.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quon {
namespace {

// Every field that a torn copy could mix up is derived from one number.
MixerSettings settingsNumbered(int n) {
    MixerSettings s;
    // numberOf reads this back: "writer-" is 7 characters, so substr(7) yields n.
    s.activeCustomPresetID = "writer-" + std::to_string(n);
    s.safeBoostEnabled = n % 2 == 0;
    for (EQBandConfig& band : s.customBands)
        band.gainDB = n % 12;
    s.appPreferences["app-" + std::to_string(n)] = AppChannelPreference(n / 1000.0, false, 0);
    s.scenes.assign(static_cast<std::size_t>(n % 3), MixerScene(MixerSceneInit{.id = std::to_string(n), .name = "s"}));
    return s;
}

int numberOf(const MixerSettings& s) {
    // Returns -1 when no preset ID is set, which the reader takes to mean the defaults.
    return s.activeCustomPresetID ? std::stoi(s.activeCustomPresetID->substr(7)) : -1;
}

TEST(MixerProfileStoreConcurrencyTest, LoadsSeeWholeValuesWhileSavesRace) {
    test::TempDir dir;
    ManualClock clock;
    MixerProfileStore store(dir.path(), clock, {});
    constexpr int writers = 3;
    constexpr int savesPerWriter = 40;
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> loads{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < savesPerWriter; ++i)
                store.save(settingsNumbered(w * 1000 + i + 1));
        });
    }
    std::thread reader([&] {
        while (writing.load()) {
            const MixerSettings seen = store.load();
            const int n = numberOf(seen);
            if (seen != (n < 0 ? MixerSettings{} : settingsNumbered(n))) torn.fetch_add(1);
            loads.fetch_add(1);
        }
    });
    for (auto& thread : threads)
        thread.join();
    writing = false;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(loads.load(), 0);
    // The file holds the value of the last save, which is also what memory holds.
    const auto onDisk = decodeMixerSettings(test::readFile(store.stateURL()));
    ASSERT_TRUE(onDisk.ok());
    EXPECT_EQ(onDisk.value(), store.load());
    // Whichever writer saved last, its final number ends in 040, so modulo 1000 it is 40.
    EXPECT_EQ(numberOf(store.load()) % 1000, savesPerWriter);
    // Exactly one entry remains, the settings file, and no other file is left from the racing
    // writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

} // namespace
} // namespace quon
