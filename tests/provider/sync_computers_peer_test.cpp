// sync_computers_peer_test - two of the user's computers kept alike by mail: each its own data
// folder, hives, runtime folder and computer name, one Dovecot mailbox and the SMTP server
// between them, fetchmail and s-nail under ruv-run. Computer A writes to a friend, and its
// next run, due by its schedule, mails a sync point; computer B's run installs it and lets
// the friend's waiting mail through without a challenge. The point is not installed twice,
// A leaves its own sync mail on the server, and a damaged copy of it is decided as mail. Runs
// in RuvProc and in a thread of fetchmail (which loads libRuvSync.so beside libRuvLSP.so)
// both take part. Of seven points on the server the one with the oldest time stamp is
// deleted, whatever its place there. Idle computers mail no points: one over five due runs
// mails one, two over eight rounds none after their first exchange; the points on the wire
// hold neither the passcode nor a contact's address unless the user turned the cipher stage
// off. A long line of attachment marks under the sync subject costs a run about what a plain
// mail of its size costs.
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
    // Synchronisation on, every hour.
    void syncHourly() const {
        syncOn(1);
        ASSERT_EQ(SetAutoSyncAccountInterval(kAccount, 5), 1);
        ASSERT_EQ(SetAutoSyncAccountIntervalTime(kAccount, 1), 1);
    }
    // The next run's decision is due: the last one an hour and a minute ago.
    void makeDue() const {
        use();
        ASSERT_EQ(SetAutoSyncLastScheduleChecked(
                      kAccount, static_cast<unsigned long>(std::time(nullptr) - 3660)),
                  1);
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

// The Base64 texts that stand for text wherever it begins in an encoded stream, one for each
// offset modulo 3, without the characters it shares with its neighbours.
std::vector<std::string> base64Forms(const std::string& text) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> out;
    for (size_t k = 0; k < 3; ++k) {
        const std::string bytes = std::string(k, '\0') + text;
        const size_t groups = bytes.size() / 3; // whole groups only
        std::string encoded;
        for (size_t g = 0; g < groups; ++g) {
            const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[3 * g + i]); };
            const uint32_t v = (b(0) << 16) | (b(1) << 8) | b(2);
            for (int shift = 18; shift >= 0; shift -= 6)
                encoded += kAlphabet[(v >> shift) & 63];
        }
        out.push_back(encoded.substr(k == 0 ? 0 : 4)); // the first group holds a neighbour
    }
    return out;
}

// Where a secret shows in a mail: as it is, or Base64-encoded at any offset (line ends
// taken out first). "" when nowhere.
std::string whereShown(const std::string& mail, const std::string& secret) {
    if (mail.find(secret) != std::string::npos)
        return "in the clear";
    std::string joined;
    for (char c : mail)
        if (c != '\r' && c != '\n')
            joined += c;
    for (const std::string& form : base64Forms(secret))
        if (form.size() >= 8 && joined.find(form) != std::string::npos)
            return "Base64-encoded (" + form + ")";
    return "";
}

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
    // Encrypted by default: the friend's address does not cross the servers readable.
    EXPECT_EQ(whereShown(syncMail, kFriend), "");
    EXPECT_EQ(whereShown(syncMail, kPasscode), "");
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

// One computer, synchronisation on and due at every run, nothing happening: its first run
// mails a point, the four after it none, though each meets the sync mail of its own point.
// The point on the wire holds neither the passcode nor a contact's address (the cipher stage
// is on by default); with the cipher stage turned off, the next real change is mailed as a
// plain point that shows both, so the search above finds what it looks for.
TEST(SyncComputers, AnIdleComputerMailsOnePointOverFiveDueRuns) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    o.deliver = true; // the sync mails reach the account's own mailbox
    testsupport::Peers peers(o);
    Computer a(peers, "DESK", false);
    a.syncHourly();
    a.use();
    constexpr const char* kSecretPasscode = "Kite-Plum-47";
    {
        CSentrelAdb store;
        ASSERT_EQ(store.SetPassword(kSecretPasscode), ADB_SUCCESS);
    }
    withAdb(kAccount, [](CSentrelAdb& db) {
        ASSERT_EQ(db.InsertAddress(kFriend, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    });

    const size_t journal = envelopes(peers).size();
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        a.makeDue();
        a.session();
        EXPECT_EQ(sentBy(peers, kEmail, journal).size(), 1u) << a.log();
        ASSERT_TRUE(waitUntil([&] { return peers.messages(kUser).size() == 1; }, 10s));
    }
    EXPECT_EQ(countOf(a.log(), "No data has changed since last sync point"), 4u) << a.log();
    const std::vector<Envelope> mailed = sentBy(peers, kEmail, journal);
    ASSERT_EQ(mailed.size(), 1u);
    const std::string pointName = headerOf(mailed[0].data, "X-RUV-Syncronization");
    EXPECT_EQ(pointName.substr(pointName.size() - 4), ".esd") << pointName;
    for (const std::string& secret : {std::string(kSecretPasscode), std::string(kFriend)})
        EXPECT_EQ(whereShown(mailed[0].data, secret), "") << secret;

    // Turned off by the user: off it stays, and a real change goes out as a plain point.
    a.use();
    ASSERT_EQ(AutoSyncSetEncryption(0), 1);
    withAdb(kAccount, [](CSentrelAdb& db) {
        ASSERT_EQ(db.InsertAddress("colleague@friends.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL),
                  ADB_SUCCESS);
    });
    a.makeDue();
    a.session();
    const std::vector<Envelope> again = sentBy(peers, kEmail, journal);
    ASSERT_EQ(again.size(), 2u) << a.log();
    const std::string plainName = headerOf(again[1].data, "X-RUV-Syncronization");
    EXPECT_EQ(plainName.substr(plainName.size() - 4), ".asd") << plainName;
    EXPECT_NE(whereShown(again[1].data, kSecretPasscode), "");
    EXPECT_NE(whereShown(again[1].data, kFriend), "");
}

// Two idle computers, each due at every run, over eight rounds: A mails its point, B installs
// it and mails its own once; after that first exchange neither mails another, though each
// meets the other's and its own sync mails on the server.
TEST(SyncComputers, TwoIdleComputersStopMailingAfterTheirFirstExchange) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    o.deliver = true;
    testsupport::Peers peers(o);
    Computer b(peers, "LAPTOP", false);
    Computer a(peers, "DESK", false);
    a.syncHourly();
    b.syncHourly();
    a.use();
    withAdb(kAccount, [](CSentrelAdb& db) {
        ASSERT_EQ(db.InsertAddress(kFriend, ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL), ADB_SUCCESS);
    });

    const size_t journal = envelopes(peers).size();
    std::vector<size_t> mailedBy; // points mailed after each round
    for (int round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const Computer* c : {&a, &b}) {
            c->makeDue();
            c->session();
        }
        const size_t mailed = sentBy(peers, kEmail, journal).size();
        mailedBy.push_back(mailed);
        ASSERT_TRUE(waitUntil([&] { return peers.messages(kUser).size() == mailed; }, 10s));
    }
    b.use();
    EXPECT_TRUE(approvedIn(kFriend)) << b.log();
    ASSERT_GE(mailedBy.size(), 2u);
    EXPECT_LE(mailedBy[1], 2u) << "the first exchange: one point of each";
    for (size_t round = 2; round < mailedBy.size(); ++round)
        EXPECT_EQ(mailedBy[round], mailedBy[1]) << "a point mailed in round " << round + 1 << "\n"
                                                << a.log() << "\n"
                                                << b.log();
}

// A line of attachment marks under the sync subject, the size of a large mail: the run that
// meets it (synchronisation off, the account's keys known) ends in about the time a run takes
// over a plain mail of the same size, measured here too.
TEST(SyncComputers, AttachmentMarksUnderTheSyncSubjectCostWhatAPlainMailCosts) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    testsupport::Peers peers(o);
    Computer a(peers, "DESK", false);
    a.session(); // the first accepted login keeps the password: the account has keys
    // Growing sizes, stopped at the first that costs too much (a cost that grows with the
    // square of the size fails at the smallest in seconds, not minutes).
    for (size_t size : {size_t{256} << 10, size_t{1} << 20, size_t{4} << 20}) {
        if (::testing::Test::HasFailure())
            return;
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string line;
        while (line.size() < size)
            line += "filename=\"";
        const auto timed = [&](const std::string& subject) {
            peers.addMessage(kUser,
                             runtest::mail("stranger@else.test", kEmail, subject, line + "\r\n"));
            const auto start = Clock::now();
            a.session();
            return Clock::now() - start;
        };
        const auto plain = timed("a large plain mail");
        const size_t decidedBefore = countOf(a.log(), "No synchronisation point of the account");
        const auto marks = timed("Mailvane Synchronization - (Home.x)");
        EXPECT_EQ(countOf(a.log(), "No synchronisation point of the account"), decidedBefore + 1)
            << "the marks were looked at and the mail decided as mail\n"
            << a.log();
        EXPECT_LT(marks, 5 * plain + 1s)
            << "plain " << std::chrono::duration<double>(plain).count() << " s, marks "
            << std::chrono::duration<double>(marks).count() << " s";
    }
}

} // namespace
