// pop3_fixtures - loopback stand-ins for the POP3 client tests: a server that plays a
// script on each connection, a relay in front of a real server that cuts the
// connection after a given number of bytes, a guard for the download limits, and a gate
// that holds a thread until the test lets it on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/run/run_pop3.h"
#include "net/engine_socket.h"

namespace pop3test {

inline uint32_t loopbackIp() {
    return htonl(INADDR_LOOPBACK);
}

// A listening socket on 127.0.0.1 with a free port.
inline int listenLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = loopbackIp();
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A gate a thread waits at until the test opens it; a wait gives up after the gate's
// time-out (false then).
class Gate {
public:
    explicit Gate(std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : timeout_(timeout) {}
    void open() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, timeout_, [this] { return open_; });
    }

private:
    const std::chrono::milliseconds timeout_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

class ScriptServer;

// One accepted connection, as a script sees it.
class Conn {
public:
    Conn(int fd, ScriptServer& server) : fd_(fd), server_(server) {}
    int fd() const { return fd_; }
    bool send(std::string_view data) { return sendAll(fd_, data); }
    // The next line from the client without CR LF; nullopt on close or after timeoutMs.
    std::optional<std::string> readLine(int timeoutMs = 10000);
    // Reads lines until one begins with prefix (case-sensitive); nullopt as readLine.
    std::optional<std::string> expect(std::string_view prefix, int timeoutMs = 10000) {
        for (;;) {
            std::optional<std::string> line = readLine(timeoutMs);
            if (!line || line->compare(0, prefix.size(), prefix) == 0)
                return line;
        }
    }
    // Serves the usual login: greeting, USER, PASS (both "+OK").
    bool login() {
        return send("+OK ready\r\n") && readLine() && send("+OK\r\n") && readLine() &&
               send("+OK logged in\r\n");
    }

private:
    int fd_;
    ScriptServer& server_;
    std::string buffer_;
};

// Plays script on every connection, each on its own thread. Every line a client sent
// is recorded (commands()). The destructor shuts open connections down and joins.
class ScriptServer {
public:
    using Script = std::function<void(Conn&)>;

    explicit ScriptServer(Script script) : script_(std::move(script)) {
        listen_ = listenLoopback(port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptServer() { stop(); }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const { return port_; }
    int connections() const { return accepted_.load(); }
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    void record(const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(line);
    }
    void stop() {
        if (stopping_.exchange(true))
            return;
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> g(lock_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : workers_)
            t.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    bool stopping() const { return stopping_.load(); }

private:
    void acceptLoop() {
        while (!stopping_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++accepted_;
            std::lock_guard<std::mutex> g(lock_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] {
                Conn c(fd, *this);
                script_(c);
                std::lock_guard<std::mutex> g2(lock_);
                open_.remove(fd);
                ::close(fd);
            });
        }
    }

    Script script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    mutable std::mutex lock_; // guards commands_, open_, workers_ (after start)
    std::vector<std::string> commands_;
    std::list<int> open_;
    std::list<std::thread> workers_;
};

inline std::optional<std::string> Conn::readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t nl = buffer_.find("\r\n");
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 2);
            server_.record(line);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) <= 0) {
            if (server_.stopping())
                return std::nullopt;
            continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

// A relay from a loopback port to target; the bytes from the server to the client are cut
// after cutAfter of them (the connection is then closed both ways). One connection.
class FaultProxy {
public:
    FaultProxy(uint16_t target, size_t cutAfter) : target_(target), cutAfter_(cutAfter) {
        listen_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FaultProxy() {
        stop_ = true;
        thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;
    uint16_t port() const { return port_; }
    size_t relayed() const { return relayed_.load(); }

private:
    void run() {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0)
            return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = loopbackIp();
        a.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        char buf[8192];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(server, std::string_view(buf, static_cast<size_t>(n))))
                    break;
            }
            if (p[1].revents) {
                ssize_t n = ::recv(server, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                size_t take = std::min(static_cast<size_t>(n), cutAfter_ - relayed_.load());
                relayed_ += take; // counted first: a client that has the bytes sees them counted
                if (!sendAll(client, std::string_view(buf, take)))
                    break;
                if (relayed_.load() >= cutAfter_)
                    break;
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    uint16_t target_;
    size_t cutAfter_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> relayed_{0};
    std::thread thread_;
};

// An engine connection to a loopback port, closed when the owner goes.
class Client {
public:
    explicit Client(uint16_t port) { ok_ = engine::openConnection(s_, loopbackIp(), port) == 0; }
    ~Client() {
        if (ok_)
            engine::closeConnection(s_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return ok_; }
    engine::SocketHandle get() const { return s_; }

private:
    engine::SocketHandle s_ = engine::kInvalidSocket;
    bool ok_ = false;
};

// Download limits for one test; the ones before come back when it goes.
class LimitsGuard {
public:
    explicit LimitsGuard(const engine::PopTransferLimits& limits)
        : before_(engine::setPopTransferLimits(limits)) {}
    ~LimitsGuard() { engine::setPopTransferLimits(before_); }
    LimitsGuard(const LimitsGuard&) = delete;
    LimitsGuard& operator=(const LimitsGuard&) = delete;

private:
    engine::PopTransferLimits before_;
};

// The server's RETR reply for a message: status line, dot-stuffed lines, ".".
inline std::string retrReply(std::string_view message) {
    std::string out = "+OK " + std::to_string(message.size()) + " octets\r\n";
    size_t pos = 0;
    while (pos < message.size()) {
        size_t nl = message.find('\n', pos);
        size_t end = nl == std::string_view::npos ? message.size() : nl + 1;
        if (message[pos] == '.')
            out += '.';
        out.append(message.substr(pos, end - pos));
        pos = end;
    }
    if (!message.empty() && message.back() != '\n')
        out += "\r\n";
    return out + ".\r\n";
}

} // namespace pop3test
