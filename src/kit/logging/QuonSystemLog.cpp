/*
 * Sends log entries to syslog: the constructor opens the process-wide syslog connection once, and
 * each write maps the level to a priority and emits one "[category] message" line.
 */
#include "kit/logging/QuonSystemLog.h"

#include <mutex>
#include <syslog.h>

namespace quon {

QuonSyslogSystemLog::QuonSyslogSystemLog(const std::string& subsystem) {
    // openlog keeps the pointer it is given, so the identity lives for the whole process.
    static std::once_flag once;
    static std::string identity;
    // Only the first constructor call in the process runs this, so a later logger with another
    // subsystem keeps the first identity.
    std::call_once(once, [&] {
        identity = subsystem;
        openlog(identity.c_str(), LOG_PID, LOG_USER);
    });
}

void QuonSyslogSystemLog::write(QuonLogLevel level, std::string_view category, std::string_view maskedMessage) {
    int priority = LOG_ERR;
    switch (level) {
    case QuonLogLevel::debug: priority = LOG_DEBUG; break;
    case QuonLogLevel::info: priority = LOG_INFO; break;
    case QuonLogLevel::warn:
    case QuonLogLevel::error: priority = LOG_ERR; break;
    }
    // %.*s takes an explicit length, so string_view data that is not null-terminated is printed
    // without reading past its end.
    syslog(priority, "[%.*s] %.*s", static_cast<int>(category.size()), category.data(),
           static_cast<int>(maskedMessage.size()), maskedMessage.data());
}

} // namespace quon
