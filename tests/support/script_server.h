// script_server - a line-based server on loopback that answers each line by a function and
// keeps every byte it received, for the tests of mail connections: POP3 for the provider,
// SMTP (with the message's data lines kept apart, and replies one byte at a time) for the
// synchronisation mail.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptServer {
public:
    // The reply to one line (without its CR LF); "" sends nothing.
    using Answer = std::function<std::string(const std::string& line)>;

    struct Options {
        // Every reply byte in a segment of its own (TCP_NODELAY, a short pause between them).
        bool trickle = false;
        // After a reply that begins "354", the lines up to "." are the message: kept in
        // data() (not in lines()), unanswered; "." gets "250 2.0.0 Queued".
        bool smtpData = false;
    };

    ScriptServer(std::string greeting, Answer answer)
        : ScriptServer(std::move(greeting), std::move(answer), Options{}) {}
    ScriptServer(std::string greeting, Answer answer, Options options)
        : greeting_(std::move(greeting)), answer_(std::move(answer)), options_(options) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptServer() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : workers_)
            t.join();
        ::close(listener_);
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    std::string bytes() const {
        std::lock_guard<std::mutex> g(lock_);
        return bytes_;
    }
    // The message lines (Options::smtpData), each with its CR LF.
    std::string data() const {
        std::lock_guard<std::mutex> g(lock_);
        return data_;
    }
    int connections() const { return connections_; }
    int segments() const { return segments_; } // replies sent, in segments

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections_;
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int fd) {
        if (options_.trickle) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        reply(fd, greeting_);
        std::string pending;
        bool inData = false;
        char buf[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> g(lock_);
                bytes_.append(buf, static_cast<size_t>(n));
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 2);
                if (inData) {
                    if (line == ".") {
                        inData = false;
                        reply(fd, "250 2.0.0 Queued\r\n");
                    } else {
                        std::lock_guard<std::mutex> g(lock_);
                        data_ += line + "\r\n";
                    }
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(line);
                }
                const std::string answer = answer_(line);
                inData = options_.smtpData && answer.rfind("354", 0) == 0;
                reply(fd, answer);
            }
        }
        ::close(fd);
    }
    void reply(int fd, const std::string& text) {
        if (!options_.trickle) {
            sendAll(fd, text);
            return;
        }
        for (char c : text) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                return;
            ++segments_;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    void sendAll(int fd, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
            ++segments_;
        }
    }

    std::string greeting_;
    Answer answer_;
    Options options_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> segments_{0};
    std::thread acceptor_;
    std::list<std::thread> workers_; // touched by the acceptor only, joined after it ends
    mutable std::mutex lock_;        // guards lines_, bytes_ and data_
    std::vector<std::string> lines_;
    std::string bytes_;
    std::string data_;
};

// A POP3 server that knows one user and password.
inline ScriptServer::Answer pop3Answers(const std::string& user, const std::string& password) {
    return [user, password](const std::string& given) -> std::string {
        std::string line = given; // the command word without regard to case
        for (size_t i = 0; i < line.size() && i < 4; ++i)
            if (line[i] >= 'a' && line[i] <= 'z')
                line[i] = static_cast<char>(line[i] - 'a' + 'A');
        if (line == "USER " + user)
            return "+OK\r\n";
        if (line.rfind("USER ", 0) == 0)
            return "+OK\r\n";
        if (line == "PASS " + password)
            return "+OK Logged in.\r\n";
        if (line.rfind("PASS ", 0) == 0)
            return "-ERR [AUTH] Authentication failed.\r\n";
        if (line == "QUIT")
            return "+OK Logging out.\r\n";
        if (line == "STAT")
            return "+OK 7 700\r\n"; // only a server that was asked answers so
        return "-ERR Unknown command.\r\n";
    };
}

} // namespace testsupport
