// relay - the loopback mail proxy around a mail session (see relay.h).
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "engine/session/session.h"
#include "ruvutils/log.h"

namespace relay {

namespace {

constexpr int kTickMs = 200;

bool sendAll(int fd, std::string_view data) {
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

bool startsCi(std::string_view data, std::string_view prefix) {
    if (data.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = data[i], b = prefix[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

MailRelay::MailRelay(RelayOptions options) : options_(options) {
    if (options_.receiveSize == 0)
        options_.receiveSize = 1;
}

MailRelay::~MailRelay() {
    stop();
}

bool MailRelay::start() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_)
        return false;
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(options_.listenPort);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 64) != 0)
        return false;
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void MailRelay::stop() {
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(lock_);
        threads.swap(connections_);
    }
    for (std::thread& t : threads)
        t.join();
}

void MailRelay::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, kTickMs) <= 0)
            continue;
        platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client)
            continue;
        std::lock_guard<std::mutex> g(lock_);
        connections_.emplace_back([this, fd = client.release()] { serve(platform::UniqueFd(fd)); });
    }
}

void MailRelay::serve(platform::UniqueFd client) {
    const sockaddr_in server = loopbackAddress(options_.upstreamPort);
    platform::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!upstream ||
        ::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return;
    const bool pop3 = options_.sessionType == engine::kSessionPop3;
    std::unique_ptr<engine::SENTRELCONTEXT> session(new engine::SENTRELCONTEXT(
        static_cast<SOCKET>(client.get()), options_.sessionType, options_.upstreamPort, server));
    if (!session)
        return;
    if (pop3)
        session->resetLoginState();

    bool proxyOn = false;
    bool serverOpen = true;
    std::string buf(std::max<size_t>(options_.receiveSize, 1), '\0');
    std::string in(65536, '\0');
    for (;;) {
        // The mail program's receive: served by the session while it has a reply.
        if (pop3 && proxyOn && (session->replyMode != 0 || session->ended)) {
            if (options_.peekFirst && session->replyMode != 0) {
                WSABUF p{static_cast<ULONG>(buf.size()), buf.data()};
                DWORD got = 0, flags = MSG_PEEK;
                session->processPreRecv(&p, 1, &got, &flags);
            }
            WSABUF b{static_cast<ULONG>(buf.size()), buf.data()};
            DWORD got = 0, flags = 0;
            if (session->processPreRecv(&b, 1, &got, &flags) == 1) {
                if (got == 0) {
                    // QUIT answered and read: the connection reads as closed.
                    ::shutdown(client.get(), SHUT_WR);
                    pollfd p{client.get(), POLLIN, 0};
                    while (!stopping_ && ::poll(&p, 1, kTickMs) >= 0) {
                        if (p.revents && ::recv(client.get(), in.data(), in.size(), 0) <= 0)
                            break;
                    }
                    break;
                }
                if (!sendAll(client.get(), std::string_view(buf.data(), got)))
                    break;
                continue;
            }
        }
        if (stopping_)
            break;
        pollfd p[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        const int ready = ::poll(p, serverOpen ? 2 : 1, kTickMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (p[0].revents) {
            ssize_t n = ::recv(client.get(), in.data(), in.size(), 0);
            if (n <= 0)
                break; // the mail program closes its socket
            std::string_view data(in.data(), static_cast<size_t>(n));
            if (pop3) {
                if (!proxyOn && (startsCi(data, "USER") || startsCi(data, "AUTH NTLM")))
                    proxyOn = true;
                if (proxyOn) {
                    const int r = session->processSendBuffer(data);
                    const std::string forward =
                        r == 1 ? session->takeServerBytes() : std::string(data);
                    if (session->steppedAside)
                        proxyOn = false; // the dialogue passes untouched from now on
                    if (!forward.empty() && (!serverOpen || !sendAll(upstream.get(), forward)))
                        break;
                } else {
                    session->processPreSend(data);
                    if (!serverOpen || !sendAll(upstream.get(), data))
                        break;
                }
            } else {
                session->processSendBuffer(data);
                if (!serverOpen || !sendAll(upstream.get(), data))
                    break;
            }
        }
        if (serverOpen && p[1].revents) {
            ssize_t n = ::recv(upstream.get(), in.data(), in.size(), 0);
            if (n <= 0) {
                serverOpen = false;
                if (!proxyOn)
                    break; // nothing is served locally: the client sees the server go
                continue;
            }
            std::string_view data(in.data(), static_cast<size_t>(n));
            session->processPostRecv(data);
            if (!sendAll(client.get(), data))
                break;
            const std::string more = session->takeServerBytes();
            if (!more.empty() && !sendAll(upstream.get(), more))
                break;
        }
    }
    // The close: the server connection first, then the hand-over, as the provider does.
    upstream.reset();
    client.reset();
    if (pop3 && proxyOn)
        session->startFilteringSession();
}

} // namespace relay
