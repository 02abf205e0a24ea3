// log - the logging sink: 0600 log files, secret redaction, syslog events.
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kMask = "********";
constexpr size_t kMaxSecrets = 64;

// This copy's list of secrets (see log.h), each kept with its base64 form. Never
// destroyed: other libraries may still log while the process exits.
struct SecretList {
    std::mutex lock;
    std::deque<std::string> secrets; // guarded by lock
};

SecretList& ownList() {
    static SecretList* list = new SecretList;
    return *list;
}

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

std::string base64(std::string_view in) {
    static const char kTab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kTab[v >> 18];
        out += kTab[(v >> 12) & 63];
        out += kTab[(v >> 6) & 63];
        out += kTab[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kTab[v >> 18];
        out += kTab[(v >> 12) & 63];
        out += i + 1 < in.size() ? kTab[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool matchWord(std::string_view line, size_t at, std::string_view word) {
    if (at + word.size() > line.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[at + i])) != word[i])
            return false;
    return true;
}

size_t skipBlanks(std::string_view line, size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i;
}

size_t skipToken(std::string_view line, size_t i) {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        ++i;
    return i;
}

// Redacts one line (no CR or LF inside): the first login verb that takes a
// secret masks the rest of the line after the words that may be shown.
std::string redactLine(std::string_view line) {
    struct Verb {
        std::string_view word;
        int shownArgs; // arguments kept before the mask
    };
    static const Verb kVerbs[] = {{"PASS", 0}, {"AUTH", 1}, {"APOP", 1}};
    for (size_t at = 0; at < line.size(); ++at) {
        if (at > 0 && isWordChar(line[at - 1]))
            continue;
        for (const Verb& v : kVerbs) {
            if (!matchWord(line, at, v.word))
                continue;
            size_t i = at + v.word.size();
            if (i >= line.size() || (line[i] != ' ' && line[i] != '\t'))
                continue;
            for (int k = 0; k < v.shownArgs; ++k)
                i = skipToken(line, skipBlanks(line, i));
            size_t rest = skipBlanks(line, i);
            if (rest >= line.size())
                return std::string(line); // nothing secret follows
            return std::string(line.substr(0, rest)) + std::string(kMask);
        }
    }
    return std::string(line);
}

void maskAll(std::string& text, std::string_view secret) {
    if (secret.empty())
        return;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), kMask);
        pos += kMask.size();
    }
}

int addToOwnList(const char* data, size_t size) {
    try {
        std::string_view secret(data, size);
        SecretList& list = ownList();
        std::lock_guard<std::mutex> g(list.lock);
        auto& s = list.secrets;
        for (const std::string& have : s)
            if (have == secret)
                return 1;
        std::string b64 = base64(secret);
        while (s.size() + 2 > kMaxSecrets * 2) {
            wipe(s.front());
            s.pop_front();
        }
        s.emplace_back(secret);
        s.push_back(std::move(b64));
        return 1;
    } catch (...) {
        return 0;
    }
}

void clearOwnList() {
    SecretList& list = ownList();
    std::lock_guard<std::mutex> g(list.lock);
    for (std::string& s : list.secrets)
        wipe(s);
    list.secrets.clear();
}

int visitOwnList(void* context, void (*each)(void* context, const char* data, size_t size)) {
    try {
        SecretList& list = ownList();
        std::lock_guard<std::mutex> g(list.lock);
        // Longest first, so a secret that contains another is masked whole.
        std::vector<const std::string*> order;
        for (const std::string& s : list.secrets)
            order.push_back(&s);
        std::sort(order.begin(), order.end(),
                  [](auto* a, auto* b) { return a->size() > b->size(); });
        for (const std::string* s : order)
            each(context, s->data(), s->size());
        return 1;
    } catch (...) {
        return 0;
    }
}

// The process's list: the socket front's when the front is in the process, else this
// copy's own (see log.h).
const RuvLogSecrets& processList() {
    static const RuvLogSecrets* list = [] {
        using Get = const RuvLogSecrets* (*)();
        auto get = reinterpret_cast<Get>(::dlsym(RTLD_DEFAULT, "ruv_log_secrets"));
        return get ? get() : ruv_log_secrets();
    }();
    return *list;
}

} // namespace

void addSecret(std::string_view secret) {
    if (secret.size() < 3)
        return;
    if (!processList().add(secret.data(), secret.size()))
        throw std::bad_alloc();
}

void clearSecrets() {
    processList().clear();
}

std::string redact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        out += redactLine(text.substr(start, end - start));
        if (end >= text.size())
            break;
        out += text[end];
        start = end + 1;
    }
    struct Masking {
        std::string* text;
        std::exception_ptr failed;
    } masking{&out, nullptr};
    int visited = processList().visit(&masking, [](void* context, const char* data, size_t size) {
        auto* m = static_cast<Masking*>(context);
        if (m->failed)
            return;
        try {
            maskAll(*m->text, std::string_view(data, size));
        } catch (...) {
            m->failed = std::current_exception();
        }
    });
    if (masking.failed)
        std::rethrow_exception(masking.failed);
    if (!visited)
        throw std::bad_alloc();
    return out;
}

std::string printable(std::string_view outside, size_t maxBytes) {
    std::string out;
    for (unsigned char c : outside) {
        if (out.size() >= maxBytes) {
            out += "...";
            break;
        }
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
        else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string hexDump(std::string_view data) {
    std::string clean = redact(data);
    std::string out;
    char line[96];
    for (size_t off = 0; off < clean.size(); off += 16) {
        int n = std::snprintf(line, sizeof line, "%08zx  ", off);
        out.append(line, static_cast<size_t>(n));
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < clean.size()) {
                std::snprintf(line, sizeof line, "%02x ",
                              static_cast<unsigned char>(clean[off + i]));
                out += line;
            } else {
                out += "   ";
            }
        }
        out += ' ';
        for (size_t i = 0; i < 16 && off + i < clean.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(clean[off + i]);
            out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out += '\n';
    }
    return out;
}

LogFile::LogFile(std::string path, size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

LogFile::~LogFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void LogFile::openFile() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
        ::fchmod(fd_, 0600);
}

void LogFile::write(std::string_view text) {
    std::string line = redact(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    if (fd_ < 0)
        openFile();
    if (fd_ < 0)
        return;
    struct stat st;
    if (maxBytes_ > 0 && ::fstat(fd_, &st) == 0 && static_cast<size_t>(st.st_size) > maxBytes_) {
        std::string old = path_ + ".1";
        ::rename(path_.c_str(), old.c_str());
        ::close(fd_);
        openFile();
        if (fd_ < 0)
            return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

namespace {
std::atomic<void (*)(std::string_view)> gSyslogObserver{nullptr};
std::atomic<void (*)(std::string_view)> gErrorLogSink{nullptr};
} // namespace

void reportError(std::string_view text) {
    syslogLine(LOG_ERR, text);
    if (auto sink = gErrorLogSink.load())
        sink(text);
}

void setErrorLogSink(void (*sink)(std::string_view line)) {
    gErrorLogSink = sink;
}

void setSyslogObserverForTest(void (*observer)(std::string_view line)) {
    gSyslogObserver = observer;
}

void syslogLine(int priority, std::string_view text) {
    std::string line = printable(redact(text), 1024);
    if (auto observer = gSyslogObserver.load())
        observer(line);
    // No openlog(): inside a mail program's process the identity is the program's own.
    ::syslog(LOG_USER | priority, "veltrane-mailvane: %s", line.c_str());
}

} // namespace platform

const RuvLogSecrets* ruv_log_secrets() {
    static const RuvLogSecrets list = {platform::addToOwnList, platform::clearOwnList,
                                       platform::visitOwnList};
    return &list;
}
