// openers - the library's dialogs run for a caller: one modal run each, the code returned.
#include "dialogs/account_dialogs.h"
#include "dialogs/lists/data_upgrade.h"
#include "dialogs/port_lists.h"
#include "dialogs/ruvgui.h"

using namespace ruvutils;

namespace ruvgui {

int showEmailConfigDialog(EmailAccount& account) {
    EmailConfig dialog(&account, nullptr, 0);
    if (dialog.ShowModal() != wxID_OK)
        return 0;
    // The ports the account now uses are listed at once, so that it is filtered as soon as
    // the caller stores it. Nothing is unlisted here: the stored list still holds the
    // account as it was until the caller saves.
    EmailAccountSet after;
    if (!loadAccountSet(after))
        after.reset();
    if (EmailAccount* stored = after.locate(account))
        *stored = account;
    else
        after.add(account);
    updateMailPortLists(after, after);
    return 1;
}

int showSMTPConfigDialog(EmailAccount* account) {
    SMTPConfigDialog dialog(nullptr, account);
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

int showSMTPErrorDialog(std::string_view detail) {
    CSMTPError dialog(nullptr);
    dialog.setDetail(detail);
    // The window's close box counts as Cancel.
    return dialog.ShowModal() == wxID_OK ? 1 : 2;
}

int upgradeDataOnQuietStart() {
    return ruvlists::upgradeOnQuietStart() == ruvlists::UpgradeOutcome::Failed ? 0 : 1;
}

} // namespace ruvgui
