// The dialogs' rules that need no window: the time-out label, EmailConfig's validation lines,
// the logo's second line, texts that are not UTF-8, and the mail port lists.
#include <gtest/gtest.h>

#include "dialogs/account_dialogs.h"
#include "dialogs/dialog_base.h"
#include "dialogs/logo.h"
#include "dialogs/port_lists.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"
#include "support/tempenv.h"

using namespace ruvutils;

namespace {

namespace rs = ruvutils::settings;

TEST(Rules, TimeoutLabel) {
    const struct {
        int seconds;
        const char* label;
    } cases[] = {
        {300, "5 Minutes"},
        {90, "1 Minutes 30 Seconds"},
        {45, "45 Seconds"},
        {60, "1 Minutes"},
        {30, "30 Seconds"},
        {600, "10 Minutes"},
        {599, "9 Minutes 59 Seconds"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ruvgui::timeoutLabel(c.seconds), c.label) << c.seconds;
}

TEST(Rules, AllEmptyGivesTheFourMissingLinesOnly) {
    ruvgui::EmailConfigEntries e;
    EXPECT_EQ(ruvgui::validationLines(e), "  *  No email address was specified\n"
                                          "  *  No POP3 (incoming) mail server was specified\n"
                                          "  *  No POP3 (incoming) account name was specified\n"
                                          "  *  No SMTP (outgoing) mail server was specified\n");
}

TEST(Rules, ValidationCases) {
    ruvgui::EmailConfigEntries good;
    good.email = good.emailConfirm = "jane@example.test";
    good.pop3Server = "pop.example.test";
    good.pop3Account = "jane";
    good.smtpServer = "smtp.example.test";
    EXPECT_EQ(ruvgui::validationLines(good), "");

    const struct {
        const char* what;
        void (*change)(ruvgui::EmailConfigEntries&);
        const char* lines;
    } cases[] = {
        {"password differs in case only",
         [](ruvgui::EmailConfigEntries& e) {
             e.password = "Secret";
             e.passwordConfirm = "secret";
         },
         "  *  Passwords do not match\n"},
        {"address differs in case only",
         [](ruvgui::EmailConfigEntries& e) { e.emailConfirm = "Jane@example.test"; },
         "  *  Email Addresses do not match\n"},
        {"authentication without a password",
         [](ruvgui::EmailConfigEntries& e) { e.authenticate = true; },
         "  *  Required SMTP Password is missing\n"},
        {"authentication as POP3 needs none",
         [](ruvgui::EmailConfigEntries& e) {
             e.authenticate = true;
             e.sameAsPop3 = true;
         },
         ""},
        {"lines in order",
         [](ruvgui::EmailConfigEntries& e) {
             e.smtpServer.clear();
             e.password = "a";
             e.emailConfirm = "x";
         },
         "  *  No SMTP (outgoing) mail server was specified\n"
         "  *  Passwords do not match\n"
         "  *  Email Addresses do not match\n"},
    };
    for (const auto& c : cases) {
        ruvgui::EmailConfigEntries e = good;
        c.change(e);
        EXPECT_EQ(ruvgui::validationLines(e), c.lines) << c.what;
    }
}

TEST(Rules, LogoSecondLine) {
    EXPECT_EQ(ruvgui::logoSecondLine(wxSize(100, 50)), wxPoint(5, 30));
    EXPECT_EQ(ruvgui::logoSecondLine(wxSize(179, 51)), wxPoint(8, 30)); // rounded down
}

TEST(Rules, TextsThatAreNotUtf8ShowAsLatin1) {
    EXPECT_EQ(ruvgui::fromBytes("Jos\xc3\xa9"), wxString::FromUTF8("Jos\xc3\xa9"));
    EXPECT_EQ(ruvgui::fromBytes("Jos\xe9"), wxString::FromUTF8("Jos\xc3\xa9"));
    EXPECT_EQ(ruvgui::toBytes(ruvgui::fromBytes("plain")), "plain");
    EXPECT_EQ(ruvgui::fromBytes(""), wxString());
}

EmailAccount account(const char* name, const char* pop3Port, const char* smtpPort,
                     const char* pop3Ssl = "0") {
    EmailAccount a;
    a.accountName = name;
    a.pop3Port = pop3Port;
    a.smtpPort = smtpPort;
    a.pop3Ssl = pop3Ssl;
    return a;
}

std::vector<std::string> listed(const char* key) {
    platform::RegKey k;
    std::vector<std::string> names;
    if (k.open(rs::kPopPorts.hive, key, platform::RegAccess::Read) == platform::kRegSuccess) {
        EXPECT_EQ(k.valueNames(names), platform::kRegSuccess);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PortLists, ListsPlainPortsOtherThanTheDefaults) {
    EmailAccountSet set;
    set.add(account("a", "110", "25"));
    set.add(account("b", "01100", "2525"));
    set.add(account("c", "995", "25", "1")); // TLS-wrapped: passes through, never listed
    set.add(account("d", "x", "99999"));     // not ports
    const ruvgui::MailPorts p = ruvgui::portsToList(set);
    EXPECT_EQ(p.pop, (std::set<uint16_t>{1100}));
    EXPECT_EQ(p.smtp, (std::set<uint16_t>{2525}));
}

TEST(PortLists, AddsAndRemovesWithTheLastAccountOnly) {
    testsupport::TempEnv env;
    {
        platform::RegKey k; // a port listed by hand stays
        ASSERT_EQ(k.create(rs::kPopPorts.hive, rs::kPopPortsKey), platform::kRegSuccess);
        ASSERT_EQ(k.setDword("7110", 1), platform::kRegSuccess);
    }
    EmailAccountSet none, two, one;
    two.add(account("a", "1100", "2525"));
    two.add(account("b", "1100", "25"));
    one.add(account("b", "1100", "25"));
    ASSERT_TRUE(ruvgui::updateMailPortLists(none, two));
    EXPECT_EQ(listed(rs::kPopPortsKey), (std::vector<std::string>{"1100", "7110"}));
    EXPECT_EQ(listed(rs::kSmtpPortsKey), (std::vector<std::string>{"2525"}));
    // "a" goes: 2525 had no other account, 1100 still has "b".
    ASSERT_TRUE(ruvgui::updateMailPortLists(two, one));
    EXPECT_EQ(listed(rs::kPopPortsKey), (std::vector<std::string>{"1100", "7110"}));
    EXPECT_EQ(listed(rs::kSmtpPortsKey), (std::vector<std::string>{}));
    ASSERT_TRUE(ruvgui::updateMailPortLists(one, none));
    EXPECT_EQ(listed(rs::kPopPortsKey), (std::vector<std::string>{"7110"}));
}

} // namespace
