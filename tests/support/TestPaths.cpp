/*
 * Returns the source and test-data directories fixed at build time by macro definitions.
 */
#include "TestPaths.h"

namespace quon::test {

std::filesystem::path sourceDir() { return QUON_SOURCE_DIR; }
std::filesystem::path testDataDir() { return QUON_TEST_DATA_DIR; }

} // namespace quon::test
