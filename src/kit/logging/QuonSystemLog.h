#pragma once

#include "kit/logging/QuonLogLevel.h"

#include <string>
#include <string_view>

namespace quon {

// The operating system's log, which every entry is mirrored to regardless of file success.
class QuonSystemLog {
public:
    virtual ~QuonSystemLog() = default;
    virtual void write(QuonLogLevel level, std::string_view category, std::string_view maskedMessage) = 0;
};

// syslog(3) with the identity "com.quonlabs.<slug>" and the facility LOG_USER. debug maps to
// LOG_DEBUG, info to LOG_INFO, warn and error to LOG_ERR. Lines read "[category] message".
// openlog() is process-wide, so the first logger created in the process names the identity.
class QuonSyslogSystemLog final : public QuonSystemLog {
public:
    explicit QuonSyslogSystemLog(const std::string& subsystem);
    void write(QuonLogLevel level, std::string_view category, std::string_view maskedMessage) override;
};

} // namespace quon
