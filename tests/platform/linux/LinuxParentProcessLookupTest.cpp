/*
 * Tests linuxParentPID, first against the kernel's record for this test process, then against stat
 * files written under a temporary root passed to the lookup. Only a record that holds a complete
 * numeric parent field yields a pid.
 */
#include "platform/linux/LinuxParentProcessLookup.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace quon {
namespace {

TEST(LinuxParentProcessLookupTest, ReadsThisProcessParentFromTheKernel) {
    EXPECT_EQ(linuxParentPID(static_cast<std::int32_t>(getpid())), static_cast<std::int32_t>(getppid()));
    // Pids of zero or below give no parent.
    EXPECT_EQ(linuxParentPID(0), std::nullopt);
    EXPECT_EQ(linuxParentPID(-5), std::nullopt);
}

TEST(LinuxParentProcessLookupTest, ParsesOnlyCompleteRecords) {
    test::TempDir root;
    struct Case {
        const char* stat;
        std::optional<std::int32_t> parent;
    };
    const Case cases[] = {
        {"42 (player) S 17 42 42 0 -1", 17},
        {"42 (Web Content (x) ) R 900 1 1", 900}, // name with spaces and parentheses
        {"42 (a) S", std::nullopt},               // cut off before the parent
        {"42 (a) S x9 1", std::nullopt},
        {"42 (a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(root.path() / "42");
        // Every case writes to the same folder, and the stream truncates the previous stat before
        // the lookup reads it; the empty case leaves an empty file rather than no file.
        std::ofstream(root.path() / "42" / "stat") << c.stat;
        EXPECT_EQ(linuxParentPID(42, root.path()), c.parent) << c.stat;
    }
    EXPECT_EQ(linuxParentPID(43, root.path()), std::nullopt); // no such process
}

} // namespace
} // namespace quon
