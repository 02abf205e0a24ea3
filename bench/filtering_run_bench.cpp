// filtering_run_bench - a filtering run over a generated Dovecot mailbox against a bare POP3
// download and fetchmail of the same mailbox, in one run: times, ratios and peak memory.
//
//     filtering_run_bench [messages]     (default 1000; e.g. 10000)
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/engine_socket.h"
#include "engine/filtering_run.h"
#include "engine/pop3_client.h"
#include "engine/session.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "support/peers.h"
#include "support/tempenv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "bench-pw";

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sizes from 2 KB to 5 MB, most of them small as in a real mailbox.
size_t messageSize(std::mt19937& random) {
    std::uniform_int_distribution<int> pick(0, 999);
    const int p = pick(random);
    if (p < 700)
        return 2048 + static_cast<size_t>(pick(random)) * 20;
    if (p < 950)
        return 30000 + static_cast<size_t>(pick(random)) * 200;
    if (p < 995)
        return 250000 + static_cast<size_t>(pick(random)) * 1000;
    return 5u << 20;
}

std::string message(const std::string& from, int index, size_t size) {
    std::string m = "From: " + from + "\r\nTo: alice@example.test\r\nSubject: message " +
                    std::to_string(index) + "\r\nMessage-ID: <b" + std::to_string(index) +
                    "@bench>\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n\r\n";
    const std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123.\r\n";
    while (m.size() + line.size() <= size)
        m += line;
    return m;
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

// The run in a child process: its time and its peak memory (KB).
bool timedRun(const EmailAccount& account, uint16_t port, double& secs, long& peakKb) {
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
        ::_exit(filteringRun(account, port) == 1 ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child)
        return false;
    secs = seconds(t0);
    peakKb = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double shell(const std::string& command) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds(t0);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 1 || count > 100000) {
        std::fprintf(stderr, "usage: %s [messages 1..100000]\n", argv[0]);
        return 2;
    }
    testsupport::TempEnv env;
    testsupport::Peers peers(
        testsupport::PeersOptions{.popUsers = {{kUser, kPassword}}, .smtp = true});
    const uint16_t pop3 = peers.pop3Port();

    EmailAccount account;
    account.accountName = toCi("Bench");
    account.pop3Server = "127.0.0.1";
    account.pop3Port = toCi(std::to_string(pop3));
    account.pop3Account = toCi(kUser);
    account.emailAddress = toCi("alice@example.test");
    account.smtpServer = "127.0.0.1";
    account.smtpPort = toCi(std::to_string(peers.smtpPort()));
    account.application = "Other";
    {
        CSentrelAdb db;
        if (loadAddressBook(db, view(account.accountName)) != 1)
            return 1;
        (void)db.SetPassword("blue42");
        (void)db.SetAuthenticationControl(ADB_PROTECTION_ON);
        (void)db.setServerTimeout(30);
        for (int i = 0; i < 10000; ++i) {
            const std::string address = "friend" + std::to_string(i) + "@friends.test";
            adbInsert(db, address, i % 10 == 0 ? ADB_BLOCKED_ADDRESS : ADB_APPROVED_ADDRESS,
                      ADB_TAG_MANUAL, 0);
        }
    }

    std::mt19937 random(1);
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        std::string from;
        switch (i % 4) {
        case 0:
        case 1:
            from = "friend" + std::to_string(1 + (i % 9)) + "@friends.test";
            break; // known
        case 2:
            from = "stranger" + std::to_string(i % 50) + "@outside.test";
            break; // unknown
        default:
            from = "friend" + std::to_string((i % 100) * 10) + "@friends.test"; // blocked
        }
        const std::string m = message(from, i, messageSize(random));
        bytes += m.size();
        peers.addMessage(kUser, m);
    }
    // Blocked mail is kept on the server, so every run sees the same mailbox.
    {
        CSentrelAdb db;
        if (loadAddressBook(db, view(account.accountName)) == 1)
            (void)db.setDeleteMessage(false);
    }
    std::printf("mailbox: %d messages, %.1f MB; address database: 10000 entries\n", count,
                bytes / 1048576.0);

    const std::string port = std::to_string(pop3);
    const double bare =
        shell("/usr/bin/python3 -c \"import poplib; p = poplib.POP3('127.0.0.1', " + port +
              "); p.user('" + kUser + "'); p.pass_('" + kPassword +
              "'); n = len(p.list()[1]);\n[p.retr(i) for i in range(1, n + 1)]; p.quit()\"");
    const std::string rc = env.root() + "/fetchmailrc";
    {
        std::ofstream out(rc);
        out << "poll 127.0.0.1 service " << port << " protocol pop3 user \"" << kUser
            << "\" password \"" << kPassword
            << "\" sslproto '' keep fetchall mda \"cat >/dev/null\"\n";
    }
    ::chmod(rc.c_str(), 0600);
    const double fetchmail = shell("HOME=" + env.root() + " /usr/bin/fetchmail -s -f " + rc +
                                   " --pidfile " + env.root() + "/fetchmail.pid >/dev/null 2>&1");
    double first = 0;
    double again = 0;
    long firstKb = 0;
    long againKb = 0;
    const bool ok1 = timedRun(account, pop3, first, firstKb);
    const bool ok2 = timedRun(account, pop3, again, againKb);
    if (!ok1 || !ok2)
        std::printf("a filtering run failed\n");

    std::printf("bare POP3 download (poplib):   %8.3f s\n", bare);
    std::printf("fetchmail:                     %8.3f s   %.2fx bare\n", fetchmail,
                fetchmail / bare);
    std::printf("first filtering run:           %8.3f s   %.2fx bare (goal <= 1.5x)\n", first,
                first / bare);
    std::printf("run with nothing new:          %8.3f s   (goal < 0.5 s)\n", again);
    std::printf("peak memory of the runs:       %8.1f MB / %.1f MB (goal < 64 MB)\n",
                firstKb / 1024.0, againKb / 1024.0);
    return ok1 && ok2 ? 0 : 1;
}
