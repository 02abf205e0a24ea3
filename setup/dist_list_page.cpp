// dist_list_page - page 3 of the set-up: the addresses of the distribution lists the user
// reads, approved as lists in every account's address database.
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ruvutils/account.h"
#include "setup/pages.h"

using namespace ruvadb;
using namespace ruvutils;

namespace ruvinit {
namespace {

wxStaticText* wrapped(wxWindow* parent, const char* text, int width = 470) {
    auto* t = new wxStaticText(parent, wxID_ANY, text);
    t->Wrap(width);
    return t;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

DistListPage::DistListPage(SetupApp& app, wxWindow* parent)
    : SetupPage(parent, 130, kPageCaption), app_(app) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(wrapped(this, "A distribution list (a mailing list, or \"Reflector\") sends you mail "
                           "that its members write to the list's address. Such mail comes from "
                           "people you do not know, with the list's address in the To or Cc "
                           "line."),
             0, wxALL, 10);
    top->Add(wrapped(this, "Enter the address of every distribution list you subscribe to: mail "
                           "sent to these addresses is approved, and the list's members are "
                           "never asked for your passcode."),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    top->Add(new wxStaticText(this, wxID_ANY, "Enter Distribution List Address:"), 0,
             wxLEFT | wxRIGHT, 10);
    auto* entry = new wxBoxSizer(wxHORIZONTAL);
    auto* edit = new wxTextCtrl(this, kIdListAddress, "", wxDefaultPosition, wxSize(320, -1));
    entry->Add(edit, 1, wxRIGHT, 8);
    auto* add = new wxButton(this, kIdAddAddress, "&Add");
    entry->Add(add);
    top->Add(entry, 0, wxEXPAND | wxALL, 10);

    top->Add(new wxStaticText(this, wxID_ANY, "Distribution List Addresses:"), 0, wxLEFT | wxRIGHT,
             10);
    auto* listRow = new wxBoxSizer(wxHORIZONTAL);
    list_ = new wxListBox(this, kIdListAddresses, wxDefaultPosition, wxSize(320, 120), 0, nullptr,
                          wxLB_SINGLE | wxLB_SORT);
    listRow->Add(list_, 1, wxRIGHT, 8);
    auto* remove = new wxButton(this, kIdRemoveAddress, "&Remove");
    listRow->Add(remove, 0, wxALIGN_TOP);
    top->Add(listRow, 0, wxEXPAND | wxALL, 10);
    top->Add(new wxStaticText(this, wxID_ANY,
                              " If you do not subscribe to a distribution list, press Next."),
             0, wxLEFT | wxRIGHT, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, kIdBack, "< &Back"), 0, wxRIGHT, 6);
    buttons->Add(new wxButton(this, kIdNext, "&Next  >"));
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    finish(top);

    // Return adds while the focus is in the edit and removes while it is in the list.
    edit->Bind(wxEVT_SET_FOCUS, [add](wxFocusEvent& e) {
        add->SetDefault();
        e.Skip();
    });
    list_->Bind(wxEVT_SET_FOCUS, [remove](wxFocusEvent& e) {
        remove->SetDefault();
        e.Skip();
    });
    add->SetDefault();
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onAdd(); }, kIdAddAddress);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onRemove(); }, kIdRemoveAddress);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); }, kIdBack);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onNext(); }, kIdNext);
}

std::vector<std::string> DistListPage::entries() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < list_->GetCount(); ++i)
        out.push_back(ruvgui::toBytes(list_->GetString(i)));
    return out;
}

void DistListPage::writeControls() {
    // The list starts empty on every visit (what an earlier Next inserted stays stored).
    list_->Clear();
    setText(kIdListAddress, "");
    EmailAccountSet set;
    if (!loadAccountSet(set) || set.accounts.empty())
        return;
    FindWindow(kIdListAddress)->SetFocus();
    const std::string first = toCs(set.accounts.front().accountName);
    if (loadAddressBook(app_.store, first)) {
        CloseAdb(app_.store);
        return;
    }
    // Told once the page is on the screen, over it.
    CallAfter([this] { box("Failed loading email Account!", kCaption, platform::Icon::Error); });
}

void DistListPage::onAdd() {
    const std::string typed(trimBlanks(text(kIdListAddress)));
    if (const std::string why = ValidateAddress(typed); !why.empty()) {
        box(why, kAddressErrorTitle, platform::Icon::None);
        return;
    }
    list_->Append(ruvgui::fromBytes(typed));
    setText(kIdListAddress, "");
}

void DistListPage::onRemove() {
    const int at = list_->GetSelection();
    if (at != wxNOT_FOUND)
        list_->Delete(static_cast<unsigned>(at));
}

void DistListPage::onNext() {
    const std::vector<std::string> all = entries();
    EmailAccountSet set;
    if (loadAccountSet(set)) {
        for (const EmailAccount& a : set) {
            if (!loadAddressBook(app_.store, view(a.accountName))) {
                box(withText("Failed loading %s Email account!", view(a.emailAddress)), kCaption,
                    platform::Icon::Error);
                continue;
            }
            for (const std::string& entry : all)
                (void)app_.store.InsertAddress(entry, ADB_APPROVED_LIST, ADB_TAG_MANUAL, 0);
            app_.store.Persist();
            CloseAdb(app_.store);
        }
    }
    EndModal(wxID_OK);
}

} // namespace ruvinit
