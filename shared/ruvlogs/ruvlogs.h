// ruvlogs - event reporting: to syslog and to the diagnostic log.
#pragma once

#include <cstdint>

namespace ruvlogs {

// Event ids the system reports.
inline constexpr uint32_t kEventAlertTemplate = 0x80000101;  // an alert template failed
inline constexpr uint32_t kEventChallengeSend = 0xC0000100;  // a challenge could not be sent
inline constexpr uint32_t kEventSyncFailure = 0x40000110;    // a synchronisation failed
inline constexpr uint32_t kEventSessionRefused = 0xC0000102; // a login refused: no protection
inline constexpr uint32_t kEventRunRefused = 0xC0000103;     // a run ended: a read failed

// Reports an error event: syslog priority from the id's severity bits
// (0xC... error, 0x8... warning, 0x4... information), and a log line.
void AppReportErrorEvent(uint32_t eventId, const char* text);

// Reports a debug event: syslog LOG_DEBUG and a log line.
void AppReportDebugEvent(const char* text);

} // namespace ruvlogs
