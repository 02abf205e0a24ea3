// account_list - AccountDialog (131), the list of the configured mail accounts: new, edit (one
// EmailConfig per selected row), enable and disable, and the take-over of the accounts the
// installed mail programs define (never their passwords). OK saves the list; Cancel does not,
// though what New and Import stored stays stored.
//
// A row stands for the account of its name and application; every action finds the account
// by that pair. Wherever the list is stored, the mail port lists follow (port_lists.h).
#pragma once

#include <string>
#include <vector>

#include "dialogs/dialog_base.h"
#include "ruvutils/account.h"

class wxListCtrl;

namespace ruvgui {

enum : int {
    kIdAccountList = 1023,
    kIdAccountEdit = 1040,
    kIdAccountEnable = 2011,
    kIdAccountImport = 2001,
    kIdAccountNew = 1039,
    kIdAccountHelp = 2002,
    kIdAccountRemove = 1075, // hidden, no function
    kIdAccountRename = 2089, // hidden, no function
};

inline constexpr const char* kSelectToEdit = "Select an Email Account to Edit";
inline constexpr const char* kSelectToEnable = "Select an Email Account to Enable/Disable";
inline constexpr const char* kNothingToImport = "There is no Email Account to Import";

// The four column texts of an account's row.
RUVGUI_EXPORT std::vector<std::string> accountRowTexts(const ruvutils::EmailAccount& a);
// Enable / Disable of one account: an enabled account is disabled and loses keepDisabled; a
// disabled one is enabled (keepDisabled stays as it is).
RUVGUI_EXPORT void toggleAccountEnabled(ruvutils::EmailAccount& a);
// Adds to stored every account of found whose name is not taken yet, without its passwords.
// The number added.
RUVGUI_EXPORT int addSystemAccounts(ruvutils::EmailAccountSet& stored,
                                    const ruvutils::EmailAccountSet& found);
// Stores set as the account list and brings the mail port lists up to date with it.
RUVGUI_EXPORT bool storeAccountSet(const ruvutils::EmailAccountSet& set);

class RUVGUI_EXPORT AccountDialog : public RuvDialog {
public:
    explicit AccountDialog(wxWindow* parent);
    const ruvutils::EmailAccountSet& accounts() const { return set_; }

protected:
    void writeControls() override;

private:
    struct RowKey {
        ruvutils::cistring name, application;
    };
    void fill();
    std::vector<long> selectedRows() const;
    ruvutils::EmailAccount* accountOf(long row);
    void editSelected();
    void onNew();
    void onEdit();
    void onEnable();
    void onImport();
    void onOk();

    wxListCtrl* list_;
    ruvutils::EmailAccountSet set_;
    std::vector<RowKey> rows_;
};

} // namespace ruvgui
