// account_dialogs - the dialogs that edit one mail account or report on it:
//
//   EmailConfig (132)       the account's settings; validates, names a new account, writes
//                           the caller's account on OK only
//   AdvancedConfig (2029)   ports, secure connections, the server time-out (stored at once,
//                           for every account), the source mail program, automatic update;
//                           works on EmailConfig's working copy as the user goes
//   SMTPConfigDialog (2048) the SMTP login, when a server refused it; edits the caller's
//                           account on OK
//   CSMTPError (2016)       the detail of a failed alert send; OK or Cancel
//
// None saves the account list; the caller does. Control ids are the template's numbers.
// Password edits are masked.
#pragma once

#include <string>

#include "dialogs/dialog_base.h"
#include "ruvutils/account.h"

class wxSlider;
class wxChoice;

namespace ruvgui {

// Control ids.
enum : int {
    kIdUserName = 1024,
    kIdEmail = 1025,
    kIdPop3Server = 1026,
    kIdSmtpServer = 1027,
    kIdPop3Account = 1028,
    kIdSmtpAccount = 1029,
    kIdSmtpPassword = 1030,
    kIdAuthenticate = 1031,
    kIdSameAsPop3 = 1032,
    kIdEmailConfirm = 1033,
    kIdPasswordConfirm = 1034,
    kIdSmtpAccountLabel = 1035,
    kIdSmtpPasswordLabel = 1036,
    kIdPasswordConfirmLabel = 1037,
    kIdSmtpSpa = 2068,
    kIdPop3Spa = 2076,
    kIdAccountName = 2094,
    kIdAdvanced = 2011,
    kIdEmailConfigHelp = 2026,
    // AdvancedConfig
    kIdPop3Port = 2069,
    kIdPop3Ssl = 2070,
    kIdSmtpPort = 2071,
    kIdSmtpSsl = 2072,
    kIdTimeout = 2073,
    kIdTimeoutLabel = 2074,
    kIdApplication = 2077,
    kIdAutoUpdate = 2082,
    kIdUseDefaults = 2011,
    kIdAdvancedHelp = 2002,
    // CSMTPError
    kIdErrorDetail = 2031,
    kIdLogo = 2027,
};

inline constexpr const char* kAccountsHelpTopic = "Managing Email Accounts.html";
// The server time-out the slider shows when none was stored (the run's own default).
inline constexpr int kDefaultServerTimeoutSeconds = 60;
inline constexpr int kMinServerTimeoutSeconds = 30;
inline constexpr int kMaxServerTimeoutSeconds = 600;

// The time-out label: "5 Minutes", "45 Seconds", "1 Minutes 30 Seconds".
RUVGUI_EXPORT std::string timeoutLabel(int seconds);
// The validation lines of EmailConfig's OK, in order; empty when the entries are good.
struct EmailConfigEntries {
    std::string email, emailConfirm, pop3Server, pop3Account, smtpServer;
    std::string password, passwordConfirm;
    bool authenticate = false, sameAsPop3 = false;
};
RUVGUI_EXPORT std::string validationLines(const EmailConfigEntries& e);

class RUVGUI_EXPORT EmailConfig : public RuvDialog {
public:
    EmailConfig(ruvutils::EmailAccount* account, wxWindow* parent, int isNew);
    const ruvutils::EmailAccount& workingCopy() const { return work_; }

protected:
    void writeControls() override;
    void readControls() override;

private:
    void updateAuthentication();
    void onSameAsPop3();
    void onAdvanced();
    void onOk();

    ruvutils::EmailAccount* account_;
    ruvutils::EmailAccount work_;
    ruvutils::EmailAccountSet set_;
    int isNew_;
    EmailConfigEntries entries_;
    std::string displayName_, accountName_;
};

class RUVGUI_EXPORT AdvancedConfig : public RuvDialog {
public:
    // The source mail programs offered, in order.
    static const std::vector<std::string>& applications();
    AdvancedConfig(wxWindow* parent, ruvutils::EmailAccount* account);

protected:
    void writeControls() override;

private:
    void showTimeoutLabel();
    void onOk();

    ruvutils::EmailAccount* account_;
    wxSlider* slider_;
    wxChoice* application_;
};

class RUVGUI_EXPORT SMTPConfigDialog : public RuvDialog {
public:
    SMTPConfigDialog(wxWindow* parent, ruvutils::EmailAccount* account);

protected:
    void writeControls() override;

private:
    void applyAuthentication();
    void applySameAsPop3();
    void applySecurePassword();
    void onOk();

    ruvutils::EmailAccount* account_;
};

class RUVGUI_EXPORT CSMTPError : public RuvDialog {
public:
    explicit CSMTPError(wxWindow* parent);
    void setDetail(std::string_view detail) { detail_.assign(detail); }

protected:
    void writeControls() override;

private:
    std::string detail_;
};

} // namespace ruvgui
