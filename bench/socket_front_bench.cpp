// socket_front_bench - what the socket front costs a program's sockets, side by side in one run.
//
//   socket_front_bench [--transfer-mib N] [--seconds S] [--connects N] [--starts N]
//                      [--rounds N] [--callgrind]
//
// Each figure is measured in a client process started three ways, in turn,
// the rounds interleaved so that drift of the machine hits all alike:
//   no front          the program alone (the baseline)
//   front, no layer   ruv-run's LD_PRELOAD with a catalogue holding no layered
//                     provider: every call pays one table lookup
//   front + layer     a catalogue with the pass-through layered provider on top
//                     of TCP/IPv4: connected sockets are adopted and every call
//                     goes through the two-provider chain
// The servers run in this process, never preloaded. Figures (best of the
// rounds):
//   ping-pong   64-byte request and reply over loopback TCP (round trips/s)
//   transfer    N MiB (default 1024) received over loopback TCP (MiB/s)
//   connects    connect and close to a loopback listener (connects/s)
//   start       start, one connection, exit of a short C program, connect_once
//               (ms, mean)
// Each is printed with its ratio against the baseline (for start: the time
// added). --callgrind also counts the instructions of 100,000 recv calls on a
// descriptor the front has not adopted, with and without the front (valgrind).
#include "platform/winsock/catalog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "socket_front_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("connect");
    return fd;
}

bool readAll(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::recv(fd, buf + done, n - done, 0);
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool writeAll(int fd, const char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// --- Workers (run in the client process) ----------------------------------------------------

int workerPingPong(int port, double duration) {
    int fd = connectTo(port);
    noDelay(fd);
    char buf[64] = {};
    long trips = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(duration);
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            if (!writeAll(fd, buf, sizeof buf) || !readAll(fd, buf, sizeof buf))
                die("ping-pong");
        }
        trips += 256;
    }
    std::printf("%.1f\n", static_cast<double>(trips) / seconds(Clock::now() - start));
    ::close(fd);
    return 0;
}

int workerTransfer(int port, long mib) {
    int fd = connectTo(port);
    std::vector<char> buf(256 * 1024);
    long long want = static_cast<long long>(mib) << 20, got = 0;
    auto start = Clock::now();
    while (got < want) {
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k <= 0)
            die("transfer");
        got += k;
    }
    std::printf("%.1f\n", static_cast<double>(mib) / seconds(Clock::now() - start));
    ::close(fd);
    return 0;
}

// ports: one port or several, comma-separated, taken in turn. Several keep the loopback's
// ephemeral ports from running out: every connect and close leaves its 4-tuple in TIME_WAIT
// for a minute, and once one destination has used up the local port range each connect
// makes the kernel search it, which costs more than the connect and varies run to run.
int workerConnects(const char* ports, long count) {
    std::vector<int> to;
    for (const char* p = ports; *p;) {
        char* end = nullptr;
        to.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p)
            die("connects: bad port list");
    }
    if (to.empty())
        die("connects: no port");
    auto start = Clock::now();
    for (long i = 0; i < count; ++i)
        ::close(connectTo(to[static_cast<size_t>(i) % to.size()]));
    std::printf("%.1f\n", static_cast<double>(count) / seconds(Clock::now() - start));
    return 0;
}

// recv on a socket pair the front never adopts: the fast path alone.
int workerFastPath(long count) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        die("socketpair");
    char c;
    for (long i = 0; i < count; ++i)
        if (::recv(sv[0], &c, 1, MSG_DONTWAIT) >= 0)
            die("fast path");
    return 0;
}

// A loopback connection to itself: the client side (adopted under a layer)
// sends and receives one byte count times; the accepted side is never adopted.
int workerRouted(long count) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("listen");
    int c = connectTo(ntohs(a.sin_port));
    int s = ::accept(l, nullptr, nullptr);
    char b = 0;
    for (long i = 0; i < count; ++i) {
        if (!writeAll(c, &b, 1) || !readAll(s, &b, 1) || !writeAll(s, &b, 1) || !readAll(c, &b, 1))
            die("routed");
    }
    ::close(c);
    ::close(s);
    ::close(l);
    return 0;
}

// --- Servers (in this process) -------------------------------------------------------------------

// Two processors for the run: the servers' threads on one, the clients on the
// other, so that every mode meets the same scheduling. -1 when the machine has
// fewer than two.
int gServerCpu = -1, gClientCpu = -1;

void pinTo(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

void choosePins() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    if (cpus.size() < 2)
        return;
    gServerCpu = cpus[cpus.size() - 2];
    gClientCpu = cpus[cpus.size() - 1];
}

class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0)
            die("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

    // Runs serve(connection) for each connection, one after another.
    template <typename F> void start(F serve) {
        thread_ = std::thread([this, serve] {
            pinTo(gServerCpu);
            while (!stop_) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (stop_ || errno == EINVAL)
                        return;
                    continue;
                }
                serve(c);
                ::close(c);
            }
        });
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- Running the client three ways --------------------------------------------------------------

struct Mode {
    const char* name;
    bool front;
    std::string catalog;
};

std::string selfPath() {
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        die("readlink");
    return std::string(buf, static_cast<size_t>(n));
}

std::string buildDir() {
    std::string exe = selfPath();
    std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/'));
}

std::vector<std::string> environmentFor(const Mode& mode, const std::string& front) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("RUV_CATALOG_DIR=", 0) == 0)
            continue;
        env.push_back(v);
    }
    if (mode.front)
        env.push_back("LD_PRELOAD=" + front);
    env.push_back("RUV_CATALOG_DIR=" + mode.catalog);
    return env;
}

// Runs argv with the mode's environment; its standard output, and the wall time.
std::string runClient(const Mode& mode, const std::string& front, std::vector<std::string> args,
                      double* elapsed = nullptr, const std::string& program = "") {
    std::vector<std::string> env = environmentFor(mode, front);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    std::string path = program.empty() ? selfPath() : program;
    auto start = Clock::now();
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        die("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (elapsed)
        *elapsed = seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "socket_front_bench: client (%s) failed\n", mode.name);
        std::exit(1);
    }
    return text;
}

// A catalogue folder holding the pass-through layer over TCP/IPv4.
std::string makeLayeredCatalogue(const std::string& root, const std::string& provider) {
    std::string libs = root + "/libs", catalog = root + "/layered";
    ::mkdir(libs.c_str(), 0700);
    ::mkdir(catalog.c_str(), 0700);
    std::string copy = libs + "/libpassthrough.so";
    std::filesystem::copy_file(provider, copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    ::setenv("RUV_CATALOG_DIR", catalog.c_str(), 1);
    winsock::LayerSpec request;
    request.layerId = {0x5a5a0001, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    request.chainId = {0x5a5a0002, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    request.name = "Pass-through";
    request.path = copy;
    std::string why;
    winsock::CatalogStatus st = winsock::updateCatalog(
        [&request](winsock::Catalog& c, std::string* w) { return c.installLayer(request, w); },
        &why);
    ::unsetenv("RUV_CATALOG_DIR");
    if (st != winsock::CatalogStatus::Ok) {
        std::fprintf(stderr, "socket_front_bench: cannot install the layer: %s\n", why.c_str());
        std::exit(1);
    }
    return catalog;
}

struct Options {
    long transferMib = 1024;
    double seconds = 2.0;
    long connects = 5000;
    long starts = 200;
    int rounds = 3;
    bool callgrind = false;
};

void printRow(const char* figure, const char* unit, const std::vector<double>& best,
              const std::vector<Mode>& modes) {
    for (size_t m = 0; m < modes.size(); ++m)
        std::printf("%-11s %-16s %14.1f %-10s ratio %.3f\n", figure, modes[m].name, best[m], unit,
                    best[m] / best[0]);
}

// Instructions of the fast-path worker under callgrind, or -1.
long long callgrindCount(const Mode& mode, const std::string& front, const std::string& tmp,
                         const std::string& worker, long calls) {
    std::string outFile = tmp + "/callgrind.out";
    std::vector<std::string> args = {
        "valgrind", "--tool=callgrind",   "--callgrind-out-file=" + outFile, selfPath(), "--worker",
        worker,     std::to_string(calls)};
    // valgrind preloads itself; the front goes through the environment as always.
    runClient(mode, front, args, nullptr, "/usr/bin/valgrind");
    std::ifstream in(outFile);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::atoll(line.substr(line.find(':') + 1).c_str());
    return -1;
}

int runBenchmarks(const Options& o) {
    std::string build = buildDir();
    std::string front = build + "/lib/libws2front.so";
    std::string provider = build + "/lib/libruv_passthrough_provider.so";
    for (const std::string& f : {front, provider})
        if (::access(f.c_str(), R_OK) != 0)
            die("missing " + f);
    char tmpl[] = "/tmp/ws-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    std::string tmp = tmpl;
    std::string empty = tmp + "/empty";
    ::mkdir(empty.c_str(), 0700);
    // Clients inherit this thread's processor.
    choosePins();
    pinTo(gClientCpu);
    std::vector<Mode> modes = {{"no front", false, empty},
                               {"front, no layer", true, empty},
                               {"front + layer", true, makeLayeredCatalogue(tmp, provider)}};

    Listener echo, source, accepter, once;
    echo.start([](int c) {
        noDelay(c);
        char buf[64];
        while (readAll(c, buf, sizeof buf) && writeAll(c, buf, sizeof buf)) {
        }
    });
    long mib = o.transferMib;
    source.start([mib](int c) {
        std::vector<char> buf(256 * 1024, 'x');
        for (long i = 0; i < mib * 4; ++i)
            if (!writeAll(c, buf.data(), buf.size()))
                return;
    });
    accepter.start([](int) {});
    once.start([](int c) {
        char ch;
        if (readAll(c, &ch, 1))
            writeAll(c, &ch, 1);
    });

    std::vector<double> ping(modes.size(), 0), transfer(modes.size(), 0), connects(modes.size(), 0),
        start(modes.size(), 1e9);
    std::string self = selfPath();
    std::string shortProgram = build + "/bin/connect_once";
    for (int round = 0; round < o.rounds; ++round) {
        for (size_t m = 0; m < modes.size(); ++m) {
            ping[m] = std::max(ping[m], std::atof(runClient(modes[m], front,
                                                            {self, "--worker", "ping-pong",
                                                             std::to_string(echo.port()),
                                                             std::to_string(o.seconds)})
                                                      .c_str()));
            transfer[m] =
                std::max(transfer[m],
                         std::atof(runClient(modes[m], front,
                                             {self, "--worker", "transfer",
                                              std::to_string(source.port()), std::to_string(mib)})
                                       .c_str()));
            connects[m] = std::max(
                connects[m],
                std::atof(runClient(modes[m], front,
                                    {self, "--worker", "connects", std::to_string(accepter.port()),
                                     std::to_string(o.connects)})
                              .c_str()));
        }
        // Starts: one client of each mode after the other, many times.
        std::vector<double> total(modes.size(), 0);
        for (long i = 0; i < o.starts; ++i) {
            for (size_t m = 0; m < modes.size(); ++m) {
                double t = 0;
                runClient(modes[m], front, {shortProgram, std::to_string(once.port())}, &t,
                          shortProgram);
                total[m] += t;
            }
        }
        for (size_t m = 0; m < modes.size(); ++m)
            start[m] = std::min(start[m], total[m] / static_cast<double>(o.starts) * 1000.0);
    }

    std::printf("socket front benchmark: best of %d rounds; ratio against \"%s\"\n", o.rounds,
                modes[0].name);
    printRow("ping-pong", "trips/s", ping, modes);
    printRow("transfer", "MiB/s", transfer, modes);
    printRow("connects", "connects/s", connects, modes);
    for (size_t m = 0; m < modes.size(); ++m)
        std::printf("%-11s %-16s %14.3f %-10s added %+.3f ms, ratio %.3f\n", "start", modes[m].name,
                    start[m], "ms", start[m] - start[0], start[m] / start[0]);

    if (o.callgrind) {
        // Instructions a call, as the difference of a run of many calls and of none.
        auto perCall = [&](const Mode& mode, const char* worker, long calls, int callsPerStep) {
            long long many = callgrindCount(mode, front, tmp, worker, calls);
            long long none = callgrindCount(mode, front, tmp, worker, 0);
            return many < 0 || none < 0 ? -1.0
                                        : static_cast<double>(many - none) /
                                              static_cast<double>(calls * callsPerStep);
        };
        constexpr long kCalls = 100000;
        double plain = perCall(modes[0], "fast-path", kCalls, 1);
        double withFront = perCall(modes[1], "fast-path", kCalls, 1);
        double routedPlain = perCall(modes[0], "routed", kCalls / 10, 4);
        double routedLayer = perCall(modes[2], "routed", kCalls / 10, 4);
        if (plain > 0 && withFront > 0)
            std::printf("callgrind   a call on a descriptor not adopted: %.1f instructions without "
                        "the front, %.1f with it (+%.1f)\n",
                        plain, withFront, withFront - plain);
        if (routedPlain > 0 && routedLayer > 0)
            std::printf("callgrind   send/recv, half of them on an adopted socket: %.1f "
                        "instructions a call without the front, %.1f through the layer "
                        "(+%.1f for each adopted call)\n",
                        routedPlain, routedLayer, (routedLayer - routedPlain) * 2);
        if (plain <= 0 || routedPlain <= 0)
            std::printf("callgrind   not available\n");
    }
    std::filesystem::remove_all(tmp);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--worker") == 0) {
        std::string kind = argv[2];
        auto arg = [&](int i) { return i < argc ? argv[i] : "0"; };
        if (kind == "ping-pong")
            return workerPingPong(std::atoi(arg(3)), std::atof(arg(4)));
        if (kind == "transfer")
            return workerTransfer(std::atoi(arg(3)), std::atol(arg(4)));
        if (kind == "connects")
            return workerConnects(arg(3), std::atol(arg(4)));
        if (kind == "fast-path")
            return workerFastPath(std::atol(arg(3)));
        if (kind == "routed")
            return workerRouted(std::atol(arg(3)));
        return 2;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "socket_front_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--transfer-mib")
            o.transferMib = std::max(1L, std::atol(value()));
        else if (a == "--seconds")
            o.seconds = std::max(0.1, std::atof(value()));
        else if (a == "--connects")
            o.connects = std::max(1L, std::atol(value()));
        else if (a == "--starts")
            o.starts = std::max(1L, std::atol(value()));
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value()));
        else if (a == "--callgrind")
            o.callgrind = true;
        else {
            std::fprintf(stderr, "usage: socket_front_bench [--transfer-mib N] [--seconds S] "
                                 "[--connects N] [--starts N] [--rounds N] [--callgrind]\n");
            return 2;
        }
    }
    return runBenchmarks(o);
}
