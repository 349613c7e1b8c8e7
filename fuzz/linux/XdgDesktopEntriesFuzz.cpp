// Feeds arbitrary bytes to the desktop-entry parser as a file's text, then makes the lookups the
// running-application workspace makes on what it parsed. An entry must be found again by the id it
// was read under and, when it claims a program, by that program; the same entry installed twice
// under two ids claims nothing (a name two entries claim is nobody's).
//
// Input: "<id>\0<text>" (without a NUL the whole input is the text, read as "fuzz.entry").
#include "platform/linux/XdgDesktopEntries.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quon::DesktopEntry;
using quon::XdgDesktopEntries;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

void checkProgram(const std::optional<std::string>& program) {
    if (!program) return;
    check(!program->empty());
    check(program->find('/') == std::string::npos);
}

void checkLocalizedNames(const DesktopEntry& entry) {
    std::vector<std::string> tags = {"en", "tr", "pt-BR", "zh-Hans", "zh-Hant", "", "-", "_x"};
    for (const auto& [locale, value] : entry.localizedNames)
        tags.push_back(locale);
    for (const auto& tag : tags) {
        const std::string name = entry.localizedName(tag);
        // The name shown is the plain Name or one of the localised ones, never a mix.
        bool known = name == entry.name;
        for (const auto& [locale, value] : entry.localizedNames)
            known = known || (!value.empty() && value == name);
        check(known);
    }
}

void checkCatalogs(const DesktopEntry& entry) {
    const bool claims = !entry.noDisplay && !entry.terminal;
    {
        const XdgDesktopEntries::Catalog catalog({entry});
        if (!entry.id.empty()) {
            check(catalog.byID(entry.id) == &catalog.entries()[0]);
            check(catalog.byID(lowerAscii(entry.id)) == &catalog.entries()[0]); // ids also match in lower case
        } else {
            check(catalog.byID(entry.id) == nullptr);
        }
        const DesktopEntry* byProgram = catalog.byProgram(entry.program);
        if (claims && !entry.program.empty() && !XdgDesktopEntries::isLauncher(entry.program))
            check(byProgram == &catalog.entries()[0]);
        if (!claims) check(byProgram == nullptr);
        if (claims && !entry.startupWMClass.empty()) {
            check(catalog.byProgram(entry.startupWMClass) == &catalog.entries()[0]);
            check(catalog.byProgram(lowerAscii(entry.startupWMClass)) == &catalog.entries()[0]);
        }
        (void)catalog.byID(entry.name);
        (void)catalog.byProgram(entry.name);
    }
    {
        DesktopEntry twin = entry;
        twin.id += "-twin";
        const XdgDesktopEntries::Catalog catalog({entry, twin});
        for (std::string_view probe : {std::string_view(entry.program), std::string_view(entry.startupWMClass),
                                       std::string_view(entry.name), std::string_view(entry.id)})
            check(catalog.byProgram(probe) == nullptr);
        check(catalog.byID(twin.id) == &catalog.entries()[1]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string id = "fuzz.entry";
    if (const auto zero = input.find('\0'); zero != std::string_view::npos) {
        id = std::string(input.substr(0, zero));
        input.remove_prefix(zero + 1);
    }
    checkProgram(XdgDesktopEntries::programOfExec(input));
    (void)XdgDesktopEntries::isLauncher(input);

    const auto entry = XdgDesktopEntries::parse(input, id);
    if (!entry) return 0;
    check(entry->id == id);
    check(entry->program.find('/') == std::string::npos);
    if (entry->icon) check(!entry->icon->value.empty());
    checkLocalizedNames(*entry);
    checkCatalogs(*entry);
    return 0;
}
