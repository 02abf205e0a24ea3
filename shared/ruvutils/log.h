// log - the diagnostic log (logWrite, logHexData) and the user's activity log
// (writeUserLog). Every line is redacted of passwords and AUTH exchanges
// before it is written (platform/log.h); files are 0600 in the data folder.
#pragma once

#include <cstddef>
#include <string>

namespace ruvutils {

// Opens the logs of this process; called again it does nothing. Every other
// function calls it on first use, so calling it is optional.
void logInit();

// printf-style diagnostic line, prefixed with the time and the process id.
void logWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A titled hex dump of a buffer (redacted first).
void logHexData(const char* title, const void* data, size_t length);

// Gathers this thread's diagnostic lines while one lives (they nest), so that a burst of
// them is one write: the gathered lines are written when the outermost batch ends, when
// they pass 64 KiB, when the oldest is a second old at the next line, at logFlush() (which
// the engine's sockets call before they wait), and when the thread ends. A crash or a kill
// loses at most that tail. Lines are redacted as they are gathered.
class LogBatch {
public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};
// Writes what this thread has gathered; whether it holds any.
void logFlush();
bool logPending();

// printf-style line of the user-visible activity log.
void writeUserLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the logs go (for tests and the maintenance tools).
std::string diagnosticLogPath();
std::string userLogPath();

} // namespace ruvutils
