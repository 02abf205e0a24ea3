// The account list file, account lookups by server address, account names and per-account files.
#include "ruvutils/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <sys/stat.h>

#include "platform/files.h"
#include "ruvutils/binio.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/net.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

uint32_t ip(const char* dotted) {
    return ::inet_addr(dotted);
}

EmailAccount makeAccount(const char* name, const char* server, const char* user) {
    EmailAccount a;
    a.accountName = name;
    a.pop3Server = server;
    a.pop3Account = user;
    a.emailAddress = toCi(std::string(user) + "@example.com");
    a.smtpServer = server;
    a.application = "Thunderbird";
    return a;
}

EmailAccountSet oddSet() {
    EmailAccountSet s;
    EmailAccount a = makeAccount("pop.example.com[alice]", "pop.example.com", "alice");
    a.pop3Password = std::string("p\0ss\xff\"\n", 7);
    a.smtpPassword = "s3cret";
    a.smtpAccount = "alice";
    a.displayName = toCi(std::string("Alice \xc3\xa9 \r\n", 10));
    a.smtpAuthMode = "2";
    a.autoUpdate = true;
    a.enabled = false;
    a.keepDisabled = true;
    s.add(a);
    EmailAccount empty; // every text empty but the defaults
    empty.pop3Port.clear();
    empty.smtpPort.clear();
    s.add(empty);
    EmailAccount big = makeAccount("big", "b", "c");
    big.displayName = toCi(std::string(ruvutils::kMaxAccountFieldBytes, 'd'));
    big.pop3Password = std::string(ruvutils::kMaxAccountFieldBytes, 'p');
    s.add(big);
    return s;
}

struct AccountList : ::testing::Test {
    testsupport::TempEnv env;
    std::string path() const { return accountListPath(); }
};

TEST_F(AccountList, RoundTripKeepsEveryField) {
    EmailAccountSet s = oddSet();
    ASSERT_EQ(saveAccountSet(s), 1);
    EXPECT_EQ(path(), env.data() + "/accounts.dat");
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EmailAccountSet back;
    ASSERT_EQ(loadAccountSet(back), 1);
    ASSERT_EQ(back._size(), 3u);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), back.begin()));
    EXPECT_EQ(back.accounts[0].pop3Password, std::string("p\0ss\xff\"\n", 7));
    EXPECT_FALSE(back.accounts[0].enabled);
    EXPECT_TRUE(back.accounts[0].keepDisabled);
    // The passwords never reach the log.
    EXPECT_EQ(testsupport::slurp(diagnosticLogPath()).find("s3cret"), std::string::npos);
}

TEST_F(AccountList, MissingListLoadsEmptyAndReportsIt) {
    EmailAccountSet s = oddSet();
    EXPECT_EQ(loadAccountSet(s), 0);
    EXPECT_EQ(s._size(), 0u);
    EXPECT_EQ(loadAccountSet(path(), s), LoadStatus::Missing);
}

TEST_F(AccountList, DamagedFilesAreRefusedWhole) {
    std::string good;
    EmailAccountSet small;
    small.add(makeAccount("a", "pop.a", "u"));
    ASSERT_TRUE(encodeAccountSet(small, good));
    std::vector<std::string> damaged;
    for (size_t n = 0; n < good.size(); ++n)
        damaged.push_back(good.substr(0, n));
    for (size_t i = 0; i < good.size(); ++i) {
        std::string b = good;
        b[i] = static_cast<char>(b[i] ^ (0x80 >> (i % 8)));
        damaged.push_back(b);
    }
    damaged.push_back(good + "!");
    std::string body = good.substr(8, good.size() - 12);
    damaged.push_back(ruvutils::sealFile(ruvutils::kMagicAccounts, 2, body));
    damaged.push_back(ruvutils::sealFile(ruvutils::kMagicQuarantine, 1, body));
    damaged.push_back(ruvutils::sealFile(ruvutils::kMagicAccounts, 1, body + "x"));
    std::string badFlag = body;
    badFlag[badFlag.size() - 1] = 2; // keepDisabled must be 0 or 1
    damaged.push_back(ruvutils::sealFile(ruvutils::kMagicAccounts, 1, badFlag));
    for (uint32_t count : {0xFFFFFFFFu, 10001u, 5000u, 2u}) {
        ruvutils::ByteWriter w;
        w.u32(count);
        w.buffer() += body.substr(4);
        damaged.push_back(ruvutils::sealFile(ruvutils::kMagicAccounts, 1, w.buffer()));
    }
    ruvutils::ByteWriter longField;
    longField.u32(1);
    longField.u32(ruvutils::kMaxAccountFieldBytes + 1);
    longField.buffer() += std::string(ruvutils::kMaxAccountFieldBytes + 200, 'x');
    damaged.push_back(ruvutils::sealFile(ruvutils::kMagicAccounts, 1, longField.buffer()));

    for (size_t i = 0; i < damaged.size(); ++i) {
        EmailAccountSet s = oddSet();
        std::string why;
        EXPECT_FALSE(decodeAccountSet(damaged[i], s, why)) << "case " << i;
        EXPECT_TRUE(std::equal(s.begin(), s.end(), oddSet().begin())) << "case " << i;
    }
}

TEST_F(AccountList, DamagedListIsNeitherLoadedNorWrittenOver) {
    ASSERT_EQ(saveAccountSet(oddSet()), 1);
    std::string bytes = testsupport::slurp(path());
    bytes[bytes.size() / 2] ^= 1;
    ASSERT_TRUE(platform::writeFileAtomic(path(), bytes));

    EmailAccountSet s;
    s.add(makeAccount("mine", "x", "y"));
    EXPECT_EQ(loadAccountSet(s), 0);
    ASSERT_EQ(s._size(), 1u); // unchanged
    EXPECT_EQ(loadAccountSet(path(), s), LoadStatus::Damaged);
    std::string log = testsupport::slurp(diagnosticLogPath());
    EXPECT_NE(log.find("Account list"), std::string::npos);
    EXPECT_NE(log.find("checksum mismatch"), std::string::npos) << log;

    // An ordinary save does not replace it, nor does deleting by an empty set.
    EXPECT_EQ(saveAccountSet(s), 0);
    EXPECT_EQ(saveAccountSet(EmailAccountSet()), 0);
    EXPECT_EQ(testsupport::slurp(path()), bytes);

    // A set the user confirmed replaces it; the damaged file is kept aside.
    EXPECT_EQ(saveAccountSet(s, AccountSave::ReplaceDamaged), 1);
    EXPECT_EQ(testsupport::slurp(path() + ".damaged"), bytes);
    EmailAccountSet back;
    ASSERT_EQ(loadAccountSet(back), 1);
    ASSERT_EQ(back._size(), 1u);
    EXPECT_EQ(back.accounts[0].accountName, "mine");
}

TEST_F(AccountList, EmptySetDeletesTheFile) {
    ASSERT_EQ(saveAccountSet(oddSet()), 1);
    EXPECT_EQ(saveAccountSet(EmailAccountSet()), 1);
    EXPECT_FALSE(platform::fileExists(path()));
}

TEST_F(AccountList, OverlongFieldFailsTheSaveAndKeepsTheOldFile) {
    ASSERT_EQ(saveAccountSet(oddSet()), 1);
    std::string before = testsupport::slurp(path());
    EmailAccountSet s = oddSet();
    s.accounts[0].smtpPassword = std::string(ruvutils::kMaxAccountFieldBytes + 1, 'z');
    EXPECT_EQ(saveAccountSet(s), 0);
    EXPECT_EQ(testsupport::slurp(path()), before);
    EXPECT_EQ(testsupport::slurp(diagnosticLogPath()).find("zzzz"), std::string::npos);
}

TEST(EmailAccount, CompleteAndClear) {
    EmailAccount a = makeAccount("n", "s", "u");
    EXPECT_TRUE(a.isComplete());
    for (cistring EmailAccount::*field :
         {&EmailAccount::pop3Server, &EmailAccount::pop3Account, &EmailAccount::emailAddress,
          &EmailAccount::smtpServer, &EmailAccount::accountName}) {
        EmailAccount b = a;
        (b.*field).clear();
        EXPECT_FALSE(b.isComplete());
    }
    a.pop3Password = "secret";
    a.enabled = false;
    a.clear();
    EXPECT_EQ(a, EmailAccount());
    EXPECT_TRUE(a.pop3Password.empty());
    EXPECT_EQ(a.pop3Port, "110");
}

TEST(EmailAccountSet, FindByAddressMatchesDottedQuadsAndNames) {
    EmailAccountSet s;
    EmailAccount dotted = makeAccount("dotted", "192.0.2.10", "bob");
    dotted.smtpServer = "192.0.2.25";
    s.add(dotted);
    EmailAccount local = makeAccount("local", "localhost", "Alice");
    local.smtpServer = "127.0.0.1";
    s.add(local);
    // A name that does not resolve matches nothing (and stops nothing); kept
    // last so that only the lookups that miss ask the resolver about it.
    EmailAccount unresolvable = makeAccount("gone", "no-such-host.invalid", "zed");
    unresolvable.smtpServer.clear();
    s.add(unresolvable);
    EXPECT_EQ(s.findByIP(ip("192.0.2.99")), nullptr);
    EXPECT_EQ(s.findByNameAndIP("zed", ip("192.0.2.99")), nullptr);

    EXPECT_EQ(s.findByNameAndIP("bob", ip("192.0.2.10")), &s.accounts[0]);
    EXPECT_EQ(s.findByNameAndIP("BOB", ip("192.0.2.10")), &s.accounts[0]);
    EXPECT_EQ(s.findByNameAndIP("carol", ip("192.0.2.10")), nullptr);
    EXPECT_EQ(s.findByNameAndIP("bob", ip("192.0.2.11")), nullptr);
    EXPECT_EQ(s.findByNameAndIP("alice", ip("127.0.0.1")), &s.accounts[1]); // "localhost"
    EXPECT_EQ(s.findByIP(ip("127.0.0.1")), &s.accounts[1]);
    EXPECT_EQ(s.findByIP(ip("192.0.2.25")), nullptr); // an SMTP address only
    EXPECT_EQ(s.findByIP(0), nullptr);
    EXPECT_EQ(s.findBySMTPIP(ip("192.0.2.25")), &s.accounts[0]);
    EXPECT_EQ(s.findBySMTPIP(ip("127.0.0.1")), &s.accounts[1]);
    EXPECT_EQ(s.findByNameAndSMTPIP("bob", ip("192.0.2.25")), &s.accounts[0]);
    EXPECT_EQ(s.findByNameAndSMTPIP("alice", ip("192.0.2.25")), nullptr);
    EXPECT_EQ(s.findByNameAndSMTPIP("", ip("192.0.2.25")), nullptr);

    EXPECT_EQ(s.findByAccountName("LOCAL"), &s.accounts[1]);
    EXPECT_EQ(s.findByAccountName("nope"), nullptr);
    EmailAccount like;
    like.accountName = "Dotted";
    like.application = "thunderbird";
    EXPECT_EQ(s.locate(like), &s.accounts[0]);
    like.application = "mailx";
    EXPECT_EQ(s.locate(like), nullptr);
}

TEST(AccountNames, UniqueNamesAcrossApplications) {
    EmailAccountSet s;
    s.add(makeAccount("s[j]", "s", "j"));
    EXPECT_EQ(IsUniqueAccountName(s, "S[J]", "Thunderbird"), 0);
    EXPECT_EQ(IsUniqueAccountName(s, "s[j]", "mailx"), 0); // the name alone names the files
    EXPECT_EQ(IsUniqueAccountName(s, "s[k]", "Thunderbird"), 1);

    EmailAccount second = makeAccount("s[j]", "s", "j");
    ASSERT_EQ(MakeUniqueAccountName(s, second, "mailx"), 1);
    EXPECT_EQ(second.accountName, "s[j] (mailx)");
    s.add(second);

    EmailAccount third = makeAccount("s[j]", "s", "j");
    ASSERT_EQ(MakeUniqueAccountName(s, third, "mailx"), 1);
    EXPECT_EQ(third.accountName, "s[j] (2)");
    s.add(third);

    EmailAccount fourth = makeAccount("s[j]", "s", "j");
    ASSERT_EQ(MakeUniqueAccountName(s, fourth, ""), 1);
    EXPECT_EQ(fourth.accountName, "s[j] (3)");

    EmailAccount unnamed;
    EXPECT_EQ(MakeUniqueAccountName(s, unnamed, "mailx"), 0);
    EXPECT_TRUE(unnamed.accountName.empty());
}

TEST(AccountNames, MakeUniqueFailsWhenEveryCandidateIsTaken) {
    EmailAccountSet s;
    s.add(makeAccount("n", "s", "u"));
    s.add(makeAccount("n (app)", "s", "u"));
    for (int i = 2; i <= 999; ++i)
        s.add(makeAccount(("n (" + std::to_string(i) + ")").c_str(), "s", "u"));
    EmailAccount a = makeAccount("n", "s", "u");
    EXPECT_EQ(MakeUniqueAccountName(s, a, "app"), 0);
    EXPECT_EQ(a.accountName, "n");
}

TEST(AccountNames, UpdateEmailAccountReportsChanges) {
    EmailAccountSet s;
    EmailAccount a = makeAccount("n", "s", "u");
    EXPECT_EQ(updateEmailAccount(s, a), 1); // added
    EXPECT_EQ(s._size(), 1u);
    EXPECT_EQ(updateEmailAccount(s, a), 0); // nothing new
    a.pop3Password = "new";
    EXPECT_EQ(updateEmailAccount(s, a), 1);
    EXPECT_EQ(s.accounts[0].pop3Password, "new");
    a.application = "mailx"; // another pair: a new entry
    EXPECT_EQ(updateEmailAccount(s, a), 1);
    EXPECT_EQ(s._size(), 2u);
}

TEST(AccountFiles, RemoveTempFilesTakesOnlyThisAccountsTemporaryFiles) {
    testsupport::TempEnv env;
    auto touch = [](const std::string& p) {
        ASSERT_FALSE(p.empty());
        std::ofstream(p) << "x";
    };
    const cistring a = "pop.example.com[al/../ice]";
    const cistring longer = "pop.example.com[al/../ice]2";
    const std::vector<std::string> gone = {
        accountDataFile(a, ".QDB"),
        accountDataFile(a, ".RFA"),
        accountIdentityFile(a, "me@host", ".del"),
        accountIdentityFile(a, "me@host", ".msgs"),
        accountIdentityFile(a, "me@host", ".uidl"),
        cacheFilePath(a, "UID+1"),
        cacheFilePath(a, "UID 2"),
    };
    const std::vector<std::string> kept = {
        accountDataFile(a, ".adb"),      accountDataFile(longer, ".QDB"),
        accountDataFile(longer, ".RFA"), accountIdentityFile(longer, "me@host", ".del"),
        cacheFilePath(longer, "UID+1"),  env.data() + "/ruv.adb",
        env.data() + "/Mailvane.log",
    };
    for (const auto& p : gone)
        touch(p);
    for (const auto& p : kept)
        touch(p);
    EmailAccount acct;
    acct.accountName = a;
    acct.removeTempFiles();
    for (const auto& p : gone)
        EXPECT_FALSE(platform::fileExists(p)) << p;
    for (const auto& p : kept)
        EXPECT_TRUE(platform::fileExists(p)) << p;

    EmailAccount unnamed; // no name: nothing to match, nothing removed
    unnamed.removeTempFiles();
    for (const auto& p : kept)
        EXPECT_TRUE(platform::fileExists(p)) << p;
}

TEST(AccountFiles, NamesStayInsideTheDataFolder) {
    testsupport::TempEnv env;
    const std::string dir = env.data() + "/";
    for (const char* name : {"../../etc/passwd", "/abs", "..", ".", "a\\b", "x\ny"}) {
        for (const std::string& p :
             {accountDataFile(name, ".QDB"), accountIdentityFile(name, "../id", ".del"),
              cacheFilePath(name, "../../uid")}) {
            ASSERT_EQ(p.compare(0, dir.size(), dir), 0) << p;
            std::string leaf = p.substr(dir.size());
            EXPECT_EQ(leaf.find('/'), std::string::npos) << p;
            EXPECT_NE(leaf[0], '.') << p;
            EXPECT_LE(leaf.size(), 255u) << p;
        }
    }
    EXPECT_EQ(accountDataFile("", ".QDB"), "");
    EXPECT_EQ(cacheFilePath("a", ""), "");
    // Unique ids that differ only in punctuation keep apart.
    EXPECT_NE(cacheFilePath("a", "ab+c"), cacheFilePath("a", "ab/c"));
    EXPECT_NE(cacheFilePath("a", "ab+c"), cacheFilePath("a", "abc"));
    EXPECT_LE(cacheFilePath("a", std::string(511, '+')).size() - dir.size(), 255u);
    EXPECT_EQ(accountDataFile("acct", ".QDB"), dir + "acct.QDB");
}

TEST(AccountFiles, GetSentrelPath) {
    testsupport::TempEnv env;
    std::string p;
    ASSERT_EQ(getSentrelPath(p), 1);
    EXPECT_EQ(p, env.data());
    char buf[260];
    ASSERT_EQ(getSentrelPath(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), env.data());
    char tiny[4] = "xyz";
    EXPECT_EQ(getSentrelPath(tiny, sizeof tiny), 0);
    EXPECT_EQ(tiny[0], '\0');
}

TEST(LookupHostIP, DottedTextNamesAndFailures) {
    EXPECT_EQ(lookupHostIP("192.0.2.1"), std::vector<uint32_t>{ip("192.0.2.1")});
    std::vector<uint32_t> local = lookupHostIP("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), ip("127.0.0.1")), local.end());
    EXPECT_TRUE(lookupHostIP("").empty());
    EXPECT_TRUE(lookupHostIP(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(lookupHostIP("no-such-host.invalid").empty());
    EXPECT_TRUE(lookupHostIP(std::string("local\0host", 10)).empty());
    EXPECT_TRUE(lookupHostIP(std::string(300, 'a')).empty());
}

TEST(LookupHostIP, ParseDottedQuad) {
    struct Case {
        const char* text;
        const char* want; // null: refused
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.1.2.3", "10.1.2.3"},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.4 ", nullptr},
        {" 1.2.3.4", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"1234.1.1.1", nullptr},
        {"", nullptr},
        {"localhost", nullptr},
    };
    for (const Case& c : cases) {
        auto got = parseDottedQuad(c.text);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, ip(c.want)) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
}

} // namespace
