// qdb_release_gui_test - the quarantine window against real runs: fetchmail under ruv-run with
// Dovecot and the SMTP server holds an unknown sender's mail, the window (under the private X
// server) shows it, Allow and OK approve the sender, and fetchmail then receives the mail;
// another held mail marked Delete goes from the server and is never delivered.
#include <wx/choice.h>

#include "challenge_env.h"
#include "dialogs/qdb_dialog.h"
#include "dialogs/ruvgui.h"
#include "dialogs/safe_viewer.h"
#include "engine/session/message_store.h"
#include "support/gui/gui_harness.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace cycletest;
using lsptest::MailEnv;

constexpr const char* kUser = "qdbuser";
constexpr const char* kPassword = "pw-qdbuser-Zk3!";
constexpr const char* kBob = "bob@outside.test";
constexpr const char* kCarol = "carol@spam.test";

std::string htmlMail(const std::string& from, const std::string& to, const std::string& subject) {
    return "From: Bob Outside <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
           "\r\nMessage-ID: <held-1@outside.test>\r\nDate: Tue, 02 Jan 2024 09:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><body><h2>Minutes of Tuesday</h2><p>Hello Al, the <b>minutes</b> are "
           "below.</p><ul><li>Budget agreed</li><li>Next meeting on Friday</li></ul>"
           "</body></html>\r\n";
}

long rowOf(ruvgui::QDBDialog& d, const std::string& sender) {
    for (long r = 0; r < d.rowCount(); ++r)
        if (d.record(r) && view(d.record(r)->sender()) == sender)
            return r;
    return -1;
}

TEST(QdbRelease, AllowedMailIsReleasedAndDeletedMailNeverDelivered) {
    testsupport::PeersOptions o;
    o.popUsers.emplace_back(kUser, kPassword);
    o.smtp = true;
    testsupport::Peers peers(o);
    MailEnv mail(peers.pop3Port(), peers.smtpPort());
    const std::string name = "acct-qdb";
    const std::string email = std::string(kUser) + "@example.test";
    const EmailAccount account =
        addProtectedAccount({name, kUser, email, "127.0.0.1", peers.smtpPort(), 5});
    Fetchmail fetch(mail, kUser, "127.0.0.1", peers.pop3Port(), kUser, kPassword);
    auto session = [&] {
        FetchResult r = fetch.run();
        EXPECT_TRUE(r.outcome.exited && !r.outcome.timedOut) << r.outcome.ending() << r.log();
        EXPECT_TRUE(MailEnv::waitIdle(name)) << "the run ends";
        return r;
    };
    auto onServer = [&](size_t expected) {
        size_t n = 0;
        waitUntil([&] { return (n = peers.messages(kUser).size()) == expected; }, 5s);
        return n;
    };

    peers.addMessage(kUser, htmlMail(kBob, email, "Minutes of Tuesday"));
    peers.addMessage(kUser, runtest::mail(kCarol, email, "Cheap watches", "buy now\r\n"));
    EXPECT_TRUE(session().subjects.empty());
    ASSERT_EQ(runtest::quarantine(account)._size(), 2u);

    // The window shows both held mails, pending; Bob is allowed, Carol's mail deleted.
    guitest::expectNested<ruvgui::QDBDialog>([&](ruvgui::QDBDialog& d) {
        EXPECT_EQ(d.currentAccount(), name);
        ASSERT_EQ(d.rowCount(), 2);
        const long bob = rowOf(d, kBob), carol = rowOf(d, kCarol);
        ASSERT_GE(bob, 0);
        ASSERT_GE(carol, 0);
        EXPECT_EQ(d.list().GetItemText(bob, ruvgui::kColSubject), "Minutes of Tuesday");
        EXPECT_EQ(view(d.record(bob)->subject()), "Minutes of Tuesday"); // stored without the blank
        EXPECT_FALSE(d.list().GetItemText(bob, ruvgui::kColReceived).empty());
        wxListItem item;
        item.SetId(bob);
        item.SetMask(wxLIST_MASK_IMAGE);
        d.list().GetItem(item);
        EXPECT_EQ(item.GetImage(), ruvgui::kPicPending);
        d.list().select(bob, true);
        d.previewRow(bob);
        EXPECT_EQ(d.viewerShows(), "message:" + d.record(bob)->UID());
        EXPECT_NE(d.viewer()->shownHtml().find("Budget agreed"), std::string::npos);
        guitest::settle();
        EXPECT_TRUE(guitest::shot(d, "qdb-dialog-held"));
        guitest::press(d, ruvgui::kIdAllowSender);
        d.list().select(carol, true);
        guitest::press(d, ruvgui::kIdQdbDelete);
        guitest::press(d, wxID_OK);
    });
    int code = -1;
    guitest::runWithHook([&] { code = ruvgui::showQDBDialog(); }, 20000);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(guitest::nestedLeft(), 0u);

    // Bob is approved and his record allowed; Carol's is to be deleted and queued.
    withAdb(name, [&](CSentrelAdb& db) {
        ADB_AUTHORIZATION_CLASS cls = ADB_BLOCKED_ADDRESS;
        EXPECT_EQ(db.FindAddress(kBob, cls), ADB_SUCCESS);
        EXPECT_EQ(cls, ADB_APPROVED_ADDRESS);
    });
    for (const MessageRecord& r : runtest::quarantine(account))
        EXPECT_EQ(r.disposition(),
                  view(r.sender()) == kBob ? MessageRecord::Approved : MessageRecord::ToDelete)
            << view(r.sender());

    // The next session already lists Bob's mail (the quarantine holds it approved, its cache
    // file whole); its run deletes Carol's on the server. Bob's mail reaches fetchmail once,
    // Carol's never.
    std::vector<std::string> delivered = session().subjects;
    waitUntil(
        [&] {
            for (const std::string& m : peers.messages(kUser))
                if (m.find("Cheap watches") != std::string::npos)
                    return false;
            return true;
        },
        5s);
    for (const std::string& m : peers.messages(kUser))
        EXPECT_EQ(m.find("Cheap watches"), std::string::npos) << "Carol's mail is still there";
    for (const std::string& s : session().subjects)
        delivered.push_back(s);
    EXPECT_EQ(delivered, std::vector<std::string>{"Minutes of Tuesday"});
    EXPECT_EQ(onServer(0), 0u);
    EXPECT_EQ(fetch.subjectsSoFar(), std::vector<std::string>{"Minutes of Tuesday"});
}

} // namespace
