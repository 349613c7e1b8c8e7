#pragma once

#include <filesystem>

namespace quon::test {

// The checkout the tests were built from, and its tests/data folder. Only TestPaths.cpp knows the
// absolute paths, so that every other test object is the same in any checkout (and a compiler
// cache can share it between them).
std::filesystem::path sourceDir();
std::filesystem::path testDataDir();

} // namespace quon::test
