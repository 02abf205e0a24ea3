// log - the diagnostic log and the user's activity log of every process.
#include "ruvutils/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace ruvutils {

namespace {

struct Logs {
    std::mutex lock; // guards the two files' writes
    std::unique_ptr<platform::LogFile> diagnostic;
    std::unique_ptr<platform::LogFile> user;
    std::string key; // folderKey() when the files were opened
};

Logs& logs() {
    static Logs* l = new Logs; // never destroyed: threads may log during exit
    return *l;
}

std::string folder() { return platform::dataDir(); }

std::string stamp() {
    char buf[64];
    time_t now = ::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    std::snprintf(buf + n, sizeof buf - n, " %lu: ", static_cast<unsigned long>(::getpid()));
    return buf;
}

std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

void emit(std::unique_ptr<platform::LogFile> Logs::*which, const std::string& text) {
    logInit();
    Logs& l = logs();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.*which)
        (l.*which)->write(stamp() + text);
}

// Lines the platform layer reports itself (a refused folder) reach the diagnostic log too.
void platformLine(std::string_view line) {
    emit(&Logs::diagnostic, std::string(line) + "\n");
}

[[maybe_unused]] const bool kPlatformLinesLogged = (platform::setErrorLogSink(&platformLine), true);

} // namespace

std::string diagnosticLogPath() { return platform::joinPath(folder(), "Mailvane.log"); }
std::string userLogPath() { return platform::joinPath(folder(), "MailvaneActivity.log"); }

// What decides where the data folder is: while it is unchanged, the open files stay.
std::string folderKey() {
    std::string key;
    for (const char* name : {"RUV_DATA_DIR", "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        key += v ? v : "";
        key += '\0';
    }
    return key;
}

void logInit() {
    Logs& l = logs();
    std::lock_guard<std::mutex> g(l.lock);
    std::string key = folderKey();
    if (l.diagnostic && key == l.key)
        return;
    if (l.diagnostic && l.diagnostic->path() == diagnosticLogPath()) {
        l.key = key;
        return;
    }
    // The data folder can change under tests (RUV_DATA_DIR); follow it.
    if (folder().empty())
        return;
    l.diagnostic = std::make_unique<platform::LogFile>(diagnosticLogPath());
    l.user = std::make_unique<platform::LogFile>(userLogPath());
    l.key = key;
}

void logWrite(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(&Logs::diagnostic, text);
}

void logHexData(const char* title, const void* data, size_t length) {
    std::string_view bytes(static_cast<const char*>(data), data ? length : 0);
    emit(&Logs::diagnostic, std::string(title ? title : "") + " (" + std::to_string(length) +
                                " bytes)\n" + platform::hexDump(bytes));
}

void writeUserLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(&Logs::user, text);
}

} // namespace ruvutils
