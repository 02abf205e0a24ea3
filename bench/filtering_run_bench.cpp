// filtering_run_bench - a filtering run over a generated Dovecot mailbox against a bare POP3
// download and fetchmail of the same mailbox, in one run: times, ratios and peak memory.
//
//     filtering_run_bench [messages ...]     (default: 1000 10000)
//
// For each size a fresh Dovecot gets a generated mailbox (most messages 2-50 KB, a few up to
// 5 MB; known, unknown and blocked senders) and the account an address database of 10,000
// entries. Dovecot is warmed up by one untimed login (it indexes the new maildir files then),
// and then timed in turn: poplib retrieving every message, fetchmail downloading every
// message into a batch-SMTP file, the first filtering run, and a run with nothing new. Each
// filtering run is this program started again ("--child") in a process of its own, whose
// peak resident memory is its VmHWM, and also its getrusage figure. RUV_BENCH_WRAP puts a
// command (a profiler) in front of each run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/run/filtering_run.h"
#include "engine/run/pop3_client.h"
#include "engine/session/session.h"
#include "net/engine_socket.h"
#include "ruvadb/adbsql.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "support/peers.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "bench-pw";
constexpr int kAddressEntries = 10000;
constexpr size_t kLargest = 5u << 20;

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A realistic spread: 85 % of 2-20 KB, 12 % of 20-50 KB, 2.8 % of 50 KB - 1 MB, and every
// 500th message (0.2 %) of exactly 5 MB: about 39 KB a message on average.
size_t messageSize(std::mt19937& random, int index) {
    if (index % 500 == 499)
        return kLargest;
    auto between = [&random](size_t low, size_t high) {
        return std::uniform_int_distribution<size_t>(low, high)(random);
    };
    const size_t p = between(0, 997);
    if (p < 850)
        return between(2048, 20 << 10);
    if (p < 970)
        return between(20 << 10, 50 << 10);
    return between(50 << 10, 1 << 20);
}

// The body text all messages take their bodies from (a prefix of whole lines).
std::string bodyText() {
    const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123.\r\n";
    std::string body;
    body.reserve(kLargest + line.size());
    while (body.size() < kLargest)
        body += line;
    return body;
}

std::string message(const std::string& body, const std::string& from, int index, size_t size) {
    std::string m = "From: " + from + "\r\nTo: alice@example.test\r\nSubject: message " +
                    std::to_string(index) + "\r\nMessage-ID: <b" + std::to_string(index) +
                    "@bench>\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n\r\n";
    size_t take = size > m.size() ? size - m.size() : 0;
    take = std::min(take, body.size());
    take -= take % 64; // whole lines (64 bytes each)
    m.append(body, 0, take);
    return m;
}

EmailAccount benchAccount(uint16_t pop3, uint16_t smtp) {
    EmailAccount account;
    account.accountName = toCi("Bench");
    account.pop3Server = "127.0.0.1";
    account.pop3Port = toCi(std::to_string(pop3));
    account.pop3Account = toCi(kUser);
    account.emailAddress = toCi("alice@example.test");
    account.smtpServer = "127.0.0.1";
    account.smtpPort = toCi(std::to_string(smtp));
    account.application = "Other";
    return account;
}

// One filtering run on a fresh login; 1 when the mailbox was processed.
int filteringRun(const EmailAccount& account, uint16_t port) {
    engine::EngineConnection conn;
    if (conn.open(htonl(INADDR_LOOPBACK), port) != 0)
        return -1;
    std::string greeting;
    if (engine::readGreeting(conn.get(), greeting) != engine::kPopOk ||
        engine::popUser(conn.get(), kUser) != engine::kPopOk ||
        engine::popPass(conn.get(), kPassword) != engine::kPopOk)
        return -1;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::unique_ptr<engine::SENTRELCONTEXT> run(
        new engine::SENTRELCONTEXT(0, engine::kSessionPop3, port, server));
    run->account = account;
    run->account.pop3Password = kPassword;
    return engine::processMailbox(*run, conn.get());
}

// The peak resident size of this process (KB), from /proc/self/status.
long ownPeakKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The child: one run, then "<rc> <VmHWM KB>" on stdout.
int childMain(uint16_t pop3, uint16_t smtp) {
    const int rc = filteringRun(benchAccount(pop3, smtp), pop3);
    std::printf("%d %ld\n", rc, ownPeakKb());
    return rc == 1 ? 0 : 1;
}

struct RunFigures {
    bool ok = false;
    double secs = 0;
    long peakKb = 0;   // VmHWM of the run's own process
    long rusageKb = 0; // getrusage of the child (counts the pages shared at the fork too)
    double cpu = 0;    // the child's user and system time
};

// The run in a process of its own (this program with "--child").
RunFigures timedRun(const std::string& self, uint16_t pop3, uint16_t smtp) {
    RunFigures f;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return f;
    const std::string p = std::to_string(pop3);
    const std::string s = std::to_string(smtp);
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return f;
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        if (const char* wrap = std::getenv("RUV_BENCH_WRAP"); wrap && *wrap) {
            // A profiler around the run, e.g. RUV_BENCH_WRAP="perf record -o run.data --".
            const std::string line = std::string(wrap) + " \"$0\" \"$@\"";
            const char* argv[] = {"/bin/sh", "-c",      line.c_str(), self.c_str(),
                                  "--child", p.c_str(), s.c_str(),    nullptr};
            ::execv("/bin/sh", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        const char* argv[] = {self.c_str(), "--child", p.c_str(), s.c_str(), nullptr};
        ::execv(self.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child)
        return f;
    f.secs = seconds(t0);
    f.rusageKb = usage.ru_maxrss;
    f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    int rc = 0;
    if (std::sscanf(text.c_str(), "%d %ld", &rc, &f.peakKb) != 2)
        f.peakKb = -1;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && rc == 1;
    return f;
}

double shell(const std::string& command) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds(t0);
}

// The address database: kAddressEntries entries written in one transaction (entry by entry
// each would be a commit of its own), every tenth blocked.
bool fillAddressDatabase(const EmailAccount& account) {
    {
        CSentrelAdb db;
        if (loadAddressBook(db, view(account.accountName)) != 1)
            return false;
        (void)db.SetPassword("blue42");
        (void)db.SetAuthenticationControl(ADB_PROTECTION_ON);
        (void)db.setServerTimeout(30);
        // Blocked mail is kept on the server, so every run sees the same mailbox.
        (void)db.setDeleteMessage(false);
    }
    sqlite3* raw = nullptr;
    const std::string path = adbPathFor(view(account.accountName));
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(raw);
        return false;
    }
    ruvadb::Db db(raw);
    if (!ruvadb::exec(raw, "BEGIN", "bench"))
        return false;
    for (int i = 0; i < kAddressEntries; ++i) {
        const std::string address = "friend" + std::to_string(i) + "@friends.test";
        ruvadb::Stmt s(raw, "INSERT INTO address(text, class, tag, ip, domain_key, zone_key)"
                            " VALUES(?1, ?2, ?3, 0, ?4, ?5)");
        s.bind(1, address);
        s.bind(2, int64_t{i % 10 == 0 ? ADB_BLOCKED_ADDRESS : ADB_APPROVED_ADDRESS});
        s.bind(3, int64_t{ADB_TAG_MANUAL});
        s.bind(4, ruvadb::domainKey(address, 0));
        s.bind(5, ruvadb::zoneKey(address, 0));
        if (s.step() != SQLITE_DONE)
            return false;
    }
    return ruvadb::exec(raw, "COMMIT", "bench");
}

// One mailbox size: builds it, times the baselines and the runs, prints the figures.
bool benchMailbox(const std::string& self, int count) {
    testsupport::TempEnv env;
    testsupport::Peers peers(
        testsupport::PeersOptions{.popUsers = {{kUser, kPassword}}, .smtp = true});
    const uint16_t pop3 = peers.pop3Port();
    const EmailAccount account = benchAccount(pop3, peers.smtpPort());
    const auto setup = Clock::now();
    if (!fillAddressDatabase(account)) {
        std::printf("the address database could not be written\n");
        return false;
    }

    std::mt19937 random(1);
    size_t bytes = 0;
    size_t largest = 0;
    int senders[3] = {0, 0, 0};
    std::string body = bodyText();
    for (int i = 0; i < count; ++i) {
        std::string from;
        switch (i % 4) {
        case 0:
        case 1:
            from = "friend" + std::to_string(1 + (i % 9)) + "@friends.test"; // known
            ++senders[0];
            break;
        case 2:
            from = "stranger" + std::to_string(i % 50) + "@outside.test"; // unknown
            ++senders[1];
            break;
        default:
            from = "friend" + std::to_string((i % 100) * 10) + "@friends.test"; // blocked
            ++senders[2];
        }
        const std::string m = message(body, from, i, messageSize(random, i));
        bytes += m.size();
        largest = std::max(largest, m.size());
        peers.addMessage(kUser, m);
    }
    std::string().swap(body); // not to be counted in the children's getrusage figure
    std::printf("\n== mailbox: %d messages (%d known, %d unknown from 50 senders, %d blocked), "
                "%.1f MB in all, largest %.1f MB; address database: %d entries "
                "(set up in %.1f s)\n",
                count, senders[0], senders[1], senders[2], bytes / 1048576.0, largest / 1048576.0,
                kAddressEntries, seconds(setup));
    std::fflush(stdout);

    const std::string port = std::to_string(pop3);
    const std::string login = "/usr/bin/python3 -c \"import poplib; p = poplib.POP3('127.0.0.1', " +
                              port + "); p.user('" + kUser + "'); p.pass_('" + kPassword + "'); ";
    // Dovecot's first login indexes the new files: that belongs to no contestant.
    const double warmUp = shell(login + "p.list(); p.uidl(); p.quit()\"");
    const double bare = shell(login + "n = len(p.list()[1])\nfor i in range(1, n + 1): "
                                      "p.retr(i)\np.quit()\"");
    const std::string rc = env.root() + "/fetchmailrc";
    const std::string bsmtp = env.root() + "/fetchmail.bsmtp";
    {
        std::ofstream out(rc);
        out << "poll 127.0.0.1 service " << port << " protocol pop3 user \"" << kUser
            << "\" password \"" << kPassword << "\" sslproto '' keep fetchall bsmtp \"" << bsmtp
            << "\"\n";
    }
    ::chmod(rc.c_str(), 0600);
    // RUV_BENCH_NO_FETCHMAIL=1 leaves it out (when profiling the runs).
    const char* noFetchmail = std::getenv("RUV_BENCH_NO_FETCHMAIL");
    const double fetchmail =
        noFetchmail && *noFetchmail == '1'
            ? 0.0
            : shell("HOME=" + env.root() + " /usr/bin/fetchmail -s -f " + rc + " --pidfile " +
                    env.root() + "/fetchmail.pid >/dev/null 2>&1");
    ::unlink(bsmtp.c_str());

    const RunFigures first = timedRun(self, pop3, peers.smtpPort());
    const RunFigures again = timedRun(self, pop3, peers.smtpPort());
    if (!first.ok || !again.ok)
        std::printf("a filtering run failed\n");

    std::printf("Dovecot warm-up login (untimed): %8.3f s\n", warmUp);
    std::printf("bare POP3 download (poplib):     %8.3f s   %6.1f MB/s\n", bare,
                bytes / 1048576.0 / bare);
    std::printf("fetchmail:                       %8.3f s   %.2fx bare\n", fetchmail,
                fetchmail / bare);
    std::printf("first filtering run:             %8.3f s   %.2fx bare (goal <= 1.5x)  %s"
                "   [cpu %.3f s]\n",
                first.secs, first.secs / bare, first.secs <= 1.5 * bare ? "met" : "MISSED",
                first.cpu);
    std::printf("run with nothing new:            %8.3f s   (goal < 0.5 s at 10000)  %s"
                "   [cpu %.3f s]\n",
                again.secs, again.secs < 0.5 ? "met" : "MISSED", again.cpu);
    std::printf("peak memory, first run:          %8.1f MB  (getrusage %.1f MB) (goal < 64 MB)  "
                "%s\n",
                first.peakKb / 1024.0, first.rusageKb / 1024.0,
                first.peakKb >= 0 && first.peakKb < 64 * 1024 ? "met" : "MISSED");
    std::printf("peak memory, nothing new:        %8.1f MB  (getrusage %.1f MB) (goal < 64 MB)  "
                "%s\n",
                again.peakKb / 1024.0, again.rusageKb / 1024.0,
                again.peakKb >= 0 && again.peakKb < 64 * 1024 ? "met" : "MISSED");
    std::fflush(stdout);
    return first.ok && again.ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return childMain(static_cast<uint16_t>(std::atoi(argv[2])),
                         static_cast<uint16_t>(std::atoi(argv[3])));
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1000, 10000};
    for (int count : counts)
        if (count < 1 || count > 100000) {
            std::fprintf(stderr, "usage: %s [messages 1..100000 ...]\n", argv[0]);
            return 2;
        }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    std::printf("load average at start: ");
    std::fflush(stdout);
    (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
    bool ok = true;
    for (int count : counts)
        ok = benchMailbox(self, count) && ok;
    std::printf("load average at end: ");
    std::fflush(stdout);
    (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
    return ok ? 0 : 1;
}
