#include "platform/shared/ProcessObjectTable.h"

#include <gtest/gtest.h>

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

TEST(ProcessObjectTableTest, APidKeepsItsIdWhileItComesAndGoes) {
    ProcessObjectTable table(0x2000000);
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

} // namespace
} // namespace quon
