// peers - a private Dovecot (POP3) and SMTP server on loopback for one test.
#include "support/peers.h"

#include "platform/unique_fd.h"
#include "ruvutils/text.h"
#include "support/tempenv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace ruvutils;

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kPython = "/usr/bin/python3";
constexpr size_t kMaxReadyLine = 64 * 1024;
constexpr size_t kMaxJsonDepth = 32;
constexpr milliseconds kEofGrace{30000};  // serve.py stopping the servers after EOF
constexpr milliseconds kTermGrace{10000}; // after SIGTERM, before SIGKILL

std::string servePath() {
    if (const char* src = std::getenv("RUV_SOURCE_DIR"); src && *src)
        return std::string(src) + "/tests/peers/serve.py";
    // This file is tests/support/peers.cpp in the source tree.
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path() / "peers" / "serve.py").string();
}

std::string pythonPath() {
    const char* py = std::getenv("RUV_PEERS_PYTHON");
    return py && *py ? py : kPython;
}

std::runtime_error failure(const std::string& what) {
    return std::runtime_error("test peers: " + what);
}

std::runtime_error sysFailure(const std::string& what) {
    return failure(what + ": " + std::strerror(errno));
}

// The environment for serve.py: ours without what would load foreign code
// into Python or intercept its sockets.
std::vector<std::string> childEnvironment() {
    static const char* const kDropped[] = {
        "LD_PRELOAD=", "PYTHONPATH=", "PYTHONHOME=", "PYTHONSTARTUP=", "PYTHONDONTWRITEBYTECODE="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool drop = std::any_of(std::begin(kDropped), std::end(kDropped),
                                [&](const char* p) { return entry.starts_with(p); });
        if (!drop)
            env.emplace_back(entry);
    }
    env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
    return env;
}

// Waits up to timeout for pid to end; true (and *status) when it did.
bool waitFor(pid_t pid, milliseconds timeout, int* status) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::string describeExit(int status) {
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

bool validUser(const std::string& user) {
    if (user.empty() || user.size() > 64 || user[0] == '.' || user[0] == '-')
        return false;
    return std::all_of(user.begin(), user.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// A maildir file name: "<sec>.M<usec, 6 digits>P<pid>Q<seq>.<host>" (no '/' or ':').
std::string maildirName() {
    static std::atomic<unsigned> seq{0};
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0])
        std::strcpy(host, "localhost");
    std::string h;
    for (const char* p = host; *p; ++p)
        h += (*p == '/'   ? std::string("\\057")
              : *p == ':' ? std::string("\\072")
                          : std::string(1, *p));
    char usec[8];
    std::snprintf(usec, sizeof usec, "%06ld", static_cast<long>(tv.tv_usec));
    return std::to_string(tv.tv_sec) + ".M" + usec + "P" + std::to_string(::getpid()) + "Q" +
           std::to_string(++seq) + "." + h;
}

void writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw sysFailure("cannot write " + path);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Kills what is left of a Dovecot whose serve.py was killed: its master leads
// its own process group, and its pid is in <root>/run/master.pid.
void killLeftoverDovecot(const std::string& root) {
    std::string text = slurp(root + "/run/master.pid");
    long long pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    (void)end;
    if (ec != std::errc() || pid <= 1 || pid > 1 << 30)
        return;
    if (::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid))
        ::killpg(static_cast<pid_t>(pid), SIGKILL);
}

// -- a tiny JSON reader: enough for flat objects of strings, numbers, arrays --

class JsonCursor {
public:
    explicit JsonCursor(std::string_view s) : s_(s) {}

    void ws() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool eat(char c) {
        ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }
    size_t pos() const { return i_; }

    // A string at the cursor, unescaped into *out (when out is not null).
    bool string(std::string* out) {
        if (!eat('"'))
            return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (i_ >= s_.size())
                return false;
            char e = s_[i_++];
            char plain = 0;
            switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                        return false;
                    i_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                if (out)
                    appendUtf8(*out, cp);
                continue;
            }
            default:
                return false;
            }
            if (out)
                *out += plain;
        }
        return false;
    }

    // Skips any value; nesting is bounded.
    bool skipValue(size_t depth = 0) {
        if (depth > kMaxJsonDepth)
            return false;
        ws();
        if (i_ >= s_.size())
            return false;
        char c = s_[i_];
        if (c == '"')
            return string(nullptr);
        if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            ++i_;
            if (eat(close))
                return true;
            do {
                if (close == '}' && (!string(nullptr) || !eat(':')))
                    return false;
                if (!skipValue(depth + 1))
                    return false;
            } while (eat(','));
            return eat(close);
        }
        size_t start = i_;
        while (i_ < s_.size() && std::strchr(",]} \t\r\n", s_[i_]) == nullptr)
            ++i_;
        return i_ > start;
    }

private:
    bool hex4(unsigned& v) {
        if (i_ + 4 > s_.size())
            return false;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    std::string_view s_;
    size_t i_ = 0;
};

// Finds key among the members of the top-level object; leaves the cursor on its value.
bool findMember(JsonCursor& c, std::string_view key) {
    if (!c.eat('{') || c.peek('}'))
        return false;
    do {
        std::string name;
        if (!c.string(&name) || !c.eat(':'))
            return false;
        if (name == key)
            return true;
        if (!c.skipValue())
            return false;
    } while (c.eat(','));
    return false;
}

bool jsonRaw(std::string_view json, std::string_view key, std::string_view& out) {
    JsonCursor c(json);
    if (!findMember(c, key))
        return false;
    c.ws();
    size_t start = c.pos();
    if (!c.skipValue())
        return false;
    out = json.substr(start, c.pos() - start);
    return true;
}

std::uint16_t portOf(std::string_view json, std::string_view key) {
    long long port = 0;
    if (!jsonInt(json, key, port))
        return 0;
    if (port <= 0 || port > 65535)
        throw failure("bad " + std::string(key) + " in the ready line");
    return static_cast<std::uint16_t>(port);
}

} // namespace

bool jsonString(std::string_view json, std::string_view key, std::string& out) {
    JsonCursor c(json);
    if (!findMember(c, key))
        return false;
    std::string value;
    if (!c.string(&value))
        return false;
    out = std::move(value);
    return true;
}

bool jsonInt(std::string_view json, std::string_view key, long long& out) {
    std::string_view raw;
    if (!jsonRaw(json, key, raw))
        return false;
    long long v = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (ec != std::errc() || end != raw.data() + raw.size())
        return false;
    out = v;
    return true;
}

Peers::Peers(const PeersOptions& options) {
    if (options.popUsers.empty() && !options.smtp)
        throw std::invalid_argument("Peers: neither Dovecot users nor SMTP asked for");
    std::vector<std::string> args{pythonPath(), servePath()};
    for (const auto& [user, password] : options.popUsers) {
        if (!validUser(user) || password.find(',') != std::string::npos)
            throw std::invalid_argument("Peers: unusable Dovecot user or password for " + user);
        args.push_back("--dovecot");
        args.push_back(user + ":" + password);
    }
    if (options.smtp)
        args.push_back("--smtp");
    if (options.deliver)
        args.push_back("--deliver");
    for (const auto& [user, password] : options.smtpAuth) {
        if (user.empty() || user.find_first_of(":,") != std::string::npos ||
            password.find(',') != std::string::npos)
            throw std::invalid_argument("Peers: unusable SMTP credentials for " + user);
        args.push_back("--smtp-auth");
        args.push_back(user + ":" + password);
    }
    if (options.smtpAuthRequired)
        args.push_back("--auth-required");
    for (const auto& refusal : options.smtpRefusals) {
        args.push_back("--refuse");
        args.push_back(refusal);
    }
    if (options.smtpMaxRecipients > 0) {
        args.push_back("--max-recipients");
        args.push_back(std::to_string(options.smtpMaxRecipients));
    }
    if (options.smtpTls != SmtpTls::Off) {
        if (!options.smtp)
            throw std::invalid_argument("Peers: STARTTLS without the SMTP server");
        args.push_back("--starttls");
        args.push_back(options.smtpTls == SmtpTls::Require ? "require" : "offer");
        if (!options.smtpTlsNames.empty()) {
            args.push_back("--tls-names");
            args.push_back(options.smtpTlsNames);
        }
    } else if (!options.smtpTlsNames.empty()) {
        throw std::invalid_argument("Peers: certificate names without STARTTLS");
    }
    if (options.pop3Port != 0) {
        args.push_back("--pop3-port");
        args.push_back(std::to_string(options.pop3Port));
    }
    if (options.smtpPort != 0) {
        args.push_back("--smtp-port");
        args.push_back(std::to_string(options.smtpPort));
    }
    const double seconds = std::chrono::duration<double>(options.startTimeout).count();
    args.push_back("--start-timeout");
    args.push_back(std::to_string(std::max(1.0, seconds - 1.0)));

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw sysFailure("pipe");
    platform::UniqueFd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw sysFailure("pipe");
    platform::UniqueFd outRead(out[0]), outWrite(out[1]);
    // The child's dup2 onto 0 and 1 must not clobber a pipe end that sits there
    // (when this process runs with stdin or stdout closed).
    for (platform::UniqueFd* fd : {&inRead, &inWrite, &outRead, &outWrite}) {
        if (fd->get() < 3) {
            int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0)
                throw sysFailure("fcntl");
            fd->reset(moved);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        throw sysFailure("cannot start " + args[0]);
    }
    pid_ = pid;
    toChild_ = inWrite.release();
    fromChild_ = outRead.release();
    inRead.reset();
    outWrite.reset(); // so that serve.py's end shows as end of file

    try {
        readReadyLine(options.startTimeout);
    } catch (...) {
        terminate(milliseconds(2000));
        throw;
    }
}

Peers::~Peers() {
    try {
        stop();
    } catch (...) {
        // Nothing sensible is left to do in a destructor.
    }
}

void Peers::readReadyLine(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw failure("serve.py printed no ready line within " +
                          std::to_string(timeout.count()) + " ms");
        pollfd p{fromChild_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            throw sysFailure("poll");
        if (n <= 0)
            continue;
        char buf[4096];
        ssize_t got = ::read(fromChild_, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            int status = 0;
            std::string how = "closed its output";
            if (waitFor(pid_, milliseconds(5000), &status)) {
                how = describeExit(status);
                pid_ = -1;
            }
            throw failure("serve.py " + how + " before it was ready (its messages are above)");
        }
        line.append(buf, static_cast<size_t>(got));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            break;
        }
        if (line.size() > kMaxReadyLine)
            throw failure("serve.py's ready line is too long");
    }

    std::string error;
    if (jsonString(line, "error", error))
        throw failure("serve.py could not start the servers: " + error);
    if (!jsonString(line, "host", host_))
        throw failure("serve.py's ready line is not what was expected: " + line);
    pop3Port_ = portOf(line, "pop3_port");
    smtpPort_ = portOf(line, "smtp_port");
    if (jsonString(line, "maildir_root", maildirRoot_) && pop3Port_ == 0)
        throw failure("ready line without pop3_port: " + line);
    (void)jsonString(line, "dovecot_log", dovecotLog_);
    (void)jsonString(line, "smtp_dir", smtpDir_);
    (void)jsonString(line, "smtp_journal", smtpJournal_);
    (void)jsonString(line, "smtp_commands", smtpCommands_);
    (void)jsonString(line, "smtp_cert", smtpCert_);
    if (smtpPort_ != 0 && (smtpDir_.empty() || smtpJournal_.empty() || smtpCommands_.empty()))
        throw failure("ready line without the SMTP files: " + line);
}

void Peers::stop() {
    terminate(kEofGrace);
}

void Peers::terminate(milliseconds eofGrace) {
    if (toChild_ >= 0) {
        ::close(toChild_); // end of file: serve.py stops the servers and cleans up
        toChild_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        if (!waitFor(pid_, eofGrace, &status)) {
            ::kill(pid_, SIGTERM);
            if (!waitFor(pid_, kTermGrace, &status)) {
                ::kill(pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        pid_ = -1;
    }
    if (fromChild_ >= 0) {
        ::close(fromChild_);
        fromChild_ = -1;
    }
    removeLeftovers();
}

void Peers::removeLeftovers() {
    // Normally serve.py has removed these; after a kill they are still there.
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!maildirRoot_.empty()) {
        fs::path root = fs::path(maildirRoot_).parent_path();
        if (root.filename().string().starts_with("ruv-dovecot.") && fs::exists(root, ec)) {
            killLeftoverDovecot(root.string());
            removeTree(root.string());
        }
    }
    if (!smtpDir_.empty() && fs::path(smtpDir_).filename().string().starts_with("ruv-smtp.") &&
        fs::exists(smtpDir_, ec))
        removeTree(smtpDir_);
}

std::string Peers::maildir(const std::string& user) const {
    if (maildirRoot_.empty())
        throw std::logic_error("Peers: no Dovecot running");
    if (!validUser(user))
        throw std::invalid_argument("Peers: bad user name " + user);
    return maildirRoot_ + "/" + user;
}

std::string Peers::addMessage(const std::string& user, std::string_view raw) const {
    const std::string box = maildir(user);
    struct stat st {};
    if (::stat(box.c_str(), &st) != 0)
        throw sysFailure("no maildir " + box);
    const std::string name = maildirName();
    const std::string tmp = box + "/tmp/" + name;
    const std::string final = box + "/new/" + name;
    {
        platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            throw sysFailure("cannot create " + tmp);
        writeAll(fd.get(), raw, tmp);
        // Dovecot reads mail as the maildir's owner, which is not root.
        if (::geteuid() == 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
            throw sysFailure("cannot hand " + tmp + " to the mail user");
    }
    if (::rename(tmp.c_str(), final.c_str()) != 0)
        throw sysFailure("cannot move " + tmp + " into new/");
    return final;
}

std::vector<std::string> Peers::messages(const std::string& user) const {
    namespace fs = std::filesystem;
    const std::string box = maildir(user);
    std::vector<std::pair<std::string, std::string>> found; // (unique part, path)
    for (const char* sub : {"cur", "new"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(box + "/" + sub, ec)) {
            std::string name = entry.path().filename().string();
            if (name.empty() || name[0] == '.')
                continue;
            found.emplace_back(name.substr(0, name.find(':')), entry.path().string());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto& [key, path] : found) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue; // moved from new/ to cur/ while we looked
        out.push_back(slurp(path));
    }
    return out;
}

std::vector<SmtpRecord> Peers::smtpReceived() const {
    if (smtpJournal_.empty())
        throw std::logic_error("Peers: no SMTP server running");
    std::vector<SmtpRecord> records;
    for (const auto& line : readLines(smtpJournal_)) {
        SmtpRecord r;
        long long seq = 0;
        std::string_view accepted;
        if (!jsonInt(line, "seq", seq) || !jsonRaw(line, "accepted", accepted) ||
            !jsonString(line, "reply", r.reply))
            throw failure("unreadable SMTP journal line: " + line);
        r.seq = static_cast<int>(seq);
        r.accepted = accepted == "true";
        std::string_view tls;
        r.tls = jsonRaw(line, "tls", tls) && tls == "true";
        (void)jsonString(line, "mail_from", r.mailFrom);
        if (std::string file; r.accepted && jsonString(line, "file", file))
            r.data = slurp(file);
        records.push_back(std::move(r));
    }
    return records;
}

std::vector<std::string> Peers::smtpMessages() const {
    std::vector<std::string> out;
    for (auto& r : smtpReceived())
        if (r.accepted)
            out.push_back(std::move(r.data));
    return out;
}

std::vector<std::string> Peers::smtpCommands() const {
    if (smtpCommands_.empty())
        throw std::logic_error("Peers: no SMTP server running");
    std::vector<std::string> out;
    for (auto& line : readLines(smtpCommands_)) {
        auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

std::string Peers::smtpJournal() const {
    return smtpJournal_.empty() ? std::string() : slurp(smtpJournal_);
}

std::string Peers::dovecotLog() const {
    return dovecotLog_.empty() ? std::string() : slurp(dovecotLog_);
}

} // namespace testsupport
