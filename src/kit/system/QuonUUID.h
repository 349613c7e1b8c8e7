#pragma once

#include <string>

namespace quon {

// A random (version 4) UUID in upper-case text, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX". One
// generator for the process, seeded once from the system's entropy; callable from any thread.
std::string makeUUIDString();

} // namespace quon
