#pragma once

#include "kit/logging/QuonAppLogger.h"
#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace quon::test {

// A logger writing to its own temporary directory and to no system log, for tests that check what
// was logged.
class TestLogger {
public:
    TestLogger()
        : logger_("QuonMixer", dir_.path() / "logs", QuonAppLogger::defaultMaxFileBytes,
                  QuonAppLogger::defaultMaxRotatedFiles, {}, std::make_shared<Silent>()) {}

    QuonAppLogger& logger() { return logger_; }
    QuonAppLogger* get() { return &logger_; }

    // Messages at warn level and above, oldest first.
    std::vector<std::string> warnings() const {
        std::vector<std::string> messages;
        const auto entries = logger_.recentEntries(1000, QuonLogLevel::warn);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            messages.push_back(it->message);
        return messages;
    }

private:
    struct Silent final : QuonSystemLog {
        void write(QuonLogLevel, std::string_view, std::string_view) override {}
    };
    TempDir dir_{"quon-test-log"};
    QuonAppLogger logger_;
};

} // namespace quon::test
