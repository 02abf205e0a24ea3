// address_lists_gui_test - the address lists, edited in the dialogs, deciding fetchmail's mail
// under ruv-run (Dovecot and the SMTP server on loopback): a sender added in the
// address-database editor gets his mail through at the first run without a challenge, and a
// black list that the server-list dialog imported from an update site on loopback HTTPS
// blocks its sender at the next run.
#include "challenge_env.h"
#include "dialogs/add_address.h"
#include "dialogs/auth_dialog.h"
#include "dialogs/lists/list_site.h"
#include "dialogs/run_opener.h"
#include "dialogs/ruvgui.h"
#include "dialogs/server_list_dialog.h"
#include "support/peers_environment.h"

#include <wx/listctrl.h>

using namespace ruvutils;
using namespace ruvadb;
using namespace ruvgui;

namespace {

using namespace cycletest;
using guitest::press;
using lsptest::MailEnv;

constexpr const char* kCarl = "carl@sender.test";
constexpr const char* kSpammer = "spammer@bad.test";

std::string password(const std::string& user) {
    return "pw-" + user + "-Zk3!";
}

const char* const kUsers[] = {"added", "listed"};

testsupport::Peers* gPeers = nullptr;

[[maybe_unused]] const auto* const kPeers = testsupport::sharePeers(gPeers, [] {
    testsupport::PeersOptions o;
    for (const char* u : kUsers)
        o.popUsers.emplace_back(u, password(u));
    o.smtp = true;
    return o;
});

// One user's protected account in a private environment, with fetchmail for it.
struct Mailbox {
    explicit Mailbox(const std::string& user)
        : user(user), accountName("acct-" + user),
          mail(std::make_unique<MailEnv>(gPeers->pop3Port(), gPeers->smtpPort())),
          fetch(*mail, user, "127.0.0.1", gPeers->pop3Port(), user, password(user)) {
        account = addProtectedAccount(
            {accountName, user, user + "@example.test", "127.0.0.1", gPeers->smtpPort(), 5});
    }
    ~Mailbox() { EXPECT_TRUE(MailEnv::waitIdle(accountName)); }
    void deliver(const std::string& from, const std::string& subject) const {
        gPeers->addMessage(user, runtest::mail(from, user + "@example.test", subject, "text\r\n"));
    }
    FetchResult session() const {
        FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << "\n"
                                                             << r.log();
        EXPECT_TRUE(MailEnv::waitIdle(accountName)) << "the run ends";
        return r;
    }
    std::vector<Envelope> sent() const { return sentBy(*gPeers, user + "@example.test"); }

    std::string user;
    std::string accountName;
    std::unique_ptr<MailEnv> mail;
    Fetchmail fetch;
    EmailAccount account;
};

TEST(AddressLists, ASenderAddedInTheEditorIsDeliveredByTheFirstRun) {
    Mailbox s("added");
    s.deliver(kCarl, "hello");

    CSentrelAdb db;
    const int code = guitest::runOpener<CAuthorizationDlg>(
        [&] { return showAuthorizationDialog(&db); },
        [&](CAuthorizationDlg& d) {
            EXPECT_EQ(d.currentAccount(), s.accountName);
            guitest::expectNested<AddAddressDialog>([](AddAddressDialog& a) {
                guitest::enterText(a, kIdAddEdit, kCarl);
                press(a, kIdAddAdd);
                press(a, kIdAddDone);
            });
            press(d, kIdAuthAdd);
            bool listed = false;
            for (int i = 0; i < d.addressList().count(); ++i)
                listed = listed || d.addressList().textAt(i) == kCarl;
            EXPECT_TRUE(listed);
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);

    FetchResult first = s.session();
    EXPECT_TRUE(s.sent().empty()) << "no challenge";
    FetchResult second = s.session();
    EXPECT_EQ(second.subjects, std::vector<std::string>{"hello"}) << first.log() << second.log();
    EXPECT_TRUE(s.sent().empty());
}

TEST(AddressLists, ABlackListFromTheUpdateSiteBlocksItsSenderAtTheNextRun) {
    Mailbox s("listed");
    httpstest::ListSite site(s.mail->env().root() + "/ca.pem", [](const httpstest::Request& q) {
        if (q.path == "/ruvupdates/ruvList.ini")
            return httpstest::ListSite::text("<A HREF=\"x\">spam.bbl</A>  1K\r\n");
        if (q.path == "/ruvupdates/spam.bbl")
            return httpstest::ListSite::text(std::string(kSpammer) + ":block_exact:\r\n");
        return httpstest::ListSite::text("", 404);
    });
    s.deliver(kSpammer, "offer");

    const int code = guitest::runOpener<ServerListDialog>(
        [] { return showServerListDialog(""); },
        [](ServerListDialog& d) {
            d.setLimits({std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)}, false);
            press(d, kIdServerRefresh);
            auto* black = guitest::control<wxListCtrl>(d, kIdServerBlack);
            ASSERT_EQ(black->GetItemCount(), 1);
            black->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            press(d, kIdServerImport);
            EXPECT_EQ(black->GetItemCount(), 0);
            press(d, wxID_OK);
        },
        60000);
    EXPECT_EQ(code, 1);
    withAdb(s.accountName, [](CSentrelAdb& db) {
        ADB_AUTHORIZATION_CLASS cls{};
        EXPECT_EQ(db.FindAddress(kSpammer, cls), ADB_SUCCESS);
        EXPECT_EQ(cls, ADB_BLOCKED_ADDRESS);
    });

    FetchResult first = s.session();
    EXPECT_NE(first.log().find("POP3< +OK Logged in."), std::string::npos) << first.log();
    FetchResult second = s.session();
    EXPECT_TRUE(second.subjects.empty()) << second.log();
    EXPECT_TRUE(s.fetch.subjectsSoFar().empty());
    EXPECT_TRUE(s.sent().empty()) << "the blocked sender is not challenged";
    for (const MessageRecord& r : runtest::quarantine(s.account)) {
        if (view(r.sender()) == kSpammer) {
            EXPECT_EQ(r.disposition(), MessageRecord::Blocked);
        }
    }
}

} // namespace
