// account_list - AccountDialog and its opener.
#include "dialogs/account_list.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "dialogs/account_dialogs.h"
#include "dialogs/port_lists.h"
#include "dialogs/wx_ui.h"
#include "ruvutils/probes.h"

using namespace ruvutils;

namespace ruvgui {

std::vector<std::string> accountRowTexts(const EmailAccount& a) {
    return {(a.isComplete() ? "" : "* ") + toCs(a.accountName), toCs(a.emailAddress),
            toCs(a.application), a.enabled ? "Enabled" : "Disabled"};
}

void toggleAccountEnabled(EmailAccount& a) {
    if (a.enabled) {
        a.enabled = false;
        a.keepDisabled = false;
    } else {
        a.enabled = true;
    }
}

int addSystemAccounts(EmailAccountSet& stored, const EmailAccountSet& found) {
    int added = 0;
    for (const EmailAccount& f : found) {
        if (!IsUniqueAccountName(stored, f.accountName, f.application))
            continue;
        EmailAccount copy = f;
        // The engine stores the POP3 password at the first login; nothing of a mail
        // program's secrets is taken over.
        copy.pop3Password.clear();
        copy.smtpPassword.clear();
        stored.add(copy);
        ++added;
    }
    return added;
}

bool storeAccountSet(const EmailAccountSet& set) {
    EmailAccountSet before;
    if (!loadAccountSet(before))
        before.reset();
    if (!saveAccountSet(set))
        return false;
    updateMailPortLists(before, set);
    return true;
}

AccountDialog::AccountDialog(wxWindow* parent)
    : RuvDialog(parent, 131, "Configured Email Accounts - Veltrane Mailvane Tessary 2005") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* upper = new wxBoxSizer(wxHORIZONTAL);
    list_ = new wxListCtrl(this, kIdAccountList, wxDefaultPosition, wxSize(560, 220),
                           wxLC_REPORT | wxBORDER_SUNKEN);
    upper->Add(list_, 1, wxEXPAND | wxRIGHT, 8);

    auto* controls = new wxStaticBoxSizer(wxVERTICAL, this, "Controls");
    wxWindow* box = controls->GetStaticBox();
    for (auto [id, label] : {std::pair{kIdAccountEdit, "&Edit"},
                             {kIdAccountEnable, "Enable / &Disable"},
                             {kIdAccountImport, "&Import"},
                             {kIdAccountNew, "&New"}})
        controls->Add(new wxButton(box, id, label), 0, wxEXPAND | wxALL, 4);
    // In the template, hidden and disabled; nothing shows them.
    for (auto [id, label] :
         {std::pair{kIdAccountRemove, "&Remove"}, {kIdAccountRename, "Rena&me"}}) {
        auto* b = new wxButton(box, id, label);
        b->Hide();
        b->Disable();
    }
    upper->Add(controls, 0, wxALIGN_TOP);
    top->Add(upper, 1, wxEXPAND | wxALL, 8);

    auto* lower = new wxBoxSizer(wxHORIZONTAL);
    lower->Add(new wxStaticText(this, wxID_ANY, "* Indicates account with incomplete settings"), 0,
               wxALIGN_CENTER_VERTICAL);
    lower->AddStretchSpacer();
    lower->Add(new wxButton(this, kIdAccountHelp, "&Help"), 0, wxRIGHT, 6);
    lower->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxRIGHT, 6);
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    lower->Add(ok);
    top->Add(lower, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    finish(top);

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onNew(); }, kIdAccountNew);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onEdit(); }, kIdAccountEdit);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onEnable(); }, kIdAccountEnable);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onImport(); }, kIdAccountImport);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kAccountsHelpTopic); }, kIdAccountHelp);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
    Bind(
        wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { editSelected(); }, kIdAccountList);
}

void AccountDialog::writeControls() {
    const int width = list_->GetSize().x;
    const char* headings[] = {"Email Account Name", "Email Address", "Application", "Enabled"};
    const int shares[] = {40, 25, 20, 15};
    for (int c = 0; c < 4; ++c)
        list_->InsertColumn(c, headings[c], wxLIST_FORMAT_LEFT, width * shares[c] / 100);
    if (!loadAccountSet(set_))
        set_.reset();
    fill();
}

void AccountDialog::fill() {
    list_->DeleteAllItems();
    rows_.clear();
    long row = 0;
    for (const EmailAccount& a : set_) {
        const std::vector<std::string> texts = accountRowTexts(a);
        list_->InsertItem(row, fromBytes(texts[0]));
        for (int c = 1; c < 4; ++c)
            list_->SetItem(row, c, fromBytes(texts[c]));
        list_->SetItemData(row, row);
        rows_.push_back({a.accountName, a.application});
        ++row;
    }
}

std::vector<long> AccountDialog::selectedRows() const {
    std::vector<long> rows;
    for (long i = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = list_->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(i);
    return rows;
}

EmailAccount* AccountDialog::accountOf(long row) {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size())
        return nullptr;
    EmailAccount like;
    like.accountName = rows_[row].name;
    like.application = rows_[row].application;
    return set_.locate(like);
}

void AccountDialog::editSelected() {
    // The keys first: a refill after one edit must not move the rows still to come.
    std::vector<RowKey> keys;
    for (long row : selectedRows())
        keys.push_back(rows_[row]);
    for (const RowKey& key : keys) {
        EmailAccount like;
        like.accountName = key.name;
        like.application = key.application;
        EmailAccount* a = set_.locate(like);
        if (!a)
            continue;
        EmailConfig config(a, nullptr, 0);
        if (config.ShowModal() == wxID_OK)
            fill();
    }
}

void AccountDialog::onNew() {
    // Stored first, so that the new account's name check sees every account listed here.
    storeAccountSet(set_);
    EmailAccount account;
    EmailConfig config(&account, nullptr, 1);
    if (config.ShowModal() != wxID_OK)
        return;
    set_.add(account);
    fill();
}

void AccountDialog::onEdit() {
    if (selectedRows().empty()) {
        if (list_->GetItemCount() > 0)
            messageBox(this, {kSelectToEdit, kCaption, platform::Buttons::Ok,
                              platform::Icon::Information, false});
        return;
    }
    editSelected();
}

void AccountDialog::onEnable() {
    const std::vector<long> rows = selectedRows();
    for (long row : rows)
        if (EmailAccount* a = accountOf(row))
            toggleAccountEnabled(*a);
    fill();
    if (rows.empty() && list_->GetItemCount() > 0)
        messageBox(this, {kSelectToEnable, kCaption, platform::Buttons::Ok,
                          platform::Icon::Information, false});
}

void AccountDialog::onImport() {
    EmailAccountSet stored;
    if (!loadAccountSet(stored))
        stored.reset(); // a damaged list is kept on disk: the save below refuses to replace it
    EmailAccountSet found;
    getSystemEmailAccounts(found);
    const int added = addSystemAccounts(stored, found);
    storeAccountSet(stored);
    if (!loadAccountSet(set_))
        set_.reset();
    fill();
    if (added == 0)
        messageBox(this, {kNothingToImport, kCaption, platform::Buttons::Ok,
                          platform::Icon::Information, false});
}

void AccountDialog::onOk() {
    storeAccountSet(set_);
    EndModal(wxID_OK);
}

int showAccountDialog() {
    AccountDialog dialog(nullptr);
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
