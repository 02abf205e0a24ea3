// session_support - what the mail session tests share: accounts, cached messages, and a
// small driver that plays the provider's part around one session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/session/session.h"
#include "platform/files.h"
#include "ruvutils/ruvutils.h"

namespace sessiontest {

inline sockaddr_in loopback(uint16_t port = 110, const char* ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A complete, enabled account on the loopback server.
inline ruvutils::EmailAccount makeAccount(const std::string& name, const std::string& user,
                                          const std::string& server = "127.0.0.1") {
    ruvutils::EmailAccount a;
    a.accountName = ruvutils::toCi(name);
    a.pop3Server = ruvutils::toCi(server);
    a.pop3Account = ruvutils::toCi(user);
    a.emailAddress = ruvutils::toCi(user + "@example.test");
    a.smtpServer = ruvutils::toCi(server);
    a.application = "Other";
    return a;
}

inline void saveAccounts(const std::vector<ruvutils::EmailAccount>& list) {
    ruvutils::EmailAccountSet set;
    for (const ruvutils::EmailAccount& a : list)
        set.add(a);
    ASSERT_TRUE(ruvutils::saveAccountSet(set));
}

inline ruvutils::EmailAccount storedAccount(const std::string& name) {
    ruvutils::EmailAccountSet set;
    EXPECT_EQ(ruvutils::loadAccountSet(set), 1);
    const ruvutils::EmailAccount* a = set.findByAccountName(ruvutils::toCi(name));
    return a ? *a : ruvutils::EmailAccount();
}

// The server's RETR reply for a message, as a run caches it.
inline std::string cachedReply(std::string_view message) {
    std::string stuffed;
    size_t pos = 0;
    while (pos < message.size()) {
        size_t nl = message.find('\n', pos);
        size_t end = nl == std::string_view::npos ? message.size() : nl + 1;
        if (message[pos] == '.')
            stuffed += '.';
        stuffed.append(message.substr(pos, end - pos));
        pos = end;
    }
    if (!stuffed.empty() && stuffed.back() != '\n')
        stuffed += "\r\n";
    return "+OK " + std::to_string(message.size()) + " octets\r\n" + stuffed + ".\r\n";
}

// Approves messages for an account as a run does: a cache file each and approved
// records in the quarantine file (kept across calls).
inline void
approve(const ruvutils::EmailAccount& account, const std::string& uid, std::string_view message,
        ruvutils::MessageRecord::Disposition disposition = ruvutils::MessageRecord::Approved) {
    const std::string qdb = ruvutils::accountDataFile(account.accountName, ".QDB");
    ruvutils::QuarantineSet q;
    ASSERT_NE(ruvutils::loadQuarantineSet(qdb, q), ruvutils::LoadStatus::Damaged);
    ruvutils::MessageRecord r(uid);
    r.disposition(disposition);
    q.remove(uid);
    q.add(r);
    ASSERT_TRUE(ruvutils::saveQuarantineSet(qdb, q));
    ASSERT_TRUE(platform::writeFileAtomic(ruvutils::cacheFilePath(account.accountName, uid),
                                          cachedReply(message)));
}

// Plays the provider around one POP3 session: sends go through processSendBuffer,
// receives through processPreRecv; "server" replies are handed in by the test.
class Driver {
public:
    explicit Driver(uint16_t type = engine::kSessionPop3, sockaddr_in server = loopback())
        : session(new engine::SENTRELCONTEXT(7, type, ntohs(server.sin_port), server)) {
        session->resetLoginState();
    }

    // Sends bytes; returns the result of processSendBuffer. What reached the "server" is
    // appended to toServer.
    int send(std::string_view data) {
        int r = session->processSendBuffer(data);
        toServer += r == 0 ? std::string(data) : session->takeServerBytes();
        return r;
    }
    // The server answers.
    void server(std::string_view reply) {
        session->processPostRecv(reply);
        toServer += session->takeServerBytes();
    }
    // Everything the session has for the mail program, read in receives of size bytes.
    std::string receive(size_t size = 4096, DWORD flags = 0) {
        std::string out;
        std::string buf(size, '\0');
        while (session->replyMode != 0) {
            WSABUF b{static_cast<ULONG>(size), buf.data()};
            DWORD got = 0, f = flags;
            if (session->processPreRecv(&b, 1, &got, &f) != 1)
                break;
            out.append(buf.data(), got);
            if (got == 0)
                break;
        }
        return out;
    }
    // One command answered locally: its reply.
    std::string command(std::string_view line) {
        EXPECT_EQ(send(line), 1) << line;
        return receive();
    }
    // USER and PASS through the server (the forwarded path), answered "+OK".
    void serverLogin(const std::string& user, const std::string& pass) {
        EXPECT_EQ(send("USER " + user + "\r\n"), 0);
        server("+OK\r\n");
        EXPECT_EQ(send("PASS " + pass + "\r\n"), 0);
        server("+OK Logged in.\r\n");
        EXPECT_EQ(session->loggedIn, 1);
    }

    std::unique_ptr<engine::SENTRELCONTEXT> session;
    std::string toServer;
};

} // namespace sessiontest
