#pragma once

#include <string_view>

namespace quon {

// True for an absolute URL: a scheme (a letter, then letters, digits, "+", "-" or "."), a colon and
// a non-empty rest without white space or control characters. Such a text never starts with "-",
// so it cannot be mistaken for an option when handed to a program.
bool isValidURL(std::string_view text);

} // namespace quon
