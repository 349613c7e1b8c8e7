/*
 * Tests the command-line parser, the standard-error notice for a hidden start without a tray, and
 * that the login item's Exec line parses back into a hidden start that does not toggle. Refusals
 * are checked by their exact message, so a change of wording fails here.
 */
#include "AppCommandLine.h"
#include "platform/linux/XdgAutostartLaunchAtLogin.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

using Arguments = std::vector<std::string>;

TEST(AppCommandLineTest, OptionsAreReadAndBadOnesRefused) {
    auto line = parseAppCommandLine({"--hidden", "--audio", "pulse", "--lang", "tr", "--settings-dir", "/tmp/s"});
    ASSERT_TRUE(line) << line.error();
    EXPECT_TRUE(line->startHidden);
    EXPECT_FALSE(line->toggle);
    EXPECT_EQ(line->options.backend, AudioBackendChoice::pulse);
    EXPECT_EQ(line->options.language, QuonLanguage::tr);
    EXPECT_EQ(line->options.settingsDirectory, std::filesystem::path("/tmp/s"));

    // No arguments gives the defaults: a start that is not hidden and the automatic audio backend.
    line = parseAppCommandLine({});
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->startHidden);
    EXPECT_EQ(line->options.backend, AudioBackendChoice::automatic);
    EXPECT_TRUE(parseAppCommandLine({"--toggle"})->toggle);
    // With --help given, a later unknown option does not make the parse fail.
    EXPECT_TRUE(parseAppCommandLine({"--help", "--no-such-option"})->help);

    // A bad value for --audio or --lang gets a line naming what is allowed; every other refusal
    // here, an option missing its value among them, gets the whole usage text.
    const std::pair<Arguments, std::string> refused[] = {
        {{"--audio", "alsa"}, "--audio: auto, pipewire, pulse or sim\n"},
        {{"--lang", "??"}, "--lang: a language code such as en or tr\n"},
        {{"--world"}, appUsage()}, // a value is missing
        {{"--hide"}, appUsage()},
        {{"hidden"}, appUsage()},
    };
    for (const auto& [arguments, message] : refused) {
        const auto refusal = parseAppCommandLine(arguments);
        // The first argument names the failing case in the assertion message.
        ASSERT_FALSE(refusal) << arguments.front();
        EXPECT_EQ(refusal.error(), message);
    }
}

// A hidden start without a tray says on standard error how to open the mixer, in the interface
// language, naming the shortcut only where it works.
TEST(AppCommandLineTest, AHiddenStartWithoutATraySaysHowToOpenTheMixer) {
    const struct {
        QuonLanguage language;
        const char* shortcut;
        const char* notice;
    } cases[] = {
        {QuonLanguage::en, "Ctrl+Alt+Super+M",
         "quonmixer: started hidden, and this desktop has no tray. To open the mixer: quonmixer --toggle or "
         "Ctrl+Alt+Super+M\n"},
        {QuonLanguage::en, "",
         "quonmixer: started hidden, and this desktop has no tray. To open the mixer: quonmixer --toggle\n"},
        {QuonLanguage::tr, "Ctrl+Alt+Super+M",
         "quonmixer: gizli başlatıldı; bu masaüstünde sistem tepsisi yok. Mikseri açmak için: quonmixer --toggle "
         "veya Ctrl+Alt+Super+M\n"},
    };
    // An empty shortcut leaves out the "or …" part altogether, with nothing after the command.
    for (const auto& c : cases)
        EXPECT_EQ(hiddenWithoutTrayNotice(c.language, c.shortcut), c.notice);
}

// What the session manager runs at login is a silent start of the mixer.
TEST(AppCommandLineTest, TheLoginItemStartsTheMixerHidden) {
    // Round trip through the desktop entry, for a program path with a space in it: the Exec line
    // must split back into arguments with the whole path as the first one.
    const auto entry = XdgAutostartLaunchAtLogin::parseDesktopEntry(
        XdgAutostartLaunchAtLogin::desktopEntry("/opt/Quon Mixer/bin/quonmixer"));
    ASSERT_TRUE(entry);
    auto arguments = XdgAutostartLaunchAtLogin::execArguments(entry->at("Exec"));
    ASSERT_TRUE(arguments && !arguments->empty());
    EXPECT_EQ(arguments->front(), "/opt/Quon Mixer/bin/quonmixer");
    // The rest, without the program path, goes to the same parser the mixer uses when it starts.
    arguments->erase(arguments->begin());
    const auto line = parseAppCommandLine(*arguments);
    ASSERT_TRUE(line) << line.error();
    EXPECT_TRUE(line->startHidden);
    EXPECT_FALSE(line->toggle);
}

} // namespace
} // namespace quon
