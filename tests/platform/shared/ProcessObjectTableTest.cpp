#include "platform/shared/ProcessObjectTable.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

namespace quon {
namespace {

struct Notices {
    int listChanges = 0;
    std::vector<AudioObjectID> runningChanges;
    ProcessObjectTable::Notify callback() {
        return [this](AudioObjectID object, const AudioObjectPropertyAddress& address) {
            if (object == kAudioObjectSystemObject && address.selector == AudioSelector::processList) ++listChanges;
            if (address.selector == AudioSelector::processIsRunningOutput) runningChanges.push_back(object);
        };
    }
};

// A table whose processes end with their last stream.
bool nothingRuns(std::int32_t) { return false; }

TEST(ProcessObjectTableTest, APidKeepsItsIdWhileItComesAndGoes) {
    ProcessObjectTable table(0x2000000, nothingRuns);
    Notices notices;
    table.update({{300, {true, "player"}}, {100, {false, "chat"}}}, notices.callback());
    EXPECT_EQ(notices.listChanges, 1);
    // Ids in the order pids are first seen (a map: by pid), listed ascending.
    EXPECT_EQ(table.ids(), (std::vector<AudioObjectID>{0x2000001, 0x2000002}));
    const AudioObjectID player = table.find(300)->id;
    EXPECT_EQ(table.pidOf(player), 300);
    EXPECT_EQ(table.find(300)->bundleID, "player");

    // The player stops playing, then its last stream goes, then it comes back (a reconnect looks
    // the same): its id never changes, and nothing else ever gets it.
    table.update({{300, {false, "player"}}, {100, {false, "chat"}}}, notices.callback());
    EXPECT_EQ(notices.runningChanges, std::vector<AudioObjectID>{player});
    EXPECT_EQ(notices.listChanges, 1);
    table.update({{100, {false, "chat"}}}, notices.callback());
    EXPECT_EQ(table.find(300), nullptr);
    EXPECT_EQ(table.pidOf(player), 300);
    table.update({{100, {false, "chat"}}, {300, {true, "player"}}, {200, {true, "game"}}}, notices.callback());
    EXPECT_EQ(notices.listChanges, 3);
    EXPECT_EQ(table.find(300)->id, player);
    EXPECT_EQ(table.find(200)->id, 0x2000003u);
    EXPECT_TRUE(table.find(300)->running);
    // A list that did not change says nothing.
    table.update({{100, {false, "chat"}}, {300, {true, "player"}}, {200, {true, "game"}}}, notices.callback());
    EXPECT_EQ(notices.listChanges, 3);
    EXPECT_EQ(table.pidOf(0x2000099), 0);
}

TEST(ProcessObjectTableTest, ReadsWhatTheStreamsSayOfAProcess) {
    ProcessObjectTable table(0x2000000, nothingRuns);
    ProcessObjectTable::Live player;
    player.running = true;
    player.bundleID = "mpv";
    player.name = "mpv";
    player.iconName = "mpv-icon";
    table.update({{300, player}}, [](AudioObjectID, const AudioObjectPropertyAddress&) {});
    const AudioObjectID id = table.find(300)->id;
    auto read = [&](AudioObjectID object, AudioObjectPropertySelector selector,
                    AudioObjectPropertyScope scope = AudioScope::global) {
        AudioPropertyValue value;
        const OSStatus status = table.read(object, {selector, scope, AudioElement::main}, value);
        return std::pair{status, value};
    };
    EXPECT_EQ(read(id, AudioSelector::processPID).second, AudioPropertyValue(std::int32_t{300}));
    EXPECT_EQ(read(id, AudioSelector::processIsRunningOutput).second, AudioPropertyValue(std::uint32_t{1}));
    EXPECT_EQ(read(id, AudioSelector::processBundleID).second, AudioPropertyValue(std::string("mpv")));
    EXPECT_EQ(read(id, AudioSelector::objectName).second, AudioPropertyValue(std::string("mpv")));
    EXPECT_EQ(read(id, AudioSelector::processIconName).second, AudioPropertyValue(std::string("mpv-icon")));
    EXPECT_EQ(read(id, AudioSelector::mute).first, AudioStatus::unknownProperty);
    EXPECT_EQ(read(id, AudioSelector::processPID, AudioScope::output).first, AudioStatus::unknownProperty);
    EXPECT_EQ(read(id + 1, AudioSelector::processPID).first, AudioStatus::badObject);
    // A process whose streams are gone is no object any more, though its id stays reserved.
    table.update({}, [](AudioObjectID, const AudioObjectPropertyAddress&) {});
    EXPECT_EQ(read(id, AudioSelector::processPID).first, AudioStatus::badObject);
}

TEST(ProcessObjectTableTest, AProcessThatRunsOnWithoutStreamsStaysListedAndSilent) {
    std::set<std::int32_t> running = {300, 100};
    ProcessObjectTable table(0x2000000, [&](std::int32_t pid) { return running.count(pid) > 0; });
    Notices notices;
    ProcessObjectTable::Live player;
    player.running = true;
    player.bundleID = "chromium";
    table.update({{300, player}, {100, {}}}, notices.callback());
    const AudioObjectID id = table.find(300)->id;

    // Its streams close while it pauses: still listed, now silent, and still itself.
    table.update({{100, {}}}, notices.callback());
    EXPECT_EQ(notices.runningChanges, std::vector<AudioObjectID>{id});
    EXPECT_EQ(notices.listChanges, 1);
    ASSERT_NE(table.find(300), nullptr);
    EXPECT_FALSE(table.find(300)->running);
    EXPECT_EQ(table.find(300)->bundleID, "chromium");
    EXPECT_EQ(table.ids().size(), 2u);
    // It plays again.
    table.update({{300, player}, {100, {}}}, notices.callback());
    EXPECT_TRUE(table.find(300)->running);
    EXPECT_EQ(notices.listChanges, 1);

    // It quits while silent: readers find it gone at once, the next update drops it.
    table.update({{100, {}}}, notices.callback());
    running.erase(300);
    EXPECT_EQ(table.find(300), nullptr);
    EXPECT_EQ(table.ids().size(), 1u);
    table.update({{100, {}}}, notices.callback());
    EXPECT_EQ(notices.listChanges, 2);
    EXPECT_TRUE(ProcessObjectTable::processExists(static_cast<std::int32_t>(::getpid())));
    EXPECT_FALSE(ProcessObjectTable::processExists(0));
}

} // namespace
} // namespace quon
