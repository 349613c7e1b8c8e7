// The remote-control interface: every bad argument is refused and changes nothing; good requests do
// what the popover does; announcements are coalesced and carry only real changes.
#include "viewmodel/MixerControl.h"
#include "viewmodel/ViewModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quon {
namespace {

using test::MixerViewModelFixture;

// The fixture launches the shared view model, wraps it in a MixerControl on the same manual loop
// and records every announcement in order, so tests can count them and inspect their flags.
class MixerControlTest : public MixerViewModelFixture {
protected:
    void SetUp() override {
        MixerViewModelFixture::SetUp();
        launch();
        // Announcements are coalesced on the fixture's loop, which is why the tests move time with
        // advance() or loop.advance() before counting them.
        control = MixerControl::create(viewModel, loop);
        control->setChangeHandler([this](MixerControlChanges c) { announcements.push_back(c); });
    }
    void TearDown() override {
        // The control is dropped first, while the view model and loop it was created with still
        // exist.
        control.reset();
        MixerViewModelFixture::TearDown();
    }
    MixerViewModel& vm() { return *viewModel; }

    std::shared_ptr<MixerControl> control;
    std::vector<MixerControlChanges> announcements;
};

TEST_F(MixerControlTest, BadArgumentsAreRefusedWithAMessageAndChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One byte past maxTextBytes, so every text argument built from it is just over the limit.
    const std::string longText(MixerControl::maxTextBytes + 1, 'x');
    vm().saveScene("Evening");
    advance(5); // its notice has gone, so that any notice below is one a refusal showed

    // Each case pairs a label for SCOPED_TRACE with one request that must be refused.
    struct Case {
        const char* what;
        std::function<MixerControlResult(MixerControl&)> request;
    };
    const std::vector<Case> cases = {
        {"NaN volume", [&](MixerControl& c) { return c.setVolume(idA, nan); }},
        {"infinite volume", [&](MixerControl& c) { return c.setVolume(idA, inf); }},
        {"negative volume", [&](MixerControl& c) { return c.setVolume(idA, -0.1); }},
        {"boost volume without Safe Boost", [&](MixerControl& c) { return c.setVolume(idA, 1.2); }},
        {"unknown channel", [&](MixerControl& c) { return c.setVolume("com.example.none", 0.5); }},
        {"channel id over the limit", [&](MixerControl& c) { return c.toggleMute(longText); }},
        {"NaN step", [&](MixerControl& c) { return c.stepVolume(idA, nan); }},
        {"step beyond the whole range", [&](MixerControl& c) { return c.stepVolume(idA, 2.0); }},
        {"mute of an unknown channel", [&](MixerControl& c) { return c.setMuted("nope", true); }},
        {"solo of an unknown channel", [&](MixerControl& c) { return c.toggleSolo(""); }},
        {"pan beyond right", [&](MixerControl& c) { return c.setPan(idA, 1.5); }},
        {"pan -infinity", [&](MixerControl& c) { return c.setPan(idA, -inf); }},
        {"unknown equaliser choice", [&](MixerControl& c) { return c.setEqualizer(idA, "loudness"); }},
        {"equaliser choice over the limit", [&](MixerControl& c) { return c.setEqualizer(idA, longText); }},
        {"route to an unknown device", [&](MixerControl& c) { return c.route(idA, "no-such-device"); }},
        {"route to a device uid over the limit", [&](MixerControl& c) { return c.route(idA, longText); }},
        {"master NaN", [&](MixerControl& c) { return c.setMasterVolume(nan); }},
        {"master above 1", [&](MixerControl& c) { return c.setMasterVolume(1.01); }},
        {"master step infinite", [&](MixerControl& c) { return c.stepMasterVolume(inf); }},
        {"unknown output device", [&](MixerControl& c) { return c.selectOutputDevice("speakers-2"); }},
        {"recall of an unknown scene", [&](MixerControl& c) { return c.recallScene("Morning"); }},
        {"scene name over the limit", [&](MixerControl& c) { return c.saveScene(longText); }},
        {"scene without a name", [&](MixerControl& c) { return c.saveScene(" \t "); }},
        {"delete of an unknown scene", [&](MixerControl& c) { return c.deleteScene("Morning"); }},
        {"NaN ceiling", [&](MixerControl& c) { return c.setCeiling(idA, nan); }},
        {"ceiling above the Safe Boost range", [&](MixerControl& c) { return c.setCeiling(idA, 1.6); }},
        {"lock of an unknown channel", [&](MixerControl& c) { return c.setLocked(longText, true); }},
    };
    // For each case the visible state is captured before the request and compared after it, so a
    // refusal that applies any part of a change shows up.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        const MixerSettings settingsBefore = vm().settings();
        const std::vector<AudioAppChannel> channelsBefore = vm().channels();
        const double masterBefore = vm().masterVolume();
        const auto toastBefore = vm().toastMessage();
        const std::size_t announcementsBefore = announcements.size();

        const MixerControlResult result = testCase.request(*control);
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.error().message.empty());
        // With longText at maxTextBytes + 1 bytes, the refusal names the argument only in
        // shortened form and stays under 200 bytes.
        EXPECT_LT(result.error().message.size(), 200u) << "a long argument is not echoed whole";
        // settle() and half a second of loop time let any queued effect or coalesced announcement
        // appear before the comparisons.
        settle();
        advance(0.5);
        EXPECT_EQ(vm().settings(), settingsBefore);
        EXPECT_EQ(vm().channels(), channelsBefore);
        EXPECT_EQ(vm().masterVolume(), masterBefore);
        // A refusal must not raise a notice of its own either.
        EXPECT_EQ(vm().toastMessage(), toastBefore);
        EXPECT_EQ(announcements.size(), announcementsBefore);
    }
}

TEST_F(MixerControlTest, ALongNameInARefusalIsCutBetweenTwoCharacters) {
    // The message goes back as a D-Bus error text, which must be UTF-8: byte 40 of this name falls
    // inside an 'é', so the name is shown up to the character before it.
    std::string name = "a";
    std::string shown = "'a";
    // 'é' is two bytes in UTF-8, so the name is 61 bytes: 'a' is byte 0 and the 20th 'é' fills
    // bytes 39 and 40. A cut at byte 40 would split that character, so the expected text keeps 'a'
    // and 19 'é's (39 bytes) before the ellipsis.
    for (int i = 0; i < 30; ++i) {
        name += "é";
        if (i < 19) shown += "é";
    }
    shown += "…'";
    // A channel id, a scene name, an equaliser choice and a device uid are all shortened the same
    // way in their refusals.
    for (const auto& refused : {control->setVolume(name, 0.5), control->recallScene(name),
                                control->setEqualizer(idA, name), control->route(idA, name)}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message.find(shown), std::string::npos) << refused.error().message;
    }
}

TEST_F(MixerControlTest, RequestsActLikeThePopover) {
    ASSERT_TRUE(control->setVolume(idA, 0.5).ok());
    settle();
    // Volume 0.5 halves the signal: 20·log10(0.5) ≈ -6.02 dB below the unprocessed level.
    EXPECT_NEAR(levelDB(speakers), -6.02, 0.2);
    EXPECT_DOUBLE_EQ(vm().settings().appPreferences.at(idA).volume, 0.5);

    ASSERT_TRUE(control->setMuted(idA, true).ok());
    EXPECT_TRUE(channel(idA).isMuted);
    EXPECT_EQ(vm().toastMessage(), "Muted App A");
    advance(5);
    // Asking for mute on a muted channel succeeds, but after the earlier notice expired with
    // advance(5) no new notice appears.
    ASSERT_TRUE(control->setMuted(idA, true).ok());
    EXPECT_FALSE(vm().toastMessage()) << "asking for the state it is in does nothing";
    ASSERT_TRUE(control->toggleMute(idA).ok());
    EXPECT_FALSE(channel(idA).isMuted);

    // Equaliser by any letter case of a preset id; routing by uid and back.
    ASSERT_TRUE(control->setEqualizer(idA, "BASSBOOST").ok());
    EXPECT_EQ(channel(idA).eqOverride, AppEQOverride::preset(EQPreset::bassBoost));
    // The channel list reports the preset by its own spelling, whatever case the request used.
    EXPECT_EQ(control->channels().front().eq, "bassBoost");
    const std::string usbUID = vm().devices().at(1).uid;
    ASSERT_TRUE(control->route(idA, usbUID).ok());
    EXPECT_EQ(channel(idA).outputDeviceUID, usbUID);
    // An empty uid clears the channel's own output device.
    ASSERT_TRUE(control->route(idA, "").ok());
    EXPECT_FALSE(channel(idA).outputDeviceUID);

    // Steps stop at the ends of the range that Safe Boost sets.
    ASSERT_TRUE(control->stepVolume(idA, 0.9).ok());
    // Without Safe Boost the top is 1.0: 0.5 + 0.9 = 1.4 is clamped to 1.0.
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.0);
    vm().setSafeBoostEnabled(true);
    // With Safe Boost, 1.4 is accepted; stepping by -1.5 would reach -0.1, which is clamped to
    // 0.0.
    ASSERT_TRUE(control->setVolume(idA, 1.4).ok());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 1.4);
    ASSERT_TRUE(control->stepVolume(idA, -1.5).ok());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.0);

    // Scenes by name in any case, deleted by id.
    ASSERT_TRUE(control->saveScene("Late Show").ok());
    ASSERT_EQ(control->scenes().size(), 1u);
    ASSERT_TRUE(control->setVolume(idA, 0.3).ok());
    // A name in a different case recalls the scene and restores the 0.0 saved in it, undoing the
    // 0.3 set afterwards.
    ASSERT_TRUE(control->recallScene("late show").ok());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.0);
    // Deletion takes the scene's id as listed by scenes(), not its name.
    ASSERT_TRUE(control->deleteScene(control->scenes().front().id).ok());
    EXPECT_TRUE(control->scenes().empty());
    settle();
}

TEST_F(MixerControlTest, ALockedChannelRefusesChangesAndACeilingLowersItsLimit) {
    ASSERT_TRUE(control->setCeiling(idA, 0.6).ok());
    EXPECT_EQ(control->channels().front().ceiling, 0.6);
    // A direct value above the ceiling is refused with a message naming the ceiling, while a step
    // below is clamped: +0.5 stops at 0.6.
    const auto aboveCeiling = control->setVolume(idA, 0.8);
    ASSERT_FALSE(aboveCeiling.ok());
    EXPECT_NE(aboveCeiling.error().message.find("ceiling"), std::string::npos) << aboveCeiling.error().message;
    ASSERT_TRUE(control->stepVolume(idA, 0.5).ok());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.6) << "a step stops at the ceiling";

    ASSERT_TRUE(control->setLocked(idA, true).ok());
    EXPECT_TRUE(control->channels().front().locked);
    // Earlier notices are cleared first, so the check below sees the notice raised by the
    // refusals.
    advance(5);
    const MixerSettings before = vm().settings();
    // Volume, step, mute, toggle and pan requests all get the same refusal text while locked.
    for (const auto& refused : {control->setVolume(idA, 0.3), control->stepVolume(idA, -0.1),
                                control->setMuted(idA, true), control->toggleMute(idA), control->setPan(idA, 0.5)}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "App A is locked");
    }
    EXPECT_EQ(vm().toastMessage(), "App A is locked") << "the strip's own notice";
    settle();
    EXPECT_EQ(vm().settings(), before);
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.6);

    ASSERT_TRUE(control->setLocked(idA, false).ok());
    ASSERT_TRUE(control->clearCeiling(idA).ok());
    EXPECT_FALSE(control->channels().front().ceiling);
    // Unlocked and without a ceiling, 0.9, above the former 0.6 limit, is accepted.
    ASSERT_TRUE(control->setVolume(idA, 0.9).ok());
    EXPECT_DOUBLE_EQ(channel(idA).volume, 0.9);
}

TEST_F(MixerControlTest, AnnouncementsAreCoalescedToTenASecondAndCarryOnlyRealChanges) {
    // A drag from a remote slider: a call every 10 ms for a second.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(control->setVolume(idA, 0.2 + 0.005 * i).ok());
        loop.advance(std::chrono::milliseconds(10));
    }
    // The extra 0.2 s flushes the last coalesced announcement.
    advance(0.2);
    EXPECT_GE(announcements.size(), 9u);
    EXPECT_LE(announcements.size(), 11u);
    for (auto announced : announcements)
        EXPECT_EQ(announced, static_cast<MixerControlChanges>(MixerControlChange::channels));
    // The last value sent is 0.2 + 0.005·99 = 0.695.
    EXPECT_DOUBLE_EQ(control->channels().front().volume, 0.2 + 0.005 * 99) << "the last value is announced";

    // Refreshes that publish the same channels again announce nothing.
    announcements.clear();
    // Ten seconds with nothing changed must announce nothing.
    advance(10);
    EXPECT_TRUE(announcements.empty());

    // The master volume is its own change.
    ASSERT_TRUE(control->setMasterVolume(0.3).ok());
    advance(0.2);
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_TRUE(contains(announcements[0], MixerControlChange::masterVolume));
    EXPECT_FALSE(contains(announcements[0], MixerControlChange::channels));
}

} // namespace
} // namespace quon
