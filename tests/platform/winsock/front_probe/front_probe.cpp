// front_probe - socket calls a POSIX program makes, printed as a transcript, for the front's tests.
//
// The tests run each case with and without the socket front and compare the
// transcripts, or run the readiness cases under the front with the test
// provider declaring sockets ready. Every line printed is deterministic (no
// addresses, ports or times) except where a case says so.
//
//   ws_front_probe echo PORT             one line to an echo server and back
//   ws_front_probe peek PORT             MSG_PEEK then the real receive
//   ws_front_probe vectors PORT          writev/readv, sendmsg/recvmsg, sendto/recvfrom
//   ws_front_probe nonblock PORT CLOSED  non-blocking connect, EAGAIN, FIONBIO,
//                                        FIONREAD, refused connects
//   ws_front_probe sigpipe PORT          EPIPE with and without MSG_NOSIGNAL
//   ws_front_probe dup PORT              dup, dup2, dup3, F_DUPFD on connected sockets
//   ws_front_probe close-thread PORT     close while another thread is in recv
//   ws_front_probe close-range PORT      close_range and closefrom over sockets and a pipe
//   ws_front_probe fork-exec PORT        a forked child using the socket, then exec
//   ws_front_probe child-use FD          (run by fork-exec) uses an inherited socket
//   ws_front_probe children PORT         children that run no fork handlers (_Fork, clone
//                                        without CLONE_VM, vfork, clone with CLONE_VM,
//                                        posix_spawn) close the parent's socket and connect
//   ws_front_probe reuse PORT            a TCP socket closed or replaced in each exported way
//                                        (close, fclose, freopen, close_range, closefrom,
//                                        dup2, dup3), its number taken by something else,
//                                        and a connect on that number
//   ws_front_probe udp                   UDP on loopback
//   ws_front_probe pipe                  a pipe through read/write, poll, select
//   ws_front_probe mixed PORT            poll, select, epoll over a pipe and a socket
//   ws_front_probe syscalls PORT         a connect by direct system call, and an adopted
//                                        socket closed by one whose number a pipe reuses
//   ws_front_probe ready MODE PORT [MS]  waits (MS, default 3000) for a socket to be readable
//   (MODE:
//                                        block, nonblock, poll, ppoll, select,
//                                        pselect, epoll-lt, epoll-et, epoll-oneshot);
//                                        prints what FIONREAD and recv give and the
//                                        time waited
//   ws_front_probe wake MODE PORT        a thread waits (poll, select, epoll-lt,
//                                        epoll-et) while the main thread sends
//                                        "LOCAL 5\r\n"; prints what woke it
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void out(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string errnoName(int e) {
    switch (e) {
    case 0:
        return "ok";
    case EAGAIN:
        return "EAGAIN";
    case EINPROGRESS:
        return "EINPROGRESS";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EPIPE:
        return "EPIPE";
    case EBADF:
        return "EBADF";
    case EINTR:
        return "EINTR";
    case EINVAL:
        return "EINVAL";
    case ENOTCONN:
        return "ENOTCONN";
    case EISCONN:
        return "EISCONN";
    case ECONNRESET:
        return "ECONNRESET";
    default:
        return "errno " + std::to_string(e);
    }
}

[[noreturn]] void die(const std::string& what) {
    out("FAILED " + what + ": " + errnoName(errno));
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connectTo(int port, int extraType = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | extraType, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        die("connect");
    return fd;
}

void sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, 0);
        if (n <= 0)
            die("send");
        done += static_cast<size_t>(n);
    }
}

std::string recvExactly(int fd, size_t count) {
    std::string got(count, '\0');
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::recv(fd, got.data() + done, count - done, 0);
        if (n <= 0)
            die("recv");
        done += static_cast<size_t>(n);
    }
    return got;
}

std::string exchange(int fd, const std::string& text) {
    sendAll(fd, text);
    return recvExactly(fd, text.size());
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string descriptorState(int fd) {
    errno = 0;
    int r = ::fcntl(fd, F_GETFD);
    return r < 0 ? errnoName(errno) : "open";
}

// --- Traffic cases ---------------------------------------------------------------------

int caseEcho(int port) {
    int fd = connectTo(port);
    out("echo: " + trimmed(exchange(fd, "hello\n")));
    ::close(fd);
    return 0;
}

int casePeek(int port) {
    int fd = connectTo(port);
    sendAll(fd, "peek-me please");
    char buf[32] = {};
    ssize_t n = ::recv(fd, buf, 7, MSG_PEEK | MSG_WAITALL);
    out("peeked " + std::to_string(n) + ": " +
        std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    n = ::recv(fd, buf, 14, MSG_WAITALL);
    out("read " + std::to_string(n) + ": " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    ::close(fd);
    return 0;
}

int caseVectors(int port) {
    int fd = connectTo(port);
    char a[] = "alpha-", b[] = "beta-", c[] = "gamma";
    iovec w[3] = {{a, 6}, {b, 5}, {c, 5}};
    out("writev " + std::to_string(::writev(fd, w, 3)));
    char x[8], y[8];
    size_t got = 0;
    while (got < 16) {
        iovec r[2] = {{x, 8}, {y, 8}};
        // Continue where the last readv stopped.
        iovec rest[2];
        int k = 0;
        if (got < 8) {
            rest[k++] = {x + got, 8 - got};
            rest[k++] = r[1];
        } else {
            rest[k++] = {y + (got - 8), 16 - got};
        }
        ssize_t n = ::readv(fd, rest, k);
        if (n <= 0)
            die("readv");
        got += static_cast<size_t>(n);
    }
    out("readv: [" + std::string(x, 8) + "][" + std::string(y, 8) + "]");

    char m[] = "message";
    iovec mv = {m, 7};
    msghdr sm{};
    sm.msg_iov = &mv;
    sm.msg_iovlen = 1;
    out("sendmsg " + std::to_string(::sendmsg(fd, &sm, 0)));
    char in[16] = {};
    iovec iv = {in, 7};
    sockaddr_storage from{};
    char control[64];
    msghdr rm{};
    rm.msg_name = &from;
    rm.msg_namelen = sizeof from;
    rm.msg_iov = &iv;
    rm.msg_iovlen = 1;
    rm.msg_control = control;
    rm.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &rm, MSG_WAITALL);
    out("recvmsg " + std::to_string(n) + " [" +
        std::string(in, n > 0 ? static_cast<size_t>(n) : 0) + "] namelen=" +
        std::to_string(rm.msg_namelen) + " controllen=" + std::to_string(rm.msg_controllen) +
        " flags=" + std::to_string(rm.msg_flags));

    out("sendto " + std::to_string(::sendto(fd, "datagram?", 9, 0, nullptr, 0)));
    socklen_t len = sizeof from;
    char buf[16] = {};
    n = ::recvfrom(fd, buf, 9, MSG_WAITALL, reinterpret_cast<sockaddr*>(&from), &len);
    out("recvfrom " + std::to_string(n) + " [" +
        std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + "] addrlen=" + std::to_string(len));

    out("write " + std::to_string(::write(fd, "plain", 5)));
    char r5[5];
    size_t have = 0;
    while (have < 5) {
        ssize_t k = ::read(fd, r5 + have, 5 - have);
        if (k <= 0)
            die("read");
        have += static_cast<size_t>(k);
    }
    out("read: " + std::string(r5, 5));
    ::close(fd);
    return 0;
}

std::string pollBits(short revents) {
    std::string s;
    if (revents & POLLIN)
        s += "IN ";
    if (revents & POLLOUT)
        s += "OUT ";
    if (revents & POLLERR)
        s += "ERR ";
    if (revents & POLLHUP)
        s += "HUP ";
    if (revents & POLLNVAL)
        s += "NVAL ";
    return s.empty() ? "none" : s.substr(0, s.size() - 1);
}

int caseNonblock(int port, int closedPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    out(std::string("connect: ") + (r == 0 ? "ok" : errnoName(errno)));
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 3000);
    out("poll out: " + std::to_string(n) + " " + pollBits(p.revents));
    int err = -1;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    out("so_error: " + errnoName(err));
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    out(std::string("connect again: ") + (r == 0 ? "ok" : errnoName(errno)));
    char c;
    ssize_t k = ::recv(fd, &c, 1, 0);
    out(std::string("recv empty: ") + (k < 0 ? errnoName(errno) : std::to_string(k)));
    k = ::read(fd, &c, 1);
    out(std::string("read empty: ") + (k < 0 ? errnoName(errno) : std::to_string(k)));
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    out("fionread: " + std::to_string(count));
    sendAll(fd, "xy");
    p = {fd, POLLIN, 0};
    ::poll(&p, 1, 3000);
    // Both bytes are there once the echo arrived as one segment; wait for them.
    for (int i = 0; i < 100 && count < 2; ++i) {
        ::ioctl(fd, FIONREAD, &count);
        if (count < 2)
            ::usleep(10000);
    }
    out("fionread after echo: " + std::to_string(count));
    int off = 0;
    out(std::string("fionbio off: ") + (::ioctl(fd, FIONBIO, &off) == 0 ? "ok" : errnoName(errno)));
    out("flags nonblock: " + std::to_string((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0));
    char two[2];
    k = ::recv(fd, two, 2, MSG_WAITALL);
    out("blocking recv: " + std::to_string(k));
    int fl = ::fcntl(fd, F_GETFL);
    out(std::string("setfl nonblock: ") +
        (::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 ? "ok" : errnoName(errno)));
    k = ::recv(fd, &c, 1, 0);
    out(std::string("recv again: ") + (k < 0 ? errnoName(errno) : std::to_string(k)));
    ::close(fd);

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in dead = loopback(closedPort);
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&dead), sizeof dead);
    out(std::string("refused connect: ") + (r == 0 ? "ok" : errnoName(errno)));
    if (r != 0 && errno == EINPROGRESS) {
        p = {fd, POLLOUT, 0};
        n = ::poll(&p, 1, 3000);
        out("refused poll: " + std::to_string(n) + " " + pollBits(p.revents & (POLLOUT | POLLERR)));
        fd_set w;
        FD_ZERO(&w);
        FD_SET(fd, &w);
        timeval tv{0, 0};
        n = ::select(fd + 1, nullptr, &w, nullptr, &tv);
        out("refused select: " + std::to_string(n) +
            " writable=" + std::to_string(FD_ISSET(fd, &w) != 0));
        err = -1;
        len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        out("refused so_error: " + errnoName(err));
    }
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&dead), sizeof dead);
    out(std::string("blocking refused: ") + (r == 0 ? "ok" : errnoName(errno)));
    ::close(fd);
    return 0;
}

volatile sig_atomic_t gPipes = 0;

int caseSigpipe(int port) {
    int fd = connectTo(port);
    ::shutdown(fd, SHUT_WR);
    ssize_t n = ::send(fd, "x", 1, MSG_NOSIGNAL);
    out(std::string("send nosignal: ") + (n < 0 ? errnoName(errno) : std::to_string(n)));
    out("signals: " + std::to_string(gPipes));
    std::signal(SIGPIPE, [](int) { gPipes = gPipes + 1; });
    n = ::send(fd, "x", 1, 0);
    out(std::string("send: ") + (n < 0 ? errnoName(errno) : std::to_string(n)));
    out("signals: " + std::to_string(gPipes));
    n = ::write(fd, "x", 1);
    out(std::string("write: ") + (n < 0 ? errnoName(errno) : std::to_string(n)));
    out("signals: " + std::to_string(gPipes));
    std::signal(SIGPIPE, SIG_DFL);
    out("now unhandled");
    n = ::write(fd, "x", 1); // the default action ends the program
    out("still alive after write: " + std::to_string(n));
    return 0;
}

int caseDup(int port) {
    int a = connectTo(port);
    int b = ::dup(a);
    sendAll(b, "one\n");
    out("dup: " + trimmed(recvExactly(a, 4)));
    ::close(a);
    out("after closing the original: " + trimmed(exchange(b, "two\n")) + " original " +
        descriptorState(a));
    int c = ::fcntl(b, F_DUPFD_CLOEXEC, 50);
    out("F_DUPFD_CLOEXEC >= 50: " + std::to_string(c >= 50) +
        " cloexec=" + std::to_string((::fcntl(c, F_GETFD) & FD_CLOEXEC) != 0));
    ::close(b);
    out("through the F_DUPFD copy: " + trimmed(exchange(c, "three\n")));
    int d = 40;
    out("dup2 -> 40: " + std::to_string(::dup2(c, d) == d));
    ::close(c);
    out("through 40: " + trimmed(exchange(d, "four\n")));

    // dup2 and dup3 onto a descriptor holding another connected socket.
    int x = connectTo(port);
    int y = connectTo(port);
    out("x: " + trimmed(exchange(x, "x1\n")) + " y: " + trimmed(exchange(y, "y1\n")));
    out("dup2 x over y: " + std::to_string(::dup2(x, y) == y));
    sendAll(y, "via-y\n");
    out("sent through y, read from x: " + trimmed(recvExactly(x, 6)));
    ::close(x);
    out("x closed, y still: " + trimmed(exchange(y, "y2\n")));
    bool replaced = ::dup3(d, y, O_CLOEXEC) == y;
    out("dup3 40 over y: " + std::to_string(replaced) +
        " cloexec=" + std::to_string((::fcntl(y, F_GETFD) & FD_CLOEXEC) != 0));
    ::close(d);
    out("y is now the first socket: " + trimmed(exchange(y, "five\n")));
    out("dup2 onto itself: " + std::to_string(::dup2(y, y) == y));
    out("dup3 onto itself: " + errnoName(::dup3(y, y, 0) < 0 ? errno : 0));
    out("dup2 from a closed descriptor: " + errnoName(::dup2(d, y) < 0 ? errno : 0) +
        " target still: " + trimmed(exchange(y, "six\n")));
    ::close(y);
    out("all closed: " + descriptorState(y) + " " + descriptorState(d));
    out("again: " + trimmed(exchange(connectTo(port), "seven\n")));
    return 0;
}

int caseCloseThread(int port) {
    int fd = connectTo(port);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::thread reader([fd] {
        char c;
        // With the front the close wakes the call; without it the time-out ends it.
        ::recv(fd, &c, 1, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out(std::string("close: ") + (::close(fd) == 0 ? "ok" : errnoName(errno)));
    // Told after the join: the woken call and the close's own line may come in either order.
    reader.join();
    out("recv ended");
    out("descriptor: " + descriptorState(fd));
    out("new connection: " + trimmed(exchange(connectTo(port), "after\n")));
    return 0;
}

// One thread closes a socket while another copies it, both let go at once, round after
// round: a copy that was made (the dup came first) keeps the connection and talks, however
// the two calls met.
int caseDupRace(int port, int rounds) {
    bool everyCopyTalks = true;
    for (int i = 0; i < rounds; ++i) {
        int fd = connectTo(port);
        std::atomic<int> ready{0};
        int copy = -1;
        std::thread copier([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            copy = ::dup(fd);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        ::close(fd);
        copier.join();
        if (copy >= 0) {
            const std::string text = "round " + std::to_string(i) + "\n";
            if (exchange(copy, text) != text)
                everyCopyTalks = false;
            ::close(copy);
        }
    }
    out("dup-race: every copy talks: " + std::to_string(everyCopyTalks));
    return 0;
}

int caseCloseRange(int port) {
    int a = connectTo(port);
    int b = connectTo(port);
    int p[2];
    if (::pipe(p) != 0)
        die("pipe");
    out("a: " + trimmed(exchange(a, "a\n")) + " b: " + trimmed(exchange(b, "b\n")));
    out(std::string("close_range: ") + (::close_range(3, ~0U, 0) == 0 ? "ok" : errnoName(errno)));
    out("a " + descriptorState(a) + " b " + descriptorState(b) + " pipe " + descriptorState(p[0]) +
        " " + descriptorState(p[1]));
    int c = connectTo(port);
    int d = connectTo(port);
    out("reused numbers work: " + trimmed(exchange(c, "c\n")) + " " + trimmed(exchange(d, "d\n")));
    out(std::string("close_range cloexec: ") +
        (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? "ok" : errnoName(errno)) +
        " still: " + trimmed(exchange(c, "e\n")));
    ::closefrom(3);
    out("closefrom: " + descriptorState(c) + " " + descriptorState(d));
    out("once more: " + trimmed(exchange(connectTo(port), "f\n")));
    return 0;
}

int caseForkExec(int port, const char* self) {
    int fd = connectTo(port);
    out("parent: " + trimmed(exchange(fd, "parent\n")));
    pid_t child = ::fork();
    if (child == 0) {
        out("forked child: " + trimmed(exchange(fd, "forked\n")));
        ::close(fd);
        int again = connectTo(port);
        out("forked child, new connection: " + trimmed(exchange(again, "child-new\n")));
        ::close(again);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    out("parent after fork: " + trimmed(exchange(fd, "still\n")));
    child = ::fork();
    if (child == 0) {
        std::string arg = std::to_string(fd);
        ::execl(self, self, "child-use", arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::waitpid(child, &status, 0);
    out("exec child status: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    out("parent after exec: " + trimmed(exchange(fd, "last\n")));
    ::close(fd);
    return 0;
}

// What each child does: closes the parent's socket and makes a connection of its own.
struct ChildWork {
    int fd;
    int port;
};

int childCloses(void* arg) {
    auto* w = static_cast<ChildWork*>(arg);
    ::close(w->fd);
    int again = connectTo(w->port);
    bool ok = exchange(again, "child\n") == "child\n";
    ::close(again);
    return ok ? 0 : 1;
}

std::string childStatus(pid_t child) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return "not started";
    return "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

int caseChildren(int port) {
    int fd = connectTo(port);
    out("parent: " + trimmed(exchange(fd, "parent\n")));
    ChildWork work{fd, port};

    pid_t child = ::_Fork();
    if (child == 0)
        ::_exit(childCloses(&work));
    out("_Fork child " + childStatus(child) + ", parent: " + trimmed(exchange(fd, "one\n")));

    static char stack[256 * 1024];
    child = ::clone(childCloses, stack + sizeof stack, SIGCHLD, &work);
    out("clone child " + childStatus(child) + ", parent: " + trimmed(exchange(fd, "two\n")));

    // A vfork child only closes before it ends: it runs on the parent's stack.
    child = ::vfork();
    if (child == 0) {
        ::close(fd);
        ::_exit(0);
    }
    out("vfork child " + childStatus(child) + ", parent: " + trimmed(exchange(fd, "three\n")));

    child = ::clone(childCloses, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &work);
    out("shared clone child " + childStatus(child) +
        ", parent: " + trimmed(exchange(fd, "four\n")));

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, fd);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::posix_spawn(&child, "/bin/true", &actions, nullptr, argv, environ) != 0)
        child = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    out("spawned child " + childStatus(child) + ", parent: " + trimmed(exchange(fd, "five\n")));

    ::close(fd);
    out("closed: " + descriptorState(fd));
    return 0;
}

int caseReuse(int port) {
    sockaddr_in a = loopback(port);
    auto connectOn = [&](int fd) {
        errno = 0;
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? std::string("ok")
                                                                             : errnoName(errno);
    };
    // Closes s the given way; then the number goes to a pipe (or the way put one there).
    struct Way {
        const char* name;
        void (*closeIt)(int s, int pipeEnd);
    };
    const Way ways[] = {
        {"close", [](int s, int) { ::close(s); }},
        {"fclose", [](int s, int) { std::fclose(::fdopen(s, "r+")); }},
        {"close_range", [](int s, int) { ::close_range(s, s, 0); }},
        {"closefrom", [](int s, int) { ::closefrom(s); }},
        {"dup2", [](int s, int pipeEnd) { ::dup2(pipeEnd, s); }},
        {"dup3", [](int s, int pipeEnd) { ::dup3(pipeEnd, s, O_CLOEXEC); }},
    };
    for (const Way& w : ways) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        int p[2] = {-1, -1};
        const bool replaces = std::string(w.name).rfind("dup", 0) == 0;
        if (replaces && ::pipe(p) != 0)
            die("pipe");
        w.closeIt(s, p[0]);
        if (!replaces) {
            if (::pipe(p) != 0)
                die("pipe");
        }
        const bool reused = replaces || p[0] == s || p[1] == s;
        out(std::string(w.name) + ": number reused " + (reused ? "yes" : "no") +
            ", connect on it: " + connectOn(s));
        if (replaces)
            ::close(s);
        ::close(p[0]);
        ::close(p[1]);
    }
    // freopen closes the stream's descriptor and opens the file, on the same number here.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    FILE* f = std::freopen("/dev/null", "r", ::fdopen(s, "r+"));
    out(std::string("freopen: number reused ") + (f && ::fileno(f) == s ? "yes" : "no") +
        ", connect on it: " + connectOn(s));
    if (f)
        std::fclose(f);
    int fd = connectTo(port);
    out("a connection afterwards: " + trimmed(exchange(fd, "after\n")));
    ::close(fd);
    return 0;
}

int caseChildUse(int fd) {
    out("exec child: " + trimmed(exchange(fd, "exec\n")));
    return 0;
}

int caseUdp() {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback(0);
    ::bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::bind(b, reinterpret_cast<sockaddr*>(&any), sizeof any);
    sockaddr_in aa{}, ba{};
    socklen_t len = sizeof aa;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&aa), &len);
    len = sizeof ba;
    ::getsockname(b, reinterpret_cast<sockaddr*>(&ba), &len);
    ::connect(a, reinterpret_cast<sockaddr*>(&ba), sizeof ba);
    out("send " + std::to_string(::send(a, "datagram", 8, 0)));
    char buf[32] = {};
    sockaddr_in from{};
    len = sizeof from;
    ssize_t n = ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    out("recvfrom " + std::to_string(n) + " [" + std::string(buf, static_cast<size_t>(n)) +
        "] from a: " + std::to_string(from.sin_port == aa.sin_port));
    out("sendto " +
        std::to_string(::sendto(b, "reply", 5, 0, reinterpret_cast<sockaddr*>(&aa), sizeof aa)));
    pollfd p{a, POLLIN, 0};
    out("poll " + std::to_string(::poll(&p, 1, 3000)));
    n = ::recv(a, buf, 3, 0);
    out("short recv " + std::to_string(n));
    ::close(a);
    ::close(b);
    return 0;
}

int casePipe() {
    int p[2];
    if (::pipe(p) != 0)
        die("pipe");
    pollfd q{p[0], POLLIN, 0};
    out("poll empty " + std::to_string(::poll(&q, 1, 50)));
    out("write " + std::to_string(::write(p[1], "through a pipe", 14)));
    int ready = ::poll(&q, 1, 1000);
    out("poll " + std::to_string(ready) + " " + pollBits(q.revents));
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    timeval tv{1, 0};
    out("select " + std::to_string(::select(p[0] + 1, &r, nullptr, nullptr, &tv)));
    int count = 0;
    ::ioctl(p[0], FIONREAD, &count);
    out("fionread " + std::to_string(count));
    char buf[32] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf);
    out("read " + std::to_string(n) + " [" + std::string(buf, static_cast<size_t>(n)) + "]");
    ::close(p[1]);
    n = ::read(p[0], buf, sizeof buf);
    out("read after close " + std::to_string(n));
    ::close(p[0]);
    return 0;
}

int caseMixed(int port) {
    int fd = connectTo(port);
    int p[2];
    if (::pipe(p) != 0)
        die("pipe");
    out("pipe write " + std::to_string(::write(p[1], "z", 1)));
    pollfd q[2] = {{p[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = ::poll(q, 2, 1000);
    out("poll " + std::to_string(ready) + " pipe=" + pollBits(q[0].revents) +
        " socket=" + pollBits(q[1].revents));
    sendAll(fd, "ping\n");
    q[0].revents = q[1].revents = 0;
    char z;
    if (::read(p[0], &z, 1) != 1)
        die("read");
    ready = ::poll(q, 2, 3000);
    out("poll " + std::to_string(ready) + " pipe=" + pollBits(q[0].revents) +
        " socket=" + pollBits(q[1].revents));
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_SET(p[0], &r);
    FD_SET(fd, &r);
    FD_SET(fd, &w);
    timeval tv{1, 0};
    int n = ::select(std::max(fd, p[0]) + 1, &r, &w, nullptr, &tv);
    out("select " + std::to_string(n) + " pipe=" + std::to_string(FD_ISSET(p[0], &r) != 0) +
        " socket-read=" + std::to_string(FD_ISSET(fd, &r) != 0) +
        " socket-write=" + std::to_string(FD_ISSET(fd, &w) != 0));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 7;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ev.data.u64 = 9;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
    epoll_event got[4] = {};
    n = ::epoll_wait(ep, got, 4, 1000);
    out("epoll " + std::to_string(n) + " data=" + std::to_string(n > 0 ? got[0].data.u64 : 0));
    out("read " + trimmed(recvExactly(fd, 5)));
    n = ::epoll_wait(ep, got, 4, 100);
    out("epoll after read " + std::to_string(n));
    ::close(ep);
    ::close(p[0]);
    ::close(p[1]);
    ::close(fd);
    return 0;
}

int caseSyscalls(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::syscall(SYS_connect, fd, &a, sizeof a) != 0)
        die("direct connect");
    out("direct connect: " + trimmed(exchange(fd, "direct\n")));
    ::close(fd);
    int s = connectTo(port);
    out("adopted: " + trimmed(exchange(s, "adopted\n")));
    ::syscall(SYS_close, s);
    int p[2];
    if (::pipe(p) != 0)
        die("pipe");
    out("pipe reuses the number: " + std::to_string(p[0] == s || p[1] == s));
    out("write " + std::to_string(::write(p[1], "piped", 5)));
    char buf[8] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf);
    out("read " + std::to_string(n) + " [" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) +
        "]");
    ::close(p[0]);
    ::close(p[1]);
    // A socket the program made and closed by a direct system call, never connected; a
    // pipe takes its number, and a connect on it finds no socket.
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    ::syscall(SYS_close, t);
    if (::pipe(p) != 0)
        die("pipe");
    const int reused = p[0] == t ? p[0] : p[1];
    out("pipe reuses the socket's number: " + std::to_string(p[0] == t || p[1] == t));
    errno = 0;
    out(std::string("connect on it: ") +
        (::connect(reused, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? "ok"
                                                                           : errnoName(errno)));
    ::close(p[0]);
    ::close(p[1]);
    out("afterwards: " + trimmed(exchange(connectTo(port), "later\n")));
    return 0;
}

// --- Readiness cases ----------------------------------------------------------------------

struct Waited {
    bool ready = false;
    long ms = 0;
};

// Waits up to timeoutMs for fd to be readable in the given way.
Waited waitReadable(const std::string& mode, int fd, int timeoutMs) {
    auto start = Clock::now();
    bool ready = false;
    if (mode == "poll") {
        pollfd p{fd, POLLIN, 0};
        ready = ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
    } else if (mode == "ppoll") {
        pollfd p{fd, POLLIN, 0};
        timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
        ready = ::ppoll(&p, 1, &t, nullptr) == 1 && (p.revents & POLLIN);
    } else if (mode == "select" || mode == "pselect") {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        int n;
        if (mode == "select") {
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            n = ::select(fd + 1, &r, nullptr, nullptr, &tv);
        } else {
            timespec t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
            n = ::pselect(fd + 1, &r, nullptr, nullptr, &t, nullptr);
        }
        ready = n == 1 && FD_ISSET(fd, &r);
    } else if (mode.rfind("epoll", 0) == 0) {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (mode == "epoll-et")
            ev.events |= EPOLLET;
        if (mode == "epoll-oneshot")
            ev.events |= EPOLLONESHOT;
        ev.data.u64 = 0x5eed;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        epoll_event got{};
        ready = ::epoll_wait(ep, &got, 1, timeoutMs) == 1 && got.data.u64 == 0x5eed &&
                (got.events & EPOLLIN);
        if (ready && mode == "epoll-oneshot") {
            // Disarmed until modified: a second wait sees nothing.
            epoll_event again{};
            out("oneshot again: " + std::to_string(::epoll_wait(ep, &again, 1, 100)));
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
            out("oneshot rearmed: " + std::to_string(::epoll_wait(ep, &again, 1, 100)));
        }
        ::close(ep);
    } else {
        ready = true; // block and nonblock: the receive itself is the test
    }
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return {ready, ms};
}

int caseReady(const std::string& mode, int port, int timeoutMs) {
    int fd = connectTo(port);
    if (mode == "nonblock") {
        int on = 1;
        ::ioctl(fd, FIONBIO, &on);
    }
    Waited w = waitReadable(mode, fd, timeoutMs > 0 ? timeoutMs : 3000);
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    std::string got;
    if (w.ready) {
        char buf[64] = {};
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        got = n >= 0 ? std::string(buf, static_cast<size_t>(n)) : errnoName(errno);
    }
    out(std::string(w.ready ? "ready " : "timeout ") + mode + " fionread=" + std::to_string(count) +
        " got=" + got + " ms=" + std::to_string(w.ms));
    if (mode == "nonblock") {
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        out(std::string("then: ") + (n < 0 ? errnoName(errno) : std::to_string(n)));
    }
    ::close(fd);
    return 0;
}

int caseWake(const std::string& mode, int port) {
    int fd = connectTo(port);
    Waited w;
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        w = waitReadable(mode, fd, 5000);
    });
    // The send comes well after the waiter has begun to wait.
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sendAll(fd, "LOCAL 5\r\n");
    waiter.join();
    int count = -1;
    ::ioctl(fd, FIONREAD, &count);
    char buf[16] = {};
    ssize_t n = w.ready ? ::recv(fd, buf, sizeof buf, 0) : 0;
    out(std::string(w.ready ? "woke " : "timeout ") + mode + " fionread=" + std::to_string(count) +
        " got=" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) +
        " ms=" + std::to_string(w.ms));
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_front_probe CASE [ARGS]\n");
        return 2;
    }
    std::string c = argv[1];
    auto num = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
    if (c == "echo")
        return caseEcho(num(2));
    if (c == "peek")
        return casePeek(num(2));
    if (c == "vectors")
        return caseVectors(num(2));
    if (c == "nonblock")
        return caseNonblock(num(2), num(3));
    if (c == "sigpipe")
        return caseSigpipe(num(2));
    if (c == "dup")
        return caseDup(num(2));
    if (c == "close-thread")
        return caseCloseThread(num(2));
    if (c == "dup-race")
        return caseDupRace(num(2), num(3));
    if (c == "close-range")
        return caseCloseRange(num(2));
    if (c == "fork-exec")
        return caseForkExec(num(2), argv[0]);
    if (c == "reuse")
        return caseReuse(num(2));
    if (c == "children")
        return caseChildren(num(2));
    if (c == "child-use")
        return caseChildUse(num(2));
    if (c == "udp")
        return caseUdp();
    if (c == "pipe")
        return casePipe();
    if (c == "mixed")
        return caseMixed(num(2));
    if (c == "syscalls")
        return caseSyscalls(num(2));
    if (c == "ready" && argc >= 4)
        return caseReady(argv[2], num(3), num(4));
    if (c == "wake" && argc >= 4)
        return caseWake(argv[2], num(3));
    std::fprintf(stderr, "ws_front_probe: unknown case %s\n", c.c_str());
    return 2;
}
