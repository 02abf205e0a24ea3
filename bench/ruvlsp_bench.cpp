// ruvlsp_bench - what a program under the socket front pays with libRuvLSP.so as the layer,
// each figure against its baseline in the same run.
//
//   ruvlsp_bench [--pairs N] [--starts N] [--seconds S] [--connects N] [--messages N]
//                [--message-kib N] [--callgrind] [--only start,layer,connect,ping,pop3]
//                [--prepare]
//
// Every figure is measured in pairs: the baseline, then the subject, in turn, N pairs
// (default 7), so that drift of a loaded machine hits both alike; each pair gives one ratio
// (the subject's time over the baseline's: above 1 is slower) and the figure prints the
// minimum, median and maximum of the ratios and of the added time.
//   start    ruv-run's whole start: `ruv-run /bin/true` against the floor of any launcher,
//            a static program that only puts the front into LD_PRELOAD and runs /bin/true
//            (floor_launcher). --starts starts of each a pair (default 100), the two
//            started in turn one by one.
//   layer    a short C program (connect_once) that makes one connection to a non-mail port,
//            under the front with libRuvLSP.so installed as the layer, against the same
//            program without the front (--starts starts of each a pair, in turn).
//   connect  connect and close to a loopback listener, --connects a sample (default 3000),
//            through front + layer against no front.
//   ping     64-byte TCP ping-pong for --seconds (default 1) a sample, through front +
//            layer against no front. Client and servers are pinned to two processors.
//   pop3     fetchmail downloading --messages messages (default 1000) of --message-kib KiB
//            (default 4) from the virtual POP3 server (under ruv-run, served from the cache
//            a filtering run made) against the same fetchmail straight from Dovecot.
// --callgrind adds instruction counts (valgrind's callgrind), steadier than wall time on a
// busy machine: the start of connect_once with and without the layer, and the instructions
// of one connect and of one send or receive on the ping socket (connected to no mail port,
// so the front leaves it to the program).
//
// The environment is private (a temporary folder for data, hives, runtime and catalogue):
// the layer is installed over TCP/IPv4, the HKCU hive lists a POP3 port as a user's set-up
// does. --prepare only makes it, prints it as shell assignments and leaves it, for strace,
// perf or valgrind by hand.
//
// Run it from a Release build: the filtering run's program (RuvProc) carries the
// sanitizers in a Debug build. Needs valgrind for --callgrind, fetchmail and Dovecot for pop3.
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ruvutils;
using namespace ruvadb;

using namespace ruvutils;
using namespace ruvadb;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ruvlsp_bench: %s\n", what.c_str());
    std::exit(1);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string buildDir() {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        die("cannot find this program");
    std::string exe(self, static_cast<size_t>(n));
    std::string bin = exe.substr(0, exe.rfind('/'));
    return bin.substr(0, bin.rfind('/'));
}

struct Options {
    int pairs = 7;
    long starts = 100;
    double seconds = 1.0;
    long connects = 3000;
    int messages = 1000;
    int messageKib = 4;
    bool callgrind = false;
    bool prepare = false;
    std::vector<std::string> only;
    bool wants(const std::string& figure) const {
        return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
    }
};

// --- Processes --------------------------------------------------------------------------------

// Two processors: the servers' threads on one, the clients on the other, so that both sides
// of every pair meet the same scheduling. -1 when the machine has fewer than two.
int gServerCpu = -1, gClientCpu = -1;

void pinTo(int cpu) {
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

cpu_set_t gAllCpus;

void choosePins() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    gAllCpus = set;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    if (cpus.size() < 2)
        return;
    gServerCpu = cpus[cpus.size() - 2];
    gClientCpu = cpus[cpus.size() - 1];
}

// The environment of a child: this process's without LD_PRELOAD, and extra.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

struct Run {
    std::string out;
    int code = -1;
    double seconds = 0;
};

// Runs argv (found through PATH) with extra in its environment; its output, exit code and
// wall time. With capture false its output goes to /dev/null.
Run run(std::vector<std::string> argv, const std::vector<std::string>& extra, bool capture = true,
        bool quiet = false) {
    std::vector<std::string> env = childEnvironment(extra);
    std::vector<char*> args, envp;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2] = {-1, -1};
    if (capture && ::pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    Run r;
    const auto start = Clock::now();
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
        ::close(out[1]);
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            r.out.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.seconds = seconds(Clock::now() - start);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Wall time of count starts of argv, one after another; every one must succeed.
double timeStarts(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                  long count) {
    double total = 0;
    for (long i = 0; i < count; ++i) {
        Run r = run(argv, extra, false);
        if (r.code != 0)
            die("a start of " + argv[0] + " failed");
        total += r.seconds;
    }
    return total;
}

// Wall times of count starts each of a and b (with their extra environment), started in
// turn one by one, so that a drift of the machine's speed falls on both alike.
std::pair<double, double> timeStartsInTurn(const std::vector<std::string>& a,
                                           const std::vector<std::string>& extraA,
                                           const std::vector<std::string>& b,
                                           const std::vector<std::string>& extraB, long count) {
    std::pair<double, double> total{0, 0};
    for (long i = 0; i < count; ++i) {
        total.first += timeStarts(a, extraA, 1);
        total.second += timeStarts(b, extraB, 1);
    }
    return total;
}

// Instructions of argv under valgrind's callgrind, or -1. With untilExec, those it runs
// before it replaces itself by another program (which callgrind then leaves untraced).
long long instructions(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                       const std::string& tmp, bool untilExec = false) {
    const std::string file = tmp + "/callgrind.out";
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        if (entry.path().filename().string().rfind("callgrind.out", 0) == 0)
            std::filesystem::remove(entry.path());
    std::vector<std::string> full = {"valgrind", "--tool=callgrind",
                                     "--callgrind-out-file=" + file};
    if (untilExec)
        full.push_back("--dump-before=execv*");
    full.insert(full.end(), argv.begin(), argv.end());
    // valgrind preloads its own; the front goes in through LD_PRELOAD in extra as always.
    Run r = run(full, extra, false, true);
    if (r.code != 0)
        return -1;
    long long total = 0;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        if (entry.path().filename().string().rfind("callgrind.out", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("summary:", 0) == 0) {
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
                any = true;
                break;
            }
    }
    return any ? total : -1;
}

// --- Figures ----------------------------------------------------------------------------------

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure: pairs of (baseline, subject) costs (times, or time per unit of work).
struct Pairs {
    std::vector<double> base, subject;
    void add(double b, double s) {
        base.push_back(b);
        subject.push_back(s);
    }
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (size_t i = 0; i < base.size(); ++i)
            r.push_back(subject[i] / base[i]);
        return r;
    }
    std::vector<double> added() const {
        std::vector<double> r;
        for (size_t i = 0; i < base.size(); ++i)
            r.push_back(subject[i] - base[i]);
        return r;
    }
};

void printRatios(const char* figure, const char* against, const Pairs& p) {
    const std::vector<double> r = p.ratios();
    std::printf("%-8s %-44s ratio min %.3f  median %.3f  max %.3f  (%zu pairs)\n", figure, against,
                *std::min_element(r.begin(), r.end()), median(r),
                *std::max_element(r.begin(), r.end()), r.size());
}

// The time added per unit (p holds seconds per unit), in the unit given (scale: per second).
void printAdded(const char* figure, const char* what, const Pairs& p, double scale,
                const char* unit) {
    const std::vector<double> a = p.added();
    std::printf("%-8s %-44s added min %+.3f  median %+.3f  max %+.3f %s  (baseline median %.3f "
                "%s)\n",
                figure, what, *std::min_element(a.begin(), a.end()) * scale, median(a) * scale,
                *std::max_element(a.begin(), a.end()) * scale, unit, median(p.base) * scale, unit);
}

// --- Servers (in this process, never preloaded) ---------------------------------------------

bool readAll(int fd, char* buf, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t k = ::recv(fd, buf + done, n - done, 0);
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool writeAll(int fd, const char* buf, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t k = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// A loopback listener on the server processor, on one port or on several; each connection
// is served by serve on a thread of its own, or, with no serve, closed at once by the
// accepting thread.
class Listener {
public:
    explicit Listener(std::function<void(int)> serve = nullptr, int ports = 1)
        : serve_(std::move(serve)) {
        for (int i = 0; i < ports; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(fd, 4096) != 0)
                die("cannot listen");
            socklen_t len = sizeof a;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            fds_.push_back({fd, POLLIN, 0});
            ports_.push_back(ntohs(a.sin_port));
        }
        std::thread([this] {
            pinTo(gServerCpu);
            std::vector<pollfd> fds = fds_;
            for (;;) {
                if (fds.size() > 1 && ::poll(fds.data(), fds.size(), -1) <= 0)
                    continue;
                for (pollfd& p : fds) {
                    if (fds.size() > 1 && (p.revents & POLLIN) == 0)
                        continue;
                    int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        continue;
                    if (!serve_) {
                        ::close(c);
                        continue;
                    }
                    std::thread([this, c] {
                        pinTo(gServerCpu);
                        serve_(c);
                        ::close(c);
                    }).detach();
                }
            }
        }).detach();
    }
    int port() const { return ports_.front(); }
    // Every port, comma-separated.
    std::string ports() const {
        std::string list;
        for (int p : ports_)
            list += (list.empty() ? "" : ",") + std::to_string(p);
        return list;
    }

private:
    std::function<void(int)> serve_;
    std::vector<pollfd> fds_;
    std::vector<int> ports_;
};

// --- The private environment -----------------------------------------------------------------

struct Setup {
    std::string build, root, front, catalog;
    std::chrono::steady_clock::time_point hiveWritten;
};

// A user's hive was written minutes or days before a program connects: until three seconds
// have passed the layer cannot trust an unchanged stat of it and reads its change counter at
// every connect. The connect and ping figures measure the settled case.
void waitForSettledHive(const Setup& s) {
    std::this_thread::sleep_until(s.hiveWritten + std::chrono::milliseconds(3500));
}

Setup makeEnvironment() {
    Setup s;
    s.build = buildDir();
    s.front = s.build + "/lib/libws2front.so";
    char tmpl[] = "/tmp/ruvlsp-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    s.root = tmpl;
    for (const char* sub : {"data", "hive", "hklm", "run", "program", "catalog", "home"})
        ::mkdir((s.root + "/" + sub).c_str(), 0700);
    s.catalog = s.root + "/catalog";
    ::setenv("RUV_DATA_DIR", (s.root + "/data").c_str(), 1);
    ::setenv("RUV_HIVE_DIR", (s.root + "/hive").c_str(), 1);
    ::setenv("RUV_HKLM_DIR", (s.root + "/hklm").c_str(), 1);
    ::setenv("RUV_RUNTIME_DIR", (s.root + "/run").c_str(), 1);
    ::setenv("RUV_PROGRAM_DIR", (s.root + "/program").c_str(), 1);
    ::setenv("RUV_CATALOG_DIR", s.catalog.c_str(), 1);
    winsock::LayerSpec request;
    request.layerId = winsock::kLayerProviderGuid;
    request.chainId = winsock::kLayerChainGuid;
    request.name = winsock::kLayerProviderName;
    request.path = s.build + "/lib/libRuvLSP.so";
    std::string why;
    if (winsock::updateCatalog(
            [&](winsock::Catalog& c, std::string* w) { return c.installLayer(request, w); },
            &why) != winsock::CatalogStatus::Ok)
        die("cannot install the layer: " + why);
    // A user's set-up: the HKCU hive is there and lists a POP3 port of its own.
    platform::RegKey pop;
    if (pop.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey) !=
            platform::kRegSuccess ||
        pop.setDword("1110", 1) != platform::kRegSuccess)
        die("cannot write the registry");
    s.hiveWritten = std::chrono::steady_clock::now();
    return s;
}

// The environment that puts the front and the layer into a child.
std::vector<std::string> layered(const Setup& s) {
    return {"LD_PRELOAD=" + s.front};
}

// --- start and layer -------------------------------------------------------------------------

void startFigure(const Options& o, const Setup& s, const std::string& tmp) {
    const std::vector<std::string> floor = {s.build + "/bin/floor_launcher", s.front, "/bin/true"};
    const std::vector<std::string> ruvRun = {s.build + "/bin/ruv-run", "/bin/true"};
    Pairs p;
    for (int i = 0; i < o.pairs; ++i) {
        const auto [b, r] = timeStartsInTurn(floor, {}, ruvRun, {}, o.starts);
        p.add(b / static_cast<double>(o.starts), r / static_cast<double>(o.starts));
    }
    printRatios("start", "ruv-run /bin/true vs floor launcher", p);
    printAdded("start", "per start", p, 1000.0, "ms");
    if (o.callgrind) {
        // The launcher's own instructions: valgrind lets the program it execs run untraced.
        const long long b = instructions(floor, {}, tmp, true);
        const long long r = instructions(ruvRun, {}, tmp, true);
        if (b > 0 && r > 0)
            std::printf("start    callgrind: %lld instructions of the floor launcher, %lld of "
                        "ruv-run (+%lld)\n",
                        b, r, r - b);
        else
            std::printf("start    callgrind not available\n");
    }
}

void layerFigure(const Options& o, const Setup& s, const std::string& tmp) {
    Listener once([](int c) {
        char ch;
        if (readAll(c, &ch, 1))
            writeAll(c, &ch, 1);
    });
    const std::vector<std::string> argv = {s.build + "/bin/connect_once",
                                           std::to_string(once.port())};
    Pairs p;
    for (int i = 0; i < o.pairs; ++i) {
        const auto [b, l] = timeStartsInTurn(argv, {}, argv, layered(s), o.starts);
        p.add(b / static_cast<double>(o.starts), l / static_cast<double>(o.starts));
    }
    printRatios("layer", "connect_once: front + RuvLSP vs no front", p);
    printAdded("layer", "per start with one connect", p, 1000.0, "ms");
    if (o.callgrind) {
        const long long b = instructions(argv, {}, tmp);
        const long long l = instructions(argv, layered(s), tmp);
        if (b > 0 && l > 0)
            std::printf("layer    callgrind: %lld instructions without the front, %lld with "
                        "front + RuvLSP (+%lld)\n",
                        b, l, l - b);
        else
            std::printf("layer    callgrind not available\n");
    }
}

// --- connect and ping ------------------------------------------------------------------------

// socket_front_bench's workers, in a client process: alone or under the front and the layer.
double worker(const Setup& s, bool fronted, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {s.build + "/bin/socket_front_bench", "--worker"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run r = run(argv, fronted ? layered(s) : std::vector<std::string>{});
    if (r.code != 0)
        die("the " + args[0] + " worker failed");
    return std::atof(r.out.c_str());
}

// Instructions per unit of a worker, as the difference of a run of after + count units and
// of one of after units (after > 0 leaves the first units' once-only costs out of the figure:
// the first connect binds functions and reads the port lists).
double workerInstructions(const Setup& s, bool fronted, const std::string& kind, long count,
                          const std::vector<std::string>& extra, const std::string& tmp,
                          double unitsPerCount, long after = 0) {
    auto argv = [&](long n) {
        std::vector<std::string> a = {s.build + "/bin/socket_front_bench", "--worker", kind};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(std::to_string(n));
        return a;
    };
    const std::vector<std::string> env = fronted ? layered(s) : std::vector<std::string>{};
    const long long many = instructions(argv(after + count), env, tmp);
    const long long none = instructions(argv(after), env, tmp);
    if (many < 0 || none < 0)
        return -1;
    return static_cast<double>(many - none) / (static_cast<double>(count) * unitsPerCount);
}

// Listening ports of the connect figure: with 28,000 local ports each, enough for every
// connect of a long run to find a free 4-tuple at once while earlier ones wait out TIME_WAIT.
constexpr int kConnectPorts = 64;

void connectFigure(const Options& o, const Setup& s, const std::string& tmp) {
    // Many ports, so that the loopback's local ports never run out (see socket_front_bench's
    // connects worker): a sample is then the front's and the kernel's connect, not the
    // kernel's search for a free local port, which grows with every sample taken before.
    Listener accepter(nullptr, kConnectPorts);
    waitForSettledHive(s);
    const std::vector<std::string> args = {"connects", accepter.ports(),
                                           std::to_string(o.connects)};
    Pairs p;
    for (int i = 0; i < o.pairs; ++i) {
        const double b = worker(s, false, args);
        const double l = worker(s, true, args);
        p.add(1.0 / b, 1.0 / l); // seconds per connect
    }
    printRatios("connect", "connect+close: front + RuvLSP vs no front", p);
    printAdded("connect", "per connect and close", p, 1e6, "us");
    if (o.callgrind) {
        const std::vector<std::string> port = {accepter.ports()};
        const double b = workerInstructions(s, false, "connects", 1000, port, tmp, 1, 100);
        const double l = workerInstructions(s, true, "connects", 1000, port, tmp, 1, 100);
        if (b > 0 && l > 0)
            std::printf("connect  callgrind: %.0f instructions a connect and close without the "
                        "front, %.0f through front + RuvLSP (+%.0f; the 101st to 1,100th)\n",
                        b, l, l - b);
    }
}

void pingFigure(const Options& o, const Setup& s, const std::string& tmp) {
    Listener echo([](int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[64];
        while (readAll(c, buf, sizeof buf) && writeAll(c, buf, sizeof buf)) {
        }
    });
    const std::vector<std::string> args = {"ping-pong", std::to_string(echo.port()),
                                           std::to_string(o.seconds)};
    waitForSettledHive(s);
    Pairs p;
    for (int i = 0; i < o.pairs; ++i) {
        const double b = worker(s, false, args);
        const double l = worker(s, true, args);
        p.add(1.0 / b, 1.0 / l); // seconds per round trip
    }
    printRatios("ping", "64-byte ping-pong: front + RuvLSP vs no front", p);
    printAdded("ping", "per round trip", p, 1e6, "us");
    if (o.callgrind) {
        // The routed worker: half of its sends and receives are on its connected socket, which
        // the front leaves to the program (no mail port).
        const double b = workerInstructions(s, false, "routed", 10000, {}, tmp, 4);
        const double l = workerInstructions(s, true, "routed", 10000, {}, tmp, 4);
        if (b > 0 && l > 0)
            std::printf("ping     callgrind: %.0f instructions a send or receive without the "
                        "front, +%.0f on a socket to no mail port through front + RuvLSP\n",
                        b, (l - b) * 2);
    }
}

// --- POP3 ------------------------------------------------------------------------------------

struct Dovecot {
    pid_t pid = -1;
    int stdinFd = -1;
    int port = 0;
    std::string maildir;
};

Dovecot startDovecot(const std::string& user, const std::string& password) {
    const std::string serve = std::string(RUV_SOURCE_ROOT) + "/tests/peers/serve.py";
    std::vector<std::string> argv = {"/usr/bin/python3", serve, "--dovecot", user + ":" + password};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Dovecot d;
    if (::posix_spawn(&d.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        die("cannot start serve.py");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    d.stdinFd = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out[0]);
    auto number = [&](const std::string& key) {
        size_t at = line.find("\"" + key + "\": ");
        return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size() + 4);
    };
    auto text = [&](const std::string& key) {
        size_t at = line.find("\"" + key + "\": \"");
        if (at == std::string::npos)
            return std::string();
        at += key.size() + 5;
        return line.substr(at, line.find('"', at) - at);
    };
    d.port = number("pop3_port");
    d.maildir = text("maildir_root") + "/" + user;
    if (d.port == 0 || d.maildir.size() <= user.size() + 1)
        die("Dovecot did not start: " + line);
    return d;
}

void stopDovecot(Dovecot& d) {
    ::close(d.stdinFd);
    ::waitpid(d.pid, nullptr, 0);
}

void deliver(const std::string& maildir, int index, const std::string& raw) {
    const std::string name = "bench." + std::to_string(index) + ".ruvlsp";
    const std::string temp = maildir + "/tmp/" + name;
    std::ofstream(temp, std::ios::binary) << raw;
    std::filesystem::rename(temp, maildir + "/new/" + name);
}

bool accountIdle(const std::string& account) {
    for (int i = 0; i < 6000; ++i) {
        if (!platform::NamedMutex::exists(account + ".pop3.pxy") &&
            !platform::NamedMutex::exists(account + ".pop3.thd"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void pop3Figure(const Options& o, const Setup& s) {
    // Dovecot, fetchmail and the filtering run on every processor, as a user runs them.
    if (gClientCpu >= 0)
        ::sched_setaffinity(0, sizeof gAllCpus, &gAllCpus);
    const std::string user = "bench", password = "pw-bench-Zk3!", account = "Bench Mail";
    Dovecot d = startDovecot(user, password);
    std::string body;
    for (int i = 0; static_cast<int>(body.size()) < o.messageKib * 1024; ++i)
        body += (i % 9 == 0 ? "." : "") + std::string(72, static_cast<char>('a' + i % 26)) + "\r\n";
    for (int i = 0; i < o.messages; ++i)
        deliver(d.maildir, i,
                "From: sender@example.org\r\nSubject: message " + std::to_string(i) +
                    "\r\nMessage-ID: <" + std::to_string(i) + "@bench>\r\n\r\n" + body);

    std::filesystem::create_symlink(s.build + "/lib/veltrane-mailvane/RuvProc",
                                    s.root + "/program/RuvProc");
    platform::RegKey product, pop;
    if (product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey) !=
            platform::kRegSuccess ||
        pop.create(platform::Hive::CurrentUser, ruvutils::settings::kPopPortsKey) !=
            platform::kRegSuccess ||
        pop.setDword(std::to_string(d.port), 1) != platform::kRegSuccess)
        die("cannot write the registry");
    EmailAccount a;
    a.accountName = toCi(account);
    a.pop3Account = toCi(user);
    a.pop3Server = toCi("127.0.0.1");
    a.emailAddress = toCi("bench@example.test");
    a.smtpServer = toCi("127.0.0.1");
    a.application = "Other";
    EmailAccountSet set;
    set.add(a);
    if (saveAccountSet(set) != 1)
        die("cannot save the account");
    CSentrelAdb db;
    if (loadAddressBook(db, account) != 1)
        die("cannot make the address database");
    db.SetAuthenticationControl(ADB_PROTECTION_OFF);
    CloseAdb(db);

    const passwd* me = ::getpwuid(::getuid());
    const std::string rc = s.root + "/fetchmailrc";
    std::ofstream(rc) << "set no syslog\npoll 127.0.0.1 service " << d.port
                      << " protocol pop3 auth password user \"" << user << "\" password \""
                      << password << "\" is \"" << (me ? me->pw_name : "root")
                      << "\" here keep fetchall sslproto \"\" mda \"/bin/sh -c 'cat "
                         ">/dev/null'\"\n";
    ::chmod(rc.c_str(), 0600);
    const std::vector<std::string> env = {"HOME=" + s.root + "/home",
                                          "FETCHMAILHOME=" + s.root + "/home"};
    auto fetch = [&](bool fronted) {
        std::vector<std::string> argv = {"fetchmail", "-f", rc, "--pidfile", s.root + "/fm.pid"};
        if (fronted)
            argv.insert(argv.begin(), s.build + "/bin/ruv-run");
        return run(argv, env, true, true);
    };
    // The first session under the layer is forwarded; its close starts the run that caches.
    fetch(true);
    if (!accountIdle(account))
        die("the filtering run did not end");
    Pairs p;
    for (int i = 0; i < o.pairs; ++i) {
        Run b = fetch(false);
        if (b.code != 0)
            die("fetchmail straight from Dovecot failed");
        Run c = fetch(true);
        if (c.code != 0)
            die("fetchmail through the virtual server failed");
        p.add(b.seconds, c.seconds);
        if (!accountIdle(account))
            die("the filtering run did not end");
    }
    char what[96];
    std::snprintf(what, sizeof what, "fetchmail %d x %d KiB: cache vs Dovecot", o.messages,
                  o.messageKib);
    printRatios("pop3", what, p);
    printAdded("pop3", "per download", p, 1.0, "s");
    stopDovecot(d);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--pairs")
            o.pairs = std::max(1, std::atoi(value()));
        else if (a == "--starts")
            o.starts = std::max(1L, std::atol(value()));
        else if (a == "--seconds")
            o.seconds = std::max(0.1, std::atof(value()));
        else if (a == "--connects")
            o.connects = std::max(1L, std::atol(value()));
        else if (a == "--messages")
            o.messages = std::max(1, std::atoi(value()));
        else if (a == "--message-kib")
            o.messageKib = std::max(1, std::atoi(value()));
        else if (a == "--callgrind")
            o.callgrind = true;
        else if (a == "--prepare")
            o.prepare = true;
        else if (a == "--only") {
            std::string list = value();
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                o.only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else
            die("usage: ruvlsp_bench [--pairs N] [--starts N] [--seconds S] [--connects N] "
                "[--messages N] [--message-kib N] [--callgrind] "
                "[--only start,layer,connect,ping,pop3] [--prepare]");
    }
    Setup s = makeEnvironment();
    if (o.prepare) {
        for (const char* v : {"RUV_DATA_DIR", "RUV_HIVE_DIR", "RUV_HKLM_DIR", "RUV_RUNTIME_DIR",
                              "RUV_PROGRAM_DIR", "RUV_CATALOG_DIR"})
            std::printf("export %s=%s\n", v, std::getenv(v));
        std::printf("# front + layer: LD_PRELOAD=%s PROGRAM\n", s.front.c_str());
        return 0;
    }
    // Clients inherit this thread's processor; the servers' threads take the other one.
    choosePins();
    pinTo(gClientCpu);
    const std::string tmp = s.root + "/tmp";
    ::mkdir(tmp.c_str(), 0700);
    std::printf("ruvlsp_bench: %d pairs, baseline then subject in turn; ratio = subject's "
                "time / baseline's\n",
                o.pairs);
    std::fflush(stdout);
    const std::pair<const char*, std::function<void()>> figures[] = {
        {"start", [&] { startFigure(o, s, tmp); }},
        {"layer", [&] { layerFigure(o, s, tmp); }},
        {"connect", [&] { connectFigure(o, s, tmp); }},
        {"ping", [&] { pingFigure(o, s, tmp); }},
        {"pop3", [&] { pop3Figure(o, s); }},
    };
    for (const auto& [name, measure] : figures)
        if (o.wants(name)) {
            measure();
            std::fflush(stdout);
        }
    std::filesystem::remove_all(s.root);
    return 0;
}
