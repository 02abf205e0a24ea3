// run_support - what the filtering-run tests share: an account with its address database,
// one run on a logged-in connection, readers of the files a run leaves, mails to deliver,
// and a small scripted POP3 server for the faults a real server does not make on demand.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/outward.h"
#include "engine/run/filtering_run.h"
#include "engine/run/run_pop3.h"
#include "engine/session/session.h"
#include "net/engine_socket.h"
#include "platform/files.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/ruvutils.h"
#include "support/outward_doors.h"

namespace runtest {

inline constexpr const char* kPasscode = "blue42";

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return a;
}

// A complete account on loopback servers.
inline ruvutils::EmailAccount makeAccount(const std::string& name, const std::string& user,
                                          uint16_t pop3, uint16_t smtp) {
    ruvutils::EmailAccount a;
    a.accountName = ruvutils::toCi(name);
    a.pop3Server = "127.0.0.1";
    a.pop3Port = ruvutils::toCi(std::to_string(pop3));
    a.pop3Account = ruvutils::toCi(user);
    a.emailAddress = ruvutils::toCi(user + "@example.test");
    a.displayName = ruvutils::toCi(name);
    a.smtpServer = "127.0.0.1";
    a.smtpPort = ruvutils::toCi(std::to_string(smtp));
    a.application = "Other";
    return a;
}

// The account's address database with a passcode, protection on, the secret passcode
// mode and short server time-outs; other settings as the defaults give them.
inline void prepareAdb(const ruvutils::EmailAccount& account) {
    ruvadb::CSentrelAdb db;
    ASSERT_EQ(ruvadb::loadAddressBook(db, ruvutils::view(account.accountName)), 1);
    ASSERT_EQ(db.SetPassword(kPasscode), ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.SetAuthenticationControl(ruvadb::ADB_PROTECTION_ON), ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.SetAuthenticationMethod(ruvadb::ADB_METHOD_SECRET), ruvadb::ADB_SUCCESS);
    ASSERT_EQ(db.setServerTimeout(5), ruvadb::ADB_SUCCESS);
    // The account's own address, as set-up approves it.
    ruvadb::adbInsert(db, ruvutils::view(account.emailAddress), ruvadb::ADB_APPROVED_ADDRESS,
                      ruvadb::ADB_TAG_MANUAL, 0);
    testsupport::changeTimings(
        [](engine::Timings& t) { t.popRetryDelay = std::chrono::milliseconds(20); });
}

// Opens the account's address database for a test to change settings or entries.
inline std::unique_ptr<ruvadb::CSentrelAdb> openAdb(const ruvutils::EmailAccount& account) {
    auto db = std::make_unique<ruvadb::CSentrelAdb>();
    EXPECT_EQ(ruvadb::loadAddressBook(*db, ruvutils::view(account.accountName)), 1);
    return db;
}

// Logs into the POP3 server and runs processMailbox once; -1 when the login failed.
// preload: the reads begun for the run before it logged in (none: the run begins its own).
inline int runOnce(const ruvutils::EmailAccount& account, const std::string& password,
                   const engine::FilteringRunOptions& options = {},
                   std::shared_ptr<engine::RunPreload> preload = nullptr) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(ruvutils::toCs(account.pop3Port)));
    in_addr ip{};
    ::inet_pton(AF_INET, "127.0.0.1", &ip);
    engine::EngineConnection conn;
    if (conn.open(ip.s_addr, port) != 0)
        return -1;
    std::string greeting;
    if (engine::readGreeting(conn.get(), greeting) != engine::kPopOk ||
        engine::popUser(conn.get(), ruvutils::toCs(account.pop3Account)) != engine::kPopOk ||
        engine::popPass(conn.get(), password) != engine::kPopOk)
        return -1;
    std::unique_ptr<engine::RunRecord> run(new engine::RunRecord(port, loopback(port)));
    run->account = account;
    run->account.pop3Password = password;
    run->preload = std::move(preload);
    const int result = engine::processMailbox(*run, conn.get(), options);
    EXPECT_EQ(run->ended, 1) << "the run ends the server dialogue itself";
    return result;
}

// --- Files a run leaves ---------------------------------------------------------------

inline std::string qdbPath(const ruvutils::EmailAccount& a) {
    return ruvutils::accountDataFile(a.accountName, ".QDB");
}
inline std::string rfaPath(const ruvutils::EmailAccount& a) {
    return ruvutils::accountDataFile(a.accountName, ".RFA");
}
inline std::string identityFile(const ruvutils::EmailAccount& a, std::string_view ext) {
    std::string identity;
    ruvadb::getCurrentIdentity(identity);
    return ruvutils::accountIdentityFile(a.accountName, identity, ext);
}
inline std::string delPath(const ruvutils::EmailAccount& a) {
    return identityFile(a, ".del");
}
inline std::string msgsPath(const ruvutils::EmailAccount& a) {
    return identityFile(a, ".msgs");
}

inline ruvutils::QuarantineSet quarantine(const ruvutils::EmailAccount& a) {
    ruvutils::QuarantineSet q;
    const ruvutils::LoadStatus st = ruvutils::loadQuarantineSet(qdbPath(a), q);
    EXPECT_TRUE(st == ruvutils::LoadStatus::Loaded || st == ruvutils::LoadStatus::Missing)
        << ruvutils::toString(st);
    return q;
}
inline ruvutils::RFAMap challenges(const ruvutils::EmailAccount& a) {
    ruvutils::RFAMap m;
    const ruvutils::LoadStatus st = ruvutils::loadRFAMap(rfaPath(a), m);
    EXPECT_TRUE(st == ruvutils::LoadStatus::Loaded || st == ruvutils::LoadStatus::Missing)
        << ruvutils::toString(st);
    return m;
}

// The UIDs of the message list, in order; every line must parse and (when wholeCache) name
// a whole cache file.
inline std::vector<std::string> listedUids(const ruvutils::EmailAccount& a,
                                           bool wholeCache = true) {
    std::vector<std::string> uids;
    const std::optional<std::string> text = platform::readFile(msgsPath(a));
    if (!text)
        return uids;
    std::istringstream in(*text);
    std::string line;
    int expected = 1;
    while (std::getline(in, line)) {
        int number = 0;
        unsigned long long size = 0;
        char uid[600] = "";
        EXPECT_EQ(std::sscanf(line.c_str(), "%d %llu %599s", &number, &size, uid), 3) << line;
        EXPECT_EQ(number, expected++) << line;
        EXPECT_GT(size, 0u) << line;
        if (wholeCache) {
            EXPECT_GT(engine::checkCacheFile(ruvutils::cacheFilePath(a.accountName, uid)), 0u)
                << line;
        }
        uids.push_back(uid);
    }
    return uids;
}

// Every file of the account parses. After a run that ended normally (complete), every
// approved record and every line of the message list has a whole cache file; a run
// killed part-way may leave an older message list naming a message it deleted since.
inline void expectFilesParse(const ruvutils::EmailAccount& a, bool complete = true) {
    ruvutils::QuarantineSet q = quarantine(a);
    challenges(a);
    ruvutils::QuarantineSet del;
    const ruvutils::LoadStatus st = ruvutils::loadQuarantineSet(delPath(a), del);
    EXPECT_TRUE(st == ruvutils::LoadStatus::Loaded || st == ruvutils::LoadStatus::Missing)
        << ruvutils::toString(st);
    listedUids(a, complete);
    for (const ruvutils::MessageRecord& r : q) {
        if (complete && r.disposition() == ruvutils::MessageRecord::Approved) {
            EXPECT_GT(engine::checkCacheFile(ruvutils::cacheFilePath(a.accountName, r.UID())), 0u)
                << r.UID();
        }
    }
}

inline int countDisposition(const ruvutils::QuarantineSet& q,
                            ruvutils::MessageRecord::Disposition d) {
    int n = 0;
    for (const ruvutils::MessageRecord& r : q)
        n += r.disposition() == d;
    return n;
}

// A mail as a server holds it (CR LF line ends).
inline std::string mail(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body, const std::string& extraHeaders = "") {
    static std::atomic<int> serial{0};
    std::string m = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                    "\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\nMessage-ID: <m" +
                    std::to_string(++serial) + "@test>\r\n" + extraHeaders;
    m += "\r\n" + body;
    if (m.size() < 2 || m.compare(m.size() - 2, 2, "\r\n") != 0)
        m += "\r\n";
    return m;
}

// Services that record what the run asks of the other subsystems.
class RecordingServices : public engine::Outward {
public:
    bool syncOn = false;
    int installs = 0; // pick-ups that report an installed point
    std::function<void()> onRefreshAdb;
    std::vector<std::string> calls;

    bool autoSyncEnabled(const ruvutils::EmailAccount&) override { return syncOn; }
    // What pick-ups answer once installs are used up (the test's own verdict per cache file
    // name part, else Unknown).
    std::map<std::string, engine::SyncMailDecision> verdicts;
    engine::SyncMailDecision pickupSyncMail(const ruvutils::EmailAccount&, const std::string& file,
                                            bool install) override {
        calls.push_back(std::string(install ? "pickup " : "check ") + file);
        if (install && installs > 0) {
            --installs;
            return {engine::SyncMailVerdict::Installed, "20260101000000", 1};
        }
        for (const auto& [part, decision] : verdicts)
            if (file.find(part) != std::string::npos)
                return decision;
        return {};
    }
    int purgeAutoSync(const ruvutils::EmailAccount&) override {
        calls.push_back("purge");
        return 1;
    }
    int autoSyncPurgeItems() override { return 6; }
    int autoSyncSchedule(const ruvutils::EmailAccount&) override {
        calls.push_back("schedule");
        return 1;
    }
    void progressBegin(const std::string& title) override { calls.push_back("begin " + title); }
    void progressStatus(const std::string&) override {}
    void progressStep() override {}
    void progressEnd() override { calls.push_back("end"); }
    void refreshADB() override {
        calls.push_back("refreshADB");
        if (onRefreshAdb)
            onRefreshAdb();
    }
    void refreshQDB(bool newPending) override {
        calls.push_back(std::string("refreshQDB ") + (newPending ? "1" : "0"));
    }
    void playSound(const std::string& path) override { calls.push_back("sound " + path); }

    int count(std::string_view prefix) const {
        int n = 0;
        for (const std::string& c : calls)
            n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

// Installs services for one test and restores the default afterwards.
class ServicesGuard {
public:
    explicit ServicesGuard(RecordingServices*& out) {
        auto s = std::make_shared<RecordingServices>();
        out = s.get();
        (void)engine::installOutward(std::move(s));
    }
    ~ServicesGuard() { (void)engine::installOutward(nullptr); }
    ServicesGuard(const ServicesGuard&) = delete;
    ServicesGuard& operator=(const ServicesGuard&) = delete;
};

// --- A scripted POP3 server ---------------------------------------------------------------

// Serves one mailbox to one connection at a time on a loopback port. Deletions take
// effect at a QUIT it answers "+OK" (RFC 1939 UPDATE state). Knobs make it refuse LIST,
// UIDL, DELE or QUIT, close the connection in the middle of a RETR, send more than LIST
// announced, or send slowly.
class FakePop3 {
public:
    std::atomic<bool> failList{false};
    std::atomic<bool> failUidl{false};
    std::atomic<bool> refuseDele{false};
    std::atomic<bool> refuseQuit{false};
    std::atomic<int> closeOnRetr{0}; // a message number: its RETR stops half-way and closes
    // A message number: its RETR sends padBytes of lines more than LIST announced (0: it
    // goes on until the client stops reading, 600 MB at most).
    std::atomic<int> padRetr{0};
    std::atomic<size_t> padBytes{0};
    // A message number: its RETR comes one byte every trickleMs.
    std::atomic<int> trickleRetr{0};
    std::atomic<int> trickleMs{50};
    std::atomic<int> retrDelayMs{0}; // every RETR waits this long before its reply
    // Called on the server's thread with each command line before it is answered (set it
    // before the run starts): what it does happens while the run waits for that reply.
    std::function<void(const std::string&)> onCommand;

    FakePop3() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0)
            throw std::runtime_error("FakePop3: cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("FakePop3: no pipe");
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePop3() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    FakePop3(const FakePop3&) = delete;
    FakePop3& operator=(const FakePop3&) = delete;

    uint16_t port() const { return port_; }

    void add(const std::string& uid, const std::string& text) {
        std::lock_guard<std::mutex> g(lock_);
        box_.push_back({uid, text});
    }
    // The UIDs the mailbox holds now.
    std::vector<std::string> uids() const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const Message& m : box_)
            out.push_back(m.uid);
        return out;
    }
    // Every command line received (without CR LF), PASS masked.
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> g(lock_);
        return commands_;
    }
    void clearCommands() {
        std::lock_guard<std::mutex> g(lock_);
        commands_.clear();
    }
    int count(std::string_view verb) const {
        int n = 0;
        for (const std::string& c : commands())
            n += c.compare(0, verb.size(), verb) == 0;
        return n;
    }

private:
    struct Message {
        std::string uid;
        std::string text;
    };

    void serve() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            session(fd);
            ::close(fd);
        }
    }

    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Waits ms unless the server is being stopped: false then.
    bool pause(int ms) {
        pollfd p{stop_[0], POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    // The knobs' RETR replies; false when the connection is to be closed.
    bool oddRetr(int fd, int number, const std::string& reply) {
        if (trickleRetr == number) {
            for (char c : reply)
                if (!pause(trickleMs) || !sendAll(fd, std::string_view(&c, 1)))
                    return false;
            return true;
        }
        const std::string line = std::string(78, 'z') + "\r\n";
        std::string pad;
        while (pad.size() < (padBytes == 0 ? 65536 : padBytes.load()))
            pad += line;
        const std::string_view body(reply.data(), reply.size() - 3); // without ".\r\n"
        if (!sendAll(fd, body))
            return false;
        if (padBytes != 0)
            return sendAll(fd, pad) && sendAll(fd, ".\r\n");
        for (size_t sent = 0; sent < (600u << 20); sent += pad.size())
            if (!sendAll(fd, pad))
                break;
        return false;
    }

    static std::string stuffed(const std::string& text) {
        std::string out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            size_t end = nl == std::string::npos ? text.size() : nl + 1;
            if (text[pos] == '.')
                out += '.';
            out.append(text, pos, end - pos);
            pos = end;
        }
        return out;
    }

    void session(int fd) {
        std::vector<Message> view;
        {
            std::lock_guard<std::mutex> g(lock_);
            view = box_;
        }
        std::vector<bool> marked(view.size(), false);
        sendAll(fd, "+OK fake POP3 ready\r\n");
        std::string buffer;
        char chunk[4096];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0 || p[1].revents)
                return;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t eol;
            while ((eol = buffer.find("\r\n")) != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 2);
                if (!command(fd, line, view, marked))
                    return;
            }
        }
    }

    // One command; false when the connection is to be closed.
    bool command(int fd, const std::string& line, std::vector<Message>& view,
                 std::vector<bool>& marked) {
        std::string verb = line.substr(0, line.find(' '));
        for (char& c : verb)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        {
            std::lock_guard<std::mutex> g(lock_);
            commands_.push_back(verb == "PASS" ? "PASS ****" : line);
        }
        if (onCommand)
            onCommand(line);
        int number = 0;
        if (line.size() > verb.size())
            number = std::atoi(line.c_str() + verb.size() + 1);
        const bool valid = number >= 1 && number <= static_cast<int>(view.size()) &&
                           !marked[static_cast<size_t>(number - 1)];
        if (verb == "USER" || verb == "PASS" || verb == "NOOP") {
            sendAll(fd, "+OK\r\n");
        } else if (verb == "LIST" || verb == "UIDL") {
            if ((verb == "LIST" && failList) || (verb == "UIDL" && failUidl)) {
                sendAll(fd, "-ERR not now\r\n");
                return true;
            }
            std::string r = "+OK\r\n";
            for (size_t i = 0; i < view.size(); ++i)
                if (!marked[i])
                    r += std::to_string(i + 1) + " " +
                         (verb == "LIST" ? std::to_string(view[i].text.size()) : view[i].uid) +
                         "\r\n";
            sendAll(fd, r + ".\r\n");
        } else if (verb == "TOP" && valid) {
            const std::string& t = view[static_cast<size_t>(number - 1)].text;
            size_t end = t.find("\r\n\r\n");
            std::string head = end == std::string::npos ? t : t.substr(0, end + 2);
            sendAll(fd, "+OK\r\n" + stuffed(head) + "\r\n.\r\n");
        } else if (verb == "RETR" && valid) {
            const std::string& t = view[static_cast<size_t>(number - 1)].text;
            std::string r = "+OK " + std::to_string(t.size()) + " octets\r\n" + stuffed(t);
            if (closeOnRetr == number) {
                sendAll(fd, r.substr(0, r.size() / 2));
                return false;
            }
            if (retrDelayMs > 0 && !pause(retrDelayMs))
                return false;
            if (padRetr == number || trickleRetr == number)
                return oddRetr(fd, number, r + ".\r\n");
            sendAll(fd, r + ".\r\n");
        } else if (verb == "DELE" && valid) {
            if (refuseDele) {
                sendAll(fd, "-ERR not deleted\r\n");
                return true;
            }
            marked[static_cast<size_t>(number - 1)] = true;
            sendAll(fd, "+OK marked\r\n");
        } else if (verb == "RSET") {
            std::fill(marked.begin(), marked.end(), false);
            sendAll(fd, "+OK\r\n");
        } else if (verb == "QUIT") {
            if (refuseQuit) {
                sendAll(fd, "-ERR some deleted messages not removed\r\n");
                return false;
            }
            std::lock_guard<std::mutex> g(lock_);
            for (size_t i = 0; i < view.size(); ++i)
                if (marked[i])
                    std::erase_if(box_, [&](const Message& m) { return m.uid == view[i].uid; });
            sendAll(fd, "+OK bye\r\n");
            return false;
        } else {
            sendAll(fd, "-ERR no such command or message\r\n");
        }
        return true;
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex lock_; // guards box_ and commands_
    std::vector<Message> box_;
    std::vector<std::string> commands_;
};

} // namespace runtest
