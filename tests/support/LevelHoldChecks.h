#pragma once

// What both sound-server suites prove of held levels, against their own private server: an
// application that turns its own stream down, and a program that moves the microphone level from
// outside (`pactl set-source-volume`), are put back by LevelHoldService, and the server itself
// reports the held level afterwards. Session is the suite's server session (PulseSession,
// PipeWireSession): run(), waitFor() and setPlayerVolume().

#include "core/engine/AudioDeviceManager.h"
#include "core/hal/AudioHardware.h"
#include "core/services/LevelHoldService.h"
#include "runtime/QuonMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quon::test {

// The first percentage pactl prints in `text` ("… 65536 / 100% / 0.00 dB …"), or absent.
inline std::optional<int> firstPercent(const std::string& text) {
    for (std::size_t slash = text.find("/ "); slash != std::string::npos; slash = text.find("/ ", slash + 1)) {
        std::size_t at = slash + 2;
        while (at < text.size() && text[at] == ' ')
            ++at;
        int value = 0;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        if (digits > 0 && at < text.size() && text[at] == '%') return value;
    }
    return std::nullopt;
}

// Records when each level was put back.
class RestoreLog {
public:
    void attach(LevelHoldService& hold) {
        hold.setOnRestored([this](const LevelHoldService::Target&, float) {
            MutexLock lock(mutex_);
            times_.push_back(std::chrono::steady_clock::now());
        });
    }
    std::optional<std::chrono::steady_clock::time_point> first() {
        MutexLock lock(mutex_);
        if (times_.empty()) return std::nullopt;
        return times_.front();
    }

private:
    Mutex mutex_; // the hold service's queue writes, the test reads
    std::vector<std::chrono::steady_clock::time_point> times_ GUARDED_BY(mutex_);
};

// Milliseconds from `since` to the first restore, once one happened within five seconds.
template <class Session>
std::optional<double> millisecondsToRestore(RestoreLog& log, std::chrono::steady_clock::time_point since) {
    if (!Session::waitFor([&] { return log.first().has_value(); })) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*log.first() - since).count();
}

// The application's own volume change on its stream of `process` is undone while held, and stands
// once released. Returns the time from the change to the restore, in milliseconds.
template <class Session>
std::optional<double> expectStreamVolumeHeld(Session& session, AudioHardware& hardware, AudioObjectID process) {
    const auto serverVolume = [&] {
        std::string text;
        session.run("pactl list sink-inputs", &text);
        return firstPercent(text);
    };
    RestoreLog log; // outlives the service, whose queue calls it
    LevelHoldService hold(hardware);
    log.attach(hold);
    const LevelHoldService::Target target{process, {AudioSelector::processStreamVolume, AudioScope::global, 0}};
    const auto held = hold.holdCurrent(target);
    EXPECT_TRUE(held) << "the process has no stream volume";
    if (!held) return std::nullopt;
    EXPECT_NEAR(*held, 1.0f, 0.01f);

    const auto changed = std::chrono::steady_clock::now();
    session.setPlayerVolume(0.3);
    const auto restoredAfter = millisecondsToRestore<Session>(log, changed);
    EXPECT_TRUE(restoredAfter) << "the player's own change was never undone";
    EXPECT_TRUE(Session::waitFor([&] { return serverVolume() == 100; }))
        << "the server shows " << serverVolume().value_or(-1) << "%";

    hold.release(target);
    session.setPlayerVolume(0.5);
    EXPECT_TRUE(Session::waitFor([&] { return serverVolume() == 50; }))
        << "released, the player's change should stand; the server shows " << serverVolume().value_or(-1) << "%";
    return restoredAfter;
}

// A change of the level of the source named `sourceName` (its uid) from outside is undone while
// held. Returns the time from the start of pactl to the restore, in milliseconds (pactl's own
// start included).
template <class Session>
std::optional<double> expectSourceLevelHeld(Session& session, AudioHardware& hardware, AudioDeviceManager& devices,
                                            const std::string& sourceName) {
    AudioObjectID source = 0;
    EXPECT_TRUE(Session::waitFor([&] {
        for (const auto& device : devices.listDevices())
            if (device.uid == sourceName) source = device.id;
        return source != 0;
    })) << "the source never showed up";
    if (source == 0) return std::nullopt;
    const auto serverLevel = [&] {
        std::string text;
        session.run("pactl get-source-volume " + sourceName, &text);
        return firstPercent(text);
    };
    EXPECT_EQ(session.run("pactl set-source-volume " + sourceName + " 70%"), 0);
    EXPECT_TRUE(Session::waitFor([&] { return serverLevel() == 70; }));
    RestoreLog log; // outlives the service, whose queue calls it
    LevelHoldService hold(hardware);
    log.attach(hold);
    const LevelHoldService::Target target{source, {AudioSelector::volumeScalar, AudioScope::input, 0}};
    EXPECT_EQ(hold.hold(target, 0.7f), AudioStatus::ok);
    hold.waitForQueue();

    // From before pactl starts: the level may well be back before pactl has exited.
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_EQ(session.run("pactl set-source-volume " + sourceName + " 30%"), 0);
    const auto restoredAfter = millisecondsToRestore<Session>(log, changed);
    EXPECT_TRUE(restoredAfter) << "the outside change was never undone";
    EXPECT_TRUE(Session::waitFor([&] { return serverLevel() == 70; }))
        << "the server shows " << serverLevel().value_or(-1) << "%";
    return restoredAfter;
}

} // namespace quon::test
