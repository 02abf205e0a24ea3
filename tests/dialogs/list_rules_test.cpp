// The rules of the account list and the address-database editor that need no window: the
// account rows, Enable / Disable, the take-over of the mail programs' accounts, the display
// filters, the scroll bars' arithmetic and the IP address fields.
#include <gtest/gtest.h>

#include "dialogs/account_list.h"
#include "dialogs/add_address.h"
#include "dialogs/auth_dialog.h"
#include "dialogs/import_dialog.h"
#include "ruvadb/ruvadb.h"

using namespace ruvutils;
using namespace ruvgui;

namespace {

EmailAccount account(const char* name, const char* app, bool complete = true) {
    EmailAccount a;
    a.accountName = name;
    a.application = app;
    if (complete) {
        a.pop3Server = "pop.example.test";
        a.pop3Account = "jane";
        a.emailAddress = "jane@example.test";
        a.smtpServer = "smtp.example.test";
    }
    return a;
}

TEST(AccountRows, IncompleteAccountsAreMarked) {
    EmailAccount done = account("pop.example.test[jane]", "Thunderbird");
    EXPECT_EQ(accountRowTexts(done),
              (std::vector<std::string>{"pop.example.test[jane]", "jane@example.test",
                                        "Thunderbird", "Enabled"}));
    EmailAccount half = account("half", "mailx", false);
    half.enabled = false;
    EXPECT_EQ(accountRowTexts(half), (std::vector<std::string>{"* half", "", "mailx", "Disabled"}));
}

TEST(AccountRows, EnableDisableAndKeepDisabled) {
    const struct {
        bool enabled, keep;
        bool enabledAfter, keepAfter;
    } cases[] = {
        {true, true, false, false},  // disabling clears keepDisabled
        {true, false, false, false}, //
        {false, true, true, true},   // enabling leaves it as it is
        {false, false, true, false}, //
    };
    for (const auto& c : cases) {
        EmailAccount a = account("a", "mailx");
        a.enabled = c.enabled;
        a.keepDisabled = c.keep;
        toggleAccountEnabled(a);
        EXPECT_EQ(a.enabled, c.enabledAfter) << c.enabled << c.keep;
        EXPECT_EQ(a.keepDisabled, c.keepAfter) << c.enabled << c.keep;
    }
}

TEST(AccountRows, TakeOverAddsNewNamesWithoutPasswords) {
    EmailAccountSet stored;
    stored.add(account("pop.example.test[jane]", "Thunderbird"));
    EmailAccountSet found;
    EmailAccount same = account("POP.example.test[jane]", "mailx"); // the name decides
    same.pop3Password = "secret";
    found.add(same);
    EmailAccount fresh = account("pop.other.test[bob]", "fetchmail");
    fresh.pop3Password = "pop-secret";
    fresh.smtpPassword = "smtp-secret";
    found.add(fresh);

    EXPECT_EQ(addSystemAccounts(stored, found), 1);
    ASSERT_EQ(stored._size(), 2u);
    EXPECT_EQ(stored.accounts[1].accountName, "pop.other.test[bob]");
    EXPECT_TRUE(stored.accounts[1].pop3Password.empty());
    EXPECT_TRUE(stored.accounts[1].smtpPassword.empty());
    EXPECT_EQ(addSystemAccounts(stored, found), 0);
}

TEST(EditorRules, FilterByTagBeforeClass) {
    using namespace ruvadb;
    const struct {
        int cls, tag;
        bool allowedOnly, blockedOnly; // shown with only "Allowed", only "Blocked" checked
    } cases[] = {
        {ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, true, false},
        {ADB_APPROVED_DOMAIN, ADB_TAG_ADDRESS_BOOK, true, false},
        {ADB_APPROVED_LIST, ADB_TAG_MANUAL, true, false},
        {ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, false, true},
        {ADB_BLOCKED_DOMAIN, ADB_TAG_ADDRESS_BOOK, false, true},
        // A block-list import of an allowing class shows under "Blocked", and the other way.
        {ADB_APPROVED_ADDRESS, ADB_TAG_BLOCK_LIST, false, true},
        {ADB_BLOCKED_ADDRESS, ADB_TAG_ALLOW_LIST, true, false},
        {ADB_BLOCKED_DOMAIN, ADB_TAG_BLOCK_LIST, false, true},
        {ADB_APPROVED_LIST, ADB_TAG_ALLOW_LIST, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << "/" << c.tag);
        EXPECT_EQ(adbEntryShown(c.cls, c.tag, true, false), c.allowedOnly);
        EXPECT_EQ(adbEntryShown(c.cls, c.tag, false, true), c.blockedOnly);
        EXPECT_TRUE(adbEntryShown(c.cls, c.tag, true, true));
        EXPECT_FALSE(adbEntryShown(c.cls, c.tag, false, false));
    }
}

TEST(EditorRules, ScrollBarRequests) {
    using R = ScrollRequest;
    const struct {
        R request;
        int top, count, page, thumb, want;
    } cases[] = {
        {R::LineUp, 0, 20, 9, 0, 0},     {R::LineUp, 5, 20, 9, 0, 4},
        {R::LineDown, 10, 20, 9, 0, 11}, {R::LineDown, 11, 20, 9, 0, 11},
        {R::LineDown, 0, 5, 9, 0, 0},    {R::PageUp, 9, 20, 9, 0, 0},
        {R::PageUp, 10, 20, 9, 0, 1},    {R::PageUp, 3, 20, 9, 0, 0},
        {R::PageDown, 0, 20, 9, 0, 9},   {R::PageDown, 9, 20, 9, 0, 11},
        {R::PageDown, 0, 9, 9, 0, 0},    {R::Thumb, 0, 20, 9, 7, 7},
        {R::Thumb, 0, 20, 9, 15, 11},    {R::Top, 8, 20, 9, 0, 0},
        {R::Bottom, 0, 20, 9, 0, 11},    {R::Bottom, 0, 3, 9, 0, 0},
        {R::End, 4, 20, 9, 9, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scrolledTop(c.request, c.top, c.count, c.page, c.thumb), c.want)
            << static_cast<int>(c.request) << " top " << c.top << " count " << c.count;
}

TEST(EditorRules, IpAddressFields) {
    const struct {
        std::array<std::string, 4> fields;
        bool ok;
        uint32_t ip;
        const char* dotted;
    } cases[] = {
        {{"10", "1", "2", "3"}, true, 0x0A010203u, "10.1.2.3"},
        {{"255", "255", "255", "255"}, true, 0xFFFFFFFFu, "255.255.255.255"},
        {{"010", "001", "0", "7"}, true, 0x0A010007u, "10.1.0.7"},
        {{"0", "0", "0", "1"}, true, 1u, "0.0.0.1"},
        {{"0", "0", "0", "0"}, false, 0, ""},   // a zero address
        {{"10", "", "2", "3"}, false, 0, ""},   // a field empty
        {{"256", "1", "2", "3"}, false, 0, ""}, // out of range
        {{"1a", "1", "2", "3"}, false, 0, ""},
        {{"-1", "1", "2", "3"}, false, 0, ""},
        {{"1000", "1", "2", "3"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        uint32_t ip = 0;
        std::string dotted;
        EXPECT_EQ(ipFromFields(c.fields, ip, dotted), c.ok) << c.fields[0] << "." << c.fields[1];
        if (c.ok) {
            EXPECT_EQ(ip, c.ip);
            EXPECT_EQ(dotted, c.dotted);
        }
    }
}

TEST(EditorRules, AccountEntryText) {
    EmailAccount a = account("pop.example.test[jane]", "mailx");
    EXPECT_EQ(accountEntryText(a), "jane@example.test  -  pop.example.test[jane]");
}

} // namespace
