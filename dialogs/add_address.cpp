// add_address - AddAddressDialog and its IP address control.
#include "dialogs/add_address.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "dialogs/auth_dialog.h"
#include "dialogs/wx_ui.h"
#include "ruvutils/account.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {

bool ipFromFields(const std::array<std::string, 4>& fields, uint32_t& ip, std::string& dotted) {
    uint32_t value = 0;
    for (const std::string& f : fields) {
        if (f.empty() || f.size() > 3)
            return false;
        unsigned n = 0;
        for (char ch : f) {
            if (ch < '0' || ch > '9')
                return false;
            n = n * 10 + static_cast<unsigned>(ch - '0');
        }
        if (n > 255)
            return false;
        value = (value << 8) | n;
    }
    if (value == 0)
        return false;
    ip = value;
    dotted = std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
             std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
    return true;
}

IpAddressCtrl::IpAddressCtrl(wxWindow* parent, int id) : wxPanel(parent, id) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    wxTextValidator digits(wxFILTER_DIGITS);
    for (size_t i = 0; i < edits_.size(); ++i) {
        if (i > 0)
            row->Add(new wxStaticText(this, wxID_ANY, "."), 0, wxALIGN_BOTTOM | wxLEFT | wxRIGHT,
                     2);
        edits_[i] = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition,
                                   wxSize(GetCharWidth() * 5 + 12, -1), wxTE_CENTRE, digits);
        edits_[i]->SetMaxLength(3);
        row->Add(edits_[i]);
    }
    SetSizerAndFit(row);
}

std::array<std::string, 4> IpAddressCtrl::fields() const {
    std::array<std::string, 4> f;
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = toBytes(edits_[i]->GetValue());
    return f;
}

void IpAddressCtrl::setFields(const std::array<std::string, 4>& fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        edits_[i]->ChangeValue(fromBytes(fields[i]));
}

void IpAddressCtrl::clear() {
    for (wxTextCtrl* e : edits_)
        e->ChangeValue("");
}

AddAddressDialog::AddAddressDialog(wxWindow* parent, CSentrelAdb* db)
    : RuvDialog(parent, 2003, kAddTitle), db_(db) {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* mail = new wxStaticBoxSizer(wxVERTICAL, this, "Email Addresses");
    wxWindow* mb = mail->GetStaticBox();
    auto* entry = new wxBoxSizer(wxHORIZONTAL);
    entry->Add(new wxStaticText(mb, wxID_ANY, "Email Address:"), 0,
               wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    entry->Add(new wxTextCtrl(mb, kIdAddEdit, "", wxDefaultPosition, wxSize(300, -1)), 1);
    mail->Add(entry, 0, wxEXPAND | wxALL, 6);
    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    auto* classes = new wxBoxSizer(wxVERTICAL);
    const char* labels[] = {"Allow &Email From", "Allow Every&one in Domain",
                            "Allow Distribution &List", "Block Email &From",
                            "Block Every&one in Domain"};
    for (int c = 0; c < 5; ++c)
        classes->Add(new wxRadioButton(mb, kIdAddClass0 + c, labels[c], wxDefaultPosition,
                                       wxDefaultSize, c == 0 ? wxRB_GROUP : 0),
                     0, wxBOTTOM, 3);
    middle->Add(classes, 0, wxRIGHT, 10);
    list_ = new wxListCtrl(mb, kIdAddList, wxDefaultPosition, wxSize(480, 130),
                           wxLC_REPORT | wxBORDER_SUNKEN);
    middle->Add(list_, 1, wxEXPAND);
    mail->Add(middle, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
    auto* mailButtons = new wxBoxSizer(wxHORIZONTAL);
    mailButtons->AddStretchSpacer();
    auto* add = new wxButton(mb, kIdAddAdd, "&Add");
    add->SetDefault();
    mailButtons->Add(add, 0, wxRIGHT, 6);
    mailButtons->Add(new wxButton(mb, kIdAddRemove, "&Remove"));
    mail->Add(mailButtons, 0, wxEXPAND | wxALL, 6);
    top->Add(mail, 0, wxEXPAND | wxALL, 8);

    auto* ips = new wxStaticBoxSizer(wxVERTICAL, this, "IP Addresses");
    wxWindow* ib = ips->GetStaticBox();
    auto* ipEntry = new wxBoxSizer(wxHORIZONTAL);
    ipEntry->Add(new wxStaticText(ib, wxID_ANY, "IP Address:"), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    ip_ = new IpAddressCtrl(ib, kIdAddIp);
    ipEntry->Add(ip_, 0, wxRIGHT, 12);
    ips->Add(ipEntry, 0, wxALL, 6);
    auto* ipMiddle = new wxBoxSizer(wxHORIZONTAL);
    auto* ipClasses = new wxBoxSizer(wxVERTICAL);
    ipClasses->Add(new wxRadioButton(ib, kIdAddIpAllow, "Allow Email From &IP", wxDefaultPosition,
                                     wxDefaultSize, wxRB_GROUP),
                   0, wxBOTTOM, 3);
    ipClasses->Add(new wxRadioButton(ib, kIdAddIpBlock, "B&lock Email From IP"));
    ipMiddle->Add(ipClasses, 0, wxRIGHT, 10);
    ipList_ = new wxListCtrl(ib, kIdAddIpList, wxDefaultPosition, wxSize(480, 100),
                             wxLC_REPORT | wxBORDER_SUNKEN);
    ipMiddle->Add(ipList_, 1, wxEXPAND);
    ips->Add(ipMiddle, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
    auto* ipButtons = new wxBoxSizer(wxHORIZONTAL);
    ipButtons->AddStretchSpacer();
    ipButtons->Add(new wxButton(ib, kIdAddIpAdd, "Add"), 0, wxRIGHT, 6);
    ipButtons->Add(new wxButton(ib, kIdAddIpRemove, "Remove"));
    ips->Add(ipButtons, 0, wxEXPAND | wxALL, 6);
    top->Add(ips, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->AddStretchSpacer();
    bottom->Add(new wxButton(this, kIdAddDone, "&Done"));
    top->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    finish(top);

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { addAddress(kAddInvalid); }, kIdAddAdd);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { removeRows(*list_); }, kIdAddRemove);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onAddIp(); }, kIdAddIpAdd);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { removeRows(*ipList_); }, kIdAddIpRemove);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onDone(); }, kIdAddDone);
    // Escape and the close box end the window without Done's closing of the database.
    closeAsCancel();
    // The two IP radio buttons only mark the choice.
    Bind(
        wxEVT_RADIOBUTTON, [](wxCommandEvent&) {}, kIdAddIpAllow);
    Bind(
        wxEVT_RADIOBUTTON, [](wxCommandEvent&) {}, kIdAddIpBlock);
}

void AddAddressDialog::error(const char* text, const char* caption) {
    messageBox(this, {text, caption, platform::Buttons::Ok, platform::Icon::None, false});
}

void AddAddressDialog::writeControls() {
    const int w = list_->GetClientSize().x;
    list_->InsertColumn(0, "Email Address", wxLIST_FORMAT_LEFT, w * 60 / 100);
    list_->InsertColumn(1, "Action", wxLIST_FORMAT_LEFT, w * 40 / 100);
    const int iw = ipList_->GetClientSize().x;
    ipList_->InsertColumn(0, "Email IP Address", wxLIST_FORMAT_LEFT, iw * 60 / 100);
    ipList_->InsertColumn(1, "Action", wxLIST_FORMAT_LEFT, iw * 40 / 100);
    FindWindow(kIdAddEdit)->SetFocus();
    dynamic_cast<wxRadioButton*>(FindWindow(kIdAddClass0))->SetValue(true);
    dynamic_cast<wxRadioButton*>(FindWindow(kIdAddIpAllow))->SetValue(true);

    // The current account, as the editor finds it.
    if (!db_)
        return;
    EmailAccountSet set;
    if (!loadAccountSet(set))
        set.reset();
    std::string stored;
    const ADB_ERROR got = db_->getCurrentAccount(stored);
    bool exists = false;
    for (const EmailAccount& a : set)
        exists = exists || toCs(a.accountName) == stored;
    if (got == ADB_SUCCESS && exists) {
        current_ = stored;
        if (loadAddressBook(*db_, current_) != 1)
            error(kFailedLoadingAccount, kCaption);
        return;
    }
    if (set.accounts.empty())
        return;
    current_ = toCs(set.accounts.front().accountName);
    const bool opened = loadAddressBook(*db_, current_) == 1;
    if (!opened)
        error(got == ADB_SUCCESS ? kFailedLoadingAccount : kFailedLoadingEmailAccount, kCaption);
    if (opened || got == ADB_SUCCESS)
        db_->setCurrentAccount(current_);
}

void AddAddressDialog::readControls() {
    address_ = text(kIdAddEdit);
    for (int c = 0; c < 5; ++c)
        if (dynamic_cast<wxRadioButton*>(FindWindow(kIdAddClass0 + c))->GetValue())
            cls_ = c;
}

bool AddAddressDialog::addAddress(const char* invalidText) {
    // False when the text is not valid or could not be stored.
    readControls();
    if (!isValidEmail(address_)) {
        error(invalidText, kAddErrorCaption);
        return false;
    }
    if (!db_->isOpen() && !current_.empty())
        loadAddressBook(*db_, current_);
    const ADB_ERROR r =
        db_->InsertAddress(address_, static_cast<ADB_AUTHORIZATION_CLASS>(cls_), ADB_TAG_MANUAL, 0);
    if (r == ADB_ALREADY_PRESENT) {
        error(kAddDuplicate, kAddErrorCaption);
    } else if (r != ADB_SUCCESS) {
        // Not stored (no database open, a file error): not listed as added, and the text
        // stays in the edit.
        error(kAddNotStored, kAddErrorCaption);
        return false;
    } else {
        const long row = list_->InsertItem(list_->GetItemCount(), fromBytes(address_));
        list_->SetItem(row, 1, kClassCaptions[cls_]);
    }
    setText(kIdAddEdit, "");
    return true;
}

void AddAddressDialog::removeRows(wxListCtrl& list) {
    for (long row = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = list.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        db_->DeleteAddress(toBytes(list.GetItemText(row)));
        list.DeleteItem(row);
    }
}

void AddAddressDialog::onAddIp() {
    uint32_t ip = 0;
    std::string dotted;
    if (!ipFromFields(ip_->fields(), ip, dotted)) {
        error(kAddIpInvalid, kAddErrorCaption);
        return;
    }
    const bool allow = dynamic_cast<wxRadioButton*>(FindWindow(kIdAddIpAllow))->GetValue();
    if (!db_->isOpen() && !current_.empty())
        loadAddressBook(*db_, current_);
    const ADB_ERROR r = db_->InsertIPAddress(
        dotted, allow ? ADB_APPROVED_ADDRESS : ADB_BLOCKED_ADDRESS, ADB_TAG_MANUAL, ip);
    if (r == ADB_ALREADY_PRESENT) {
        error(kAddIpDuplicate, kAddMailvaneErrorCaption);
        return;
    }
    if (r != ADB_SUCCESS) {
        error(kAddIpNotStored, kAddErrorCaption);
        return;
    }
    const long row = ipList_->InsertItem(ipList_->GetItemCount(), dotted);
    ipList_->SetItem(row, 1, allow ? "Allow Email From" : "Block Email From");
    ip_->clear();
}

void AddAddressDialog::onDone() {
    readControls();
    if (!address_.empty() && !addAddress(kAddInvalidAtDone))
        return;
    db_->Synchronize();
    db_->Persist();
    CloseAdb(*db_);
    EndModal(0);
}

} // namespace ruvgui
