/*
 * Tests the parsers for text read from proc folders and desktop files: NUL-separated environment
 * blocks, key files, cgroup lists, escaped unit names, desktop IDs, pid folder names and stat
 * records.
 */
#include "platform/linux/LinuxProcRecords.h"

#include <gtest/gtest.h>

#include <string>

namespace quon::linuxproc {
namespace {

using namespace std::string_literals;

TEST(LinuxProcRecordsTest, EnvironmentBlocksGiveTheFirstAssignmentOfTheExactKey) {
    // The s suffix makes a std::string of the whole literal; built from a plain literal, the
    // string would end at the first NUL.
    const std::string block = "GIO_LAUNCHED_DESKTOP_FILE_PID=7\0GIO_LAUNCHED_DESKTOP_FILE=/a.desktop\0"
                              "GIO_LAUNCHED_DESKTOP_FILE=/b.desktop\0EMPTY=\0"s;
    EXPECT_EQ(environmentValue(block, "GIO_LAUNCHED_DESKTOP_FILE"), "/a.desktop");
    EXPECT_EQ(environmentValue(block, "GIO_LAUNCHED_DESKTOP_FILE_PID"), "7");
    EXPECT_EQ(environmentValue(block, "EMPTY"), "");
    // Only an exact key matches, so a prefix shared by several keys finds nothing.
    EXPECT_EQ(environmentValue(block, "GIO"), "");
    EXPECT_EQ(environmentValue("", "HOME"), "");
    EXPECT_EQ(environmentValue("HOME=/home/u", "HOME"), "/home/u") << "a block cut off before its last NUL";
}

TEST(LinuxProcRecordsTest, KeyFilesAndCgroupFilesAreReadByTheirOwnRules) {
    const std::string info = "[Instance]\nname=wrong\n[Application]\nruntime=x\nname=org.mozilla.firefox\n";
    EXPECT_EQ(keyFileValue(info, "Application", "name"), "org.mozilla.firefox");
    EXPECT_EQ(keyFileValue(info, "Instance", "name"), "wrong");
    EXPECT_EQ(keyFileValue(info, "Application", "nam"), "");
    // A header line with text after its closing bracket does not open the group, so the key below
    // it is not found.
    EXPECT_EQ(keyFileValue("[Application]x\nname=a\n", "Application", "name"), "") << "not that group's header";

    // The unified 0:: line wins over a named legacy hierarchy whichever comes first; with neither
    // line, the path is empty.
    EXPECT_EQ(cgroupPath("1:name=systemd:/legacy\n0::/unified\n"), "/unified");
    EXPECT_EQ(cgroupPath("12:pids:/x\n1:name=systemd:/legacy\n"), "/legacy");
    EXPECT_EQ(cgroupPath("12:pids:/x\n"), "");
    EXPECT_EQ(cgroupPath(""), "");
}

TEST(LinuxProcRecordsTest, NamesAndPathsOfUnitsEntriesAndFolders) {
    const std::pair<const char*, const char*> units[] = {
        {"firefox\\x2desr", "firefox-esr"}, {"a\\x2Fb", "a/b"},   {"cut\\x2", "cut\\x2"},
        {"not\\xzzhex", "not\\xzzhex"},     {"end\\x2d", "end-"}, {"\\\\x41", "\\A"},
    };
    // Only a backslash, an x and two hex digits are decoded; an incomplete or non-hex escape stays
    // as written, and a backslash not followed by x is kept, so the second one in the last case
    // still begins its escape.
    for (const auto& [escaped, plain] : units)
        EXPECT_EQ(unescapeUnitName(escaped), plain) << escaped;

    // Below an applications folder, the subfolders join the file stem with dashes; elsewhere only
    // the stem is kept.
    EXPECT_EQ(desktopIDOfPath("/usr/share/applications/kde4/kate.desktop"), "kde4-kate");
    EXPECT_EQ(desktopIDOfPath("/home/u/.local/share/applications/org.gnome.Totem.desktop"), "org.gnome.Totem");
    EXPECT_EQ(desktopIDOfPath("/opt/app/tool.desktop"), "tool");
    EXPECT_EQ(desktopIDOfPath("tool"), "tool");

    EXPECT_EQ(pidOfFolderName("4242"), 4242);
    // Zero means the folder is not a process: names that are not all digits, zero itself, and
    // numbers too large for a pid.
    for (const char* other : {"self", "0", "-1", "12a", "", "99999999999"})
        EXPECT_EQ(pidOfFolderName(other), 0) << other;
    // The parent is read after the last closing parenthesis, so one inside the name is skipped; a
    // field with trailing characters gives none.
    EXPECT_EQ(parentPIDOfStat("42 (a) b) c) S 17 42"), 17);
    EXPECT_EQ(parentPIDOfStat("42 (a) S 17x"), std::nullopt);
}

} // namespace
} // namespace quon::linuxproc
