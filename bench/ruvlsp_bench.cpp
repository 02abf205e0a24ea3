// ruvlsp_bench - what the layered provider (libRuvLSP.so) costs, side by side in one run.
//
//   ruvlsp_bench [--seconds S] [--transfer-mib N] [--connects N] [--messages N]
//                [--message-kib N] [--rounds N] [--skip-sockets] [--skip-pop3]
//
// Sockets: the socket layer's client workers (socket_front_bench --worker) run in a
// process of their own, alone (the baseline, "no front") and under ruv-run with
// libRuvLSP.so installed over TCP/IPv4 ("front + RuvLSP"); every connection is an ordinary,
// non-mail one. Figures, best of the rounds: ping-pong (64-byte round trips/s), transfer
// (MiB/s), connects (connect and close/s).
//
// POP3: Dovecot (tests/peers/serve.py) holds N messages of K KiB. The baseline is fetchmail
// reading all of them straight from Dovecot (no front); the other figure is the same
// fetchmail under ruv-run once a filtering run has cached them, so that the messages come
// from the virtual server (the login still goes to Dovecot, and the close waits until the
// run it starts has taken the account over). Mean wall time of the rounds, and the ratio.
//
// Run it from a Release build: the filtering run's program (RuvProc) is built with
// sanitizers in a Debug build.
#include "engine/run/run_launch.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/winsock/catalog.h"
#include "platform/winsock/provider_ids.h"
#include "provider/provider.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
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
    double seconds = 2.0;
    long transferMib = 512;
    long connects = 3000;
    int messages = 100;
    int messageKib = 20;
    int rounds = 3;
    bool sockets = true;
    bool pop3 = true;
};

// Runs argv with the environment changes given; its output, exit code and wall time.
struct Run {
    std::string out;
    int code = -1;
    double seconds = 0;
};

Run run(std::vector<std::string> argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    Run r;
    const auto start = Clock::now();
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.seconds = seconds(Clock::now() - start);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A loopback listener; each connection is served by serve on a thread of its own, or, with
// no serve, closed at once by the accepting thread (for connect figures).
class Listener {
public:
    explicit Listener(std::function<void(int)> serve = nullptr) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 4096) != 0)
            die("cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                if (!serve_) {
                    ::close(c);
                    continue;
                }
                std::thread([this, c] {
                    serve_(c);
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    int port_ = 0;
};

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

// The private folders of this run, in the environment of this process and its children.
std::string makeEnvironment() {
    char tmpl[] = "/tmp/ruvlsp-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    const std::string root = tmpl;
    for (const char* sub : {"data", "hive", "hklm", "run", "program", "catalog", "home"}) {
        const std::string dir = root + "/" + sub;
        ::mkdir(dir.c_str(), 0700);
    }
    ::setenv("RUV_DATA_DIR", (root + "/data").c_str(), 1);
    ::setenv("RUV_HIVE_DIR", (root + "/hive").c_str(), 1);
    ::setenv("RUV_HKLM_DIR", (root + "/hklm").c_str(), 1);
    ::setenv("RUV_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("RUV_PROGRAM_DIR", (root + "/program").c_str(), 1);
    ::setenv("RUV_CATALOG_DIR", (root + "/catalog").c_str(), 1);
    return root;
}

void installLayer(const std::string& build) {
    winsock::LayerSpec request;
    request.layerId = winsock::kLayerProviderGuid;
    request.chainId = winsock::kLayerChainGuid;
    request.name = winsock::kLayerProviderName;
    request.path = build + "/lib/libRuvLSP.so";
    std::string why;
    if (winsock::updateCatalog(
            [&](winsock::Catalog& c, std::string* w) { return c.installLayer(request, w); }, &why) !=
        winsock::CatalogStatus::Ok)
        die("cannot install the layer: " + why);
}

// --- Sockets --------------------------------------------------------------------------------

void socketFigures(const Options& o, const std::string& build, const std::string& layered) {
    Listener echo([](int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[64];
        while (readAll(c, buf, sizeof buf) && writeAll(c, buf, sizeof buf)) {
        }
    });
    const long mib = o.transferMib;
    Listener source([mib](int c) {
        std::vector<char> buf(256 * 1024, 'x');
        for (long i = 0; i < mib * 4; ++i)
            if (!writeAll(c, buf.data(), buf.size()))
                return;
    });
    Listener accepter;
    const std::string worker = build + "/bin/socket_front_bench";
    const std::string ruvRun = build + "/bin/ruv-run";
    struct Figure {
        const char* name;
        const char* unit;
        std::vector<std::string> args;
        double best[2] = {0, 0};
    };
    std::vector<Figure> figures = {
        {"ping-pong",
         "trips/s",
         {"ping-pong", std::to_string(echo.port()), std::to_string(o.seconds)}},
        {"transfer", "MiB/s", {"transfer", std::to_string(source.port()), std::to_string(mib)}},
        {"connects",
         "conn/s",
         {"connects", std::to_string(accepter.port()), std::to_string(o.connects)}},
    };
    for (int round = 0; round < o.rounds; ++round)
        for (Figure& f : figures)
            for (int m = 0; m < 2; ++m) {
                std::vector<std::string> argv = {worker, "--worker"};
                argv.insert(argv.end(), f.args.begin(), f.args.end());
                if (m == 1)
                    argv.insert(argv.begin(), ruvRun);
                Run r = run(argv, {"RUV_CATALOG_DIR=" + layered});
                if (r.code != 0)
                    die(std::string("the ") + f.name + " worker failed");
                f.best[m] = std::max(f.best[m], std::atof(r.out.c_str()));
            }
    for (const Figure& f : figures)
        for (int m = 0; m < 2; ++m)
            std::printf("%-10s %-16s %14.1f %-8s ratio %.3f\n", f.name,
                        m == 0 ? "no front" : "front + RuvLSP", f.best[m], f.unit,
                        f.best[m] / f.best[0]);
}

// --- POP3 -----------------------------------------------------------------------------------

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

void pop3Figures(const Options& o, const std::string& build, const std::string& root) {
    const std::string user = "bench", password = "pw-bench-Zk3!", account = "Bench Mail";
    Dovecot d = startDovecot(user, password);
    std::string body;
    for (int i = 0; static_cast<int>(body.size()) < o.messageKib * 1024; ++i)
        body += (i % 9 == 0 ? "." : "") + std::string(72, static_cast<char>('a' + i % 26)) + "\r\n";
    for (int i = 0; i < o.messages; ++i)
        deliver(d.maildir, i,
                "From: sender@example.org\r\nSubject: message " + std::to_string(i) +
                    "\r\nMessage-ID: <" + std::to_string(i) + "@bench>\r\n\r\n" + body);

    std::filesystem::create_symlink(build + "/lib/veltrane-mailvane/RuvProc",
                                    root + "/program/RuvProc");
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
    const std::string rc = root + "/fetchmailrc";
    std::ofstream(rc)
        << "set no syslog\npoll 127.0.0.1 service " << d.port
        << " protocol pop3 auth password user \"" << user << "\" password \"" << password
        << "\" is \"" << (me ? me->pw_name : "root")
        << "\" here keep fetchall sslproto \"\" mda \"/bin/sh -c 'cat >/dev/null'\"\n";
    ::chmod(rc.c_str(), 0600);
    const std::vector<std::string> env = {"HOME=" + root + "/home",
                                          "FETCHMAILHOME=" + root + "/home"};
    auto fetch = [&](bool fronted) {
        std::vector<std::string> argv = {"fetchmail", "-f", rc, "--pidfile", root + "/fm.pid"};
        if (fronted)
            argv.insert(argv.begin(), build + "/bin/ruv-run");
        return run(argv, env);
    };
    // The first session under the layer is forwarded; its close starts the run that caches.
    fetch(true);
    if (!accountIdle(account))
        die("the filtering run did not end");
    double direct = 0, cached = 0;
    for (int r = 0; r < o.rounds; ++r) {
        Run a = fetch(false);
        if (a.code != 0)
            die("fetchmail straight from Dovecot failed");
        direct += a.seconds;
        Run b = fetch(true);
        if (b.code != 0)
            die("fetchmail through the virtual server failed");
        cached += b.seconds;
        if (!accountIdle(account))
            die("the filtering run did not end");
    }
    direct /= o.rounds;
    cached /= o.rounds;
    std::printf("pop3       %-16s %14.3f s        ratio 1.000  (%d messages of %d KiB)\n",
                "from Dovecot", direct, o.messages, o.messageKib);
    std::printf("pop3       %-16s %14.3f s        ratio %.3f\n", "from the cache", cached,
                cached / direct);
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
        if (a == "--seconds")
            o.seconds = std::max(0.1, std::atof(value()));
        else if (a == "--transfer-mib")
            o.transferMib = std::max(1L, std::atol(value()));
        else if (a == "--connects")
            o.connects = std::max(1L, std::atol(value()));
        else if (a == "--messages")
            o.messages = std::max(1, std::atoi(value()));
        else if (a == "--message-kib")
            o.messageKib = std::max(1, std::atoi(value()));
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(value()));
        else if (a == "--skip-sockets")
            o.sockets = false;
        else if (a == "--skip-pop3")
            o.pop3 = false;
        else
            die("usage: ruvlsp_bench [--seconds S] [--transfer-mib N] [--connects N] "
                "[--messages N] [--message-kib N] [--rounds N] [--skip-sockets] [--skip-pop3]");
    }
    const std::string build = buildDir();
    const std::string root = makeEnvironment();
    installLayer(build);
    if (o.sockets)
        socketFigures(o, build, root + "/catalog");
    if (o.pop3)
        pop3Figures(o, build, root);
    std::filesystem::remove_all(root);
    return 0;
}
