// challenge_cycle_peer_test - the whole challenge-and-reply cycle as a user meets it: fetchmail
// under ruv-run against Dovecot and the SMTP server, filtering runs started by its sessions
// (in RuvProc or in a thread of fetchmail), replies sent back through SMTP, servers that stall
// or refuse the run, two accounts at once, and no password where another process can read it.
#include "challenge_env.h"
#include "dialogs/client/fake_handler.h"
#include "dialogs/client/request_server.h"
#include "ruvutils/settings_catalog.h"
#include "support/peers_environment.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace cycletest;
using lsptest::MailEnv;

constexpr const char* kBob = "bob@outside.test";
constexpr const char* kCarol = "carol@outside.test";
constexpr const char* kFriend = "friend@friends.test";

std::string password(const std::string& user) {
    return "pw-" + user + "-Qv8!";
}

// Every Dovecot user of this program; each test keeps to its own.
const char* const kUsers[] = {"held",    "reply",   "wrong",   "expiry", "combined", "welcome",
                              "protoff", "ptabs",   "ptzero",  "ptone",  "ptkey",    "silent",
                              "twin",    "refused", "ownsubj", "shownp", "shownt"};

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    for (const char* u : kUsers)
        o.popUsers.emplace_back(u, password(u));
    o.smtp = true;
    o.deliver = true; // replies to the users' addresses reach their mailboxes
    return o;
});

std::string emailOf(const std::string& user) {
    return user + "@example.test";
}

// One user's protected account in a private environment, with fetchmail for it.
struct Mailbox {
    // pop3Port: Dovecot's unless another server is given.
    explicit Mailbox(const std::string& user, uint16_t pop3Port = 0, int serverTimeout = 5)
        : user(user), accountName("acct-" + user),
          mail(std::make_unique<MailEnv>(pop3Port ? pop3Port : gPeers->pop3Port(),
                                         gPeers->smtpPort())),
          fetch(*mail, user, "127.0.0.1", pop3Port ? pop3Port : gPeers->pop3Port(), user,
                password(user)) {
        account = addProtectedAccount(
            {accountName, user, emailOf(user), "127.0.0.1", gPeers->smtpPort(), serverTimeout},
            {kFriend});
    }
    ~Mailbox() {
        EXPECT_TRUE(MailEnv::waitIdle(accountName));
        EXPECT_EQ(logsHolding(mail->env().data(), password(user)), std::vector<std::string>{})
            << "the password in a log";
    }

    void deliver(const std::string& from, const std::string& subject) const {
        gPeers->addMessage(user, runtest::mail(from, emailOf(user), subject, "text\r\n"));
    }
    // One fetchmail session and the filtering run it starts, to its end.
    FetchResult session() const {
        FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << "\n"
                                                             << r.log();
        EXPECT_TRUE(MailEnv::waitIdle(accountName)) << "the run ends";
        return r;
    }
    // The mailbox on the server once Dovecot has settled (count read twice alike).
    size_t onServer(size_t expected) const {
        size_t n = 0;
        waitUntil([&] { return (n = gPeers->messages(user).size()) == expected; }, 5s);
        return n;
    }
    std::vector<Envelope> sent(size_t from = 0) const {
        return sentBy(*gPeers, emailOf(user), from);
    }
    std::vector<MessageRecord> held(const std::string& sender) const {
        std::vector<MessageRecord> out;
        for (const MessageRecord& r : runtest::quarantine(account))
            if (view(r.sender()) == sender)
                out.push_back(r);
        return out;
    }

    std::string user;
    std::string accountName;
    std::unique_ptr<MailEnv> mail;
    Fetchmail fetch;
    EmailAccount account;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ChallengeCycle, UnknownSenderIsHeldAndChallengedOnceOnlyKnownMailArrives) {
    Mailbox s("held");
    for (int i = 0; i < 3; ++i)
        s.deliver(kBob, "offer " + std::to_string(i));
    s.deliver(kFriend, "lunch");

    // The first session logs in at the server and finds nothing cached yet.
    FetchResult first = s.session();
    EXPECT_EQ(first.outcome.code, 1) << first.log();
    EXPECT_NE(first.log().find("POP3< +OK Logged in."), std::string::npos) << first.log();
    EXPECT_TRUE(first.subjects.empty());

    const std::vector<Envelope> challenges = s.sent();
    ASSERT_EQ(challenges.size(), 1u) << "one challenge for three messages";
    EXPECT_EQ(challenges[0].rcpts, std::vector<std::string>{kBob});
    EXPECT_EQ(headerOf(challenges[0].data, "Subject"), "Mailvane Alert from acct-held");
    EXPECT_FALSE(headerOf(challenges[0].data, "X-Veltrane-MailvaneRFA").empty());
    EXPECT_EQ(challenges[0].data.find(kPasscode), std::string::npos);
    EXPECT_EQ(s.held(kBob).size(), 3u);

    FetchResult second = s.session();
    EXPECT_EQ(second.outcome.code, 0) << second.log();
    EXPECT_EQ(second.subjects, std::vector<std::string>{"lunch"});
    // The friend's message, fetched and deleted, is deleted on the server by the run; the
    // held ones stay; nobody is challenged again.
    EXPECT_EQ(s.onServer(3), 3u);
    EXPECT_EQ(s.sent().size(), 1u);
    for (const MessageRecord& r : s.held(kBob))
        EXPECT_EQ(r.disposition(), MessageRecord::Pending);
    FetchResult third = s.session();
    EXPECT_EQ(third.outcome.code, 1) << third.log();
    EXPECT_EQ(s.sent().size(), 1u);
}

TEST(ChallengeCycle, ReplyWithThePasscodeReleasesTheHeldMailAtTheNextSession) {
    Mailbox s("reply");
    s.deliver(kBob, "first");
    s.deliver(kBob, "second");
    EXPECT_EQ(s.session().outcome.code, 1);
    const std::vector<Envelope> challenges = s.sent();
    ASSERT_EQ(challenges.size(), 1u);

    // Bob answers from his mail program; the SMTP server delivers it to the user's mailbox.
    ASSERT_TRUE(smtpSend(gPeers->smtpPort(), kBob, emailOf(s.user),
                         replyTo(challenges[0], kBob, emailOf(s.user), "It says blue42.")));
    ASSERT_EQ(s.onServer(3), 3u);

    // The session before the run that reads the reply still has nothing to give.
    FetchResult before = s.session();
    EXPECT_EQ(before.outcome.code, 1) << before.log();
    EXPECT_EQ(s.onServer(2), 2u) << "the reply is deleted on the server";
    ADB_IMPORT_TAG tag;
    withAdb(s.accountName, [&](CSentrelAdb& db) {
        EXPECT_EQ(db.GetImportTag(kBob, tag), ADB_SUCCESS) << "Bob is approved";
    });
    EXPECT_TRUE(runtest::challenges(s.account).empty());

    FetchResult after = s.session();
    EXPECT_EQ(after.outcome.code, 0) << after.log();
    EXPECT_EQ(sorted(after.subjects), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(s.onServer(0), 0u);
    EXPECT_EQ(s.sent().size(), 1u) << "a right reply earns no mail";

    // Bob's later mail goes straight through.
    s.deliver(kBob, "third");
    EXPECT_EQ(s.session().subjects, std::vector<std::string>{});
    EXPECT_EQ(s.session().subjects, std::vector<std::string>{"third"});
    EXPECT_EQ(s.sent().size(), 1u);
}

// Bob's mail program answers under a subject of his own, quoting the challenge; a stranger
// answers a challenge nobody sent him. Bob's reply counts and releases his mail; the
// stranger's goes from the server, nobody is challenged, and fetchmail never sees it.
TEST(ChallengeCycle, AQuotedReplyUnderItsOwnSubjectCountsAStrangersReplyGoes) {
    Mailbox s("ownsubj");
    s.deliver(kBob, "first");
    EXPECT_EQ(s.session().outcome.code, 1);
    const std::vector<Envelope> challenges = s.sent();
    ASSERT_EQ(challenges.size(), 1u);

    // The challenge's text part quoted whole, its marker line included.
    std::string reply = replyTo(challenges[0], kBob, emailOf(s.user), "It says blue42.", 40);
    const std::string alertSubject = "Subject: Re: " + headerOf(challenges[0].data, "Subject");
    ASSERT_NE(reply.find(alertSubject), std::string::npos);
    reply.replace(reply.find(alertSubject), alertSubject.size(), "Subject: my offer, again");
    ASSERT_NE(reply.find("> X-Veltrane-MailvaneRFA"), std::string::npos) << reply;
    ASSERT_TRUE(smtpSend(gPeers->smtpPort(), kBob, emailOf(s.user), reply));
    ASSERT_TRUE(
        smtpSend(gPeers->smtpPort(), kCarol, emailOf(s.user),
                 runtest::mail(kCarol, emailOf(s.user),
                               "Re: " + headerOf(challenges[0].data, "Subject"), "blue42\r\n")));
    ASSERT_EQ(s.onServer(3), 3u);

    FetchResult before = s.session();
    EXPECT_EQ(before.outcome.code, 1) << before.log();
    EXPECT_EQ(s.onServer(1), 1u) << "both replies are deleted on the server";
    EXPECT_TRUE(s.held(kCarol).empty()) << "not held";
    EXPECT_FALSE(runtest::challenges(s.account).locate(kCarol));
    EXPECT_EQ(s.sent().size(), 1u) << "nobody challenged";

    FetchResult after = s.session();
    EXPECT_EQ(after.subjects, std::vector<std::string>{"first"}) << after.log();
    EXPECT_EQ(s.fetch.subjectsSoFar(), std::vector<std::string>{"first"});
}

TEST(ChallengeCycle, WrongRepliesEarnRetriesThenAFailureNoticeThenTheHeldMailIsDeleted) {
    Mailbox s("wrong");
    withAdb(s.accountName, [](CSentrelAdb& db) { db.setDeleteMessage(true); });
    s.deliver(kBob, "offer");
    EXPECT_EQ(s.session().outcome.code, 1);
    ASSERT_EQ(s.sent().size(), 1u);
    const std::vector<std::string> notices = {"Mailvane Alert 2 from acct-wrong",
                                              "Mailvane Alert 3 from acct-wrong",
                                              "Mailvane Alert Failed for acct-wrong"};
    for (size_t attempt = 0; attempt < notices.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        const Envelope last = s.sent().back();
        ASSERT_TRUE(smtpSend(
            gPeers->smtpPort(), kBob, emailOf(s.user),
            replyTo(last, kBob, emailOf(s.user), "Is it red" + std::to_string(attempt) + "?")));
        ASSERT_EQ(s.onServer(2), 2u);
        FetchResult r = s.session();
        EXPECT_TRUE(r.subjects.empty()) << r.log();
        const std::vector<Envelope> mails = s.sent();
        ASSERT_EQ(mails.size(), attempt + 2);
        EXPECT_EQ(headerOf(mails.back().data, "Subject"), notices[attempt]);
        EXPECT_EQ(mails.back().rcpts, std::vector<std::string>{kBob});
        EXPECT_EQ(s.onServer(1), 1u) << "each reply is deleted on the server";
    }
    // Past the attempts: blocked, and deleted on the server by the next run.
    ASSERT_EQ(s.held(kBob).size(), 1u);
    EXPECT_EQ(s.held(kBob)[0].disposition(), MessageRecord::ToDelete);
    FetchResult next = s.session();
    EXPECT_TRUE(next.subjects.empty());
    EXPECT_EQ(s.onServer(0), 0u);
    EXPECT_TRUE(s.held(kBob).empty());
    EXPECT_EQ(s.sent().size(), 4u);
    EXPECT_TRUE(s.fetch.subjectsSoFar().empty()) << "fetchmail never saw Bob's message";
}

TEST(ChallengeCycle, HeldMailPastTheHoldTimeIsDeletedOnTheServer) {
    Mailbox s("expiry");
    withAdb(s.accountName, [](CSentrelAdb& db) { db.setHoldTime(3); });
    s.deliver(kBob, "one");
    s.deliver(kBob, "two");
    EXPECT_EQ(s.session().outcome.code, 1);
    ASSERT_EQ(s.held(kBob).size(), 2u);

    // Four days pass: the stored times are set back.
    QuarantineSet q = runtest::quarantine(s.account);
    for (MessageRecord& r : q)
        r.firstSeen -= 4 * 86400;
    ASSERT_TRUE(saveQuarantineSet(runtest::qdbPath(s.account), q));
    RFAMap rfa = runtest::challenges(s.account);
    for (auto& [sender, record] : rfa)
        record.sent -= 4 * 86400;
    ASSERT_TRUE(saveRFAMap(runtest::rfaPath(s.account), rfa));

    FetchResult r = s.session();
    EXPECT_TRUE(r.subjects.empty()) << r.log();
    EXPECT_EQ(s.onServer(0), 0u);
    EXPECT_TRUE(s.held(kBob).empty());
    EXPECT_TRUE(runtest::challenges(s.account).empty());
    long blocked = 0;
    withAdb(s.accountName,
            [&](CSentrelAdb& db) { EXPECT_EQ(db.getTotalBlocked(blocked), ADB_SUCCESS); });
    EXPECT_EQ(blocked, 2);
    EXPECT_EQ(s.sent().size(), 1u);
}

// Rules the filtering run's own tests prove, shown to hold when fetchmail's sessions start
// the runs: one session to hold and mail, one to fetch what was approved.
TEST(ChallengeCycle, SettingsShapeWhatIsMailedAndWhatFetchmailGets) {
    struct Case {
        const char* user;
        std::function<void(CSentrelAdb&)> settings;
        std::vector<std::pair<std::string, std::string>> messages; // sender, subject
        // The mails sent: recipients, To header ("" not checked), Subject.
        std::vector<std::vector<std::string>> rcpts;
        std::string to;
        std::string subject;
        std::vector<std::string> fetched;
    };
    const Case cases[] = {
        {"combined",
         [](CSentrelAdb& db) { db.setRFACombined(true); },
         {{kBob, "b1"}, {kCarol, "c1"}, {kCarol, "c2"}},
         {{kBob, kCarol}},
         "combined@example.test",
         "Mailvane Alert from acct-combined",
         {}},
        {"welcome",
         [](CSentrelAdb& db) {
             adbInsert(db, "dave@friends.test", ADB_APPROVED_ADDRESS, ADB_TAG_ADDRESS_BOOK, 0);
         },
         {{"dave@friends.test", "d1"}, {"dave@friends.test", "d2"}},
         {{"dave@friends.test"}},
         "dave@friends.test",
         "Mailvane Alert from acct-welcome",
         {"d1", "d2"}},
        {"protoff",
         [](CSentrelAdb& db) { db.SetAuthenticationControl(ADB_PROTECTION_OFF); },
         {{kBob, "b1"}, {kFriend, "f1"}},
         {},
         "",
         "",
         {"b1", "f1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Mailbox s(c.user);
        withAdb(s.accountName, c.settings);
        for (const auto& [from, subject] : c.messages)
            s.deliver(from, subject);
        EXPECT_EQ(s.session().outcome.code, 1);
        const std::vector<Envelope> mails = s.sent();
        ASSERT_EQ(mails.size(), c.rcpts.size());
        for (size_t i = 0; i < mails.size(); ++i) {
            EXPECT_EQ(mails[i].rcpts, c.rcpts[i]);
            EXPECT_EQ(headerOf(mails[i].data, "To"), c.to);
            EXPECT_EQ(headerOf(mails[i].data, "Subject"), c.subject);
        }
        EXPECT_EQ(sorted(s.session().subjects), c.fetched);
        EXPECT_EQ(s.sent().size(), c.rcpts.size()) << "nothing mailed twice";
    }
}

// "Program Type" under the machine's product key chooses where the run happens: RuvProc, or
// a thread of fetchmail itself. Either way the run does its work.
TEST(ChallengeCycle, ProgramTypeChoosesRuvProcOrAThreadOfTheMailProgram) {
    enum class Key { ValueAbsent, Zero, One, KeyMissing };
    struct Case {
        const char* user;
        Key key;
        bool inRuvProc;
    };
    const Case cases[] = {{"ptabs", Key::ValueAbsent, true},
                          {"ptzero", Key::Zero, true},
                          {"ptone", Key::One, false},
                          {"ptkey", Key::KeyMissing, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Mailbox s(c.user);
        {
            platform::RegKey key;
            ASSERT_EQ(key.open(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                      platform::kRegSuccess);
            if (c.key == Key::Zero || c.key == Key::One) {
                ASSERT_EQ(
                    key.setDword(ruvutils::settings::kProgramType.value, c.key == Key::One ? 1 : 0),
                    platform::kRegSuccess);
            }
        }
        if (c.key == Key::KeyMissing) {
            platform::RegKey parent;
            ASSERT_EQ(parent.open(platform::Hive::LocalMachine, ""), platform::kRegSuccess);
            ASSERT_EQ(parent.deleteTree(ruvutils::settings::kProductKey), platform::kRegSuccess);
        }
        s.deliver(kBob, "stranger");
        s.deliver(kFriend, "known");
        EXPECT_EQ(s.session().outcome.code, 1);

        // The closing call logs the launcher it used, from the mail program's process; the
        // run logs its login from its own.
        const std::vector<long> launcher =
            logPids(c.inRuvProc ? "Sentrel Process created" : "Sentrel Thread created");
        const std::vector<long> run = logPids("POP3 Proxy Session established");
        ASSERT_EQ(launcher.size(), 1u);
        ASSERT_EQ(run.size(), 1u);
        EXPECT_EQ(run[0] != launcher[0], c.inRuvProc);
        EXPECT_EQ(logPids("Sentrel Proxy has control"), launcher);

        ASSERT_EQ(s.sent().size(), 1u) << testsupport::slurp(diagnosticLogPath());
        EXPECT_EQ(s.sent()[0].rcpts, std::vector<std::string>{kBob});
        EXPECT_EQ(s.session().subjects, std::vector<std::string>{"known"});
    }
}

// With a tray program listening, a run's progress indicator and, in the debug mode, its
// status lines and the Blocked tab reach it, from RuvProc as from a thread of the mail
// program.
TEST(ChallengeCycle, TheRunsIndicatorAndStatusLinesReachTheTrayProgram) {
    const struct {
        const char* user;
        bool inThread;
    } cases[] = {{"shownp", false}, {"shownt", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        Mailbox s(c.user);
        {
            platform::RegKey key;
            ASSERT_EQ(key.open(platform::Hive::LocalMachine, ruvutils::settings::kProductKey),
                      platform::kRegSuccess);
            ASSERT_EQ(key.setDword(ruvutils::settings::kProgramType.value, c.inThread ? 1 : 0),
                      platform::kRegSuccess);
            ASSERT_EQ(key.setDword(ruvutils::settings::kDebug.value, 1), platform::kRegSuccess);
        }
        testsupport::FakeHandler tray;
        auto server = ruvgui::client::RequestServer::start(tray, nullptr);
        ASSERT_TRUE(server);
        s.deliver(kBob, "stranger");
        EXPECT_EQ(s.session().outcome.code, 1);

        // The indicator and the status window each have their own connection: both ends
        // are waited for (the run's last status notice turns the window to Blocked, since
        // the stranger's mail was blocked).
        std::vector<std::string> calls;
        waitUntil(
            [&] {
                calls = tray.calls();
                return std::find(calls.begin(), calls.end(), "1 end") != calls.end() &&
                       std::find(calls.begin(), calls.end(), "tab 1") != calls.end();
            },
            10s);
        std::vector<std::string> progress, lines;
        for (const std::string& call : calls)
            (call.compare(0, 2, "1 ") == 0 ? progress : lines).push_back(call);
        ASSERT_GE(progress.size(), 4u) << ::testing::PrintToString(calls);
        EXPECT_EQ(progress[0], "1 begin tray");
        EXPECT_EQ(progress[1], "1 title Mailvane Progress for " + emailOf(c.user));
        EXPECT_EQ(progress[2], "1 status Loading Quarantine Database");
        EXPECT_NE(std::find(progress.begin(), progress.end(), "1 step"), progress.end());
        EXPECT_EQ(progress.back(), "1 end");
        ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(calls);
        EXPECT_EQ(lines[0], "status open");
        EXPECT_EQ(lines[1], "line Sentrel Activated.");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "tab 1"), 1)
            << ::testing::PrintToString(calls);
        for (const std::string& call : calls)
            EXPECT_EQ(call.find(password(c.user)), std::string::npos) << call;
    }
}

// A run in RuvProc whose SMTP server refuses the stored password (535): the tray program's
// SMTP dialog corrects it and the challenge goes out; without a tray program the run takes
// Cancel at once, sends nothing and ends.
TEST(ChallengeCycle, RefusedSmtpPasswordIsCorrectedInTheTrayProgramsDialog) {
    for (const bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "with the tray program" : "without it");
        const std::string user = withTray ? "smtpfix" : "smtpnone";
        testsupport::PeersOptions o;
        o.popUsers = {{user, password(user)}};
        o.smtp = true;
        o.smtpAuth = {{"owner", "right-Pw-7"}};
        o.smtpAuthRequired = true;
        testsupport::Peers peers(o);
        MailEnv mail(peers.pop3Port(), peers.smtpPort());
        Fetchmail fetch(mail, user, "127.0.0.1", peers.pop3Port(), user, password(user));
        const std::string accountName = "acct-" + user;
        EmailAccount account = addProtectedAccount(
            {accountName, user, emailOf(user), "127.0.0.1", peers.smtpPort()}, {kFriend});
        {
            EmailAccountSet set;
            ASSERT_EQ(loadAccountSet(set), 1);
            ASSERT_EQ(set.accounts.size(), 1u);
            set.accounts[0].smtpAccount = "owner";
            set.accounts[0].smtpPassword = "wrong-Pw-7";
            set.accounts[0].smtpAuthMode = "3";
            ASSERT_EQ(saveAccountSet(set), 1);
        }
        testsupport::FakeHandler tray;
        tray.onAccount = [](EmailAccount& a, const ruvgui::client::RequestContext&) {
            if (a.smtpAccount != "owner" || std::string_view(a.smtpPassword) != "wrong-Pw-7")
                return 0;
            a.smtpPassword = "right-Pw-7";
            return 1;
        };
        std::unique_ptr<ruvgui::client::RequestServer> server;
        if (withTray) {
            server = ruvgui::client::RequestServer::start(tray, nullptr);
            ASSERT_TRUE(server);
        }
        peers.addMessage(user, runtest::mail(kBob, emailOf(user), "stranger", "text\r\n"));
        const auto start = std::chrono::steady_clock::now();
        FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending();
        ASSERT_TRUE(MailEnv::waitIdle(accountName)) << "the run ends";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

        const std::vector<std::string> commands = peers.smtpCommands();
        const auto logins = std::count(commands.begin(), commands.end(), "AUTH LOGIN");
        const std::vector<Envelope> sent = sentBy(peers, emailOf(user));
        if (withTray) {
            const std::vector<std::string> calls = tray.calls();
            EXPECT_NE(std::find(calls.begin(), calls.end(), "smtp " + user), calls.end())
                << ::testing::PrintToString(calls);
            EXPECT_EQ(logins, 2);
            ASSERT_EQ(sent.size(), 1u) << testsupport::slurp(diagnosticLogPath());
            EXPECT_EQ(sent[0].rcpts, std::vector<std::string>{kBob});
            EmailAccountSet set;
            ASSERT_EQ(loadAccountSet(set), 1);
            EXPECT_EQ(std::string_view(set.accounts.at(0).smtpPassword), "right-Pw-7");
        } else {
            EXPECT_EQ(logins, 1);
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(logsHolding(mail.env().data(), "wrong-Pw-7"), std::vector<std::string>{});
        EXPECT_EQ(logsHolding(mail.env().data(), "right-Pw-7"), std::vector<std::string>{});
        (void)account;
    }
}

// A POP3 server for the faults Dovecot does not make on demand. The mail program's
// connection (the first) is greeted and logged in; the run's (every later one) is served
// as run says. Lines received on every connection are recorded.
enum class RunSide { Silent, RefusePass, StallAfterLogin };

class FaultyServer {
public:
    FaultyServer(RunSide run, bool greetProgram = true)
        : server_([this, run, greetProgram](pop3test::Conn& c) {
              const bool first = connections_++ == 0;
              if (first && greetProgram) {
                  if (c.login())
                      answerUntilQuit(c);
                  return;
              }
              switch (run) {
              case RunSide::Silent:
                  c.readLine(30000); // says nothing; waits for the other side to go
                  return;
              case RunSide::RefusePass:
                  if (c.send("+OK ready\r\n") && c.readLine() && c.send("+OK\r\n") && c.readLine())
                      c.send("-ERR [AUTH] Authentication failed.\r\n");
                  answerUntilQuit(c);
                  return;
              case RunSide::StallAfterLogin:
                  if (c.login()) {
                      std::optional<std::string> line = c.readLine(30000);
                      gate_.wait();
                      answerUntilQuit(c, line);
                  }
                  return;
              }
          }) {}
    ~FaultyServer() { release(); }

    uint16_t port() const { return server_.port(); }
    std::vector<std::string> commands() const { return server_.commands(); }
    // Lets a stalled run go on.
    void release() {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        gate_.notify();
    }

private:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        void notify() {
            std::lock_guard<std::mutex> g(m);
            open = true;
            cv.notify_all();
        }
        void wait() {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, 30s, [this] { return open; });
        }
    };
    // "-ERR" to everything until QUIT (answered "+OK") or the end of the connection.
    static void answerUntilQuit(pop3test::Conn& c, std::optional<std::string> line = {}) {
        if (!line)
            line = c.readLine(30000);
        while (line) {
            if (line->compare(0, 4, "QUIT") == 0) {
                c.send("+OK bye\r\n");
                return;
            }
            c.send("-ERR not here\r\n");
            line = c.readLine(30000);
        }
    }

    std::atomic<int> connections_{0};
    std::mutex lock_;
    bool released_ = false;
    Gate gate_;
    pop3test::ScriptServer server_; // last: its threads use the members above
};

bool noRunCommands(const std::vector<std::string>& commands) {
    for (const std::string& c : commands)
        for (const char* verb : {"LIST", "UIDL", "RETR", "TOP", "DELE"})
            if (c.compare(0, std::strlen(verb), verb) == 0)
                return false;
    return true;
}

// A server that never greets: at the program's connection, fetchmail gives up by its own
// time-out and no run starts; at the run's, the run gives up after the account's server
// time-out with a logged error. Either way fetchmail ends and no lock stays held.
TEST(ChallengeCycle, AServerThatNeverGreetsEndsSessionAndRunWithNoLockHeld) {
    struct Case {
        const char* what;
        bool greetProgram;
    };
    for (const Case& c : {Case{"silent to the program", false}, Case{"silent to the run", true}}) {
        SCOPED_TRACE(c.what);
        FaultyServer server(RunSide::Silent, c.greetProgram);
        Mailbox s("silent", server.port(), 2);
        Fetchmail quick(*s.mail, "quick", "127.0.0.1", server.port(), "silent", password("silent"),
                        2);
        const auto start = Clock::now();
        FetchResult r = quick.run();
        EXPECT_LT(Clock::now() - start, 20s);
        EXPECT_TRUE(r.outcome.exited) << r.outcome.ending() << "\n" << r.log();
        ASSERT_TRUE(MailEnv::waitIdle(s.accountName, 20s));
        EXPECT_FALSE(MailEnv::busy(s.accountName, "pxy"));
        EXPECT_FALSE(MailEnv::busy(s.accountName, "thd"));
        if (c.greetProgram) {
            EXPECT_EQ(r.outcome.code, 1) << r.log(); // logged in, nothing cached
            EXPECT_EQ(logPids("Failed receiving POP3 server introduction").size(), 1u)
                << testsupport::slurp(diagnosticLogPath());
            EXPECT_EQ(logPids("Sentrel Proxy has control").size(), 1u) << "not the full wait";
        } else {
            EXPECT_NE(r.outcome.code, 0) << r.log();
            EXPECT_TRUE(logPids("Sentrel Process created").empty());
        }
        EXPECT_TRUE(noRunCommands(server.commands()));
        EXPECT_FALSE(platform::fileExists(runtest::qdbPath(s.account)));
    }
}

// The password the run was handed no longer logs in: the run ends with a logged error,
// nothing is fetched or deleted, no lock stays held. A program that gives the wrong
// password itself is refused by the server and starts no run.
TEST(ChallengeCycle, ARefusedLoginEndsTheRunCleanly) {
    {
        SCOPED_TRACE("the run's login refused");
        FaultyServer server(RunSide::RefusePass);
        Mailbox s("refused", server.port());
        FetchResult r = s.session();
        EXPECT_EQ(r.outcome.code, 1) << r.log();
        EXPECT_EQ(logPids("POP3 server refused the stored login for account acct-refused").size(),
                  1u)
            << testsupport::slurp(diagnosticLogPath());
        EXPECT_TRUE(noRunCommands(server.commands()));
        EXPECT_FALSE(MailEnv::busy(s.accountName, "pxy"));
        EXPECT_FALSE(MailEnv::busy(s.accountName, "thd"));
        EXPECT_FALSE(platform::fileExists(runtest::qdbPath(s.account)));
    }
    {
        SCOPED_TRACE("the program's own password wrong");
        Mailbox s("refused");
        s.deliver(kBob, "kept");
        Fetchmail wrong(*s.mail, "wrong", "127.0.0.1", gPeers->pop3Port(), "refused",
                        "not-" + password("refused"));
        FetchResult r = wrong.run();
        EXPECT_EQ(r.outcome.code, 3) << r.log(); // fetchmail: authentication failed
        ASSERT_TRUE(MailEnv::waitIdle(s.accountName));
        EXPECT_TRUE(logPids("Sentrel Process created").empty());
        EXPECT_EQ(s.onServer(1), 1u);
        EXPECT_FALSE(platform::fileExists(runtest::qdbPath(s.account)));
        EXPECT_EQ(logsHolding(s.mail->env().data(), "not-" + password("refused")),
                  std::vector<std::string>{});
    }
}

// While RuvProc works, another process of the user can read its command line and
// environment: neither holds the password, nor does any log of the data folder.
TEST(ChallengeCycle, RuvProcAtWorkShowsNoPassword) {
    FaultyServer server(RunSide::StallAfterLogin);
    Mailbox s("silent", server.port());
    FetchResult r = s.fetch.run(); // returns once the run has logged in
    EXPECT_EQ(r.outcome.code, 1) << r.log();
    const pid_t pid = findRuvProc(s.mail->env().data());
    ASSERT_GT(pid, 0);
    const std::string cmdline = readProc(pid, "cmdline");
    const std::string environ = readProc(pid, "environ");
    EXPECT_TRUE(MailEnv::busy(s.accountName, "pxy")) << "the run holds the account";
    server.release();
    ASSERT_FALSE(cmdline.empty());
    ASSERT_FALSE(environ.empty());
    std::string args;
    for (const std::string& a :
         {std::string("RuvProc"), std::string("silent"), std::string("127.0.0.1"),
          std::to_string(server.port()), std::string("acct-silent")})
        args += a + '\0';
    EXPECT_EQ(cmdline, args);
    EXPECT_EQ(cmdline.find(password("silent")), std::string::npos);
    EXPECT_EQ(environ.find(password("silent")), std::string::npos);
    EXPECT_EQ(environ.find("LD_PRELOAD="), std::string::npos);
    // It did log in with it.
    const std::vector<std::string> lines = server.commands();
    EXPECT_NE(std::count(lines.begin(), lines.end(), "PASS " + password("silent")), 0);
    ASSERT_TRUE(MailEnv::waitIdle(s.accountName));
    // (Mailbox's end checks every log file of the data folder.)
}

// Two accounts with the same user name on two servers, 127.0.0.1 and 127.0.0.2, fetched
// by two fetchmail processes at once: each account's mail, quarantine and challenges stay
// its own.
TEST(ChallengeCycle, TwoAccountsOnTwoAddressesAtOnceStayApart) {
    testsupport::PeersOptions o;
    o.popUsers = {{"twin", password("twin-second")}};
    testsupport::Peers second(o);
    Relay onSecondAddress("127.0.0.2", second.pop3Port());
    MailEnv mail(gPeers->pop3Port(), gPeers->smtpPort());
    MailEnv::listPort(ruvutils::settings::kPopPortsKey, onSecondAddress.port());
    struct Side {
        std::string accountName, email, stranger, server, pass;
        uint16_t port;
        const testsupport::Peers* peers;
        EmailAccount account;
    };
    Side sides[2] = {{"acct-twin-one",
                      "twin@example.test",
                      "bob@one.test",
                      "127.0.0.1",
                      password("twin"),
                      gPeers->pop3Port(),
                      gPeers,
                      {}},
                     {"acct-twin-two",
                      "twin@second.test",
                      "bob@two.test",
                      "127.0.0.2",
                      password("twin-second"),
                      onSecondAddress.port(),
                      &second,
                      {}}};
    std::vector<std::unique_ptr<Fetchmail>> fetchers;
    for (Side& side : sides) {
        side.account = addProtectedAccount(
            {side.accountName, "twin", side.email, side.server, gPeers->smtpPort()}, {kFriend});
        side.peers->addMessage(
            "twin", runtest::mail(side.stranger, side.email, "from " + side.stranger, "x\r\n"));
        side.peers->addMessage(
            "twin", runtest::mail(kFriend, side.email, "known " + side.accountName, "y\r\n"));
        fetchers.push_back(std::make_unique<Fetchmail>(mail, side.accountName, side.server,
                                                       side.port, "twin", side.pass));
    }
    auto bothAtOnce = [&] {
        FetchResult results[2];
        std::thread other([&] { results[1] = fetchers[1]->run(); });
        results[0] = fetchers[0]->run();
        other.join();
        for (const Side& side : sides)
            EXPECT_TRUE(MailEnv::waitIdle(side.accountName));
        return std::array<std::vector<std::string>, 2>{results[0].subjects, results[1].subjects};
    };

    bothAtOnce();
    for (const Side& side : sides) {
        SCOPED_TRACE(side.accountName);
        const std::vector<Envelope> mails = sentBy(*gPeers, side.email);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].rcpts, std::vector<std::string>{side.stranger});
        std::vector<std::string> senders;
        for (const MessageRecord& r : runtest::quarantine(side.account))
            if (r.disposition() == MessageRecord::Pending)
                senders.push_back(toCs(r.sender()));
        EXPECT_EQ(senders, std::vector<std::string>{side.stranger});
        const RFAMap rfa = runtest::challenges(side.account);
        EXPECT_EQ(rfa._size(), 1u);
        EXPECT_TRUE(rfa.locate(toCi(side.stranger)));
    }
    const auto got = bothAtOnce();
    EXPECT_EQ(got[0], std::vector<std::string>{"known acct-twin-one"});
    EXPECT_EQ(got[1], std::vector<std::string>{"known acct-twin-two"});
    for (const char* secret : {"twin", "twin-second"})
        EXPECT_EQ(logsHolding(mail.env().data(), password(secret)), std::vector<std::string>{});
}

} // namespace
