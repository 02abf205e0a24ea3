// The quarantine window and the review popup under the private X server: what is listed,
// allow / block / delete on the rows, sorting, hold and reminder, refresh, account change,
// what a commit leaves in the files, the popup's decisions, and screenshots.
#include <gtest/gtest.h>

#include <wx/choice.h>

#include <atomic>
#include <thread>

#include "dialogs/filter_popup.h"
#include "dialogs/qdb_dialog.h"
#include "dialogs/ruvgui.h"
#include "dialogs/safe_viewer.h"
#include "engine/session/message_store.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/options.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;
using D = ruvutils::MessageRecord::Disposition;

namespace {

using namespace ruvgui;
using guitest::press;
using guitest::shot;

template <class T> int runOpener(std::function<int()> opener, std::function<void(T&)> script) {
    guitest::expectNested<T>(script);
    int code = -99;
    guitest::runWithHook([&] { code = opener(); });
    EXPECT_EQ(guitest::nestedLeft(), 0u);
    return code;
}

EmailAccount account(const std::string& name, const std::string& address) {
    EmailAccount a;
    a.accountName = toCi(name);
    a.emailAddress = toCi(address);
    a.pop3Server = "127.0.0.1";
    a.pop3Account = toCi(name);
    a.smtpServer = "127.0.0.1";
    a.application = "Other";
    return a;
}

time_t when(int year, int month, int day) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 9;
    t.tm_isdst = -1;
    return ::mktime(&t);
}

MessageRecord held(const std::string& uid, const std::string& sender, const std::string& subject,
                   D d, time_t seen, int attachments = 0) {
    MessageRecord r(uid.c_str(), sender.c_str(), subject.c_str());
    r.disposition(d);
    r.firstSeen = seen;
    r.Attachments(attachments);
    r.messageFile = "/etc/passwd"; // never used: the viewer finds the cache file itself
    return r;
}

const char* kHtmlMail =
    "+OK 420 octets\r\n"
    "From: Bob <Bob@Spam.test>\r\nTo: al@example.test\r\nSubject: Cheap watches\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body><h2>Spring sale</h2><p>Our <b>finest</b> watches at <i>half</i> price.</p>"
    "<ul><li>Gold</li><li>Silver</li></ul></body></html>\r\n.\r\n";

class QdbWindow : public ::testing::Test {
protected:
    QdbWindow()
        : al(account("Al", "al@example.test")), alice(account("Alice", "alice@example.test")) {
        EmailAccountSet set;
        set.add(al);
        set.add(alice);
        EXPECT_EQ(saveAccountSet(set), 1);
        CSentrelAdb settings;
        settings.setCurrentAccount("Al");
        settings.setHoldTime(7);
        settings.setReminderInterval(1);
        settings.setTotalBlocked(41);
        qdb = accountDataFile(al.accountName, ".QDB");
        QuarantineSet q;
        q.add(held("u1", "Bob@Spam.test", "Cheap watches", D::Pending, when(2023, 12, 1), 1));
        q.add(held("u2", "bob@spam.TEST", "Re: Cheap watches", D::New, when(2024, 2, 1)));
        q.add(held("u3", "carol@Domain.test", "Invoice", D::Pending, when(2024, 1, 15)));
        q.add(held("u4", "dave@domain.TEST", "Minutes", D::Pending, when(2024, 3, 2)));
        q.add(held("u5", "eve@blocked.test", "Again", D::Blocked, when(2023, 11, 20)));
        q.add(held("u6", "ok@friend.test", "Approved", D::Approved, when(2024, 1, 1)));
        q.add(held("u7", "gone@x.test", "Deleting", D::ToDelete, when(2024, 1, 1)));
        q.add(held("u8", "al@example.test", "Mailvane Synchronization - x", D::SyncMail,
                   when(2024, 1, 1)));
        EXPECT_TRUE(saveQuarantineSet(qdb, q));
        QuarantineSet other;
        other.add(held("a1", "stranger@else.test", "For Alice only", D::Pending, when(2024, 1, 1)));
        EXPECT_TRUE(saveQuarantineSet(accountDataFile(alice.accountName, ".QDB"), other));
        RFAMap challenges;
        for (const char* s : {"bob@spam.test", "carol@domain.test", "eve@blocked.test"})
            challenges.add(toCi(s), RFARecord(1700000000, 1));
        EXPECT_TRUE(saveRFAMap(accountDataFile(al.accountName, ".RFA"), challenges));
        std::string cache = cacheFilePath(al.accountName, "u1");
        FILE* f = std::fopen(cache.c_str(), "wb");
        if (f) {
            std::fputs(kHtmlMail, f);
            std::fclose(f);
        }
    }

    static long rowOf(QDBDialog& d, const std::string& uid) {
        for (long r = 0; r < d.rowCount(); ++r)
            if (d.record(r) && d.record(r)->UID() == uid)
                return r;
        ADD_FAILURE() << "no row of " << uid;
        return -1;
    }
    static std::vector<std::string> order(QDBDialog& d) {
        std::vector<std::string> uids;
        for (long r = 0; r < d.rowCount(); ++r)
            uids.push_back(d.record(r)->UID());
        return uids;
    }
    static void selectOnly(QDBDialog& d, std::initializer_list<const char*> uids) {
        for (long r = 0; r < d.rowCount(); ++r)
            d.list().select(r, false);
        for (const char* u : uids)
            d.list().select(rowOf(d, u), true);
    }
    static int picture(QDBDialog& d, const std::string& uid) {
        wxListItem item;
        item.SetId(rowOf(d, uid));
        item.SetMask(wxLIST_MASK_IMAGE);
        d.list().GetItem(item);
        return item.GetImage();
    }
    QuarantineSet stored() {
        QuarantineSet s;
        EXPECT_EQ(loadQuarantineSet(qdb, s), LoadStatus::Loaded);
        return s;
    }
    D storedDisposition(const std::string& uid) {
        QuarantineSet s = stored();
        const MessageRecord* r = s.locate(uid);
        return r ? r->disposition() : D::SyncMail;
    }
    ADB_AUTHORIZATION_CLASS entryClass(const std::string& text) {
        CSentrelAdb db;
        EXPECT_EQ(loadAddressBook(db, "Al"), 1);
        ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_LIST;
        if (db.FindAddress(text, cls) != ADB_SUCCESS)
            cls = ADB_APPROVED_LIST; // stands for "none" here
        return cls;
    }

    testsupport::TempEnv env;
    EmailAccount al, alice;
    std::string qdb;
};

TEST(QdbRules, ListedAndPictures) {
    const struct {
        D d;
        bool deleteBlocked, listed;
        int picture;
    } cases[] = {
        {D::New, false, true, kPicPending},       {D::Pending, false, true, kPicPending},
        {D::Blocked, false, true, kPicBlocked},   {D::Blocked, true, false, kPicBlocked},
        {D::Approved, false, false, kPicAllowed}, {D::ToDelete, false, false, kPicDelete},
        {D::SyncMail, false, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listedInQuarantine(c.d, c.deleteBlocked), c.listed) << c.d;
        EXPECT_EQ(statusPicture(c.d), c.picture) << c.d;
    }
}

TEST(QdbRules, SenderAndDomainMatchInAnyCase) {
    const struct {
        const char* row;
        const char* key;
        int cls;
        bool match;
    } cases[] = {
        {"Bob@Spam.test", "bob@spam.TEST", ADB_APPROVED_ADDRESS, true},
        {"Bob@Spam.test", "bob@spam.test2", ADB_BLOCKED_ADDRESS, false},
        {"carol@Domain.test", "DOMAIN.test", ADB_APPROVED_DOMAIN, true},
        {"carol@sub.domain.test", "domain.test", ADB_BLOCKED_DOMAIN, false},
        {"no-at-sign", "no-at-sign", ADB_APPROVED_DOMAIN, false},
        {"no-at-sign", "NO-AT-SIGN", ADB_APPROVED_ADDRESS, true},
        {"a@b@c.test", "b@c.test", ADB_APPROVED_DOMAIN, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(senderMatches(c.row, c.key, c.cls), c.match) << c.row << " / " << c.key;
}

TEST(QdbRules, HoldAndReminder) {
    auto holdIndex = [](int days) {
        for (int i = 0; g_HoldList[i].label; ++i)
            if (g_HoldList[i].value == days)
                return i;
        return -1;
    };
    auto reminderIndex = [](int days) {
        for (int i = 0; g_ReminderList[i].label; ++i)
            if (g_ReminderList[i].value == days)
                return i;
        return -1;
    };
    // hold days, reminder days chosen: too long?, reminder days after the alignment
    const struct {
        int hold, reminder;
        bool tooLong;
        int after;
    } cases[] = {
        {7, 0, false, 0},    {7, 7, false, 7}, {7, 14, true, 7},   {1, 30, true, 1},
        {30, 30, false, 30}, {3, 2, false, 2}, {10, 21, true, 10},
    };
    for (const auto& c : cases) {
        const int h = holdIndex(c.hold), r = reminderIndex(c.reminder);
        EXPECT_EQ(reminderTooLong(h, r), c.tooLong) << c.hold << "/" << c.reminder;
        EXPECT_EQ(g_ReminderList[alignedReminder(h, r)].value, c.after)
            << c.hold << "/" << c.reminder;
    }
    EXPECT_FALSE(reminderTooLong(-1, 3));
    EXPECT_EQ(alignedReminder(-1, 3), 3);
}

TEST(QdbRules, SortTable) {
    MessageRecord a = held("a", "anna@x.test", "zebra", D::Pending, when(2023, 12, 1));
    MessageRecord b = held("b", "Bert@x.test", "Apple", D::Blocked, when(2024, 2, 1));
    // Stored by an older run with the blank after the header's colon: sorted without it.
    MessageRecord c = held("c", "carl@x.test", " mango", D::Approved, when(2024, 1, 15));
    std::vector<const MessageRecord*> rows = {&a, &b, &c};
    auto sorted = [&](const QdbSort& s) {
        std::vector<const MessageRecord*> v = rows;
        std::stable_sort(v.begin(), v.end(), [&](auto* x, auto* y) {
            return compareRows(*x, *y, s.column, s.ascending) < 0;
        });
        std::string out;
        for (auto* r : v)
            out += r->UID();
        return out;
    };
    QdbSort s;
    // clicks in order: column, order after the click
    const struct {
        int column;
        const char* order;
    } clicks[] = {
        {kColSender, "cba"},   // first click: descending, case ignored
        {kColSender, "abc"},   // second: ascending
        {kColSubject, "acb"},  // another column starts descending again
        {kColReceived, "bca"}, // by the time (the text would put 12/01/2023 first)
        {kColReceived, "acb"},
        {kColStatus, "abc"}, // status starts ascending: pending, blocked, allowed
        {kColStatus, "cba"},
        {kColSender, "cba"}, // its state was reset by the other columns
    };
    for (const auto& k : clicks) {
        ASSERT_TRUE(s.click(k.column));
        EXPECT_EQ(sorted(s), k.order) << "column " << k.column;
    }
    EXPECT_FALSE(s.click(kColAttachment));
    EXPECT_EQ(receivedText(when(2023, 12, 1)), "12/01/2023   09:00 AM");
}

TEST(QdbRules, Tooltips) {
    EXPECT_EQ(qdbTooltip(1010),
              "Select how often to Display a Reminder to check the Qurantine Database");
    EXPECT_EQ(qdbTooltip(10005), "Sort by: Date / Time");
    EXPECT_EQ(qdbTooltip(1019), "");
}

TEST_F(QdbWindow, ListsTheAccountsHeldMailWithPicturesAndShowsIt) {
    const int code = runOpener<QDBDialog>(
        [] { return showQDBDialog(); },
        [&](QDBDialog& d) {
            EXPECT_EQ(d.GetTitle(), kQdbTitle);
            EXPECT_EQ(d.currentAccount(), "Al");
            auto* combo = guitest::control<wxChoice>(d, kIdAccountCombo);
            ASSERT_EQ(combo->GetCount(), 2u);
            EXPECT_EQ(combo->GetStringSelection(), "al@example.test  -  Al");
            EXPECT_EQ(guitest::textOf(d, kIdBlockedCount), "41");
            EXPECT_EQ(guitest::control<wxChoice>(d, kIdHold)->GetStringSelection(), "1 Week");
            EXPECT_EQ(guitest::control<wxChoice>(d, kIdReminder)->GetStringSelection(),
                      "Every Day");
            EXPECT_EQ(order(d), (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5"}));
            EXPECT_EQ(picture(d, "u1"), kPicPending);
            EXPECT_EQ(picture(d, "u5"), kPicBlocked);
            EXPECT_EQ(d.list().GetItemText(rowOf(d, "u1"), kColSender), "Bob@Spam.test");
            EXPECT_EQ(d.list().GetItemText(rowOf(d, "u1"), kColReceived),
                      receivedText(when(2023, 12, 1)));
            EXPECT_EQ(d.list().GetColumnCount(), 5);
            EXPECT_EQ(d.list().headerTip(kColSender), "Sort by: Sender");
            // The header's tip follows the column under the pointer.
            wxWindow* header = d.list().headerWindow();
            ASSERT_NE(header, nullptr);
            for (auto [x, tip] : {std::pair{5, "Sort by: Status"},
                                  {45, "Sort by: Attachments"},
                                  {70, "Sort by: Sender"}}) {
                wxMouseEvent move(wxEVT_MOTION);
                move.m_x = x;
                move.m_y = 5;
                move.SetEventObject(header);
                header->GetEventHandler()->ProcessEvent(move);
                EXPECT_EQ(header->GetToolTipText(), tip) << x;
            }
            EXPECT_EQ(d.FindWindow(kIdQdbDelete)->GetToolTipText(),
                      "Permanently delete the selected message(s)");

            // A pending row and a blocked row shown with their icons; the first one in the viewer.
            d.selectAll();
            EXPECT_TRUE(d.selectAllFlag());
            selectOnly(d, {"u1"});
            d.previewRow(rowOf(d, "u1"));
            EXPECT_EQ(d.viewerShows(), "message:u1");
            EXPECT_NE(d.viewer()->shownHtml().find("Spring sale"), std::string::npos);
            // A double click opens the message in a window of its own, not in another program.
            d.openRow(rowOf(d, "u1"));
            ruvgui::MessageWindow* window = nullptr;
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* m = dynamic_cast<ruvgui::MessageWindow*>(w))
                    window = m;
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->GetTitle(), "Cheap watches");
            EXPECT_NE(window->viewer()->shownHtml().find("Spring sale"), std::string::npos);
            window->Close(true);
            guitest::settle();
            selectOnly(d, {"u2"});
            press(d, kIdBlockSender); // u1 and u2 both blocked: the blocked icon
            EXPECT_EQ(picture(d, "u1"), kPicBlocked);
            selectOnly(d, {"u4"});
            press(d, kIdQdbDelete);
            EXPECT_EQ(picture(d, "u4"), kPicDelete);
            selectOnly(d, {"u3"});
            press(d, kIdAllowSender);
            EXPECT_EQ(picture(d, "u3"), kPicAllowed);
            d.list().select(rowOf(d, "u1"), true);
            d.previewRow(rowOf(d, "u1"));
            guitest::settle();
            EXPECT_TRUE(shot(d, "qdb-dialog"));

            guitest::setChecked(d, kIdDisableViewer, true);
            EXPECT_EQ(d.viewerShows(), "disabled");
            EXPECT_NE(d.viewer()->shownHtml().find("The message viewer is disabled"),
                      std::string::npos);
            guitest::settle();
            EXPECT_TRUE(shot(d, "qdb-dialog-disabled"));
            guitest::setChecked(d, kIdDisableViewer, false);
            EXPECT_EQ(d.viewerShows(), "message:u1");
            press(d, wxID_CANCEL);
        });
    EXPECT_EQ(code, 0);
    // Cancel commits the decisions too; the viewer setting was stored.
    EXPECT_EQ(storedDisposition("u1"), D::Blocked);
    EXPECT_EQ(storedDisposition("u3"), D::Approved);
    EXPECT_EQ(storedDisposition("u4"), D::ToDelete);
    CSentrelAdb settings;
    bool disabled = true;
    EXPECT_EQ(settings.getQdbViewerDisable(disabled), ADB_SUCCESS);
    EXPECT_FALSE(disabled);
    long blocked = 0;
    EXPECT_EQ(settings.getTotalBlocked(blocked), ADB_SUCCESS);
    EXPECT_EQ(blocked, 42);
}

TEST_F(QdbWindow, AllowBlockAndDeleteReachTheFilesAtOk) {
    const std::string rfa = accountDataFile(al.accountName, ".RFA");
    const int code =
        runOpener<QDBDialog>([] { return showQDBDialog(); },
                             [&](QDBDialog& d) {
                                 // Allowing one message of a sender allows every message of his, in
                                 // any case.
                                 selectOnly(d, {"u2"});
                                 press(d, kIdAllowSender);
                                 EXPECT_EQ(d.record(rowOf(d, "u1"))->disposition(), D::Approved);
                                 EXPECT_EQ(d.record(rowOf(d, "u2"))->disposition(), D::Approved);
                                 EXPECT_EQ(d.list().firstSelected(), -1);
                                 // A domain rule reaches every sender of that domain.
                                 selectOnly(d, {"u3"});
                                 press(d, kIdBlockDomain);
                                 EXPECT_EQ(d.record(rowOf(d, "u4"))->disposition(), D::Blocked);
                                 // Delete marks every row of the sender; the address database is
                                 // not touched.
                                 selectOnly(d, {"u5"});
                                 press(d, kIdQdbDelete);
                                 EXPECT_EQ(d.record(rowOf(d, "u5"))->disposition(), D::ToDelete);
                                 guitest::choose(d, kIdHold, 2); // 3 Days
                                 press(d, wxID_OK);
                             });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(storedDisposition("u1"), D::Approved);
    EXPECT_EQ(storedDisposition("u2"), D::Approved);
    EXPECT_EQ(storedDisposition("u3"), D::Blocked);
    EXPECT_EQ(storedDisposition("u4"), D::Blocked);
    EXPECT_EQ(storedDisposition("u5"), D::ToDelete);
    EXPECT_EQ(storedDisposition("u7"), D::ToDelete); // untouched records kept
    EXPECT_EQ(storedDisposition("u8"), D::SyncMail);
    EXPECT_EQ(entryClass("bob@spam.test"), ADB_APPROVED_ADDRESS);
    EXPECT_EQ(entryClass("carol@domain.test"), ADB_BLOCKED_DOMAIN);
    EXPECT_EQ(entryClass("eve@blocked.test"), ADB_APPROVED_LIST); // none
    // The blocked and deleted senders' challenges are gone, the allowed one's stays.
    RFAMap challenges;
    ASSERT_EQ(loadRFAMap(rfa, challenges), LoadStatus::Loaded);
    EXPECT_NE(challenges.locate(toCi("bob@spam.test")), nullptr);
    EXPECT_EQ(challenges.locate(toCi("carol@domain.test")), nullptr);
    EXPECT_EQ(challenges.locate(toCi("eve@blocked.test")), nullptr);
    QuarantineSet queue;
    ASSERT_EQ(loadQuarantineSet(engine::delFileName(al), queue), LoadStatus::Loaded);
    EXPECT_EQ(queue._size(), 1u);
    EXPECT_NE(queue.locate("u5"), nullptr);
    CSentrelAdb settings;
    int hold = 0;
    EXPECT_EQ(settings.getHoldTime(hold), ADB_SUCCESS);
    EXPECT_EQ(hold, 3);
    int reminder = -1;
    EXPECT_EQ(settings.getReminderInterval(reminder), ADB_SUCCESS);
    EXPECT_EQ(reminder, 1);
}

TEST_F(QdbWindow, SelectAllThenOkKeepsTheOtherSendersChallenges) {
    runOpener<QDBDialog>([] { return showQDBDialog(); },
                         [&](QDBDialog& d) {
                             selectOnly(d, {"u3"});
                             press(d, kIdBlockSender);
                             press(d, kIdSelectAll);
                             EXPECT_TRUE(d.selectAllFlag());
                             EXPECT_EQ(d.list().selectedRows().size(), 5u);
                             press(d, wxID_OK);
                         });
    RFAMap challenges;
    ASSERT_EQ(loadRFAMap(accountDataFile(al.accountName, ".RFA"), challenges), LoadStatus::Loaded);
    EXPECT_EQ(challenges._size(), 2u); // only carol's went
    EXPECT_EQ(challenges.locate(toCi("carol@domain.test")), nullptr);
}

TEST_F(QdbWindow, BlockedRowsHiddenWhenBlockedMailIsDeleted) {
    CSentrelAdb settings;
    settings.setDeleteMessage(true);
    runOpener<QDBDialog>(
        [] { return showQDBDialog(); },
        [&](QDBDialog& d) {
            EXPECT_EQ(order(d), (std::vector<std::string>{"u1", "u2", "u3", "u4"}));
            press(d, wxID_CANCEL);
        });
    EXPECT_EQ(storedDisposition("u5"), D::Blocked); // written back unchanged
}

TEST_F(QdbWindow, ColumnClicksSortAndReceivedSortsByTime) {
    runOpener<QDBDialog>(
        [] { return showQDBDialog(); },
        [&](QDBDialog& d) {
            wxListEvent e(wxEVT_LIST_COL_CLICK, kIdQdbList);
            e.m_col = kColReceived;
            e.SetEventObject(&d.list());
            d.list().GetEventHandler()->ProcessEvent(e);
            EXPECT_EQ(order(d), (std::vector<std::string>{"u4", "u2", "u3", "u1", "u5"}));
            d.sortBy(kColReceived);
            EXPECT_EQ(order(d), (std::vector<std::string>{"u5", "u1", "u3", "u2", "u4"}));
            d.sortBy(kColStatus); // pending first, then blocked; ties by time
            EXPECT_EQ(order(d), (std::vector<std::string>{"u1", "u3", "u2", "u4", "u5"}));
            d.sortBy(kColAttachment); // does not sort
            EXPECT_EQ(order(d), (std::vector<std::string>{"u1", "u3", "u2", "u4", "u5"}));
            press(d, wxID_CANCEL);
        });
}

TEST_F(QdbWindow, ReminderLongerThanTheHoldTimeIsToldAndBroughtDown) {
    runOpener<QDBDialog>(
        [] { return showQDBDialog(); },
        [&](QDBDialog& d) {
            guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                EXPECT_EQ(guitest::boxMessage(box),
                          "Reminder interval may not be longer than quarantine period (hold time)");
                EXPECT_EQ(guitest::boxCaption(box), "Configuration Error");
                box.EndModal(wxID_OK);
            });
            guitest::choose(d, kIdReminder, 9); // every 2 weeks, hold is 1 week
            EXPECT_EQ(guitest::control<wxChoice>(d, kIdReminder)->GetStringSelection(),
                      "Every Week");
            guitest::choose(d, kIdHold, 0); // 1 day: the reminder follows without a word
            EXPECT_EQ(guitest::control<wxChoice>(d, kIdReminder)->GetStringSelection(),
                      "Every Day");
            press(d, wxID_CANCEL);
        });
    CSentrelAdb settings;
    int hold = 0;
    EXPECT_EQ(settings.getHoldTime(hold), ADB_SUCCESS);
    EXPECT_EQ(hold, 7); // Cancel stores neither
}

TEST_F(QdbWindow, RefreshDropsUncommittedDecisionsButNotTheRules) {
    runOpener<QDBDialog>([] { return showQDBDialog(); },
                         [&](QDBDialog& d) {
                             selectOnly(d, {"u1"});
                             press(d, kIdAllowSender);
                             EXPECT_EQ(d.record(rowOf(d, "u1"))->disposition(), D::Approved);
                             EXPECT_TRUE(deliverWindowMessage(kQdbTitle, kWmRefreshQdb, 0, 0));
                             guitest::settle();
                             EXPECT_EQ(d.record(rowOf(d, "u1"))->disposition(), D::Pending);
                             EXPECT_EQ(picture(d, "u1"), kPicPending);
                             press(d, wxID_CANCEL);
                         });
    EXPECT_EQ(storedDisposition("u1"), D::Pending);
    EXPECT_EQ(entryClass("bob@spam.test"), ADB_APPROVED_ADDRESS);
}

TEST_F(QdbWindow, AccountChangeCommitsAndShowsOnlyTheOtherAccountsMail) {
    runOpener<QDBDialog>([] { return showQDBDialog(); },
                         [&](QDBDialog& d) {
                             selectOnly(d, {"u3"});
                             press(d, kIdQdbDelete);
                             auto* combo = guitest::control<wxChoice>(d, kIdAccountCombo);
                             guitest::choose(d, kIdAccountCombo,
                                             combo->FindString("alice@example.test  -  Alice"));
                             EXPECT_EQ(d.currentAccount(), "Alice");
                             EXPECT_EQ(order(d), std::vector<std::string>{"a1"});
                             press(d, wxID_CANCEL);
                         });
    EXPECT_EQ(storedDisposition("u3"), D::ToDelete);
    CSentrelAdb settings;
    std::string current;
    EXPECT_EQ(settings.getCurrentAccount(current), ADB_SUCCESS);
    EXPECT_EQ(current, "Alice");
}

TEST_F(QdbWindow, EightBitTextsShownAsLatin1DecidedByTheirBytesDamagedFileNeverWritten) {
    // A second quarantine file of Al's holds a sender and subject that are not UTF-8; the
    // account's main file is damaged.
    std::string folder;
    ASSERT_EQ(getSentrelPath(folder), 1);
    const std::string second = folder + "/" + accountFileBase(al.accountName) + "#other.QDB";
    QuarantineSet q;
    q.add(held("x1", "j\xf6rg@x.test",
               " Gr\xfc\xdf" // an older run's stored blank is not shown
               "e",
               D::Pending, when(2024, 1, 1)));
    ASSERT_TRUE(saveQuarantineSet(second, q));
    std::string damaged = testsupport::slurp(qdb);
    damaged[damaged.size() / 2] ^= 0x21;
    {
        FILE* f = std::fopen(qdb.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(damaged.data(), 1, damaged.size(), f);
        std::fclose(f);
    }
    runOpener<QDBDialog>(
        [] { return showQDBDialog(); },
        [&](QDBDialog& d) {
            ASSERT_EQ(order(d), std::vector<std::string>{"x1"});
            EXPECT_EQ(d.list().GetItemText(0, kColSender), wxString::FromUTF8("j\u00f6rg@x.test"));
            EXPECT_EQ(d.list().GetItemText(0, kColSubject), wxString::FromUTF8("Gr\u00fc\u00dfe"));
            selectOnly(d, {"x1"});
            press(d, kIdBlockSender);
            press(d, wxID_OK);
        });
    QuarantineSet after;
    ASSERT_EQ(loadQuarantineSet(second, after), LoadStatus::Loaded);
    EXPECT_EQ(after.locate("x1")->disposition(), D::Blocked);
    EXPECT_EQ(testsupport::slurp(qdb), damaged);
    EXPECT_EQ(entryClass("j\xf6rg@x.test"), ADB_BLOCKED_ADDRESS);
}

// --- FilterPopup ------------------------------------------------------------------------------

class Popup : public ::testing::Test {
protected:
    Popup() {
        for (auto [uid, sender, d] : {std::tuple{"p0", "new@x.test", D::New},
                                      {"p1", "blocked@x.test", D::Blocked},
                                      {"p2", "Spam@Three.test", D::Pending},
                                      {"p3", "ok@x.test", D::Approved},
                                      {"p4", "del@x.test", D::ToDelete},
                                      {"p5", "me@x.test", D::SyncMail},
                                      {"p6", "spam@three.TEST", D::New},
                                      {"p7", "SPAM@THREE.TEST", D::Pending}})
            set.add(held(uid, sender, std::string("About ") + uid, d, when(2024, 1, 1)));
        EXPECT_EQ(loadAddressBook(db, "popup"), 1);
        if (FILE* f = std::fopen(cacheFilePath(toCi("popup"), "p2").c_str(), "wb")) {
            std::fputs(kHtmlMail, f);
            std::fclose(f);
        }
    }
    static std::vector<std::string> listed(FilterPopup& p) {
        std::vector<std::string> uids;
        for (long r = 0; r < p.list().GetItemCount(); ++r)
            uids.push_back(reinterpret_cast<MessageRecord*>(p.list().GetItemData(r))->UID());
        return uids;
    }
    testsupport::TempEnv env;
    CSentrelAdb db;
    QuarantineSet set;
};

TEST_F(Popup, BlockingASenderWithThreeRowsTakesThemAllAtOk) {
    const int code = runOpener<FilterPopup>(
        [&] { return showFilterPopup(&db, &set, "popup"); },
        [&](FilterPopup& p) {
            EXPECT_EQ(p.GetTitle(), kFilterPopupTitle);
            // Dispositions 1, 3, 4 and 5 are not listed.
            EXPECT_EQ(listed(p), (std::vector<std::string>{"p0", "p2", "p6", "p7"}));
            EXPECT_EQ(p.list().GetColumnCount(), 2);
            p.list().SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); // p2
            guitest::settle();
            EXPECT_NE(p.viewer()->shownHtml().find("Spring sale"), std::string::npos);
            EXPECT_TRUE(shot(p, "filter-popup"));
            press(p, kIdPopupBlockSender);
            EXPECT_EQ(listed(p), std::vector<std::string>{"p0"});
            EXPECT_EQ(set.locate("p2")->disposition(), D::Pending); // not before OK
            press(p, kIdPopupHelp);                                 // does nothing
            press(p, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    for (const char* uid : {"p2", "p6", "p7"})
        EXPECT_EQ(set.locate(uid)->disposition(), D::Blocked) << uid;
    EXPECT_EQ(set.locate("p0")->disposition(), D::New);
    ADB_AUTHORIZATION_CLASS cls = ADB_APPROVED_ADDRESS;
    EXPECT_EQ(db.FindAddress("spam@three.test", cls), ADB_SUCCESS);
    EXPECT_EQ(cls, ADB_BLOCKED_ADDRESS);
}

TEST_F(Popup, CancelChangesNothing) {
    const QuarantineSet before = set;
    const int code = runOpener<FilterPopup>(
        [&] { return showFilterPopup(&db, &set); },
        [&](FilterPopup& p) {
            p.list().SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            press(p, kIdPopupAllowDomain);
            p.list().SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            press(p, kIdPopupBlockSender);
            EXPECT_EQ(p.scratch()._size(), 4u);
            EXPECT_EQ(p.rules().size(), 2u);
            press(p, wxID_CANCEL);
        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(set == before);
    ADB_AUTHORIZATION_CLASS cls;
    EXPECT_EQ(db.FindAddress("new@x.test", cls), ADB_NOT_FOUND);
    EXPECT_EQ(db.FindAddress("spam@three.test", cls), ADB_NOT_FOUND);
}

TEST_F(Popup, AnotherThreadsCallRunsOnTheGuiThread) {
    guitest::expectNested<FilterPopup>([&](FilterPopup& p) {
        EXPECT_TRUE(wxIsMainThread());
        p.list().SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        press(p, kIdPopupAllowSender);
        press(p, wxID_OK);
    });
    std::atomic<int> code{-1};
    guitest::runWithHook([&] {
        std::thread caller([&] { code = showFilterPopup(&db, &set, "popup"); });
        while (code == -1)
            guitest::settle(1);
        caller.join();
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(guitest::nestedLeft(), 0u);
    EXPECT_EQ(set.locate("p0")->disposition(), D::Approved);
}

} // namespace
