// import_mail_gui_test - address books imported through the import dialog, then mail from an
// imported address through fetchmail under ruv-run (Dovecot and the SMTP server): it arrives
// without a challenge, and the sender gets the one welcome notice that an address-book entry
// earns. A Claws Mail book and a list file go through the same dialog.
#include <wx/radiobut.h>

#include "challenge_env.h"
#include "dialogs/import_dialog.h"
#include "dialogs/lists/address_book_fixtures.h"
#include "support/gui/gui_harness.h"
#include "support/scripted_ui.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace cycletest;
using lsptest::MailEnv;

std::string password(const std::string& user) {
    return "pw-" + user + "-Zk3!";
}
std::string emailOf(const std::string& user) {
    return user + "@example.test";
}

std::vector<std::string> entries(const std::string& account) {
    std::vector<std::string> out;
    withAdb(account, [&](CSentrelAdb& db) {
        db.Rewind();
        for (;;) {
            char buffer[512];
            size_t length = sizeof buffer;
            ADB_AUTHORIZATION_CLASS cls{};
            ADB_IMPORT_TAG tag{};
            uint32_t ip = 0;
            if (db.GetNextAddress(buffer, length, cls, &tag, &ip) != ADB_SUCCESS)
                break;
            out.push_back(std::string(buffer, length) + ":" + std::to_string(cls) + ":" +
                          std::to_string(tag));
        }
    });
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(ImportThenMail, ImportedSendersArriveAndAreWelcomedOnce) {
    testsupport::PeersOptions o;
    o.popUsers = {{"imp", password("imp")}, {"imp2", password("imp2")}};
    o.smtp = true;
    o.deliver = true;
    testsupport::Peers peers(o);
    MailEnv mail(peers.pop3Port(), peers.smtpPort());
    addProtectedAccount({"acct-imp", "imp", emailOf("imp"), "127.0.0.1", peers.smtpPort()});
    addProtectedAccount({"acct-imp2", "imp2", emailOf("imp2"), "127.0.0.1", peers.smtpPort()});

    // The user's mail programs: a Thunderbird profile with abook.sqlite, a mailx alias, a
    // Claws Mail book; and a list file.
    const std::string home = mail.home();
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("MAILRC");
    const auto profiles = abfixtures::makeThunderbird(home, {{"default", true}});
    abfixtures::makeAbook(profiles[0] + "/abook.sqlite", {{"Tb.Friend@Friends.test", ""}},
                          {"Book club"});
    abfixtures::writeFile(home + "/.mailrc", "alias pals rc.friend@friends.test\n");
    abfixtures::makeClaws(
        home, {{"Address book",
                abfixtures::clawsBook("Address book", {{"Cl", {"claws.friend@friends.test"}}})}});
    const std::string list = home + "/pals.bwl";
    abfixtures::writeFile(list, "list.friend@friends.test:allow_exact:\r\n");
    auto scripted = std::make_unique<testsupport::ScriptedUi>();
    scripted->queueFile(list);
    auto oldUi = platform::setUi(std::move(scripted));

    std::vector<std::string> statuses;
    {
        ruvgui::ImportDialog dialog(nullptr, nullptr);
        guitest::runScripted(dialog, [&] {
            using namespace ruvgui;
            for (int source : {kIdOutlookExpress, kIdEudora, kIdOutlook}) {
                guitest::clickRadio(dialog, source);
                guitest::press(dialog, kIdImport);
                statuses.push_back(guitest::textOf(dialog, kIdImportStatus));
            }
            guitest::clickRadio(dialog, kIdListFile);
            guitest::press(dialog, kIdBrowseFile);
            guitest::press(dialog, kIdImport);
            statuses.push_back(guitest::textOf(dialog, kIdImportStatus));
            guitest::press(dialog, wxID_OK);
        });
    }
    platform::setUi(std::move(oldUi));
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ(statuses, std::vector<std::string>(4, "Imported [1] new [0] duplicate address"));
    const std::vector<std::string> want = {
        "claws.friend@friends.test:0:3", "imp@example.test:0:0", "list.friend@friends.test:0:1",
        "rc.friend@friends.test:0:3", "tb.friend@friends.test:0:3"};
    EXPECT_EQ(entries("acct-imp"), want);
    std::vector<std::string> want2 = want;
    want2[1] = "imp2@example.test:0:0";
    std::sort(want2.begin(), want2.end());
    EXPECT_EQ(entries("acct-imp2"), want2);

    // Mail from two imported senders and a stranger.
    for (auto [from, subject] :
         {std::pair{"tb.friend@friends.test", "t1"}, std::pair{"rc.friend@friends.test", "r1"},
          std::pair{"tb.friend@friends.test", "t2"}, std::pair{"stranger@outside.test", "s1"}})
        peers.addMessage("imp", runtest::mail(from, emailOf("imp"), subject, "text\r\n"));
    Fetchmail fetch(mail, "imp", "127.0.0.1", peers.pop3Port(), "imp", password("imp"));
    auto session = [&] {
        FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << "\n"
                                                             << r.log();
        EXPECT_TRUE(MailEnv::waitIdle("acct-imp")) << "the run ends";
        return r;
    };
    session(); // the first session goes to the server; its run sorts the mailbox
    std::vector<std::string> fetched = session().subjects;
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"r1", "t1", "t2"}));

    // One welcome notice to each imported sender, a challenge to the stranger, nothing twice.
    auto mailsTo = [&](const std::string& rcpt) {
        size_t n = 0;
        for (const Envelope& e : sentBy(peers, emailOf("imp")))
            n += std::count(e.rcpts.begin(), e.rcpts.end(), rcpt);
        return n;
    };
    EXPECT_EQ(mailsTo("tb.friend@friends.test"), 1u);
    EXPECT_EQ(mailsTo("rc.friend@friends.test"), 1u);
    EXPECT_EQ(mailsTo("stranger@outside.test"), 1u);
    session();
    EXPECT_EQ(mailsTo("tb.friend@friends.test"), 1u);
    EXPECT_EQ(mailsTo("rc.friend@friends.test"), 1u);
    EXPECT_TRUE(MailEnv::waitIdle("acct-imp"));
}
