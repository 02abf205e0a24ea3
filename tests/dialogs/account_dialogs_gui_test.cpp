// The account and SMTP dialogs through their openers, under the private X server: texts,
// driving by control id, what is written back, end codes, and a screenshot of each.
#include <gtest/gtest.h>

#include <wx/choice.h>
#include <wx/slider.h>
#include <wx/textctrl.h>

#include "dialogs/account_dialogs.h"
#include "dialogs/ruvgui.h"
#include "platform/registry.h"
#include "run_opener.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/settings_catalog.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using namespace ruvgui;
using guitest::choose;
using guitest::enterText;
using guitest::isChecked;
using guitest::isEnabled;
using guitest::press;
using guitest::setChecked;
using guitest::shot;
using guitest::textOf;

using guitest::openDialog;
using guitest::runOpener;

EmailAccount complete() {
    EmailAccount a;
    a.accountName = "pop.example.test[jane]";
    a.displayName = "Jane Roe";
    a.emailAddress = "jane@example.test";
    a.pop3Server = "pop.example.test";
    a.pop3Account = "jane";
    a.pop3Password = "pop-secret";
    a.smtpServer = "smtp.example.test";
    a.application = "Thunderbird";
    return a;
}

class AccountDialogs : public ::testing::Test {
protected:
    testsupport::TempEnv env;
};

TEST_F(AccountDialogs, AllEmptyOkListsTheFourMissingTextsAndStaysOpen) {
    EmailAccount account;
    const int code = runOpener<EmailConfig>(
        [&] { return showEmailConfigDialog(account); },
        [](EmailConfig& d) {
            EXPECT_EQ(d.GetTitle(), "Email Account Settings - Veltrane Mailvane Tessary 2005");
            EXPECT_FALSE(isEnabled(d, kIdPop3Spa));
            EXPECT_FALSE(isEnabled(d, kIdSmtpSpa));
            EXPECT_FALSE(isChecked(d, kIdAuthenticate));
            EXPECT_FALSE(isEnabled(d, kIdSmtpAccount));
            EXPECT_TRUE(shot(d, "email-config-empty"));
            guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                EXPECT_EQ(guitest::boxCaption(box), "Veltrane Mailvane 2005");
                EXPECT_EQ(guitest::boxMessage(box),
                          "One or more configuration errors were detected: \n\n"
                          "  *  No email address was specified\n"
                          "  *  No POP3 (incoming) mail server was specified\n"
                          "  *  No POP3 (incoming) account name was specified\n"
                          "  *  No SMTP (outgoing) mail server was specified\n");
                EXPECT_TRUE(shot(box, "email-config-errors"));
                box.EndModal(wxID_OK);
            });
            press(d, wxID_OK);
            EXPECT_TRUE(d.IsModal()); // still open, nothing written
            press(d, wxID_CANCEL);
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(account, EmailAccount());
}

TEST_F(AccountDialogs, NewAccountIsNamedFromItsMailboxAndMadeUnique) {
    EmailAccountSet stored;
    stored.add(complete()); // "pop.example.test[jane]" is taken
    ASSERT_TRUE(saveAccountSet(stored));

    EmailAccount account;
    const int code = runOpener<EmailConfig>(
        [&] { return showEmailConfigDialog(account); },
        [](EmailConfig& d) {
            enterText(d, kIdUserName, "Jane Roe");
            enterText(d, kIdEmail, "jane@example.test");
            enterText(d, kIdEmailConfirm, "jane@example.test");
            enterText(d, kIdPop3Server, "pop.example.test");
            enterText(d, kIdPop3Account, "jane");
            enterText(d, kIdSmtpServer, "smtp.example.test");
            setChecked(d, kIdAuthenticate, true);
            // A new account has no SMTP account yet, the same as its (empty) POP3 account.
            EXPECT_TRUE(isChecked(d, kIdSameAsPop3));
            EXPECT_FALSE(isEnabled(d, kIdSmtpPassword));
            setChecked(d, kIdSameAsPop3, false);
            EXPECT_TRUE(isEnabled(d, kIdSmtpAccount));
            EXPECT_TRUE(isEnabled(d, kIdSmtpPassword));
            enterText(d, kIdSmtpAccount, "jroe");
            enterText(d, kIdSmtpPassword, "Secret");
            enterText(d, kIdPasswordConfirm, "secret");
            guitest::expectNested<wxGenericMessageDialog>([](wxGenericMessageDialog& box) {
                EXPECT_EQ(guitest::boxMessage(box),
                          "One or more configuration errors were detected: \n\n"
                          "  *  Passwords do not match\n");
                box.EndModal(wxID_OK);
            });
            press(d, wxID_OK);
            enterText(d, kIdPasswordConfirm, "Secret");
            EXPECT_TRUE(shot(d, "email-config-filled"));
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(toCs(account.accountName), "pop.example.test[jane] (Other)");
    EXPECT_EQ(toCs(account.application), "Other");
    EXPECT_EQ(toCs(account.smtpAccount), "jroe");
    EXPECT_EQ(account.smtpPassword.view(), "Secret");
    EXPECT_EQ(toCs(account.smtpAuthMode), "3");
    EXPECT_EQ(toCs(account.smtpAuthenticate), "0");
    EXPECT_EQ(toCs(account.displayName), "Jane Roe");
}

TEST_F(AccountDialogs, AnExistingAccountKeepsItsNameAndMasksPasswords) {
    EmailAccount account = complete();
    account.smtpAccount = "jane"; // the POP3 account: "same as POP3"
    account.smtpPassword = "pop-secret";
    EmailAccountSet stored;
    stored.add(account);
    ASSERT_TRUE(saveAccountSet(stored));

    const int code = runOpener<EmailConfig>(
        [&] { return showEmailConfigDialog(account); },
        [](EmailConfig& d) {
            EXPECT_TRUE(isChecked(d, kIdAuthenticate));
            EXPECT_TRUE(isChecked(d, kIdSameAsPop3));
            EXPECT_FALSE(isEnabled(d, kIdSmtpPassword));
            EXPECT_EQ(textOf(d, kIdAccountName), "pop.example.test[jane]");
            EXPECT_TRUE(guitest::control<wxTextCtrl>(d, kIdSmtpPassword)->HasFlag(wxTE_PASSWORD));
            EXPECT_TRUE(
                guitest::control<wxTextCtrl>(d, kIdPasswordConfirm)->HasFlag(wxTE_PASSWORD));
            EXPECT_TRUE(shot(d, "email-config-existing"));
            press(d, wxID_OK); // its own entry in the list is no duplicate
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(toCs(account.accountName), "pop.example.test[jane]");
    EXPECT_EQ(toCs(account.smtpAuthMode), "2");
    EXPECT_EQ(toCs(account.application), "Thunderbird");
}

TEST_F(AccountDialogs, TextsThatAreNotUtf8ShowAsLatin1AndStayAsStored) {
    EmailAccount account = complete();
    account.displayName = "Jos\xe9 Ram\xedrez"; // Latin-1, as older lists hold it
    const int code =
        runOpener<EmailConfig>([&] { return showEmailConfigDialog(account); },
                               [](EmailConfig& d) {
                                   EXPECT_EQ(textOf(d, kIdUserName), "Jos\xc3\xa9 Ram\xc3\xadrez");
                                   press(d, wxID_OK);
                               });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(toCs(account.displayName), "Jos\xe9 Ram\xedrez");
}

TEST_F(AccountDialogs, ClosingTheWindowReturnsZero) {
    EmailAccount account = complete();
    const int code = runOpener<EmailConfig>([&] { return showEmailConfigDialog(account); },
                                            [](EmailConfig& d) { d.Close(); });
    EXPECT_EQ(code, 0);
}

TEST_F(AccountDialogs, AdvancedSettingsReachTheAccountAndTheStore) {
    {
        CSentrelAdb db;
        ASSERT_EQ(db.setServerTimeout(300), ADB_SUCCESS);
    }
    EmailAccount account = complete();
    account.application = "Outlook Express";
    account.autoUpdate = true;
    account.smtpPort = "2525";
    const int code = runOpener<EmailConfig>(
        [&] { return showEmailConfigDialog(account); },
        [](EmailConfig& d) {
            guitest::expectNested<AdvancedConfig>([](AdvancedConfig& a) {
                EXPECT_EQ(a.GetTitle(),
                          "Advanced Email Account Settings - Veltrane Mailvane Tessary 2005");
                EXPECT_EQ(guitest::control<wxSlider>(a, kIdTimeout)->GetValue(), 300);
                EXPECT_EQ(textOf(a, kIdTimeoutLabel), "5 Minutes");
                auto* programs = guitest::control<wxChoice>(a, kIdApplication);
                ASSERT_EQ(programs->GetCount(), 5u);
                EXPECT_EQ(programs->GetString(0), "mailx");
                EXPECT_EQ(programs->GetString(4), "Other");
                // The older name is renamed and matches no item.
                EXPECT_EQ(programs->GetSelection(), wxNOT_FOUND);
                EXPECT_TRUE(isChecked(a, kIdAutoUpdate));
                EXPECT_EQ(textOf(a, kIdSmtpPort), "2525");
                EXPECT_TRUE(shot(a, "advanced-config"));
                setChecked(a, kIdPop3Ssl, true);
                EXPECT_EQ(textOf(a, kIdPop3Port), "995");
                setChecked(a, kIdSmtpSsl, true);
                press(a, kIdUseDefaults);
                EXPECT_EQ(textOf(a, kIdSmtpPort), "465");
                setChecked(a, kIdSmtpSsl, false);
                press(a, kIdUseDefaults);
                EXPECT_EQ(textOf(a, kIdPop3Port), "995");
                EXPECT_EQ(textOf(a, kIdSmtpPort), "25");
                choose(a, kIdApplication, 4);
                EXPECT_FALSE(isEnabled(a, kIdAutoUpdate));
                press(a, wxID_OK);
            });
            press(d, kIdAdvanced);
            EXPECT_EQ(toCs(d.workingCopy().pop3Port), "995");
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(toCs(account.application), "Other");
    EXPECT_FALSE(account.autoUpdate);
    EXPECT_EQ(toCs(account.pop3Port), "995");
    EXPECT_EQ(toCs(account.pop3Ssl), "1");
    EXPECT_EQ(toCs(account.smtpPort), "25");
    int stored = 0;
    CSentrelAdb db;
    ASSERT_EQ(db.getServerTimeout(stored), ADB_SUCCESS);
    EXPECT_EQ(stored, 300);
}

TEST_F(AccountDialogs, OutlookExpressKeepsItsNewerNameAndSliderLabelsFollow) {
    EmailAccount account = complete();
    account.application = "Outlook Express";
    const int code = runOpener<EmailConfig>(
        [&] { return showEmailConfigDialog(account); },
        [](EmailConfig& d) {
            guitest::expectNested<AdvancedConfig>([](AdvancedConfig& a) {
                auto* slider = guitest::control<wxSlider>(a, kIdTimeout);
                EXPECT_EQ(slider->GetValue(), kDefaultServerTimeoutSeconds);
                for (auto [seconds, label] :
                     {std::pair{90, "1 Minutes 30 Seconds"}, std::pair{45, "45 Seconds"},
                      std::pair{60, "1 Minutes"}}) {
                    slider->SetValue(seconds);
                    wxScrollEvent e(wxEVT_SCROLL_THUMBRELEASE, kIdTimeout, seconds);
                    e.SetEventObject(slider);
                    slider->GetEventHandler()->ProcessEvent(e);
                    EXPECT_EQ(textOf(a, kIdTimeoutLabel), label);
                }
                press(a, wxID_CANCEL);
            });
            press(d, kIdAdvanced);
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(toCs(account.application), "Outlook (Express)");
}

TEST_F(AccountDialogs, AnUnusualPortIsListedForTheProvider) {
    EmailAccount account = complete();
    account.pop3Port = "1100";
    ASSERT_EQ(runOpener<EmailConfig>([&] { return showEmailConfigDialog(account); },
                                     [](EmailConfig& d) { press(d, wxID_OK); }),
              1);
    platform::RegKey key;
    ASSERT_EQ(key.open(ruvutils::settings::kPopPorts.hive, ruvutils::settings::kPopPortsKey,
                       platform::RegAccess::Read),
              platform::kRegSuccess);
    uint32_t flag = 0;
    ASSERT_EQ(key.getDword("1100", flag), platform::kRegSuccess);
    EXPECT_EQ(flag, 1u);
}

TEST_F(AccountDialogs, SmtpConfigTakesTheRightPassword) {
    EmailAccount account = complete();
    account.smtpAccount = "jroe";
    account.smtpPassword = "wrong";
    account.smtpAuthMode = "3";
    const int code = runOpener<SMTPConfigDialog>(
        [&] { return showSMTPConfigDialog(&account); },
        [](SMTPConfigDialog& d) {
            EXPECT_EQ(d.GetTitle(), "Veltrane Mailvane Tessary 2005 Configure SMTP Account");
            EXPECT_EQ(textOf(d, kIdSmtpServer), "smtp.example.test");
            EXPECT_FALSE(guitest::control<wxTextCtrl>(d, kIdSmtpServer)->IsEditable());
            EXPECT_TRUE(isChecked(d, kIdAuthenticate));
            EXPECT_FALSE(isChecked(d, kIdSameAsPop3));
            EXPECT_EQ(textOf(d, kIdSmtpAccount), "jroe");
            EXPECT_TRUE(guitest::control<wxTextCtrl>(d, kIdSmtpPassword)->HasFlag(wxTE_PASSWORD));
            guitest::control<wxTextCtrl>(d, kIdSmtpPassword)->Clear();
            guitest::typeKeys(d, kIdSmtpPassword, "right");
            EXPECT_TRUE(shot(d, "smtp-config"));
            press(d, wxID_OK);
        });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(account.smtpPassword.view(), "right");
    EXPECT_EQ(toCs(account.smtpAuthMode), "3");
}

TEST_F(AccountDialogs, SmtpConfigRules) {
    EmailAccount asPop3 = complete();
    asPop3.smtpAccount = "x";
    asPop3.smtpAuthMode = "2";
    EXPECT_EQ(runOpener<SMTPConfigDialog>([&] { return showSMTPConfigDialog(&asPop3); },
                                          [](SMTPConfigDialog& d) {
                                              EXPECT_TRUE(isChecked(d, kIdSameAsPop3));
                                              EXPECT_EQ(textOf(d, kIdSmtpAccount), "jane");
                                              EXPECT_FALSE(isEnabled(d, kIdSmtpAccount));
                                              press(d, wxID_OK);
                                          }),
              1);
    EXPECT_EQ(toCs(asPop3.smtpAccount), "jane");
    EXPECT_EQ(toCs(asPop3.smtpAuthMode), "2");

    // Authentication cleared: no account, the password stays.
    EmailAccount cleared = complete();
    cleared.smtpAccount = "jroe";
    cleared.smtpPassword = "kept";
    cleared.smtpAuthMode = "3";
    EXPECT_EQ(runOpener<SMTPConfigDialog>([&] { return showSMTPConfigDialog(&cleared); },
                                          [](SMTPConfigDialog& d) {
                                              setChecked(d, kIdAuthenticate, false);
                                              EXPECT_FALSE(isEnabled(d, kIdSameAsPop3));
                                              press(d, wxID_OK);
                                          }),
              1);
    EXPECT_TRUE(cleared.smtpAccount.empty());
    EXPECT_EQ(cleared.smtpPassword.view(), "kept");
    EXPECT_EQ(toCs(cleared.smtpAuthMode), "3");

    // No account: empty controls; OK writes nothing.
    EXPECT_EQ(runOpener<SMTPConfigDialog>([] { return showSMTPConfigDialog(nullptr); },
                                          [](SMTPConfigDialog& d) {
                                              EXPECT_EQ(textOf(d, kIdSmtpServer), "");
                                              EXPECT_FALSE(isChecked(d, kIdAuthenticate));
                                              press(d, wxID_OK);
                                          }),
              1);
}

TEST_F(AccountDialogs, SmtpErrorShowsTheDetailAndReturnsTheEndCode) {
    const std::string detail = "535 5.7.8 Authentication credentials invalid";
    EXPECT_EQ(runOpener<CSMTPError>([&] { return showSMTPErrorDialog(detail); },
                                    [&](CSMTPError& d) {
                                        EXPECT_EQ(d.GetTitle(),
                                                  "Veltrane Mailvane Tessary 2005 Error");
                                        EXPECT_EQ(textOf(d, kIdErrorDetail), detail);
                                        EXPECT_NE(d.FindWindow(kIdLogo), nullptr);
                                        EXPECT_TRUE(shot(d, "smtp-error"));
                                        press(d, wxID_CANCEL);
                                    }),
              2);
    EXPECT_EQ(runOpener<CSMTPError>([&] { return showSMTPErrorDialog(detail); },
                                    [](CSMTPError& d) { press(d, wxID_OK); }),
              1);
    EXPECT_EQ(runOpener<CSMTPError>([&] { return showSMTPErrorDialog(detail); },
                                    [](CSMTPError& d) { d.Close(); }),
              2);
}

} // namespace
