// front_mail_peer_test - real mail clients run unchanged through the two-provider chain.
//
// fetchmail against Dovecot and s-nail against the SMTP server, each run
// alone and under ruv-run with the pass-through layer: the same mail arrives.
// (The mail protection itself comes with the provider; here the chain must
// simply carry every byte.)
#include "platform/winsock/front_support.h"
#include "support/peers.h"
#include "support/tempenv.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using wstest::Outcome;

// Mail text without the lines made afresh on every run (dates, message ids,
// the trace fetchmail adds with its time), folded lines included.
std::string stable(const std::string& mail) {
    std::string out;
    bool dropping = false;
    size_t pos = 0;
    while (pos < mail.size()) {
        size_t end = mail.find('\n', pos);
        end = end == std::string::npos ? mail.size() : end + 1;
        std::string line = mail.substr(pos, end - pos);
        bool folded = !line.empty() && (line[0] == '\t' || line[0] == ' ');
        if (!folded)
            dropping = line.rfind("Message-ID:", 0) == 0 || line.rfind("Date:", 0) == 0 ||
                       line.rfind("Received:", 0) == 0;
        if (!dropping)
            out += line;
        pos = end;
    }
    return out;
}

class FrontMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_.layered();
        ::mkdir(home().c_str(), 0700);
    }

    // A home of the test's own for the mail programs, so that no file of the
    // machine's user (a .mailrc, a .netrc) changes what they do.
    std::string home() const { return env_.root() + "/home"; }
    wstest::EnvChanges programEnv() const {
        return {{"HOME", home()}, {"FETCHMAILHOME", home()}, {"MAILRC", "/dev/null"}};
    }

    std::string file(const std::string& name, const std::string& text, mode_t mode = 0600) {
        std::string path = env_.root() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    testsupport::TempEnv env_;
    wstest::TestCatalogue catalogue_{env_};
};

TEST_F(FrontMailTest, FetchmailGetsTheSameMail) {
    testsupport::PeersOptions options;
    options.popUsers = {{"alice", "secret"}};
    testsupport::Peers peers(options);
    for (int i = 1; i <= 3; ++i) {
        std::string body;
        for (int line = 0; line < i * 400; ++line)
            body += "line " + std::to_string(line) + " " + std::string(64, 'x') + "\r\n";
        peers.addMessage("alice",
                         "From: bob@example.com\r\nTo: alice@example.com\r\nSubject: note " +
                             std::to_string(i) + "\r\n\r\n.starts with a dot\r\n" + body);
    }
    auto fetch = [&](bool fronted, const std::string& tag) {
        std::string out = env_.root() + "/" + tag + ".mbox";
        std::string rc =
            file(tag + ".rc", "set no bouncemail\n"
                              "poll 127.0.0.1 service " +
                                  std::to_string(peers.pop3Port()) +
                                  " protocol pop3 user \"alice\" password \"secret\" sslproto \"\" "
                                  "keep mda \"/bin/sh -c 'cat >> " +
                                  out + "'\"\n");
        // fetchmail's lock in a file of the test's own: as root it keeps it in
        // /var/run, where a fetchmail started beside this one (another test, or
        // a copy of this one) holds it, and then it refuses to start.
        std::string base = env_.root() + "/" + tag;
        std::vector<std::string> argv = {"fetchmail",   "-f",          rc,
                                         "-i",          base + ".ids", "--pidfile",
                                         base + ".pid", "--nodetach",  "--nosyslog"};
        Outcome o = fronted ? wstest::runFronted(catalogue_, argv, programEnv())
                            : wstest::runPlain(catalogue_, argv, programEnv());
        EXPECT_EQ(o.ending(), "exit 0") << tag << ": " << o.err;
        return testsupport::slurp(out);
    };
    std::string plain = fetch(false, "plain");
    catalogue_.takeLog();
    std::string fronted = fetch(true, "fronted");
    ASSERT_NE(plain.find("Subject: note 3"), std::string::npos) << plain.substr(0, 300);
    EXPECT_NE(plain.find("Received:"), std::string::npos);
    EXPECT_TRUE(stable(plain) == stable(fronted)) << "the mail fetched through the chain differs";
    EXPECT_EQ(plain.size(), fronted.size());
    std::vector<std::string> log = catalogue_.takeLog();
    EXPECT_EQ(wstest::countPrefix(log, "connect " + std::to_string(peers.pop3Port())), 1u);
}

TEST_F(FrontMailTest, SnailSendsTheSameMail) {
    testsupport::PeersOptions options;
    options.smtp = true;
    testsupport::Peers peers(options);
    std::string body = file("body.txt", "first line\n.a line with a dot\nlast line\n");
    std::string script =
        file("send.sh",
             "s-nail -n -S v15-compat -S mta=smtp://127.0.0.1:$1 -S smtp-auth=none "
             "-r sender@example.com -s 'through the chain' rcpt@example.com < $2\n",
             0700);
    std::vector<std::string> argv = {"/usr/bin/bash", script, std::to_string(peers.smtpPort()),
                                     body};
    Outcome plain = wstest::runPlain(catalogue_, argv, programEnv());
    ASSERT_EQ(plain.ending(), "exit 0") << plain.err;
    catalogue_.takeLog();
    Outcome fronted = wstest::runFronted(catalogue_, argv, programEnv());
    ASSERT_EQ(fronted.ending(), "exit 0") << fronted.err;
    std::vector<std::string> got = peers.smtpMessages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(".a line with a dot"), std::string::npos) << got[0];
    EXPECT_TRUE(stable(got[0]) == stable(got[1])) << got[0].substr(0, 500) << "\n----\n"
                                                  << got[1].substr(0, 500);
    std::vector<std::string> log = catalogue_.takeLog();
    EXPECT_EQ(wstest::countPrefix(log, "connect " + std::to_string(peers.smtpPort())), 1u);
}

} // namespace
