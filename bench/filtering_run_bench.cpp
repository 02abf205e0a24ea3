// filtering_run_bench - a filtering run over a generated Dovecot mailbox against the POP3 work
// it cannot do without, in one run: ratios per pair, instructions and peak memory.
//
//     filtering_run_bench [--pairs N] [MESSAGES[:ENTRIES] ...]   (default: 1000:1000 10000:100000)
//
// For each size a fresh Dovecot gets a generated mailbox of MESSAGES messages (most 2-50 KB,
// a few up to 5 MB; known, unknown and blocked senders) and the account an address database
// of ENTRIES entries. Dovecot is warmed up by one untimed login (it indexes the new maildir
// files then). Then, in N pairs (5 at least), each pair a baseline and its subject measured
// one after the other (the order alternates from pair to pair):
//   - first filtering run: poplib retrieving every message, against a filtering run on an
//     account with no files but its address database (every message new);
//   - run with nothing new: a bare poplib session asking what a run must ask (USER, PASS,
//     STAT, UIDL, LIST, QUIT), against a filtering run after the one before it.
// Each row prints the ratio subject / baseline as min / median / max over the pairs. Each
// filtering run is this program started again ("--child") in a process of its own, which
// reports the instructions the run itself took (user space, perf_event_open; "-" where the
// kernel does not allow it) and its peak resident memory (VmHWM; getrusage agrees). fetchmail
// downloading the mailbox once into a batch-SMTP file is printed beside them for reference
// (RUV_BENCH_NO_FETCHMAIL=1 leaves it out). RUV_BENCH_WRAP puts a command (a profiler) in
// front of each run, e.g. RUV_BENCH_WRAP="perf record -o run.data --", or only in front of
// the runs with nothing new: RUV_BENCH_WRAP_AGAIN (e.g. "valgrind --tool=callgrind"; the
// counts it prints are the instruction figures where the machine has no counters).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/run/run_pop3.h"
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
    // As RuvProc runs it: the account's files are read while the connection logs in.
    auto preload = std::make_shared<engine::RunPreload>(account);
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
    std::unique_ptr<engine::RunRecord> run(new engine::RunRecord(port, server));
    run->account = account;
    run->account.pop3Password = kPassword;
    run->preload = std::move(preload);
    engine::FilteringRunOptions options; // as RuvProc runs it: the process ends after
    options.processEndsAfter = true;
    return engine::processMailbox(*run, conn.get(), options);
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

// Counts the user-space instructions of this process from now on; -1 where not allowed.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
        if (fd_ >= 0)
            ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    ~InstructionCounter() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    long long read() const {
        long long n = -1;
        if (fd_ < 0 || ::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            return -1;
        return n;
    }

private:
    int fd_ = -1;
};

// The child: one run, then "<rc> <VmHWM KB> <instructions>" on stdout.
int childMain(uint16_t pop3, uint16_t smtp) {
    const InstructionCounter counter;
    const int rc = filteringRun(benchAccount(pop3, smtp), pop3);
    const long long instructions = counter.read();
    std::printf("%d %ld %lld\n", rc, ownPeakKb(), instructions);
    return rc == 1 ? 0 : 1;
}

struct RunFigures {
    bool ok = false;
    double secs = 0;
    long peakKb = 0;   // VmHWM of the run's own process
    long rusageKb = 0; // getrusage of the child (counts the pages shared at the fork too)
    double cpu = 0;    // the child's user and system time
    long long instructions = -1; // the run's own, user space
};

// The run in a process of its own (this program with "--child").
RunFigures timedRun(const std::string& self, uint16_t pop3, uint16_t smtp, bool again) {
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
        const char* wrap = std::getenv(again ? "RUV_BENCH_WRAP_AGAIN" : "RUV_BENCH_WRAP");
        if (!(wrap && *wrap))
            wrap = std::getenv("RUV_BENCH_WRAP");
        if (wrap && *wrap) {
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
    if (std::sscanf(text.c_str(), "%d %ld %lld", &rc, &f.peakKb, &f.instructions) != 3)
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

// The address database: entries entries written in one transaction (entry by entry each
// would be a commit of its own), every tenth blocked.
bool fillAddressDatabase(const EmailAccount& account, int entries) {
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
    for (int i = 0; i < entries; ++i) {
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

// Removes every file of the account but its address database, so that the next run is a
// first run: quarantine, challenge file, and the "<base>#..." files (cache files, lists).
void forgetRuns(const EmailAccount& account) {
    std::string folder;
    if (getSentrelPath(folder) != 1)
        return;
    ::unlink(accountDataFile(account.accountName, ".QDB").c_str());
    ::unlink(accountDataFile(account.accountName, ".RFA").c_str());
    const std::string prefix = accountFileBase(account.accountName) + "#";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(dir))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            doomed.push_back(folder + "/" + e->d_name);
    ::closedir(dir);
    for (const std::string& path : doomed)
        ::unlink(path.c_str());
}

struct Row {
    std::vector<double> ratios;
    std::vector<double> baseline;
    std::vector<double> subject;
    std::vector<long long> instructions;
    std::vector<double> cpu;
    long peakKb = 0;
    long rusageKb = 0;
    bool ok = true;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printRow(const char* name, const Row& row, double goal, const char* memoryGoalText,
              long memoryGoalKb) {
    const auto [lo, hi] = std::minmax_element(row.ratios.begin(), row.ratios.end());
    const double mid = median(row.ratios);
    std::printf("%-28s ratio min %.2f  median %.2f  max %.2f  (goal <= %.1fx, median %s)%s\n", name,
                *lo, mid, *hi, goal, mid <= goal ? "met" : "MISSED",
                row.ok ? "" : "  [a run FAILED]");
    std::printf("%-28s   baseline median %.3f s, run median %.3f s (cpu median %.3f s)\n", "",
                median(row.baseline), median(row.subject), median(row.cpu));
    std::vector<double> counts;
    for (long long n : row.instructions)
        if (n >= 0)
            counts.push_back(static_cast<double>(n));
    if (!counts.empty()) {
        const auto [clo, chi] = std::minmax_element(counts.begin(), counts.end());
        std::printf("%-28s   run instructions (user) min %.1f M  median %.1f M  max %.1f M\n", "",
                    *clo / 1e6, median(counts) / 1e6, *chi / 1e6);
    }
    std::printf("%-28s   peak memory of the run %.1f MB (getrusage %.1f MB)", "",
                row.peakKb / 1024.0, row.rusageKb / 1024.0);
    if (memoryGoalKb > 0)
        std::printf(" (goal %s) %s", memoryGoalText,
                    row.peakKb > 0 && row.peakKb < memoryGoalKb ? "met" : "MISSED");
    std::printf("\n");
}

void addRun(Row& row, double baseline, const RunFigures& run) {
    row.baseline.push_back(baseline);
    row.subject.push_back(run.secs);
    row.ratios.push_back(run.secs / baseline);
    row.instructions.push_back(run.instructions);
    row.cpu.push_back(run.cpu);
    row.peakKb = std::max(row.peakKb, run.peakKb);
    row.rusageKb = std::max(row.rusageKb, run.rusageKb);
    row.ok = row.ok && run.ok;
}

// One mailbox size: builds it, measures the pairs, prints the figures.
bool benchMailbox(const std::string& self, int count, int entries, int pairs) {
    testsupport::TempEnv env;
    testsupport::Peers peers(
        testsupport::PeersOptions{.popUsers = {{kUser, kPassword}}, .smtp = true});
    const uint16_t pop3 = peers.pop3Port();
    const EmailAccount account = benchAccount(pop3, peers.smtpPort());
    const auto setup = Clock::now();
    if (!fillAddressDatabase(account, entries)) {
        std::printf("the address database could not be written\n");
        return false;
    }

    std::mt19937 random(1);
    size_t bytes = 0;
    size_t largest = 0;
    int senders[3] = {0, 0, 0};
    std::string body = bodyText();
    const int friends = std::max(entries, 10);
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
            // blocked (every tenth entry is)
            from = "friend" + std::to_string(((i % 100) * 10) % friends) + "@friends.test";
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
                "(set up in %.1f s); %d pairs\n",
                count, senders[0], senders[1], senders[2], bytes / 1048576.0, largest / 1048576.0,
                entries, seconds(setup), pairs);
    std::fflush(stdout);

    const std::string port = std::to_string(pop3);
    const std::string login = "/usr/bin/python3 -c \"import poplib; p = poplib.POP3('127.0.0.1', " +
                              port + "); p.user('" + kUser + "'); p.pass_('" + kPassword + "'); ";
    const std::string download = login + "n = len(p.list()[1])\nfor i in range(1, n + 1): "
                                         "p.retr(i)\np.quit()\"";
    const std::string session = login + "p.stat(); p.uidl(); p.list(); p.quit()\"";
    // Dovecot's first login indexes the new files: that belongs to no contestant.
    const double warmUp = shell(login + "p.list(); p.uidl(); p.quit()\"");
    std::printf("Dovecot warm-up login (untimed): %.3f s\n", warmUp);

    // RUV_BENCH_NO_FETCHMAIL=1 leaves it out (when profiling the runs).
    const char* noFetchmail = std::getenv("RUV_BENCH_NO_FETCHMAIL");
    if (!(noFetchmail && *noFetchmail == '1')) {
        const std::string rc = env.root() + "/fetchmailrc";
        const std::string bsmtp = env.root() + "/fetchmail.bsmtp";
        {
            std::ofstream out(rc);
            out << "poll 127.0.0.1 service " << port << " protocol pop3 user \"" << kUser
                << "\" password \"" << kPassword << "\" sslproto '' keep fetchall bsmtp \"" << bsmtp
                << "\"\n";
        }
        ::chmod(rc.c_str(), 0600);
        const double fetchmail =
            shell("HOME=" + env.root() + " /usr/bin/fetchmail -s -f " + rc + " --pidfile " +
                  env.root() + "/fetchmail.pid >/dev/null 2>&1");
        ::unlink(bsmtp.c_str());
        std::printf("fetchmail download (once, for reference): %.3f s\n", fetchmail);
    }
    std::fflush(stdout);

    Row first;
    for (int i = 0; i < pairs; ++i) {
        forgetRuns(account);
        double baseline = 0;
        RunFigures run;
        if (i % 2 == 0) {
            baseline = shell(download);
            run = timedRun(self, pop3, peers.smtpPort(), false);
        } else {
            run = timedRun(self, pop3, peers.smtpPort(), false);
            baseline = shell(download);
        }
        addRun(first, baseline, run);
    }
    Row again;
    for (int i = 0; i < pairs; ++i) {
        double baseline = 0;
        RunFigures run;
        if (i % 2 == 0) {
            baseline = shell(session);
            run = timedRun(self, pop3, peers.smtpPort(), true);
        } else {
            run = timedRun(self, pop3, peers.smtpPort(), true);
            baseline = shell(session);
        }
        addRun(again, baseline, run);
    }
    printRow("first filtering run", first, 1.1, "", 0);
    printRow("run with nothing new", again, 1.5, "< 32 MB", 32 * 1024);
    std::fflush(stdout);
    return first.ok && again.ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return childMain(static_cast<uint16_t>(std::atoi(argv[2])),
                         static_cast<uint16_t>(std::atoi(argv[3])));
    std::vector<std::pair<int, int>> sizes;
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = std::atoi(argv[++i]);
            continue;
        }
        int messages = 0;
        int entries = 1000;
        if (std::sscanf(argv[i], "%d:%d", &messages, &entries) < 1)
            messages = 0;
        sizes.emplace_back(messages, entries);
    }
    if (sizes.empty())
        sizes = {{1000, 1000}, {10000, 100000}};
    for (const auto& [messages, entries] : sizes)
        if (messages < 1 || messages > 100000 || entries < 0 || entries > 1000000 || pairs < 1) {
            std::fprintf(stderr,
                         "usage: %s [--pairs N] [MESSAGES[:ENTRIES] ...]  (messages 1..100000, "
                         "entries 0..1000000)\n",
                         argv[0]);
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
    for (const auto& [messages, entries] : sizes)
        ok = benchMailbox(self, messages, entries, pairs) && ok;
    std::printf("load average at end: ");
    std::fflush(stdout);
    (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
    return ok ? 0 : 1;
}
