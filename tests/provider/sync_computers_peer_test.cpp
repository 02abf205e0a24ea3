// sync_computers_peer_test - two of the user's computers kept alike by mail: each its own data
// folder, hives, runtime folder and computer name, one Dovecot mailbox and the SMTP server
// between them, fetchmail and s-nail under ruv-run. Computer A writes to a friend, and its
// next run, due by its schedule, mails a sync point; computer B's run installs it and lets
// the friend's waiting mail through without a challenge. The point is not installed twice,
// A leaves its own sync mail on the server, and a damaged copy of it is decided as mail. Runs
// in RuvProc and in a thread of fetchmail (which loads libRuvSync.so beside libRuvLSP.so)
// both take part. Of seven points on the server the one with the oldest time stamp is
// deleted, whatever its place there.
#include "challenge_env.h"
#include "ruvutils/settings_catalog.h"
#include "sync/base64_codec.h"
#include "sync/ruvsync.h"
#include "sync/settings_store.h"
#include "sync/sync_mail.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace cycletest;
using lsptest::MailEnv;

constexpr const char* kUser = "alice";
constexpr const char* kEmail = "alice@example.test";
constexpr const char* kPassword = "pw-alice-Zx7!";
constexpr const char* kFriend = "friend@friends.test";
constexpr const char* kAccount = "Home";

// One computer: a private environment and fetchmail for the account.
class Computer {
public:
    Computer(const testsupport::Peers& peers, std::string name, bool runInThread)
        : name_(std::move(name)),
          mail_(std::make_unique<MailEnv>(peers.pop3Port(), peers.smtpPort())),
          fetch_(*mail_, name_, "127.0.0.1", peers.pop3Port(), kUser, kPassword) {
        use();
        addProtectedAccount({kAccount, kUser, kEmail, "127.0.0.1", peers.smtpPort(), 5});
        platform::RegKey product;
        if (product.open(platform::Hive::LocalMachine, settings::kProductKey) !=
                platform::kRegSuccess ||
            product.setDword(settings::kProgramType.value, runInThread ? 1 : 0) !=
                platform::kRegSuccess)
            throw std::runtime_error("cannot set the program type");
    }
    ~Computer() { ::unsetenv("RUV_COMPUTER_NAME"); }

    // Makes this the computer the test process and the programs it starts are.
    void use() const {
        const testsupport::TempEnv& e = mail_->env();
        ::setenv("RUV_DATA_DIR", e.data().c_str(), 1);
        ::setenv("RUV_HIVE_DIR", e.hive().c_str(), 1);
        ::setenv("RUV_HKLM_DIR", e.hklm().c_str(), 1);
        ::setenv("RUV_RUNTIME_DIR", e.runtime().c_str(), 1);
        ::setenv("RUV_PROGRAM_DIR", e.program().c_str(), 1);
        ::setenv("RUV_CATALOG_DIR", (e.root() + "/catalog").c_str(), 1);
        ::setenv("RUV_COMPUTER_NAME", name_.c_str(), 1);
    }

    // Synchronisation on for the account; period 4 (once, at the first decision) or 0 (never).
    void syncOn(unsigned long period) const {
        use();
        ASSERT_EQ(SetAutoSyncAccountEnabled(kAccount, 1), 1);
        ASSERT_EQ(SetAutoSyncEnabled(1), 1);
        ASSERT_EQ(SetAutoSyncAccountPeriod(kAccount, period), 1);
        ASSERT_EQ(SetAutoSyncAccountInterval(kAccount, 0), 1);
    }

    // One fetchmail session and the run it starts, to its end.
    FetchResult session() const {
        use();
        FetchResult r = fetch_.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << "\n"
                                                             << r.log();
        EXPECT_TRUE(MailEnv::waitIdle(kAccount)) << "the run ends";
        return r;
    }

    // s-nail under ruv-run sends a mail from the account's address.
    void write(uint16_t smtpPort, const std::string& to, const std::string& subject) const {
        use();
        const std::string body = mail_->env().root() + "/body.txt";
        {
            std::ofstream f(body);
            f << "See you at noon.\n";
        }
        const wstest::Outcome o = mail_->run(
            {"/bin/sh", "-c",
             "s-nail -:/ -Sv15-compat -Smta=smtp://127.0.0.1:" + std::to_string(smtpPort) +
                 " -Sfrom=" + kEmail + " -Ssmtp-auth=none -Sttycharset=utf-8 -s '" + subject +
                 "' " + to + " < " + body});
        EXPECT_EQ(o.code, 0) << o.out << o.err;
    }

    QuarantineSet quarantine() const {
        use();
        QuarantineSet q;
        (void)loadQuarantineSet(accountDataFile(toCi(kAccount), ".QDB"), q);
        return q;
    }
    std::string log() const { return testsupport::slurp(mail_->env().data() + "/Mailvane.log"); }
    std::string data() const { return mail_->env().data(); }

private:
    std::string name_;
    std::unique_ptr<MailEnv> mail_;
    Fetchmail fetch_;
};

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

bool approvedIn(const std::string& address) {
    CSentrelAdb db;
    if (loadAddressBook(db, kAccount) != 1)
        return false;
    ADB_AUTHORIZATION_CLASS cls{};
    const bool found = db.FindAddress(address, cls) == ADB_SUCCESS && cls == ADB_APPROVED_ADDRESS;
    CloseAdb(db);
    return found;
}

// aInThread, bInThread: where each computer's runs happen (a thread of fetchmail, which
// then loads libRuvSync.so, or RuvProc).
void twoComputers(bool aInThread, bool bInThread) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    o.deliver = true; // the sync mail to the account's own address reaches its mailbox
    testsupport::Peers peers(o);

    Computer b(peers, "LAPTOP", bInThread);
    Computer a(peers, "DESK", aInThread);
    a.syncOn(4);
    b.syncOn(0);

    // A writes to a friend: the SMTP watch approves him there.
    a.write(peers.smtpPort(), kFriend, "lunch");
    a.use();
    ASSERT_TRUE(waitUntil([] { return approvedIn(kFriend); }, 10s));

    // A's next run is due (the first decision of period 4) and mails a sync point.
    const size_t journal = envelopes(peers).size();
    const size_t watched = countOf(a.log(), "Adding reciptient");
    const size_t learnt = countOf(a.log(), "Checking recipient to database");
    a.session();
    // The sync mail goes from A's run to the user's own address over the engine's own
    // connections: in a thread of fetchmail too, the SMTP watch there never follows it, and
    // nobody is approved for it.
    EXPECT_EQ(countOf(a.log(), "Adding reciptient"), watched)
        << "the SMTP watch followed the sync mail\n"
        << a.log();
    EXPECT_EQ(countOf(a.log(), "Checking recipient to database"), learnt)
        << "the SMTP watch learnt the sync mail's recipient\n"
        << a.log();
    const std::vector<Envelope> mailed = sentBy(peers, kEmail, journal);
    ASSERT_EQ(mailed.size(), 1u) << a.log();
    EXPECT_EQ(mailed[0].rcpts, std::vector<std::string>{kEmail});
    const std::string syncMail = mailed[0].data;
    const std::string pointName = headerOf(syncMail, "X-RUV-Syncronization");
    ASSERT_EQ(pointName.rfind("Home.", 0), 0u) << syncMail.substr(0, 600);
    EXPECT_NE(pointName.find(".1.DESK."), std::string::npos) << pointName;
    ASSERT_TRUE(waitUntil([&] { return peers.messages(kUser).size() == 1; }, 10s));

    // A's next run leaves its own sync mail on the server and sends nothing.
    a.session();
    EXPECT_EQ(peers.messages(kUser).size(), 1u);
    EXPECT_EQ(sentBy(peers, kEmail, journal).size(), 1u);

    // The friend's mail waits, and so does a damaged copy of the sync mail.
    peers.addMessage(kUser, runtest::mail(kFriend, kEmail, "see you", "at noon\r\n"));
    std::string damaged = syncMail;
    const size_t attachment = damaged.find("filename=");
    ASSERT_NE(attachment, std::string::npos);
    const size_t inText = damaged.find("\r\n\r\n", attachment) + 200;
    damaged[inText] = damaged[inText] == 'A' ? 'B' : 'A';
    peers.addMessage(kUser, damaged);
    const size_t beforeB = envelopes(peers).size();

    // B's first run picks the point up and merges it; the friend is known there now.
    b.session();
    b.use();
    EXPECT_TRUE(approvedIn(kFriend)) << b.log();
    unsigned long count = 0;
    EXPECT_EQ(GetAutoSyncLastSystemCheckPointCount(kAccount, "DESK", &count), 1);
    EXPECT_EQ(count, 1ul);
    char text[1024] = {};
    ASSERT_EQ(GetAutoSyncLastCheckPoint(kAccount, "DESK", text, sizeof text), 1);
    EXPECT_NE(std::string(text).find(pointName), std::string::npos) << text;
    ASSERT_EQ(GetAutoSyncLastCheckPointSystem(kAccount, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "DESK");
    unsigned long when = 0;
    EXPECT_EQ(GetAutoSyncLastCheckPointTime(kAccount, &when), 1);
    EXPECT_NE(when, 0ul);
    EXPECT_EQ(countOf(b.log(), "Installed checkpoint for account [Home]"), 1u);
    EXPECT_EQ(a.log().find("Synchronisation library loaded: ") != std::string::npos, aInThread)
        << "libRuvSync.so loaded in fetchmail";
    EXPECT_EQ(b.log().find("Synchronisation library loaded: ") != std::string::npos, bInThread)
        << "libRuvSync.so loaded in fetchmail";

    // B's fetchmail receives the friend's mail; nobody was challenged.
    const FetchResult second = b.session();
    EXPECT_EQ(second.subjects, std::vector<std::string>{"see you"}) << b.log();
    EXPECT_TRUE(envelopes(peers).size() == beforeB) << "no mail sent from B";

    // The same sync mail at B's next run: not installed again, still on the server; the
    // damaged copy was decided as mail, not held as a sync point.
    EXPECT_EQ(countOf(b.log(), "Installed checkpoint for account [Home]"), 1u);
    EXPECT_EQ(GetAutoSyncLastCheckPointTime(kAccount, &count), 1);
    EXPECT_EQ(count, when);
    size_t syncMails = 0;
    for (const std::string& m : peers.messages(kUser))
        syncMails += m.find("X-RUV-Syncronization:" + pointName) != std::string::npos;
    EXPECT_EQ(syncMails, 2u) << "neither is deleted as a sync point";
    int held = 0;
    for (const MessageRecord& r : b.quarantine())
        held += r.disposition() == MessageRecord::SyncMail;
    EXPECT_EQ(held, 1) << "only the authentic sync mail is held as one";
    EXPECT_NE(b.log().find("No synchronisation point of the account in UID"), std::string::npos);
    for (const Computer* c : {&a, &b})
        EXPECT_EQ(logsHolding(c->data(), kPassword), std::vector<std::string>{})
            << "the password in a log";
}

TEST(SyncComputers, ASyncPointMailedByOneComputerIsInstalledOnTheOther) {
    {
        SCOPED_TRACE("A in RuvProc, B in a thread of fetchmail");
        twoComputers(false, true);
    }
    {
        SCOPED_TRACE("A in a thread of fetchmail, B in RuvProc");
        twoComputers(true, false);
    }
}

// Seven of A's points wait on the server, in another order than they were made; B keeps
// six ("Purge" 6 by default): the one with the oldest time stamp leaves the server.
TEST(SyncComputers, TheOldestOfSevenPointsLeavesTheServer) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    testsupport::Peers peers(o);
    Computer b(peers, "LAPTOP", false);
    Computer a(peers, "DESK", false);
    a.syncOn(0);
    b.syncOn(0);

    a.use();
    EmailAccount account = makeAccount({kAccount, kUser, kEmail, "127.0.0.1", peers.smtpPort()});
    account.pop3Password = kPassword;
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
        ruvsync::setSyncClockForTests(1767000000 + 3600 * i);
        char name[260] = {};
        ASSERT_EQ(CreateAutoSync(kAccount, name, sizeof name, 0, account), 1);
        names.push_back(name);
    }
    ruvsync::setSyncClockForTests(0);
    for (int i : {3, 0, 6, 1, 5, 2, 4}) {
        const std::string bytes = testsupport::slurp(a.data() + "/AutoSync/" + names[i]);
        ruvsync::Base64Codec codec;
        ASSERT_TRUE(codec.encode(bytes.data(), bytes.size()));
        ruvsync::SyncMail m;
        ASSERT_TRUE(ruvsync::composeSyncMail(names[i], kEmail,
                                             std::string(codec.encodedData(), codec.encodedSize()),
                                             1767000000 + 3600 * i, m));
        peers.addMessage(kUser, "Subject: " + m.subject + "\r\n" + m.header + "\r\n" + m.body);
    }

    b.session();
    auto waiting = [&] {
        std::vector<std::string> out;
        for (const std::string& message : peers.messages(kUser))
            for (const std::string& n : names)
                if (message.find("X-RUV-Syncronization:" + n + "\r\n") != std::string::npos)
                    out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> expected(names.begin() + 1, names.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_TRUE(waitUntil([&] { return waiting() == expected; }, 10s))
        << ::testing::PrintToString(waiting()) << "\n"
        << b.log();
    b.use();
    unsigned long count = 0;
    EXPECT_EQ(GetAutoSyncLastSystemCheckPointCount(kAccount, "DESK", &count), 1);
    EXPECT_EQ(count, 7ul) << "the newest was installed";
    // The next run keeps the six.
    b.session();
    EXPECT_EQ(waiting(), expected);
}

} // namespace
