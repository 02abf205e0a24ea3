// log - the diagnostic log and the user's activity log of every process.
#include "ruvutils/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/paths.h"

extern char** environ;

namespace ruvutils {

namespace {

// The variables that decide where the data folder is, as the open files were opened for.
struct FolderKey {
    static constexpr const char* kNames[] = {"RUV_DATA_DIR", "XDG_DATA_HOME", "HOME"};
    std::string values[3];
    bool set[3] = {false, false, false};
    const char* seen[3] = {nullptr, nullptr, nullptr}; // the entries last found
    // Where the last walk found them, and the environment's array as it was then: while the
    // array, its end and those places hold the same entries, no variable was set, changed
    // or removed that could move the folder (setenv and putenv replace an entry or append
    // one, unsetenv moves the entries after it), and no walk is needed.
    char** env = nullptr;
    size_t count = 0;                                   // entries then
    const char* last = nullptr;                         // the last entry then
    const char* entry[3] = {nullptr, nullptr, nullptr}; // the three "NAME=value" entries
    size_t at[3] = {0, 0, 0};                           // and where they stood
};

struct Logs {
    std::mutex lock; // guards the two files' writes and key
    std::unique_ptr<platform::LogFile> diagnostic;
    std::unique_ptr<platform::LogFile> user;
    FolderKey key; // when the files were opened
};

Logs& logs() {
    static Logs* l = new Logs; // never destroyed: threads may log during exit
    return *l;
}

std::string folder() { return platform::dataDir(); }

// The process id, asked once and again after a fork.
std::atomic<long> gPid{0};

long processId() {
    long pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag forks;
        std::call_once(forks, [] { ::pthread_atfork(nullptr, nullptr, [] { gPid = 0; }); });
        pid = static_cast<long>(::getpid());
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// "YYYY-MM-DD HH:MM:SS <pid>: ", formatted again only when the second or the process changes.
std::string stamp() {
    thread_local time_t second = -1;
    thread_local long pid = 0;
    thread_local char text[64];
    thread_local size_t length = 0;
    const time_t now = ::time(nullptr);
    const long self = processId();
    if (now != second || self != pid) {
        struct tm tmv;
        ::localtime_r(&now, &tmv);
        size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
        int more =
            std::snprintf(text + n, sizeof text - n, " %lu: ", static_cast<unsigned long>(self));
        length = more > 0 ? std::min(sizeof text - 1, n + static_cast<size_t>(more)) : n;
        second = now;
        pid = self;
    }
    return std::string(text, length);
}

// The lines a LogBatch gathers on its thread: redacted, each ending with LF.
struct Batch {
    int depth = 0;
    std::string lines;
    struct timespec since {}; // when the first of them was gathered
    ~Batch();                 // writes what is left when the thread (or the process) ends
};

thread_local Batch tBatch;

// A gathered tail older than this, or larger, is written at the next line.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr long kBatchMs = 1000;

long msSince(const struct timespec& then) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

void flushBatch(Logs& l) { // l.lock held
    if (tBatch.lines.empty())
        return;
    if (l.diagnostic)
        l.diagnostic->writeRedacted(tBatch.lines);
    tBatch.lines.clear();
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

// text: the line without its stamp; clean: it is redacted already.
void emit(std::unique_ptr<platform::LogFile> Logs::*which, const std::string& text,
          bool clean = false) {
    logInit();
    Logs& l = logs();
    if (which == &Logs::diagnostic && tBatch.depth > 0) {
        Batch& b = tBatch;
        if (b.lines.empty())
            ::clock_gettime(CLOCK_MONOTONIC_COARSE, &b.since);
        b.lines += stamp();
        if (clean)
            b.lines += text;
        else
            b.lines += platform::redact(text);
        if (b.lines.back() != '\n')
            b.lines += '\n';
        if (b.lines.size() >= kBatchBytes || msSince(b.since) >= kBatchMs) {
            std::lock_guard<std::mutex> g(l.lock);
            flushBatch(l);
        }
        return;
    }
    std::lock_guard<std::mutex> g(l.lock);
    if (!(l.*which))
        return;
    if (clean) {
        std::string line = stamp() + text;
        if (line.back() != '\n')
            line += '\n';
        (l.*which)->writeRedacted(line);
    } else {
        (l.*which)->write(stamp() + text);
    }
}

// Lines the platform layer reports itself (a refused folder) reach the diagnostic log too.
void platformLine(std::string_view line) {
    emit(&Logs::diagnostic, std::string(line) + "\n");
}

[[maybe_unused]] const bool kPlatformLinesLogged = (platform::setErrorLogSink(&platformLine), true);

} // namespace

std::string diagnosticLogPath() { return platform::joinPath(folder(), "Mailvane.log"); }
std::string userLogPath() { return platform::joinPath(folder(), "MailvaneActivity.log"); }

namespace {

// The three variables' entries in the environment ("NAME=value"), found in one pass; where
// they and the array stand goes to key.
void folderVariables(const char* (&found)[3], FolderKey& key) {
    found[0] = found[1] = found[2] = nullptr;
    key.env = environ;
    key.count = 0;
    key.last = nullptr;
    for (size_t i = 0; i < 3; ++i)
        key.entry[i] = nullptr;
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        key.last = entry;
        ++key.count;
        const size_t i = entry[0] == 'R' ? 0 : entry[0] == 'X' ? 1 : entry[0] == 'H' ? 2 : 3;
        if (i == 3)
            continue;
        const size_t n = std::strlen(FolderKey::kNames[i]);
        if (!found[i] && std::strncmp(entry, FolderKey::kNames[i], n) == 0 && entry[n] == '=') {
            found[i] = entry + n + 1;
            key.entry[i] = entry;
            key.at[i] = key.count - 1;
        }
    }
}

// Whether the environment stands as the last walk of key left it (see FolderKey).
bool environmentAsWalked(const FolderKey& key) {
    char** env = environ;
    if (!env || env != key.env || env[key.count] != nullptr ||
        (key.count > 0 && env[key.count - 1] != key.last))
        return false;
    for (size_t i = 0; i < 3; ++i)
        if (key.entry[i] && (key.at[i] >= key.count || env[key.at[i]] != key.entry[i]))
            return false;
    return true;
}

// Takes over where a walk found the environment (the entries key holds are those it found).
void takeWalk(FolderKey& key, const FolderKey& walked) {
    key.env = walked.env;
    key.count = walked.count;
    key.last = walked.last;
    for (size_t i = 0; i < 3; ++i) {
        key.entry[i] = walked.entry[i];
        key.at[i] = walked.at[i];
    }
}

// Whether the variables that decide where the data folder is still read as key holds them.
bool sameFolderKey(FolderKey& key) {
    if (environmentAsWalked(key))
        return true;
    const char* found[3];
    FolderKey walked;
    folderVariables(found, walked);
    for (size_t i = 0; i < 3; ++i) {
        if (found[i] == key.seen[i])
            continue; // the same entry: setenv puts a changed value in a new one
        if ((found[i] != nullptr) != key.set[i] || (found[i] && key.values[i] != found[i]))
            return false;
        key.seen[i] = found[i];
    }
    takeWalk(key, walked);
    return true;
}

FolderKey folderKey() {
    FolderKey key;
    const char* found[3];
    folderVariables(found, key);
    for (size_t i = 0; i < 3; ++i) {
        key.seen[i] = found[i];
        if (found[i]) {
            key.values[i] = found[i];
            key.set[i] = true;
        }
    }
    return key;
}

Batch::~Batch() {
    if (lines.empty())
        return;
    Logs& l = logs();
    std::lock_guard<std::mutex> g(l.lock);
    flushBatch(l);
}

} // namespace

void logInit() {
    Logs& l = logs();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.diagnostic && sameFolderKey(l.key))
        return;
    FolderKey key = folderKey();
    if (l.diagnostic && l.diagnostic->path() == diagnosticLogPath()) {
        l.key = std::move(key);
        return;
    }
    // The data folder can change under tests (RUV_DATA_DIR); follow it. What this thread
    // gathered belongs to the folder it was written in.
    flushBatch(l);
    if (folder().empty())
        return;
    l.diagnostic = std::make_unique<platform::LogFile>(diagnosticLogPath());
    l.user = std::make_unique<platform::LogFile>(userLogPath());
    l.key = std::move(key);
}

LogBatch::LogBatch() {
    ++tBatch.depth;
}

LogBatch::~LogBatch() {
    if (--tBatch.depth == 0)
        logFlush();
}

void logFlush() {
    if (tBatch.lines.empty())
        return;
    Logs& l = logs();
    std::lock_guard<std::mutex> g(l.lock);
    flushBatch(l);
}

bool logPending() {
    return !tBatch.lines.empty();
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
    // The dump shows the bytes redacted already; only the title is left to redact.
    emit(&Logs::diagnostic,
         platform::redact(std::string(title ? title : "") + " (" + std::to_string(length) +
                          " bytes)\n") +
             platform::hexDump(bytes),
         true);
}

void writeUserLog(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(&Logs::user, text);
}

} // namespace ruvutils
