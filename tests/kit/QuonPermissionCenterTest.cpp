/*
 * Tests the system-permission kinds and the centre that opens their settings pages and checks
 * grants, along with URL validation and the simulated launch-at-login item. The centre is built
 * from a simulated permission backend and a recording workspace. That lets the tests read back
 * which links were opened and how often the accessibility prompt ran.
 */
#include "kit/system/QuonPermissionCenter.h"
#include "kit/system/QuonLaunchAtLogin.h"
#include "kit/system/QuonURL.h"

#include "support/RecordingWorkspace.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(QuonPermissionCenterTest, KindsRawValuesAndSettingsLinks) {
    // The kinds in declaration order, each with its settings link; each raw value must also
    // round-trip through systemPermissionKindFromRaw().
    const std::pair<QuonSystemPermissionKind, const char*> expected[] = {
        {QuonSystemPermissionKind::accessibility,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
        {QuonSystemPermissionKind::screenRecording,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
        {QuonSystemPermissionKind::systemAudio,
         "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture"},
    };
    ASSERT_EQ(kQuonSystemPermissionKinds.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto [kind, link] = expected[i];
        EXPECT_EQ(kQuonSystemPermissionKinds[i], kind);
        EXPECT_EQ(settingsURL(kind), link);
        EXPECT_EQ(systemPermissionKindFromRaw(rawValue(kind)), kind);
    }
    EXPECT_EQ(rawValue(QuonSystemPermissionKind::screenRecording), "screenRecording");
    // Raw parsing is exact: a different case, a trailing space, empty text and unknown names all
    // give nullopt.
    for (const char* raw : {"", "ScreenRecording", "screenrecording", "microphone", "systemAudio "}) {
        EXPECT_EQ(systemPermissionKindFromRaw(raw), std::nullopt) << raw;
    }
}

TEST(QuonPermissionCenterTest, OpensTheKindsLinkThroughTheWorkspaceAndForwardsChecks) {
    auto backend = std::make_shared<QuonSimulatedPermissionBackend>();
    auto workspace = std::make_shared<test::RecordingWorkspace>();
    QuonPermissionCenter center(backend, workspace);

    // The workspace records each request with a "url:" prefix, and its set result becomes the
    // return value of openSystemSettings().
    EXPECT_TRUE(center.openSystemSettings(QuonSystemPermissionKind::systemAudio));
    EXPECT_EQ(
        workspace->requests(),
        (std::vector<std::string>{"url:x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture"}));
    workspace->setResult(false);
    EXPECT_FALSE(center.openSystemSettings(QuonSystemPermissionKind::accessibility));

    EXPECT_FALSE(center.isAccessibilityGranted());
    backend->setAccessibilityGranted(true);
    // Passing true makes the backend prompt, which the counter records once; the plain call before
    // it did not prompt.
    EXPECT_TRUE(center.isAccessibilityGranted(true));
    EXPECT_EQ(backend->accessibilityPromptCount(), 1);
    EXPECT_FALSE(center.isScreenRecordingGranted());
}

TEST(QuonPermissionCenterTest, UrlValidation) {
    for (const char* valid : {"https://example.org/a?b=c", "x-apple.systempreferences:com.apple.preference.security",
                              "file:///tmp/x", "mailto:a@b"}) {
        EXPECT_TRUE(isValidURL(valid)) << valid;
    }
    // Rejected here: no scheme, an empty scheme or remainder, a scheme starting with a digit or
    // dash, spaces or newlines, a bare path, and option-like text.
    for (const char* invalid : {"", ":", "https:", "-https://x", "1http://x", "/tmp/file", "http://a b", "http://a\nb",
                                "ht tp://x", "--help"}) {
        EXPECT_FALSE(isValidURL(invalid)) << invalid;
    }
}

TEST(QuonPermissionCenterTest, SimulatedLoginItemReportsFailures) {
    QuonSimulatedLaunchAtLogin item;
    EXPECT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    // While failing, setEnabled() returns false and leaves the enabled state as it was.
    item.setFailing(true);
    EXPECT_FALSE(item.setEnabled(false));
    EXPECT_TRUE(item.isEnabled());
}

} // namespace
} // namespace quon
