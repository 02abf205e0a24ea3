// account_dialogs - EmailConfig, AdvancedConfig, SMTPConfigDialog, CSMTPError.
#include "dialogs/account_dialogs.h"

#include <cstdlib>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/logo.h"
#include "dialogs/port_lists.h"
#include "dialogs/wx_ui.h"
#include "platform/log.h"
#include "ruvadb/ruvadb.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {
namespace {

// Case-sensitive equality of two stored texts (cistring compares without case).
bool same(std::string_view a, std::string_view b) {
    return a == b;
}
bool beginsWithZero(const cistring& flag) {
    return !flag.empty() && flag[0] == '0';
}

// A label and an edit in a two-column grid.
wxTextCtrl* row(wxWindow* parent, wxFlexGridSizer* grid, int labelId, const wxString& label, int id,
                long style = 0) {
    grid->Add(new wxStaticText(parent, labelId, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* edit = new wxTextCtrl(parent, id, "", wxDefaultPosition, wxSize(240, -1), style);
    grid->Add(edit, 1, wxEXPAND);
    return edit;
}

wxFlexGridSizer* grid() {
    auto* g = new wxFlexGridSizer(2, 6, 8);
    g->AddGrowableCol(1);
    return g;
}

wxStaticBoxSizer* group(wxWindow* parent, const wxString& title) {
    return new wxStaticBoxSizer(wxVERTICAL, parent, title);
}

// OK and Cancel, right-aligned, with optional buttons before them.
wxBoxSizer* buttons(wxWindow* parent, std::initializer_list<std::pair<int, const char*>> extra) {
    auto* s = new wxBoxSizer(wxHORIZONTAL);
    for (auto [id, label] : extra)
        s->Add(new wxButton(parent, id, label), 0, wxRIGHT, 6);
    s->AddStretchSpacer();
    auto* ok = new wxButton(parent, wxID_OK, "OK");
    ok->SetDefault();
    s->Add(ok, 0, wxRIGHT, 6);
    s->Add(new wxButton(parent, wxID_CANCEL, "Cancel"));
    return s;
}

void exclamation(wxWindow* owner, const std::string& text) {
    messageBox(owner, {text, kCaption, platform::Buttons::Ok, platform::Icon::Warning, false});
}

} // namespace

std::string timeoutLabel(int t) {
    char buf[64];
    if (t % 60 == 0)
        std::snprintf(buf, sizeof buf, "%d Minutes", t / 60);
    else if (t <= 60)
        std::snprintf(buf, sizeof buf, "%d Seconds", t);
    else
        std::snprintf(buf, sizeof buf, "%d Minutes %d Seconds", t / 60, t % 60);
    return buf;
}

std::string validationLines(const EmailConfigEntries& e) {
    std::string lines;
    if (e.email.empty())
        lines += "  *  No email address was specified\n";
    if (e.pop3Server.empty())
        lines += "  *  No POP3 (incoming) mail server was specified\n";
    if (e.pop3Account.empty())
        lines += "  *  No POP3 (incoming) account name was specified\n";
    if (e.smtpServer.empty())
        lines += "  *  No SMTP (outgoing) mail server was specified\n";
    if (!same(e.password, e.passwordConfirm))
        lines += "  *  Passwords do not match\n";
    if (!same(e.email, e.emailConfirm))
        lines += "  *  Email Addresses do not match\n";
    if (e.authenticate && !e.sameAsPop3 && e.password.empty())
        lines += "  *  Required SMTP Password is missing\n";
    return lines;
}

// --- EmailConfig ----------------------------------------------------------------------------

EmailConfig::EmailConfig(EmailAccount* account, wxWindow* parent, int isNew)
    : RuvDialog(parent, 132, "Email Account Settings - Veltrane Mailvane Tessary 2005"),
      account_(account), work_(account ? *account : EmailAccount()), isNew_(isNew) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* user = group(this, "User Information");
    auto* g1 = grid();
    row(user->GetStaticBox(), g1, wxID_ANY, "Your &Name:", kIdUserName);
    row(user->GetStaticBox(), g1, wxID_ANY, "&Email Address:", kIdEmail);
    row(user->GetStaticBox(), g1, wxID_ANY, "C&onfirm Email Address:", kIdEmailConfirm);
    user->Add(g1, 0, wxEXPAND | wxALL, 6);
    top->Add(user, 0, wxEXPAND | wxALL, 8);

    auto* server = group(this, "Incoming Mail Server (POP3)");
    auto* g2 = grid();
    row(server->GetStaticBox(), g2, wxID_ANY, "&POP3 Server:", kIdPop3Server);
    row(server->GetStaticBox(), g2, wxID_ANY, "POP3 A&ccount Name:", kIdPop3Account);
    server->Add(g2, 0, wxEXPAND | wxALL, 6);
    server->Add(new wxCheckBox(server->GetStaticBox(), kIdPop3Spa,
                               "Log on using Secure Password Authentication"),
                0, wxLEFT | wxBOTTOM, 6);
    top->Add(server, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* smtp = group(this, "Outgoing Mail Server (SMTP)");
    wxWindow* sb = smtp->GetStaticBox();
    auto* g3 = grid();
    row(sb, g3, wxID_ANY, "S&MTP Server:", kIdSmtpServer);
    smtp->Add(g3, 0, wxEXPAND | wxALL, 6);
    smtp->Add(new wxCheckBox(sb, kIdAuthenticate, "My server requires a&uthentication"), 0,
              wxLEFT | wxBOTTOM, 6);
    smtp->Add(new wxCheckBox(sb, kIdSameAsPop3, "Use &same settings as POP3 server"), 0,
              wxLEFT | wxBOTTOM, 6);
    auto* g4 = grid();
    row(sb, g4, kIdSmtpAccountLabel, "Account Name:", kIdSmtpAccount);
    row(sb, g4, kIdSmtpPasswordLabel, "Password:", kIdSmtpPassword, wxTE_PASSWORD);
    row(sb, g4, kIdPasswordConfirmLabel, "Confirm Password:", kIdPasswordConfirm, wxTE_PASSWORD);
    smtp->Add(g4, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    smtp->Add(new wxCheckBox(sb, kIdSmtpSpa, "Log on using Secure Password Authentication"), 0,
              wxLEFT | wxBOTTOM, 6);
    top->Add(smtp, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, "Mailvane Account Name:"), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    nameRow->Add(new wxTextCtrl(this, kIdAccountName, "", wxDefaultPosition, wxSize(-1, 44),
                                wxTE_MULTILINE | wxTE_READONLY),
                 1, wxEXPAND);
    top->Add(nameRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(buttons(this, {{kIdAdvanced, "Ad&vanced..."}, {kIdEmailConfigHelp, "&Help"}}), 0,
             wxEXPAND | wxALL, 8);
    finish(top);

    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { updateAuthentication(); }, kIdAuthenticate);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { onSameAsPop3(); }, kIdSameAsPop3);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onAdvanced(); }, kIdAdvanced);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kAccountsHelpTopic); }, kIdEmailConfigHelp);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
}

void EmailConfig::writeControls() {
    if (!loadAccountSet(set_))
        set_.reset(); // an unreadable list is logged; the name check then sees no account
    setText(kIdAccountName, view(work_.accountName));
    setText(kIdUserName, view(work_.displayName));
    setText(kIdEmail, view(work_.emailAddress));
    setText(kIdEmailConfirm, view(work_.emailAddress));
    setText(kIdPop3Server, view(work_.pop3Server));
    setText(kIdSmtpServer, view(work_.smtpServer));
    setText(kIdSmtpAccount, view(work_.smtpAccount));
    setText(kIdPop3Account, view(work_.pop3Account));
    setChecked(kIdPop3Spa, !beginsWithZero(work_.pop3Authenticate));
    setChecked(kIdSmtpSpa, !beginsWithZero(work_.smtpAuthenticate));
    // They show the stored flags; they are not edited here.
    enable(kIdPop3Spa, false);
    enable(kIdSmtpSpa, false);
    setChecked(kIdAuthenticate, !work_.smtpAccount.empty());
    updateAuthentication();
}

void EmailConfig::readControls() {
    entries_.email = text(kIdEmail);
    entries_.emailConfirm = text(kIdEmailConfirm);
    entries_.pop3Server = text(kIdPop3Server);
    entries_.pop3Account = text(kIdPop3Account);
    entries_.smtpServer = text(kIdSmtpServer);
    entries_.password = text(kIdSmtpPassword);
    entries_.passwordConfirm = text(kIdPasswordConfirm);
    entries_.authenticate = checked(kIdAuthenticate);
    entries_.sameAsPop3 = checked(kIdSameAsPop3);
    displayName_ = text(kIdUserName);
    accountName_ = text(kIdAccountName);
}

void EmailConfig::updateAuthentication() {
    const bool on = checked(kIdAuthenticate);
    for (int id : {kIdSameAsPop3, kIdSmtpAccountLabel, kIdSmtpPasswordLabel,
                   kIdPasswordConfirmLabel, kIdSmtpAccount})
        enable(id, on);
    if (!on) {
        setText(kIdSmtpAccount, "");
        setText(kIdSmtpPassword, "");
        setText(kIdPasswordConfirm, "");
        // Nothing typed there would be used: the password edits go grey with the rest.
        enable(kIdSmtpPassword, false);
        enable(kIdPasswordConfirm, false);
        return;
    }
    setText(kIdSmtpAccount, view(work_.smtpAccount));
    setText(kIdSmtpPassword, work_.smtpPassword.view());
    setText(kIdPasswordConfirm, work_.smtpPassword.view());
    const bool differs = !same(view(work_.smtpAccount), view(work_.pop3Account));
    if (!differs)
        setChecked(kIdSameAsPop3, true);
    enable(kIdSmtpPassword, differs);
    enable(kIdPasswordConfirm, differs);
}

void EmailConfig::onSameAsPop3() {
    readControls();
    if (checked(kIdSameAsPop3)) {
        setText(kIdSmtpAccount, view(work_.pop3Account));
        setText(kIdSmtpPassword, work_.pop3Password.view());
        setText(kIdPasswordConfirm, work_.pop3Password.view());
        enable(kIdSmtpPassword, false);
        enable(kIdPasswordConfirm, false);
    } else {
        setText(kIdSmtpAccount, "");
        setText(kIdSmtpPassword, "");
        setText(kIdPasswordConfirm, "");
        enable(kIdSmtpPassword, true);
        enable(kIdPasswordConfirm, true);
    }
}

void EmailConfig::onAdvanced() {
    AdvancedConfig advanced(nullptr, &work_);
    advanced.ShowModal();
}

void EmailConfig::onOk() {
    readControls();
    const std::string lines = validationLines(entries_);
    if (!lines.empty()) {
        exclamation(this, "One or more configuration errors were detected: \n\n" + lines);
        return;
    }
    if (!account_) {
        EndModal(wxID_OK);
        return;
    }
    EmailAccount& a = *account_;
    if (entries_.authenticate) {
        a.smtpAccount = toCi(text(kIdSmtpAccount));
        a.smtpPassword = entries_.password;
        a.smtpAuthMode = entries_.sameAsPop3 ? "2" : "3";
        if (checked(kIdSmtpSpa)) {
            a.smtpAuthenticate = "1";
            a.smtpAuthMode = "1";
        } else {
            a.smtpAuthenticate = "0";
        }
    } else {
        a.smtpAccount.clear();
        a.smtpPassword.clear();
        a.smtpAuthMode = "0";
        a.smtpAuthenticate = "0";
    }
    a.displayName = toCi(displayName_);
    a.emailAddress = toCi(entries_.email);
    a.pop3Server = toCi(entries_.pop3Server);
    a.smtpServer = toCi(entries_.smtpServer);
    a.smtpAccount = toCi(text(kIdSmtpAccount));
    a.pop3Account = toCi(entries_.pop3Account);
    a.pop3Port = work_.pop3Port;
    a.smtpPort = work_.smtpPort;
    a.pop3Ssl = work_.pop3Ssl;
    a.smtpSsl = work_.smtpSsl;
    a.autoUpdate = work_.autoUpdate;
    a.keepDisabled = work_.keepDisabled;
    a.application = work_.application.empty() ? cistring("Other") : work_.application;
    a.pop3Authenticate = checked(kIdPop3Spa) ? "1" : "0";

    // A new account is named from its mailbox, and the name must be free. An account that
    // has a name keeps it: its files and kernel objects are named by it, and its own entry
    // in the list would make every name check fail.
    if (accountName_.empty() || isNew_) {
        if (accountName_.empty())
            a.accountName = a.pop3Server + "[" + a.pop3Account + "]";
        if (!IsUniqueAccountName(set_, a.accountName, a.application) &&
            !MakeUniqueAccountName(set_, a, a.application)) {
            exclamation(this,
                        "Duplicate accounts detected! POP server and account must be unique.");
            return;
        }
    }
    EndModal(wxID_OK);
}

// --- AdvancedConfig -------------------------------------------------------------------------

const std::vector<std::string>& AdvancedConfig::applications() {
    // The mail programs the account probes name (probes.h), then "Other".
    static const std::vector<std::string> list = {"mailx", "Thunderbird", "fetchmail", "Claws Mail",
                                                  "Other"};
    return list;
}

AdvancedConfig::AdvancedConfig(wxWindow* parent, EmailAccount* account)
    : RuvDialog(parent, 2029, "Advanced Email Account Settings - Veltrane Mailvane Tessary 2005"),
      account_(account) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* ports = group(this, "Server Port Numbers");
    wxWindow* pb = ports->GetStaticBox();
    auto* g = grid();
    row(pb, g, wxID_ANY, "Incoming mail (&POP3):", kIdPop3Port);
    g->Add(0, 0);
    g->Add(new wxCheckBox(pb, kIdPop3Ssl, "This server requires a secure connection (&SSL) "));
    row(pb, g, wxID_ANY, "Outgoing mail (SM&TP):", kIdSmtpPort);
    g->Add(0, 0);
    g->Add(new wxCheckBox(pb, kIdSmtpSsl, "This server requires a secure &connection (SS&L)"));
    ports->Add(g, 0, wxEXPAND | wxALL, 6);
    ports->Add(new wxButton(pb, kIdUseDefaults, "&Use Defaults"), 0, wxLEFT | wxBOTTOM, 6);
    top->Add(ports, 0, wxEXPAND | wxALL, 8);

    auto* timeout = group(this, "Server Timeouts");
    wxWindow* tb = timeout->GetStaticBox();
    auto* t = new wxBoxSizer(wxHORIZONTAL);
    t->Add(new wxStaticText(tb, wxID_ANY, "Short"), 0, wxALIGN_CENTER_VERTICAL);
    slider_ = new wxSlider(tb, kIdTimeout, kDefaultServerTimeoutSeconds, kMinServerTimeoutSeconds,
                           kMaxServerTimeoutSeconds, wxDefaultPosition, wxSize(220, -1));
    t->Add(slider_, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
    t->Add(new wxStaticText(tb, wxID_ANY, "Long"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    t->Add(new wxStaticText(tb, kIdTimeoutLabel, "10 Minutes 10 Seconds", wxDefaultPosition,
                            wxDefaultSize, wxST_NO_AUTORESIZE),
           0, wxALIGN_CENTER_VERTICAL);
    timeout->Add(t, 0, wxEXPAND | wxALL, 6);
    top->Add(timeout, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* source = group(this, "Email Application");
    wxWindow* ab = source->GetStaticBox();
    auto* s = new wxBoxSizer(wxHORIZONTAL);
    s->Add(new wxStaticText(ab, wxID_ANY, "Account settings taken from:"), 0,
           wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    wxArrayString items;
    for (const std::string& a : applications())
        items.Add(a);
    application_ = new wxChoice(ab, kIdApplication, wxDefaultPosition, wxDefaultSize, items);
    s->Add(application_, 1);
    source->Add(s, 0, wxEXPAND | wxALL, 6);
    source->Add(new wxCheckBox(ab, kIdAutoUpdate, "Automatically &Update Account Settings"), 0,
                wxLEFT | wxBOTTOM, 6);
    top->Add(source, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(buttons(this, {{kIdAdvancedHelp, "&Help"}}), 0, wxEXPAND | wxALL, 8);
    finish(top);

    Bind(
        wxEVT_CHECKBOX,
        [this](wxCommandEvent&) {
            if (!account_)
                return;
            account_->pop3Port = checked(kIdPop3Ssl) ? "995" : "110";
            setText(kIdPop3Port, view(account_->pop3Port));
        },
        kIdPop3Ssl);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (!account_)
                return;
            account_->pop3Port = checked(kIdPop3Ssl) ? "995" : "110";
            account_->smtpPort = checked(kIdSmtpSsl) ? "465" : "25";
            setText(kIdPop3Port, view(account_->pop3Port));
            setText(kIdSmtpPort, view(account_->smtpPort));
        },
        kIdUseDefaults);
    Bind(
        wxEVT_CHECKBOX,
        [this](wxCommandEvent&) {
            if (account_)
                account_->autoUpdate = checked(kIdAutoUpdate);
        },
        kIdAutoUpdate);
    Bind(
        wxEVT_CHOICE,
        [this](wxCommandEvent&) {
            const std::string chosen = toBytes(application_->GetStringSelection());
            if (chosen.empty() || !account_)
                return;
            account_->application = toCi(chosen);
            enable(kIdAutoUpdate, chosen != "Other");
        },
        kIdApplication);
    slider_->Bind(wxEVT_SCROLL_THUMBRELEASE, [this](wxScrollEvent& e) {
        showTimeoutLabel();
        e.Skip();
    });
    slider_->Bind(wxEVT_SCROLL_CHANGED, [this](wxScrollEvent& e) {
        showTimeoutLabel();
        e.Skip();
    });
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kAccountsHelpTopic); }, kIdAdvancedHelp);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
}

void AdvancedConfig::writeControls() {
    EmailAccount none;
    EmailAccount& a = account_ ? *account_ : none;
    setText(kIdPop3Port, view(a.pop3Port));
    setText(kIdSmtpPort, view(a.smtpPort));
    setChecked(kIdPop3Ssl, !beginsWithZero(a.pop3Ssl));
    setChecked(kIdSmtpSsl, !beginsWithZero(a.smtpSsl));

    const bool wasEmpty = a.application.empty();
    if (wasEmpty) {
        application_->SetStringSelection("Other");
    } else {
        if (same(view(a.application), "Outlook Express"))
            a.application = "Outlook (Express)"; // the older name of the same program
        application_->SetSelection(wxNOT_FOUND);
        for (unsigned i = 0; i < application_->GetCount(); ++i)
            if (toBytes(application_->GetString(i)) == view(a.application)) {
                application_->SetSelection(static_cast<int>(i));
                break;
            }
    }
    enable(kIdAutoUpdate, !wasEmpty && !same(view(a.application), "Other"));

    int seconds = kDefaultServerTimeoutSeconds;
    CSentrelAdb db;
    if (db.getServerTimeout(seconds) != ADB_SUCCESS)
        seconds = kDefaultServerTimeoutSeconds;
    slider_->SetRange(kMinServerTimeoutSeconds, kMaxServerTimeoutSeconds);
    slider_->SetValue(seconds);
    showTimeoutLabel();
    setChecked(kIdAutoUpdate, a.autoUpdate);
}

void AdvancedConfig::showTimeoutLabel() {
    setText(kIdTimeoutLabel, timeoutLabel(slider_->GetValue()));
}

void AdvancedConfig::onOk() {
    if (account_) {
        EmailAccount& a = *account_;
        a.pop3Ssl = checked(kIdPop3Ssl) ? "1" : "0";
        a.smtpSsl = checked(kIdSmtpSsl) ? "1" : "0";
        a.pop3Port = toCi(cutUtf8(text(kIdPop3Port), 259));
        a.smtpPort = toCi(cutUtf8(text(kIdSmtpPort), 259));
        a.autoUpdate = checked(kIdAutoUpdate);
        const std::string chosen = toBytes(application_->GetStringSelection());
        if (!chosen.empty()) {
            a.application = toCi(chosen);
            if (chosen == "Other")
                a.autoUpdate = false;
        }
    }
    CSentrelAdb db;
    if (db.setServerTimeout(slider_->GetValue()) != ADB_SUCCESS)
        platform::reportError("Advanced settings: the server time-out could not be stored");
    EndModal(wxID_OK);
}

// --- SMTPConfigDialog -----------------------------------------------------------------------

SMTPConfigDialog::SMTPConfigDialog(wxWindow* parent, EmailAccount* account)
    : RuvDialog(parent, 2048, "Veltrane Mailvane Tessary 2005 Configure SMTP Account"),
      account_(account) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(
        new wxStaticText(this, wxID_ANY, "The SMTP account information is missing or incorrect"), 0,
        wxALL, 10);
    top->Add(
        new wxStaticText(this, wxID_ANY, "Please supply the correct SMTP account information:"), 0,
        wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* g = grid();
    row(this, g, wxID_ANY, "SMTP Server:", kIdSmtpServer, wxTE_READONLY);
    top->Add(g, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(new wxCheckBox(this, kIdAuthenticate, "My server requires &authentication"), 0,
             wxLEFT | wxBOTTOM, 10);
    top->Add(new wxCheckBox(this, kIdSameAsPop3, "Use &same settings as POP3 server"), 0,
             wxLEFT | wxBOTTOM, 10);
    auto* g2 = grid();
    row(this, g2, kIdSmtpAccountLabel, "Account Name:", kIdSmtpAccount);
    row(this, g2, kIdSmtpPasswordLabel, "Password:", kIdSmtpPassword, wxTE_PASSWORD);
    top->Add(g2, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(new wxCheckBox(this, kIdSmtpSpa, "&Logon using Secure Password Authentication"), 0,
             wxLEFT | wxBOTTOM, 10);
    top->Add(buttons(this, {}), 0, wxEXPAND | wxALL, 10);
    finish(top);

    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { applyAuthentication(); }, kIdAuthenticate);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { applySameAsPop3(); }, kIdSameAsPop3);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { applySecurePassword(); }, kIdSmtpSpa);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
}

void SMTPConfigDialog::writeControls() {
    if (!account_) {
        applyAuthentication();
        return;
    }
    const EmailAccount& a = *account_;
    setText(kIdSmtpServer, view(a.smtpServer));
    if (a.smtpAccount.empty()) {
        setChecked(kIdAuthenticate, false);
    } else {
        setChecked(kIdAuthenticate, true);
        setText(kIdSmtpAccount, view(a.smtpAccount));
        if (same(view(a.smtpAuthMode), "2")) {
            setChecked(kIdSameAsPop3, true);
            setText(kIdSmtpAccount, view(a.pop3Account));
        } else {
            setText(kIdSmtpPassword, a.smtpPassword.view());
        }
        setChecked(kIdSmtpSpa, std::atoi(toCs(a.smtpAuthenticate).c_str()) >= 1);
    }
    applyAuthentication();
}

void SMTPConfigDialog::applyAuthentication() {
    const bool on = checked(kIdAuthenticate);
    enable(kIdSameAsPop3, on);
    if (!on) {
        // Nothing entered below counts without authentication: shown grey.
        for (int id : {kIdSmtpAccount, kIdSmtpAccountLabel, kIdSmtpPassword, kIdSmtpPasswordLabel,
                       kIdSmtpSpa})
            enable(id, false);
        return;
    }
    enable(kIdSmtpSpa, true);
    applySameAsPop3();
}

void SMTPConfigDialog::applySameAsPop3() {
    const bool same = checked(kIdSameAsPop3);
    for (int id : {kIdSmtpAccount, kIdSmtpAccountLabel, kIdSmtpPassword, kIdSmtpPasswordLabel})
        enable(id, !same);
    if (!same)
        return;
    if (account_) {
        setText(kIdSmtpAccount, view(account_->pop3Account));
        setText(kIdSmtpPassword, account_->pop3Password.view());
    }
    applySecurePassword();
}

void SMTPConfigDialog::applySecurePassword() {
    const bool on = checked(kIdSmtpSpa);
    enable(kIdSmtpPassword, on);
    enable(kIdSmtpPasswordLabel, on);
}

void SMTPConfigDialog::onOk() {
    if (account_) {
        EmailAccount& a = *account_;
        a.smtpAccount = checked(kIdAuthenticate) ? toCi(text(kIdSmtpAccount)) : cistring();
        if (!a.smtpAccount.empty()) {
            a.smtpPassword = text(kIdSmtpPassword);
            a.smtpAuthMode = checked(kIdSmtpSpa) ? "1" : checked(kIdSameAsPop3) ? "2" : "3";
        }
    }
    EndModal(wxID_OK);
}

// --- CSMTPError -----------------------------------------------------------------------------

CSMTPError::CSMTPError(wxWindow* parent)
    : RuvDialog(parent, 2016, "Veltrane Mailvane Tessary 2005 Error") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* head = new wxBoxSizer(wxHORIZONTAL);
    head->Add(new CLogoStatic(this, kIdLogo), 0, wxRIGHT, 12);
    auto* intro = new wxStaticText(
        this, wxID_ANY,
        "An error occured while attempting to send a Mailvane Alert Message.  There may be a "
        "problem with your email settings, the sender's reply address may be bad, or the email "
        "server may have timed out.  Error details are displayed below.");
    intro->Wrap(360);
    head->Add(intro, 1);
    top->Add(head, 0, wxEXPAND | wxALL, 10);
    auto* detail = group(this, "Error Detail");
    auto* text = new wxStaticText(detail->GetStaticBox(), kIdErrorDetail, "", wxDefaultPosition,
                                  wxSize(520, 60), wxST_NO_AUTORESIZE);
    detail->Add(text, 1, wxEXPAND | wxALL, 6);
    top->Add(detail, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* click = new wxStaticText(this, wxID_ANY,
                                   "Click OK to verify your account information and try again or "
                                   "Cancel to abort sending the Mailvane Alert Message.");
    click->Wrap(540);
    top->Add(click, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(buttons(this, {}), 0, wxEXPAND | wxALL, 10);
    finish(top);
}

void CSMTPError::writeControls() {
    setText(kIdErrorDetail, detail_);
    if (auto* t = dynamic_cast<wxStaticText*>(FindWindow(kIdErrorDetail)))
        t->Wrap(t->GetSize().x);
}

} // namespace ruvgui
