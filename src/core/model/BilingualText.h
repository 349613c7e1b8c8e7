#pragma once

#include <string>

namespace quon {

// A user-visible text as the pair the code is written with. The records do not pick a language:
// the interface layer hands both forms to the kit's text lookup, which also finds the translations
// of the other interface languages by the English form.
struct BilingualText {
    std::string en;
    std::string tr;

    bool operator==(const BilingualText&) const = default;
};

} // namespace quon
