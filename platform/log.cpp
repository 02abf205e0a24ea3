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
    std::deque<std::string> secrets;       // guarded by lock
    std::vector<const std::string*> order; // the secrets longest first; guarded by lock
    void sort() {
        order.clear();
        for (const std::string& s : secrets)
            order.push_back(&s);
        std::stable_sort(order.begin(), order.end(),
                         [](auto* a, auto* b) { return a->size() > b->size(); });
    }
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

// ASCII letters and digits (a byte of another script never joins a verb to a word before it).
bool isWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool matchWord(std::string_view line, size_t at, std::string_view word) {
    if (at + word.size() > line.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (upper(line[at + i]) != word[i])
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

// Appends one line (no CR or LF inside), redacted: the first login verb that takes
// a secret masks the rest of the line after the words that may be shown.
void redactLine(std::string& out, std::string_view line) {
    struct Verb {
        std::string_view word;
        int shownArgs; // arguments kept before the mask
    };
    static const Verb kVerbs[] = {{"PASS", 0}, {"AUTH", 1}, {"APOP", 1}};
    for (size_t at = 0; at < line.size(); ++at) {
        const char first = upper(line[at]);
        if (first != 'P' && first != 'A') // the verbs' first letters
            continue;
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
            if (rest >= line.size()) {
                out.append(line); // nothing secret follows
                return;
            }
            out.append(line.substr(0, rest));
            out.append(kMask);
            return;
        }
    }
    out.append(line);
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
        list.sort();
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
    list.order.clear();
}

int visitOwnList(void* context, void (*each)(void* context, const char* data, size_t size)) {
    try {
        SecretList& list = ownList();
        std::lock_guard<std::mutex> g(list.lock);
        // Longest first, so a secret that contains another is masked whole.
        for (const std::string* s : list.order)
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
        redactLine(out, text.substr(start, end - start));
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
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string clean = redact(data);
    std::string out;
    // Each line of 16 bytes: 8 offset digits, 2 blanks, 48 for the bytes, 1 blank, 16, LF.
    out.reserve((clean.size() / 16 + 1) * 76);
    char line[96];
    for (size_t off = 0; off < clean.size(); off += 16) {
        size_t n = 0;
        if (off > 0xffffffffu) {
            n = static_cast<size_t>(std::snprintf(line, sizeof line, "%08zx", off));
        } else {
            for (int shift = 28; shift >= 0; shift -= 4)
                line[n++] = kHex[(off >> shift) & 15];
        }
        line[n++] = ' ';
        line[n++] = ' ';
        const size_t count = std::min<size_t>(16, clean.size() - off);
        for (size_t i = 0; i < 16; ++i) {
            if (i < count) {
                const auto c = static_cast<unsigned char>(clean[off + i]);
                line[n++] = kHex[c >> 4];
                line[n++] = kHex[c & 15];
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
            line[n++] = ' ';
        }
        line[n++] = ' ';
        for (size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(clean[off + i]);
            line[n++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        line[n++] = '\n';
        out.append(line, n);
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
    if (fd_ < 0)
        return;
    ::fchmod(fd_, 0600);
    struct stat st;
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    writesSinceStat_ = 0;
}

void LogFile::write(std::string_view text) {
    std::string line = redact(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    writeRedacted(line);
}

bool LogFile::pastCap() {
    if (maxBytes_ == 0)
        return false;
    // Other processes append to the file too: what this one wrote is a lower bound of its
    // size, asked of the file again when it passes the cap and every so many writes.
    if (size_ <= maxBytes_ && ++writesSinceStat_ < kWritesBetweenStats)
        return false;
    writesSinceStat_ = 0;
    struct stat st;
    if (::fstat(fd_, &st) == 0)
        size_ = static_cast<size_t>(st.st_size);
    return size_ > maxBytes_;
}

void LogFile::writeRedacted(std::string_view lines) {
    if (lines.empty())
        return;
    if (fd_ < 0)
        openFile();
    if (fd_ < 0)
        return;
    if (pastCap()) {
        std::string old = path_ + ".1";
        ::rename(path_.c_str(), old.c_str());
        ::close(fd_);
        openFile();
        if (fd_ < 0)
            return;
    }
    const char* p = lines.data();
    size_t left = lines.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
        size_ += static_cast<size_t>(n);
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
