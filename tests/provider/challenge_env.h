// challenge_env - what the challenge-cycle tests of fetchmail under ruv-run share: protected
// accounts, fetchmail runs that deliver into a file, replies sent through the SMTP server,
// the SMTP journal's envelopes, a relay that puts a server on another loopback address,
// the diagnostic log's lines by process, and RuvProc found while it runs.
#pragma once

#include "engine/run/pop3_fixtures.h"
#include "engine/run/run_support.h"
#include "mail_env.h"

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <list>
#include <mutex>
#include <set>

namespace cycletest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kPasscode = "blue42";

// Polls cond every 20 ms until it holds or timeout passes; its last answer.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        if (cond())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// --- Accounts ------------------------------------------------------------------------------

struct AccountSetup {
    std::string name;  // account name (names the files and mutexes)
    std::string user;  // POP3 user
    std::string email; // the user's own address
    std::string server = "127.0.0.1";
    uint16_t smtpPort = 0;
    int serverTimeout = 5; // seconds the engine waits for a server
};

// The account as the account list holds it.
inline ruvutils::EmailAccount makeAccount(const AccountSetup& setup) {
    ruvutils::EmailAccount a;
    a.accountName = ruvutils::toCi(setup.name);
    a.pop3Account = ruvutils::toCi(setup.user);
    a.pop3Server = ruvutils::toCi(setup.server);
    a.emailAddress = ruvutils::toCi(setup.email);
    a.displayName = ruvutils::toCi(setup.name);
    a.smtpServer = ruvutils::toCi("127.0.0.1");
    a.smtpPort = ruvutils::toCi(std::to_string(setup.smtpPort));
    a.application = "Other";
    return a;
}

// Adds the account with an address database as a user's after set-up: passcode, protection
// on, the secret passcode mode, the account's own address and the given friends approved.
inline ruvutils::EmailAccount addProtectedAccount(const AccountSetup& setup,
                                                  const std::vector<std::string>& friends = {}) {
    const ruvutils::EmailAccount a = makeAccount(setup);
    ruvutils::EmailAccountSet set;
    ruvutils::loadAccountSet(set);
    set.add(a);
    if (ruvutils::saveAccountSet(set) != 1)
        throw std::runtime_error("cannot save the account list");
    ruvadb::CSentrelAdb db;
    if (ruvadb::loadAddressBook(db, setup.name) != 1)
        throw std::runtime_error("cannot make the address database");
    if (db.SetPassword(kPasscode) != ruvadb::ADB_SUCCESS)
        throw std::runtime_error("cannot set the passcode");
    db.SetAuthenticationControl(ruvadb::ADB_PROTECTION_ON);
    db.SetAuthenticationMethod(ruvadb::ADB_METHOD_SECRET);
    db.setServerTimeout(setup.serverTimeout);
    ruvadb::adbInsert(db, setup.email, ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_MANUAL, 0);
    for (const std::string& f : friends)
        ruvadb::adbInsert(db, f, ruvadb::ADB_APPROVED_ADDRESS, ruvadb::ADB_TAG_MANUAL, 0);
    ruvadb::CloseAdb(db);
    // The engine's own time-out with no account at hand.
    ruvadb::CSentrelAdb global;
    global.setServerTimeout(setup.serverTimeout);
    return a;
}

// Changes the account's address database.
inline void withAdb(const std::string& account,
                    const std::function<void(ruvadb::CSentrelAdb&)>& change) {
    ruvadb::CSentrelAdb db;
    if (ruvadb::loadAddressBook(db, account) != 1)
        throw std::runtime_error("cannot open the address database");
    change(db);
    ruvadb::CloseAdb(db);
}

// --- fetchmail -------------------------------------------------------------------------------

struct FetchResult {
    wstest::Outcome outcome;
    std::vector<std::string> subjects; // of the messages delivered in this run, in order
    std::string log() const { return outcome.out + outcome.err; }
};

// fetchmail for one account under ruv-run: it delivers through an MDA into a file of its own
// and deletes what it fetched ("nokeep").
class Fetchmail {
public:
    Fetchmail(const lsptest::MailEnv& mail, std::string tag, std::string server, uint16_t port,
              std::string user, std::string password, int timeoutSeconds = 20)
        : mail_(mail), server_(std::move(server)), port_(port), user_(std::move(user)),
          password_(std::move(password)), timeout_(timeoutSeconds),
          base_(mail.env().root() + "/fetch-" + std::move(tag)) {}

    std::string delivered() const { return base_ + ".out"; }

    // The command line; writes the control file first.
    std::vector<std::string> argv() const {
        const std::string rc = base_ + ".rc";
        {
            std::ofstream f(rc, std::ios::binary | std::ios::trunc);
            f << "set no syslog\npoll " << server_ << " service " << port_
              << " protocol pop3 auth password timeout " << timeout_ << " user \"" << user_
              << "\" password \"" << password_ << "\" is \"root\" here nokeep sslproto \"\" "
              << "mda \"/bin/sh -c 'cat >> " << delivered() << "; echo " << kSeparator << " >> "
              << delivered() << "'\"\n";
        }
        ::chmod(rc.c_str(), 0600);
        return {"fetchmail", "-f", rc, "-v", "--pidfile", base_ + ".pid"};
    }

    FetchResult run() const {
        const size_t before = subjectsSoFar().size();
        FetchResult r;
        r.outcome = mail_.run(argv(), {}, 90000);
        std::vector<std::string> all = subjectsSoFar();
        r.subjects.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())),
                          all.end());
        return r;
    }

    // The Subject of every message delivered so far.
    std::vector<std::string> subjectsSoFar() const {
        std::vector<std::string> out;
        std::istringstream in(testsupport::slurp(delivered()));
        std::string line;
        bool header = true;
        while (std::getline(in, line)) {
            if (line == kSeparator) {
                header = true;
                continue;
            }
            if (line.empty())
                header = false;
            if (header && line.compare(0, 9, "Subject: ") == 0)
                out.push_back(line.substr(9));
        }
        return out;
    }

private:
    static constexpr const char* kSeparator = "=====end=====";
    const lsptest::MailEnv& mail_;
    std::string server_;
    uint16_t port_;
    std::string user_;
    std::string password_;
    int timeout_;
    std::string base_;
};

// --- SMTP --------------------------------------------------------------------------------------

// Sends one message to the SMTP server on 127.0.0.1:port (EHLO, MAIL, RCPT, DATA, QUIT);
// true when the server accepted it.
inline bool smtpSend(uint16_t port, const std::string& from, const std::string& to,
                     const std::string& data) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = runtest::loopback(port);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return false;
    std::string buffer;
    // The code of the next reply (its last line), 0 on failure.
    auto reply = [&]() -> int {
        const auto end = Clock::now() + 10s;
        for (;;) {
            size_t start = 0;
            for (size_t nl; (nl = buffer.find("\r\n", start)) != std::string::npos;
                 start = nl + 2) {
                if (nl - start >= 4 && buffer[start + 3] == ' ') {
                    const int code = std::atoi(buffer.substr(start, 3).c_str());
                    buffer.erase(0, nl + 2);
                    return code;
                }
            }
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return 0;
            char b[2048];
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return 0;
            buffer.append(b, static_cast<size_t>(n));
        }
    };
    auto command = [&](const std::string& line) {
        return pop3test::sendAll(fd, line + "\r\n") ? reply() : 0;
    };
    std::string stuffed;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find("\r\n", pos);
        end = end == std::string::npos ? data.size() : end + 2;
        if (data[pos] == '.')
            stuffed += '.';
        stuffed.append(data, pos, end - pos);
        pos = end;
    }
    if (stuffed.size() < 2 || stuffed.compare(stuffed.size() - 2, 2, "\r\n") != 0)
        stuffed += "\r\n";
    return reply() == 220 && command("EHLO outside.test") == 250 &&
           command("MAIL FROM:<" + from + ">") == 250 && command("RCPT TO:<" + to + ">") == 250 &&
           command("DATA") == 354 && pop3test::sendAll(fd, stuffed + ".\r\n") && reply() == 250 &&
           command("QUIT") == 221;
}

// One accepted message of the SMTP server's journal.
struct Envelope {
    std::vector<std::string> rcpts; // sorted
    std::string data;
};

inline std::vector<Envelope> envelopes(const testsupport::Peers& peers) {
    std::vector<Envelope> out;
    const std::vector<std::string> datas = peers.smtpMessages();
    std::istringstream in(peers.smtpJournal());
    std::string line;
    size_t index = 0;
    while (std::getline(in, line)) {
        if (line.find("\"accepted\": true") == std::string::npos)
            continue;
        Envelope e;
        const size_t open = line.find('[', line.find("\"rcpt_tos\": ["));
        const size_t close = line.find(']', open);
        const std::string list = line.substr(open + 1, close - open - 1);
        for (size_t q = 0; (q = list.find('"', q)) != std::string::npos;) {
            const size_t end = list.find('"', q + 1);
            e.rcpts.push_back(list.substr(q + 1, end - q - 1));
            q = end + 1;
        }
        std::sort(e.rcpts.begin(), e.rcpts.end());
        if (index < datas.size())
            e.data = datas[index];
        ++index;
        out.push_back(std::move(e));
    }
    return out;
}

// The value of a header of a mail ("" when absent; folded lines are not joined).
inline std::string headerOf(const std::string& data, const std::string& name) {
    const std::string head = data.substr(0, data.find("\r\n\r\n"));
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strcasecmp(line.substr(0, name.size()).c_str(), name.c_str()) == 0)
            return ruvutils::stringTrim(line.substr(name.size() + 1));
    }
    return "";
}

// The mails the account with that own address sent (From header), from index on.
inline std::vector<Envelope> sentBy(const testsupport::Peers& peers, const std::string& email,
                                    size_t from = 0) {
    std::vector<Envelope> out;
    const std::vector<Envelope> all = envelopes(peers);
    for (size_t i = from; i < all.size(); ++i)
        if (headerOf(all[i].data, "From").find(email) != std::string::npos)
            out.push_back(all[i]);
    return out;
}

// A sender's answer to a challenge as a mail program makes it: "Re:" subject, the answer,
// then the challenge quoted (its first lines).
inline std::string replyTo(const Envelope& challenge, const std::string& from,
                           const std::string& to, const std::string& answer, int lines = 30) {
    std::string quoted;
    std::istringstream in(challenge.data.substr(challenge.data.find("\r\n\r\n") + 4));
    std::string line;
    for (int n = 0; n < lines && std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        quoted += "> " + line + "\r\n";
    }
    return runtest::mail(from, to, "Re: " + headerOf(challenge.data, "Subject"),
                         answer + "\r\n\r\n" + quoted);
}

// --- A relay onto another loopback address -------------------------------------------------

// Listens on address:<free port> and joins every connection to 127.0.0.1:target, both ways,
// until either side closes.
class Relay {
public:
    Relay(const std::string& address, uint16_t target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("Relay: cannot listen on " + address);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> g(lock_);
        for (std::thread& t : workers_)
            t.join();
        ::close(listen_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            workers_.emplace_back([this, client] { join(client); });
        }
    }
    void join(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = runtest::loopback(target_);
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            while (!stopping_) {
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(p, 2, 50) <= 0)
                    continue;
                char b[16384];
                bool ended = false;
                for (int i = 0; i < 2 && !ended; ++i) {
                    if (!p[i].revents)
                        continue;
                    const ssize_t n = ::recv(p[i].fd, b, sizeof b, 0);
                    ended = n <= 0 || !pop3test::sendAll(
                                          p[1 - i].fd, std::string_view(b, static_cast<size_t>(n)));
                }
                if (ended)
                    break;
            }
        }
        if (server >= 0)
            ::close(server);
        ::close(client);
    }

    uint16_t target_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_; // guards workers_
    std::list<std::thread> workers_;
};

// --- Logs and processes ------------------------------------------------------------------------

// The process ids of the diagnostic log's lines that contain text ("date time pid: text").
inline std::vector<long> logPids(const std::string& text) {
    std::vector<long> out;
    std::istringstream in(testsupport::slurp(ruvutils::diagnosticLogPath()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(text) == std::string::npos)
            continue;
        const size_t colon = line.find(": ");
        const size_t blank = line.rfind(' ', colon);
        if (colon == std::string::npos || blank == std::string::npos)
            continue;
        out.push_back(std::atol(line.substr(blank + 1, colon - blank - 1).c_str()));
    }
    return out;
}

inline std::string readProc(pid_t pid, const char* what) {
    return testsupport::slurp("/proc/" + std::to_string(pid) + "/" + what);
}

// A running RuvProc whose environment names this data folder; -1 when none turns up.
inline pid_t findRuvProc(const std::string& dataDir, std::chrono::milliseconds timeout = 20s) {
    const std::string mark = "RUV_DATA_DIR=" + dataDir + std::string(1, '\0');
    pid_t found = -1;
    waitUntil(
        [&] {
            DIR* d = ::opendir("/proc");
            if (!d)
                return false;
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                    continue;
                const pid_t pid = static_cast<pid_t>(std::stol(name));
                if (readProc(pid, "comm") == "RuvProc\n" &&
                    readProc(pid, "environ").find(mark) != std::string::npos) {
                    found = pid;
                    break;
                }
            }
            ::closedir(d);
            return found > 0;
        },
        timeout);
    return found;
}

// The log files of a folder and its subfolders whose text contains secret.
inline std::vector<std::string> logsHolding(const std::string& folder, const std::string& secret) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string path = it->path().string();
        if (it->is_regular_file(ec) && it->path().extension() == ".log" &&
            testsupport::slurp(path).find(secret) != std::string::npos)
            out.push_back(path);
    }
    return out;
}

} // namespace cycletest
