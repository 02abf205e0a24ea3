// ruv32_upgrade_gui_test - Ruv32's quiet start (the session's autostart) over what an older
// installation left: two accounts under the old accounts key, their files, quarantines and
// sync keys named by the old prefix. The quiet start moves them to the current layout and
// purges nothing; then fetchmail under ruv-run, against Dovecot, logs in with the password
// the upgrade could not take over (the first login stores it), receives the approved mail the
// old quarantine held and the mail its next run fetched, and never the mail that is held.
#include "challenge_env.h"
#include "dialogs/lists/old_layout.h"
#include "platform/files.h"
#include "ruvutils/datapaths.h"

// Last: Xlib defines names (None, Status) that the headers above use.
#include "tray/ruv32_support.h"

using namespace ruvutils;
using namespace ruvadb;
using namespace std::chrono_literals;

namespace {

using cycletest::Fetchmail;
using cycletest::FetchResult;
using lsptest::MailEnv;
using oldlayout::OldAccount;
using oldlayout::OldRecord;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;

constexpr const char* kUser = "oldjane";
constexpr const char* kPassword = "pw-oldjane-Hq4!";
constexpr const char* kEmail = "oldjane@example.test";

// A message as a cache file holds it: the server's "+OK", the lines, the end line.
std::string cacheText(const std::string& subject) {
    return "+OK message follows\r\n" +
           runtest::mail("friend@friends.test", kEmail, subject, "See you at noon.\r\n") + ".\r\n";
}

uint32_t dwordOf(const std::string& key, const char* name) {
    RegKey k;
    uint32_t v = 0xffffffff;
    if (k.open(Hive::CurrentUser, key, RegAccess::Read) == platform::kRegSuccess)
        (void)k.getDword(name, v);
    return v;
}

bool keyExists(const std::string& key) {
    RegKey k;
    return k.open(Hive::CurrentUser, key, RegAccess::Read) == platform::kRegSuccess;
}

// The unique ids Dovecot gives user's messages, in order (a direct login, not under ruv-run).
std::vector<std::string> uidls(uint16_t port, const std::string& user, const std::string& pw) {
    const wstest::Outcome o =
        wstest::runProgram({"/usr/bin/python3", "-c",
                            "import poplib,sys\n"
                            "b=poplib.POP3('127.0.0.1',int(sys.argv[1]),timeout=10)\n"
                            "b.user(sys.argv[2]);b.pass_(sys.argv[3])\n"
                            "for l in b.uidl()[1]: print(l.split()[1].decode())\n"
                            "b.quit()\n",
                            std::to_string(port), user, pw},
                           {}, {"LD_PRELOAD"});
    std::vector<std::string> out;
    std::istringstream in(o.out);
    for (std::string id; in >> id;)
        out.push_back(id);
    return out;
}

int layoutVersion() {
    CSentrelAdb store;
    int version = -1;
    return store.getNyrArchitectureVersion(version) == ADB_SUCCESS ? version : -1;
}

TEST(Ruv32Upgrade, AQuietStartMovesTheOldDataAndFetchmailReceivesTheApprovedMail) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    testsupport::Peers peers(o);
    MailEnv mail(peers.pop3Port(), peers.smtpPort());
    std::string folder;
    ASSERT_TRUE(getSentrelPath(folder));
    auto data = [&](const std::string& name) { return folder + "/" + name; };

    // The old layout: Jane's account on the loopback servers, Bob's elsewhere.
    const OldAccount jane{.identity = "jane",
                          .program = "Thunderbird",
                          .server = "127.0.0.1",
                          .user = kUser,
                          .pop3Port = std::to_string(peers.pop3Port()),
                          .smtpServer = "127.0.0.1",
                          .smtpPort = std::to_string(peers.smtpPort()),
                          .replyAddress = kEmail};
    const OldAccount bob{.identity = "bob", .program = "Evolution", .user = "bob"};
    oldlayout::writeOldAccount(jane);
    oldlayout::writeOldAccount(bob);
    {
        // Jane's address database: protected, her own address approved.
        CSentrelAdb db;
        ASSERT_EQ(db.Initialize(data(jane.prefix() + ".adb"), true), ADB_SUCCESS);
        ASSERT_EQ(db.SetPassword(cycletest::kPasscode), ADB_SUCCESS);
        ASSERT_EQ(db.SetAuthenticationControl(ADB_PROTECTION_ON), ADB_SUCCESS);
        ASSERT_EQ(db.SetAuthenticationMethod(ADB_METHOD_SECRET), ADB_SUCCESS);
        ASSERT_EQ(db.setServerTimeout(5), ADB_SUCCESS);
        adbInsert(db, "friend@friends.test", ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
        CloseAdb(db);
    }
    // The held mail is on the server still, as a challenged sender's mail is until decided.
    peers.addMessage(kUser, runtest::mail("stranger@outside.test", kEmail,
                                          "Held before the upgrade", "Buy now.\r\n"));
    const std::vector<std::string> onServer = uidls(peers.pop3Port(), kUser, kPassword);
    ASSERT_EQ(onServer.size(), 1u);
    oldlayout::writeOldQuarantine(
        folder, data(jane.prefix() + ".QDB"),
        {{.uid = "uid-approved",
          .messageFile = jane.prefix() + "uid-approved.mhtml",
          .text = cacheText("Approved before the upgrade"),
          .disposition = MessageRecord::Approved,
          .sender = "friend@friends.test"},
         {.uid = onServer[0],
          .messageFile = data(jane.prefix() + "uid-held.mhtml"), // with its folder
          .text = cacheText("Held before the upgrade"),
          .disposition = MessageRecord::Pending,
          .sender = "stranger@outside.test"}});
    oldlayout::writeFile(data(bob.prefix() + ".adb"), "bob's address database");
    oldlayout::writeFile(data(bob.prefix() + ".RFA"), "bob's challenges");
    oldlayout::writeOldQuarantine(folder, data(bob.prefix() + ".QDB"),
                                  {{.uid = "uid-bob",
                                    .messageFile = bob.prefix() + "uid-bob.mhtml",
                                    .text = cacheText("Bob's held mail")}});
    const std::string product = settings::kProductKey;
    {
        RegKey k = oldlayout::created(product);
        ASSERT_EQ(k.setDword("RUV ADB Sync", 1), platform::kRegSuccess);
        RegKey j = oldlayout::created(product + "\\" + jane.prefix());
        ASSERT_EQ(j.setDword("Enable", 1), platform::kRegSuccess);
        ASSERT_EQ(j.setDword("Period", 2), platform::kRegSuccess);
        ASSERT_EQ(j.setDword("Interval", 7), platform::kRegSuccess);
        RegKey b = oldlayout::created(product + "\\" + bob.prefix());
        ASSERT_EQ(b.setDword("Period", 3), platform::kRegSuccess);
    }
    {
        CSentrelAdb store; // set up once: no wizard at the start
        ASSERT_EQ(store.SetPassword("secret1"), ADB_SUCCESS);
        ASSERT_EQ(store.SetAuthenticationControl(ADB_PROTECTION_ON), ADB_SUCCESS);
        ASSERT_EQ(store.setCurrentAccount(jane.prefix()), ADB_SUCCESS);
    }
    ASSERT_EQ(layoutVersion(), -1) << "an older installation stored no layout version";

    // The quiet start.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    platform::SpawnOptions s;
    s.program = ruv32test::binary("bin/Ruv32");
    s.args = {"Ruv32", "-q"};
    s.setEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}, {"NO_AT_BRIDGE", "1"}};
    for (const auto& [name, value] : mail.programEnv())
        if (name == "RUV_CATALOG_DIR")
            s.setEnv.emplace_back(name, value);
    platform::UniqueFd out(::open((mail.env().root() + "/ruv32.out").c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    s.stdoutFd = out.get();
    s.stderrFd = out.get();
    auto ruv32 = platform::spawnProcess(s);
    ASSERT_TRUE(ruv32);
    struct Ender {
        std::optional<platform::ChildProcess>& c;
        ~Ender() {
            c->kill(SIGKILL);
            (void)c->waitExit(5000);
        }
    } ender{ruv32};
    ASSERT_TRUE(ruv32test::waitFor([] { return layoutVersion() == 1; }, 30s))
        << testsupport::slurp(mail.env().root() + "/ruv32.out");
    EXPECT_FALSE(ruv32->waitExit(0)) << "the quiet start runs on in the tray";

    // The accounts are named server[user], their passwords empty; the old keys are gone.
    const std::string janeName = "127.0.0.1[" + std::string(kUser) + "]";
    const std::string bobName = "pop.example.test[bob]";
    {
        EmailAccountSet set;
        ASSERT_EQ(loadAccountSet(set), 1);
        ASSERT_EQ(set.accounts.size(), 2u);
        for (const std::string& name : {janeName, bobName}) {
            const EmailAccount* a = set.findByAccountName(toCi(name));
            ASSERT_NE(a, nullptr) << name;
            EXPECT_TRUE(a->pop3Password.empty()) << name;
        }
        EXPECT_EQ(std::string(view(set.findByAccountName(toCi(janeName))->pop3Port)),
                  std::to_string(peers.pop3Port()));
    }
    for (const char* identity : {"\\jane", "\\bob"})
        EXPECT_FALSE(keyExists(std::string(settings::kAccountsKey) + identity)) << identity;
    std::string current;
    ASSERT_EQ(CSentrelAdb().getCurrentAccount(current), ADB_SUCCESS);
    EXPECT_EQ(current, janeName);

    // The files moved, each quarantine record names its moved message file, nothing purged.
    const std::pair<std::string, std::string> moves[] = {{janeName, jane.prefix()},
                                                         {bobName, bob.prefix()}};
    for (const auto& [name, prefix] : moves)
        for (const char* ext : {".adb", ".QDB"}) {
            EXPECT_TRUE(platform::fileExists(accountDataFile(toCi(name), ext))) << name << ext;
            EXPECT_FALSE(platform::fileExists(data(prefix + ext))) << prefix << ext;
        }
    EXPECT_EQ(testsupport::slurp(accountDataFile(toCi(bobName), ".RFA")), "bob's challenges");
    auto quarantineOf = [](const std::string& name) {
        QuarantineSet q;
        EXPECT_EQ(loadQuarantineSet(accountDataFile(toCi(name), ".QDB"), q), LoadStatus::Loaded);
        return q;
    };
    const struct {
        std::string account, uid, subject;
    } held[] = {{janeName, "uid-approved", "Approved before the upgrade"},
                {janeName, onServer[0], "Held before the upgrade"},
                {bobName, "uid-bob", "Bob's held mail"}};
    for (const auto& h : held) {
        SCOPED_TRACE(h.uid);
        const QuarantineSet q = quarantineOf(h.account);
        const MessageRecord* r = q.locate(csstring(h.uid.c_str()));
        ASSERT_NE(r, nullptr);
        const std::string moved = cacheFilePath(toCi(h.account), csstring(h.uid.c_str()));
        EXPECT_EQ(std::string(view(r->messageFile)), moved);
        EXPECT_NE(testsupport::slurp(moved).find(h.subject), std::string::npos);
    }
    for (const std::string& gone :
         {jane.prefix() + "uid-approved.mhtml", jane.prefix() + "uid-held.mhtml"})
        EXPECT_FALSE(platform::fileExists(data(gone))) << gone;

    // The sync values moved below SyncPoints, the old keys went.
    const std::string points = settings::kSyncPointsKey;
    EXPECT_EQ(dwordOf(points, "RUV ADB Sync"), 1u);
    EXPECT_EQ(dwordOf(points + "\\" + accountFileBase(toCi(janeName)), "Period"), 2u);
    EXPECT_EQ(dwordOf(points + "\\" + accountFileBase(toCi(janeName)), "Interval"), 7u);
    EXPECT_EQ(dwordOf(points + "\\" + accountFileBase(toCi(bobName)), "Period"), 3u);
    for (const std::string& prefix : {jane.prefix(), bob.prefix()})
        EXPECT_FALSE(keyExists(product + "\\" + prefix)) << prefix;
    EXPECT_EQ(layoutVersion(), 1);

    // fetchmail under ruv-run: the first login goes to Dovecot and stores the password; the
    // run after it fetches the new mail, which the second session delivers.
    peers.addMessage(kUser, runtest::mail("friend@friends.test", kEmail, "Sent after the upgrade",
                                          "Hello.\r\n"));
    Fetchmail fetch(mail, "jane", "127.0.0.1", peers.pop3Port(), kUser, kPassword);
    const std::string accountLock = janeName;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << r.log();
        EXPECT_TRUE(MailEnv::waitIdle(accountLock)) << "the run ends";
        if (i == 0) {
            EmailAccountSet set;
            ASSERT_EQ(loadAccountSet(set), 1);
            const EmailAccount* a = set.findByAccountName(toCi(janeName));
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->pop3Password.view(), kPassword) << "the first login stores it";
        }
    }
    std::vector<std::string> got = fetch.subjectsSoFar();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"Approved before the upgrade", "Sent after the upgrade"}))
        << testsupport::slurp(data("Mailvane.log"));
    const QuarantineSet q = quarantineOf(janeName);
    const MessageRecord* r = q.locate(csstring(onServer[0].c_str()));
    ASSERT_NE(r, nullptr) << "the held mail stays held";
    EXPECT_EQ(r->disposition(), MessageRecord::Pending);
    EXPECT_TRUE(platform::fileExists(cacheFilePath(toCi(janeName), csstring(onServer[0].c_str()))));
    bool stillThere = false;
    for (const std::string& m : peers.messages(kUser))
        stillThere = stillThere || m.find("Held before the upgrade") != std::string::npos;
    EXPECT_TRUE(stillThere) << "the held mail stays on the server";
    EXPECT_FALSE(ruv32->waitExit(0));
}

} // namespace
