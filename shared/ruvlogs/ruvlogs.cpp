// ruvlogs - event reporting: to syslog and to the diagnostic log.
#include "ruvlogs/ruvlogs.h"

#include <cstdio>
#include <string>
#include <syslog.h>

#include "platform/log.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvlogs {

void AppReportErrorEvent(uint32_t eventId, const char* text) {
    int priority = LOG_INFO;
    switch (eventId >> 30) {
    case 3:
        priority = LOG_ERR;
        break;
    case 2:
        priority = LOG_WARNING;
        break;
    default:
        priority = LOG_INFO;
        break;
    }
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", eventId);
    std::string line = std::string("event ") + id + ": " + (text ? text : "");
    platform::syslogLine(priority, line);
    logWrite("%s\n", line.c_str());
}

void AppReportDebugEvent(const char* text) {
    std::string line = std::string("debug event: ") + (text ? text : "");
    platform::syslogLine(LOG_DEBUG, line);
    logWrite("%s\n", line.c_str());
}

} // namespace ruvlogs
