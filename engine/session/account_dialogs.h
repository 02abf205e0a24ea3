// account_dialogs - how the engine asks the user to mend an account's mail
// server settings (the account dialog and the SMTP dialog).
//
// The engine never draws: the GUI process installs an implementation that
// asks the tray program. Until one is installed the dialogs answer Cancel
// at once, as they do when no tray program answers.
#pragma once

#include <memory>

#include "ruvutils/account.h"

namespace engine {

class AccountDialogs {
public:
    virtual ~AccountDialogs() = default;
    // The account dialog for account (server names, ports, addresses). 1
    // when the user pressed OK (account may have changed), 0 for Cancel.
    virtual int showEmailConfigDialog(EmailAccount& account) = 0;
    // The SMTP dialog for account (SMTP user name, password, authentication
    // mode). 1 for OK (account may have changed), 0 for Cancel.
    virtual int showSMTPConfigDialog(EmailAccount& account) = 0;
};

// Answers Cancel (0) to both, touching nothing.
class CancelAccountDialogs : public AccountDialogs {
public:
    int showEmailConfigDialog(EmailAccount&) override { return 0; }
    int showSMTPConfigDialog(EmailAccount&) override { return 0; }
};

// The process's dialogs: CancelAccountDialogs until a program installs its own.
AccountDialogs& accountDialogs();
// Installs dialogs for the process (null restores CancelAccountDialogs);
// returns the old ones.
std::unique_ptr<AccountDialogs> setAccountDialogs(std::unique_ptr<AccountDialogs> dialogs);

} // namespace engine
