/*
 * Tests the JSON records the suite's apps exchange: command envelopes, mixer live status and live
 * activity tiles. It checks exact key names, round trips, rejection of malformed input, derived
 * counts and signatures, freshness against a clock and a live sender, and the date format. Every
 * record is built from the fixed start time kNow, so encoded timestamps are predictable. deadPID
 * supplies a process id known to be unused. The tests share no state besides kNow.
 */
#include "kit/suite/QuonLiveActivityTile.h"
#include "kit/suite/QuonMixerLiveStatus.h"
#include "kit/suite/QuonSuiteCommandEnvelope.h"
#include "kit/suite/QuonSuiteDate.h"
#include "kit/suite/QuonSuiteTelemetryBus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

namespace quon {
namespace {

using namespace std::chrono_literals;

// Every timestamp below is kNow plus an offset, so each expected text follows from this start and
// the offset added to it.
const Clock::TimePoint kNow = ManualClock::defaultStart(); // 2026-01-01T00:00:00Z

// Derives bundle id and app name from id. For example, item("b", false, true, 2.0) gives bundleID
// "org.example.b", appName "App b", volume 2.0 and rmsLevel 0.25, which is exactly the object the
// status JSON check expects.
QuonMixerAudioAppItem item(std::string id, bool playing, bool muted, double volume = 1.0) {
    return QuonMixerAudioAppItem{id, "org.example." + id, "App " + id, playing, muted, volume, 0.25F};
}

// A process id that certainly belongs to no process: a child that has exited and been reaped.
std::int32_t deadPID() {
    // The child exits at once and waitpid reaps it. Until it is reaped it stays a zombie, which
    // signal 0 would still find, so the id would not yet be free.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::int32_t>(child);
}

// Covers all three record types: exact encoded text or keys, omission of unset optionals, and
// equality after decoding.
TEST(QuonSuiteRecordsTest, RecordsEncodeWithTheirFieldNamesAndRoundTrip) {
    const QuonSuiteCommandEnvelope minimal{"0F1E2D3C-4B5A-4978-8867-5D4C3B2A1908",
                                           kNow + 15s,
                                           QuonSuiteApp::quonSuiteCommand,
                                           QuonSuiteApp::quonMixer,
                                           QuonSuiteCommandKind::mixerMuteAllActive,
                                           std::nullopt,
                                           std::nullopt,
                                           std::nullopt};
    // The minimal envelope has no optional fields, so only the five required keys appear, in
    // sorted order. kNow + 15s is written in whole seconds with a Z zone.
    const auto minimalText = encodeSuiteCommandEnvelope(minimal);
    ASSERT_TRUE(minimalText);
    EXPECT_EQ(minimalText.value(), R"({"id":"0F1E2D3C-4B5A-4978-8867-5D4C3B2A1908","kind":"mixerMuteAllActive",)"
                                   R"("sourceApp":"QuonSuiteCommand","targetApp":"QuonMixer",)"
                                   R"("timestamp":"2026-01-01T00:00:15Z"})");
    // full sets every optional field, so the loop round-trips targetPID, targetName and payload
    // both absent and present.
    auto full = minimal;
    full.kind = QuonSuiteCommandKind::mixerToggleAppMute;
    full.targetPID = 4242;
    full.targetName = "Player";
    full.payload = "org.example.player";
    for (const auto& envelope : {minimal, full}) {
        // Decoding the encoded text must give an envelope equal to the original, field for field.
        auto decoded = decodeSuiteCommandEnvelope(encodeSuiteCommandEnvelope(envelope).value());
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded.value(), envelope);
    }

    // The second channel has volume 2.0, so a volume above 1 is written and read back unchanged.
    const QuonMixerLiveStatus status{kNow, 321, 0.5, "Speakers", {item("a", true, false), item("b", false, true, 2.0)}};
    const auto statusText = encodeMixerLiveStatus(status);
    ASSERT_TRUE(statusText);
    // The text is parsed rather than compared as a string, so the check is on key names and values
    // and not on layout.
    const auto statusJSON = nlohmann::json::parse(statusText.value());
    EXPECT_EQ(statusJSON["timestamp"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(statusJSON["channels"][1], (nlohmann::json{{"id", "b"},
                                                         {"bundleID", "org.example.b"},
                                                         {"appName", "App b"},
                                                         {"isPlayingAudio", false},
                                                         {"isMuted", true},
                                                         {"volume", 2.0},
                                                         {"rmsLevel", 0.25}}));
    EXPECT_EQ(decodeMixerLiveStatus(statusText.value()).value(), status);

    // secondaryMetric and progress are left unset here, so the encoded JSON should omit those
    // keys.
    QuonLiveActivityTile tile{QuonSuiteApp::quonMixer,
                              kNow,
                              321,
                              "QuonMixer",
                              "QuonMixer",
                              "1 playing",
                              std::nullopt,
                              std::nullopt,
                              "speaker.wave.2.fill",
                              QuonLiveActivityTile::Tone::warning,
                              76};
    const auto tileJSON = nlohmann::json::parse(encodeLiveActivityTile(tile).value());
    // Unset optional tile fields are left out of the JSON instead of being written as null.
    EXPECT_FALSE(tileJSON.contains("secondaryMetric"));
    EXPECT_FALSE(tileJSON.contains("progress"));
    // The tone enum and the app are written by name.
    EXPECT_EQ(tileJSON["tone"], "warning");
    EXPECT_EQ(tileJSON["app"], "QuonMixer");
    // Once both optionals are set, the round trip covers present values as well; 0.75 is exact in
    // binary, so plain equality holds.
    tile.secondaryMetric = "App a, App b";
    tile.progress = 0.75;
    EXPECT_EQ(decodeLiveActivityTile(encodeLiveActivityTile(tile).value()).value(), tile);

    // JSON has no form for a non-finite number: such a record is not written at all.
    auto broken = status;
    broken.channels[0].volume = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeMixerLiveStatus(broken));
}

TEST(QuonSuiteRecordsTest, EnvelopeDecodingIsStrictAboutRequiredKeysAndTolerantAboutOptionalOnes) {
    // The id is lowercase and the timestamp has a fraction and a +03:00 offset. This is accepted
    // input that differs from what the encoder writes.
    const nlohmann::json valid{{"id", "0f1e2d3c-4b5a-4978-8867-5d4c3b2a1908"},
                               {"timestamp", "2026-01-01T03:00:00.250+03:00"},
                               {"sourceApp", "QuonSuiteCommand"},
                               {"targetApp", "QuonMixer"},
                               {"kind", "mixerToggleAppMute"}};
    const auto decodedValid = decodeSuiteCommandEnvelope(valid.dump());
    ASSERT_TRUE(decodedValid) << decodedValid.error();
    // The decoder gives the id back in uppercase.
    EXPECT_EQ(decodedValid.value().id, "0F1E2D3C-4B5A-4978-8867-5D4C3B2A1908");
    // 03:00:00.250 at +03:00 is 00:00:00.250 UTC, which is kNow plus 250 ms.
    EXPECT_EQ(decodedValid.value().timestamp, kNow + 250ms);

    // Each case edits a copy of valid. errorMentions is the quoted key the error text must
    // contain, so a failure names the field at fault.
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        const char* errorMentions; // nullptr: decodes
    };
    // Null optional keys count as absent, unknown keys are ignored, and targetPID takes the whole
    // signed 32-bit range up to 2147483647. One past that, a fraction, a date without a zone, a
    // numeric date, a wrong-case app name or an id without hyphens is rejected.
    const Case cases[] = {
        {"optional keys as null", [](auto& j) { j["payload"] = nullptr, j["targetPID"] = nullptr; }, nullptr},
        {"unknown extra key", [](auto& j) { j["future"] = 1; }, nullptr},
        {"largest pid", [](auto& j) { j["targetPID"] = 2147483647; }, nullptr},
        {"missing id", [](auto& j) { j.erase("id"); }, "\"id\""},
        {"id not a UUID", [](auto& j) { j["id"] = "0f1e2d3c4b5a497888675d4c3b2a1908"; }, "\"id\""},
        {"missing timestamp", [](auto& j) { j.erase("timestamp"); }, "\"timestamp\""},
        {"date without zone", [](auto& j) { j["timestamp"] = "2026-01-01T00:00:00"; }, "\"timestamp\""},
        {"date as a number", [](auto& j) { j["timestamp"] = 1767225600; }, "\"timestamp\""},
        {"date beyond what a time point holds", [](auto& j) { j["timestamp"] = "9999-12-31T23:59:59Z"; },
         "\"timestamp\""},
        {"unknown source app", [](auto& j) { j["sourceApp"] = "Stranger"; }, "\"sourceApp\""},
        {"target app in other case", [](auto& j) { j["targetApp"] = "quonmixer"; }, "\"targetApp\""},
        {"unknown kind", [](auto& j) { j["kind"] = "formatDisk"; }, "\"kind\""},
        {"missing kind", [](auto& j) { j.erase("kind"); }, "\"kind\""},
        {"pid beyond 32 bits", [](auto& j) { j["targetPID"] = 2147483648LL; }, "\"targetPID\""},
        {"pid with a fraction", [](auto& j) { j["targetPID"] = 12.5; }, "\"targetPID\""},
        {"payload not a string", [](auto& j) { j["payload"] = nlohmann::json::array(); }, "\"payload\""},
    };
    // Each case starts from a fresh copy, so edits never pile up.
    for (const auto& c : cases) {
        auto json = valid;
        c.edit(json);
        const auto decoded = decodeSuiteCommandEnvelope(json.dump());
        if (c.errorMentions == nullptr) {
            EXPECT_TRUE(decoded) << c.what << ": " << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.what;
            EXPECT_NE(decoded.error().find(c.errorMentions), std::string::npos) << c.what << ": " << decoded.error();
        }
    }
    // Empty text, a non-object, null, truncated JSON and raw bytes must each come back as an error
    // result.
    for (const char* text : {"", "[]", "null", "{\"id\":", "\xff\xfe"}) {
        EXPECT_FALSE(decodeSuiteCommandEnvelope(text)) << text;
    }
}

// A single defect at the top level or inside a channel makes the whole status fail to decode.
TEST(QuonSuiteRecordsTest, StatusDecodingRejectsAnyMalformedChannel) {
    const QuonMixerLiveStatus status{kNow, 321, 0.5, "Speakers", {item("a", true, false)}};
    // Starting from encoder output keeps the edited keys in line with the names the encoder really
    // writes.
    const auto valid = nlohmann::json::parse(encodeMixerLiveStatus(status).value());
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
    };
    // An rmsLevel of 1e300 does not fit a float, so it is rejected. isPlayingAudio must be a JSON
    // boolean, not 1, and senderPID must be a number, not a string.
    const Case cases[] = {
        {"no channels key", [](auto& j) { j.erase("channels"); }},
        {"channels not a list", [](auto& j) { j["channels"] = nlohmann::json::object(); }},
        {"item without rmsLevel", [](auto& j) { j["channels"][0].erase("rmsLevel"); }},
        {"level beyond a float", [](auto& j) { j["channels"][0]["rmsLevel"] = 1e300; }},
        {"playing as a number", [](auto& j) { j["channels"][0]["isPlayingAudio"] = 1; }},
        {"pid as text", [](auto& j) { j["senderPID"] = "321"; }},
        {"item not an object", [](auto& j) { j["channels"][0] = "a"; }},
    };
    for (const auto& c : cases) {
        auto json = valid;
        c.edit(json);
        EXPECT_FALSE(decodeMixerLiveStatus(json.dump())) << c.what;
    }
}

TEST(QuonSuiteRecordsTest, CountsAndSignatureFollowPlayingAndMutedOnly) {
    struct Case {
        std::vector<QuonMixerAudioAppItem> channels;
        int playing;
        int muted;
        std::string signature;
    };
    // Only channels that are playing and not muted count as active; muted counts regardless of
    // playing. In the second case b is playing but muted, so the counts are 1 playing and 1 muted.
    // The signature joins id:playing:muted with "|", and an empty list gives "" and zero counts.
    const Case cases[] = {
        {{}, 0, 0, ""},
        {{item("a", true, false), item("b", true, true)}, 1, 1, "a:1:0|b:1:1"},
        {{item("a", false, true), item("b", false, true)}, 0, 2, "a:0:1|b:0:1"},
        {{item("a", true, false), item("b", false, false), item("c", true, false)}, 2, 0, "a:1:0|b:0:0|c:1:0"},
    };
    for (const auto& c : cases) {
        const QuonMixerLiveStatus status{kNow, 1, 1.0, "", c.channels};
        EXPECT_EQ(status.activePlayingCount(), c.playing) << c.signature;
        EXPECT_EQ(status.mutedCount(), c.muted) << c.signature;
        EXPECT_EQ(status.signature(), c.signature);
    }
    // Volume, level, master volume and device name do not change the signature; order does.
    QuonMixerLiveStatus a{kNow, 1, 0.2, "Speakers", {item("a", true, false), item("b", false, true)}};
    QuonMixerLiveStatus b{kNow + 5s, 1, 0.9, "Headphones", {item("a", true, false, 1.7), item("b", false, true, 0.1)}};
    b.channels[0].rmsLevel = 0.9F;
    EXPECT_EQ(a.signature(), b.signature());
    // After the swap the joined text begins with "b:0:1", so the signature differs.
    std::swap(b.channels[0], b.channels[1]);
    EXPECT_NE(a.signature(), b.signature());
}

TEST(QuonSuiteRecordsTest, FreshnessNeedsARecentDateInEitherDirectionAndALiveSender) {
    // self stays alive for the whole test; dead has already been reaped.
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    const std::int32_t dead = deadPID();
    struct Case {
        const char* what;
        Clock::Duration age; // now - timestamp
        std::int32_t pid;
        double maxAge;
        bool fresh;
    };
    // The limit is inclusive: 25s is fresh and 25s + 1ms is not. A timestamp ahead of now is
    // measured the same way, so -25s is fresh and -26s is not. pid 0 and negative pids never count
    // as a live sender.
    const Case cases[] = {
        {"just written", 0s, self, 25, true},
        {"exactly at the limit", 25s, self, 25, true},
        {"just past the limit", 25s + 1ms, self, 25, false},
        {"in the future within the limit", -25s, self, 25, true},
        {"in the future beyond the limit", -26s, self, 25, false},
        {"sender has exited", 0s, dead, 25, false},
        {"no sender", 0s, 0, 25, false},
        {"negative sender (a process group)", 0s, -self, 25, false},
        {"nothing is fresh with a negative limit", 0s, self, -1, false},
    };
    for (const auto& c : cases) {
        // Both record types run through the same cases, so their freshness rules must match.
        const QuonMixerLiveStatus status{kNow - c.age, c.pid, 1.0, "", {}};
        EXPECT_EQ(status.isFresh(kNow, c.maxAge), c.fresh) << c.what;
        // A default tile is enough, because freshness reads only timestamp and senderPID.
        QuonLiveActivityTile tile;
        tile.timestamp = kNow - c.age;
        tile.senderPID = c.pid;
        EXPECT_EQ(tile.isFresh(kNow, c.maxAge), c.fresh) << c.what;
    }
    // Dates far apart do not overflow into a small difference.
    const QuonMixerLiveStatus ancient{*parseSuiteDate("1700-01-01T00:00:00Z"), self, 1.0, "", {}};
    // The dates are centuries apart; if the difference wrapped, it could look like an age under 25
    // s.
    EXPECT_FALSE(ancient.isFresh(*parseSuiteDate("2260-01-01T00:00:00Z"), 25));
}

TEST(QuonSuiteRecordsTest, ProcessLivenessCountsAProcessOfAnotherUserAsAlive) {
    EXPECT_TRUE(QuonSuiteTelemetryBus::isPIDAlive(static_cast<std::int32_t>(::getpid())));
    EXPECT_FALSE(QuonSuiteTelemetryBus::isPIDAlive(deadPID()));
    // 0 and -1 count as not alive. Passed to kill, they would name the caller's process group and
    // every process, not one process.
    EXPECT_FALSE(QuonSuiteTelemetryBus::isPIDAlive(0));
    EXPECT_FALSE(QuonSuiteTelemetryBus::isPIDAlive(-1));
    // Process 1 belongs to root: for any other user signal 0 fails with EPERM, which means alive.
    if (::geteuid() != 0) {
        EXPECT_TRUE(QuonSuiteTelemetryBus::isPIDAlive(1));
        return;
    }
    // As root, process 1 would answer signal 0 without EPERM. A child therefore gives up root and
    // checks from another user, so the EPERM path is still tested.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is set before the user, because once root is given up the group can no longer
        // change. Exit 2 means dropping privileges failed, 0 means process 1 counted as alive, and
        // 1 means it did not.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(!dropped ? 2 : QuonSuiteTelemetryBus::isPIDAlive(1) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit is required, so a crashed child fails the test instead of yielding a
    // meaningless code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(QuonSuiteRecordsTest, DatesAreWrittenInWholeSecondsAndReadWithFractionsAndOffsets) {
    // kNow + 1500ms is written as second 1, not 2: the fraction is dropped, not rounded.
    EXPECT_EQ(formatSuiteDate(kNow + 1500ms), "2026-01-01T00:00:01Z");
    EXPECT_EQ(formatSuiteDate(*parseSuiteDate("1999-12-31T23:59:59Z")), "1999-12-31T23:59:59Z");
    // A one-digit fraction is read: .5 is 500 ms.
    EXPECT_EQ(parseSuiteDate("2026-01-01T00:00:00.5Z"), kNow + 500ms);
    // 21:30 at -02:30 is midnight UTC on the next day, which is kNow.
    EXPECT_EQ(parseSuiteDate("2025-12-31T21:30:00-02:30"), kNow);
    // These are rejected: a day that does not exist, a space instead of T, hour 24, a dot with no
    // digits, trailing text, and a year outside the accepted range.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-01 00:00:00Z", "2026-01-01T24:00:00Z",
                            "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk", "1500-01-01T00:00:00Z"}) {
        EXPECT_EQ(parseSuiteDate(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace quon
