// process - starting other programs: explicit arguments, descriptors and environment.
#include "platform/process.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

const char* const kAlwaysRemoved[] = {"LD_PRELOAD", "LD_LIBRARY_PATH"};

bool hasNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// posix_spawn's two records, destroyed on every path.
struct FileActions {
    posix_spawn_file_actions_t fa;
    bool ok = false;
    FileActions() { ok = ::posix_spawn_file_actions_init(&fa) == 0; }
    ~FileActions() {
        if (ok)
            ::posix_spawn_file_actions_destroy(&fa);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
    posix_spawnattr_t attr;
    bool ok = false;
    Attributes() { ok = ::posix_spawnattr_init(&attr) == 0; }
    ~Attributes() {
        if (ok)
            ::posix_spawnattr_destroy(&attr);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

std::string envName(std::string_view entry) {
    size_t eq = entry.find('=');
    return std::string(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
}

std::vector<std::string> childEnvironment(const SpawnOptions& o) {
    auto removed = [&](const std::string& name) {
        for (const char* r : kAlwaysRemoved)
            if (name == r)
                return true;
        for (const auto& r : o.unsetEnv)
            if (name == r)
                return true;
        for (const auto& [k, v] : o.setEnv)
            if (name == k)
                return true; // replaced below
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.find('=') == std::string_view::npos)
            continue;
        if (!removed(envName(entry)))
            env.emplace_back(entry);
    }
    for (const auto& [k, v] : o.setEnv)
        env.push_back(k + "=" + v);
    return env;
}

bool validOptions(const SpawnOptions& o) {
    if (o.program.empty() || hasNul(o.program) || o.args.empty())
        return false;
    if (o.inheritFds.size() > kMaxInheritedFds)
        return false;
    if (o.secret && o.secret->size() > kMaxSpawnSecret)
        return false;
    for (const auto& a : o.args)
        if (hasNul(a))
            return false;
    for (const auto& [k, v] : o.setEnv)
        if (k.empty() || k.find('=') != std::string::npos || hasNul(k) || hasNul(v))
            return false;
    return true;
}

ExitStatus toStatus(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.exited = true;
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

} // namespace

std::optional<ChildProcess> spawnProcess(const SpawnOptions& o, int* error) {
    auto fail = [error](int e) -> std::optional<ChildProcess> {
        if (error)
            *error = e;
        return std::nullopt;
    };
    if (!validOptions(o))
        return fail(EINVAL);

    const int count = static_cast<int>(o.inheritFds.size());
    const int firstFree = 3 + count + (o.secret ? 1 : 0);

    // The secret goes into the pipe now (it fits whole: at most PIPE_BUF) and
    // the write end closes at the end of this block, so the child reads the
    // secret and then end of file.
    UniqueFd secretRead;
    if (o.secret) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return fail(errno);
        secretRead.reset(p[0]);
        UniqueFd secretWrite(p[1]);
        if (!o.secret->empty() && ::write(secretWrite.get(), o.secret->data(), o.secret->size()) !=
                                      static_cast<ssize_t>(o.secret->size()))
            return fail(errno ? errno : EIO);
    }

    // (source, child descriptor) pairs.
    std::vector<std::pair<int, int>> map;
    const int stdio[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
    for (int i = 0; i < 3; ++i)
        if (stdio[i] >= 0)
            map.emplace_back(stdio[i], i);
    for (int i = 0; i < count; ++i)
        map.emplace_back(o.inheritFds[i], 3 + i);
    if (o.secret)
        map.emplace_back(secretRead.get(), 3 + count);

    // Copies above every target first, so that placing one descriptor never
    // overwrites the source of another (passing {4, 3} swaps them).
    std::vector<UniqueFd> copies;
    FileActions fa;
    if (!fa.ok)
        return fail(ENOMEM);
    for (const auto& [source, target] : map) {
        UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, firstFree));
        if (!copy)
            return fail(errno);
        if (::posix_spawn_file_actions_adddup2(&fa.fa, copy.get(), target) != 0)
            return fail(ENOMEM);
        copies.push_back(std::move(copy));
    }
    if (::posix_spawn_file_actions_addclosefrom_np(&fa.fa, firstFree) != 0)
        return fail(ENOMEM);

    Attributes at;
    if (!at.ok)
        return fail(ENOMEM);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (o.newSession)
        flags |= POSIX_SPAWN_SETSID;
    if (::posix_spawnattr_setsigmask(&at.attr, &none) != 0 ||
        ::posix_spawnattr_setsigdefault(&at.attr, &all) != 0 ||
        ::posix_spawnattr_setflags(&at.attr, flags) != 0)
        return fail(EINVAL);

    std::vector<char*> argv;
    for (const auto& a : o.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(o);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, o.program.c_str(), &fa.fa, &at.attr, argv.data(), envp.data());
    if (rc != 0)
        return fail(rc);
    if (o.niceIncrement != 0) {
        errno = 0;
        int base = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), base + o.niceIncrement);
    }
    if (error)
        *error = 0;
    return ChildProcess(pid, o.secret ? 3 + count : -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), secretFd_(other.secretFd_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        detach();
        pid_ = std::exchange(other.pid_, -1);
        secretFd_ = other.secretFd_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    detach();
}

std::optional<ExitStatus> ChildProcess::waitExit(int timeoutMs) {
    if (pid_ <= 0)
        return std::nullopt;
    auto reap = [this](int flags) -> std::optional<ExitStatus> {
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &st, flags);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            pid_ = -1;
            return toStatus(st);
        }
        if (r < 0 && errno == ECHILD)
            pid_ = -1; // reaped elsewhere (SIGCHLD ignored, or the host's own wait)
        return std::nullopt;
    };
    if (timeoutMs < 0)
        return reap(0);
    if (auto s = reap(WNOHANG); s || pid_ <= 0)
        return s;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A pidfd becomes readable when the process ends; without one, poll.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return reap(WNOHANG);
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
        }
        if (auto s = reap(WNOHANG); s || pid_ <= 0)
            return s;
    }
}

bool ChildProcess::kill(int signal) {
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

void ChildProcess::detach() {
    if (pid_ <= 0)
        return;
    const pid_t pid = std::exchange(pid_, -1);
    try {
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until we exit.
    }
}

std::optional<std::string> readInheritedSecret(int fd, size_t maxBytes) {
    UniqueFd in(fd);
    std::string secret;
    // Room for the whole secret up front: no reallocation leaves a copy behind.
    secret.reserve(maxBytes < (64u << 10) ? maxBytes : (64u << 10));
    char buf[512];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                break;
            ::explicit_bzero(buf, sizeof buf);
            return secret;
        }
        if (secret.size() + static_cast<size_t>(n) > maxBytes)
            break;
        secret.append(buf, static_cast<size_t>(n));
    }
    ::explicit_bzero(buf, sizeof buf);
    ::explicit_bzero(secret.data(), secret.size());
    return std::nullopt;
}

bool keepMemoryPrivate() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return false;
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

} // namespace platform
