/*
 * Tests writeFileAtomically and readWholeFile. Arbitrary bytes are written exactly, and a symlink
 * is replaced rather than its target. A failed write reports an error, keeps what was there and
 * leaves no temporary file. A read tells a missing file from a directory or a FIFO by its error
 * code.
 */
#include "kit/system/QuonAtomicFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace quon {
namespace {

// Names are sorted, so the listing can be compared whatever order the directory yields.
std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(QuonAtomicFileTest, WritesAndReplacesWithoutLeavingTemporaryFiles) {
    test::TempDir dir;
    const auto file = dir / "state.json";
    // The explicit length 5 keeps the embedded NUL and the following bytes, so the read checks the
    // content byte for byte.
    const std::string binary("a\0b\n\xff", 5);
    ASSERT_TRUE(writeFileAtomically(file, binary).ok());
    EXPECT_EQ(readWholeFile(file).value(), binary);

    test::writeFile(dir / "target", "old");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(writeFileAtomically(dir / "link", "new").ok());
    EXPECT_EQ(test::readFile(dir / "target"), "old"); // the link is replaced, its target kept
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(test::readFile(dir / "link"), "new");

    ASSERT_TRUE(writeFileAtomically(file, "").ok());
    EXPECT_EQ(readWholeFile(file).value(), "");
    // Only these three names remain, so none of the writes left a temporary file.
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"link", "state.json", "target"}));
}

TEST(QuonAtomicFileTest, FailuresAreReportedAndLeaveTheOldFile) {
    test::TempDir dir;
    test::writeFile(dir / "plain", "x");
    // The parent path is a regular file, so the write fails and the error names that path.
    const auto result = writeFileAtomically(dir / "plain" / "below.json", "data");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("plain"), std::string::npos) << result.error();

    // A directory in the way cannot be replaced by a file: the rename fails and the temporary
    // file is removed again.
    std::filesystem::create_directories(dir / "occupied" / "child");
    // The existing directory survives, and the listing shows no leftover temporary file.
    ASSERT_FALSE(writeFileAtomically(dir / "occupied", "data").ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "occupied" / "child"));
    EXPECT_EQ(directoryEntries(dir.path()), (std::vector<std::string>{"occupied", "plain"}));
}

TEST(QuonAtomicFileTest, ReadTellsMissingFromUnreadable) {
    test::TempDir dir;
    EXPECT_EQ(readWholeFile(dir / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(readWholeFile(dir.path()).error(), std::errc::is_a_directory);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readWholeFile(dir / "fifo").error(), std::errc::invalid_argument); // returns instead of blocking
}

} // namespace
} // namespace quon
