/*
 * Checks that the three TapDescription factories set the process selection and mono flag, and that
 * they leave privacy and mute behaviour at their defaults for callers. Also checks that
 * makeUUIDString yields distinct UUID text in canonical form, and that four-character codes
 * convert between text and numbers.
 */
#include "core/hal/TapDescription.h"

#include "core/hal/AudioHardware.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quon {
namespace {

TEST(TapDescriptionTest, FactoriesSetSelectionAndChannelsWithAFreshCanonicalUUID) {
    const auto stereo = TapDescription::stereoMixdownOfProcesses({3, 4});
    const auto global = TapDescription::stereoGlobalTapButExcludeProcesses({5});
    const auto mono = TapDescription::monoMixdownOfProcesses({6});
    EXPECT_EQ(stereo.selection, TapDescription::Selection::processes);
    EXPECT_EQ(stereo.processes, (std::vector<std::uint32_t>{3, 4}));
    EXPECT_FALSE(stereo.isMono);
    EXPECT_EQ(global.selection, TapDescription::Selection::everyProcessExcept);
    EXPECT_FALSE(global.isMono);
    EXPECT_EQ(mono.selection, TapDescription::Selection::processes);
    EXPECT_TRUE(mono.isMono);
    // Callers set name, privacy and mute behaviour after construction.
    EXPECT_FALSE(stereo.isPrivate);
    EXPECT_EQ(stereo.muteBehavior, TapMuteBehavior::unmuted);
    // Pins the raw value of mutedWhenTapped at 2, so a reordered enum shows up here.
    EXPECT_EQ(static_cast<int>(TapMuteBehavior::mutedWhenTapped), 2);

    // The pattern requires upper-case hex, 4 as the version digit and 8, 9, A or B as the variant
    // digit. Collecting 200 draws into a set checks that none repeats.
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uuid = makeUUIDString();
        EXPECT_TRUE(std::regex_match(uuid, canonical)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_NE(stereo.uuid, global.uuid);
}

TEST(TapDescriptionTest, FourCharacterCodesRoundTrip) {
    EXPECT_EQ(fourCharCode("dev#"), 0x64657623u);
    EXPECT_EQ(fourCharCodeText(AudioSelector::defaultInputDevice), "dIn ");
    EXPECT_EQ(fourCharCodeFromText("usb "), AudioTransportCode::usb);
    // Text that is not exactly four characters long gives 0 rather than a partial code.
    EXPECT_EQ(fourCharCodeFromText("usb"), 0u);
}

} // namespace
} // namespace quon
