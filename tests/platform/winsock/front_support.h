// front_support - loopback servers, a program runner and a layered catalogue for the front's tests.
#pragma once

#include "platform/winsock/build_paths.h"
#include "platform/winsock/catalog.h"
#include "support/tempenv.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace wstest {

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP server on 127.0.0.1 with a port of its own. Echo returns every byte;
// Silent accepts and holds connections without a word.
class LoopbackServer {
public:
    enum class Kind { Echo, Silent };

    explicit LoopbackServer(Kind kind) : kind_(kind) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 128) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (int fd : connections_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_)
            t.join();
        for (int fd : connections_)
            ::close(fd);
        ::close(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }

private:
    void acceptLoop() {
        while (!stop_) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_ || (errno != EINTR && errno != ECONNABORTED))
                    return;
                continue;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            connections_.push_back(c);
            if (kind_ == Kind::Echo)
                workers_.emplace_back([c] { echo(c); });
        }
    }
    static void echo(int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            for (ssize_t done = 0; done < n;) {
                ssize_t k = ::send(fd, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (k <= 0)
                    return;
                done += k;
            }
        }
    }

    Kind kind_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_; // guards connections_ and workers_
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

// A loopback port with nobody listening (connects to it are refused).
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts connections on the port (waits up to timeoutMs).
inline bool waitListening(int port, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackAddress(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Outcome {
    bool exited = false; // else killed by signal
    int code = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out, err;

    // How it ended, for comparing two runs.
    std::string ending() const {
        if (timedOut)
            return "timed out";
        return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
    }
};

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// Runs argv (argv[0] a path, or a name found through PATH) with this process's
// environment changed by set and unset, and collects its output; killed after
// timeoutMs.
inline Outcome runProgram(const std::vector<std::string>& argv, const EnvChanges& set = {},
                          const std::vector<std::string>& unset = {}, int timeoutMs = 30000) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        bool drop = false;
        for (const auto& [k, value] : set)
            drop = drop || k == name;
        for (const std::string& k : unset)
            drop = drop || k == name;
        if (!drop)
            env.push_back(v);
    }
    for (const auto& [k, value] : set)
        env.push_back(k + "=" + value);
    std::vector<char*> args, envp;
    std::vector<std::string> argCopy = argv;
    for (std::string& a : argCopy)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int r = ::posix_spawnp(&pid, argCopy[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    if (r != 0) {
        ::close(out[0]);
        ::close(err[0]);
        o.err = std::string("cannot start ") + argCopy[0] + ": " + std::strerror(r);
        return o;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&o.out, &o.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            o.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exited = WIFEXITED(status);
    o.code = o.exited ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return o;
}

// A program left running in the background (a server), its output dropped;
// ended (SIGTERM, then SIGKILL) and reaped by its process id when this goes.
class BackgroundProgram {
public:
    explicit BackgroundProgram(const std::vector<std::string>& argv) {
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (std::string& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                env.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid_, copy[0].c_str(), &actions, nullptr, args.data(), envp.data()) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundProgram() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

inline std::string builtProgram(const std::string& name) {
    std::string lib = builtLibrary(name);
    return lib.substr(0, lib.rfind("/lib/")) + "/bin/" + name;
}

inline std::string passthroughProviderPath() {
    return builtLibrary("libruv_passthrough_provider.so");
}

// A private catalogue folder for the front's tests. With layered(), the
// pass-through provider (a private copy) is installed over TCP/IPv4.
class TestCatalogue {
public:
    explicit TestCatalogue(const testsupport::TempEnv& env)
        : dir_(env.root() + "/catalog"), libs_(env.root() + "/libs"),
          log_(env.root() + "/provider.log") {
        ::mkdir(dir_.c_str(), 0700);
        ::mkdir(libs_.c_str(), 0700);
    }

    const std::string& dir() const { return dir_; }
    const std::string& libs() const { return libs_; }
    const std::string& log() const { return log_; }

    // Installs a layer whose library is path (copied into the private folder
    // unless copy is false).
    void layered(const std::string& path = passthroughProviderPath(), bool copy = true) {
        std::string lib = path;
        if (copy) {
            lib = libs_ + "/" + path.substr(path.rfind('/') + 1);
            std::filesystem::copy_file(path, lib,
                                       std::filesystem::copy_options::overwrite_existing);
            ::chmod(lib.c_str(), 0755);
        }
        std::string saved = std::getenv("RUV_CATALOG_DIR") ? std::getenv("RUV_CATALOG_DIR") : "";
        ::setenv("RUV_CATALOG_DIR", dir_.c_str(), 1);
        winsock::LayerSpec request;
        request.layerId = {0x7e570001, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
        request.chainId = {0x7e570002, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
        request.name = "Pass-through";
        request.path = lib;
        std::string why;
        winsock::CatalogStatus st = winsock::updateCatalog(
            [&request](winsock::Catalog& c, std::string* w) { return c.installLayer(request, w); }, &why);
        if (saved.empty())
            ::unsetenv("RUV_CATALOG_DIR");
        else
            ::setenv("RUV_CATALOG_DIR", saved.c_str(), 1);
        if (st != winsock::CatalogStatus::Ok)
            throw std::runtime_error("cannot install the test layer: " + why);
    }

    // The environment a program under the front needs to find this catalogue.
    EnvChanges environment(const EnvChanges& more = {}) const {
        EnvChanges e = {{"RUV_CATALOG_DIR", dir_}, {"RUV_TEST_PROVIDER_LOG", log_}};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }

    // The provider's log lines so far, and a fresh start.
    std::vector<std::string> takeLog() const {
        std::string text = testsupport::slurp(log_);
        ::unlink(log_.c_str());
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }

private:
    std::string dir_, libs_, log_;
};

// Runs argv under ruv-run with the catalogue's environment.
inline Outcome runFronted(const TestCatalogue& catalogue, std::vector<std::string> argv,
                          const EnvChanges& more = {}, int timeoutMs = 30000) {
    argv.insert(argv.begin(), builtProgram("ruv-run"));
    return runProgram(argv, catalogue.environment(more), {"LD_PRELOAD"}, timeoutMs);
}

// Runs argv alone (no front), with the same environment otherwise.
inline Outcome runPlain(const TestCatalogue& catalogue, const std::vector<std::string>& argv,
                        const EnvChanges& more = {}, int timeoutMs = 30000) {
    return runProgram(argv, catalogue.environment(more), {"LD_PRELOAD"}, timeoutMs);
}

inline size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

} // namespace wstest
