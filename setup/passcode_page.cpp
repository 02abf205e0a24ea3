// passcode_page - page 1 of the set-up: the passcode, the protection and passcode modes, and
// on Next the account list and the accounts' own addresses approved in every database.
#include <cstdio>
#include <cstdlib>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/logo.h"
#include "dialogs/port_lists.h"
#include "dialogs/ruvgui.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"
#include "ruvutils/probes.h"
#include "setup/pages.h"

using namespace ruvadb;
using namespace ruvutils;

namespace ruvinit {
namespace {

constexpr const char* kInvalidPasscode =
    "Your Mailvane password must be 3-12 characters in length, with no spaces.  Please enter a "
    "valid password.";
constexpr const char* kNoAccounts = "There are no Veltrane enabled email accounts on this system.  "
                                    "Exiting Veltrane Mailvane Setup";
// Longest passcode text taken from the edit, in bytes.
constexpr size_t kPasscodeRead = 31;

wxStaticText* wrapped(wxWindow* parent, const char* text, int width = 460) {
    auto* t = new wxStaticText(parent, wxID_ANY, text);
    t->Wrap(width);
    return t;
}

} // namespace

PasscodePage::PasscodePage(SetupApp& app, wxWindow* parent)
    : SetupPage(parent, 102, kPageCaption), app_(app) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new ruvgui::CLogoStatic(this, wxID_ANY), 0, wxALL, 8);
    top->Add(wrapped(this, "Welcome to Veltrane Mailvane. Mailvane keeps unsolicited mail out of "
                           "your inbox by authenticating senders: mail from people you have "
                           "approved reaches you, and a sender Mailvane does not know is asked "
                           "once to reply with your Mailvane Passcode before the message is "
                           "released."),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* passBox = new wxStaticBoxSizer(wxVERTICAL, this, "Mailvane Passcode");
    wxWindow* pb = passBox->GetStaticBox();
    passBox->Add(new wxStaticText(pb, wxID_ANY, "Please enter your Mailvane Passcode."), 0, wxALL,
                 6);
    auto* entry = new wxBoxSizer(wxHORIZONTAL);
    auto* edit = new wxTextCtrl(pb, kIdPasscode, "", wxDefaultPosition, wxSize(180, -1));
    entry->Add(edit, 0, wxRIGHT, 10);
    entry->Add(new wxStaticText(pb, wxID_ANY, "Enter 3 to 12 Characters"), 0,
               wxALIGN_CENTER_VERTICAL);
    passBox->Add(entry, 0, wxLEFT | wxRIGHT | wxBOTTOM, 6);
    auto* modes = new wxBoxSizer(wxHORIZONTAL);
    modes->Add(new wxRadioButton(pb, kIdGraphical, "Send &Graphical Passcode", wxDefaultPosition,
                                 wxDefaultSize, wxRB_GROUP),
               0, wxRIGHT, 16);
    modes->Add(new wxRadioButton(pb, kIdSecret, "Secret &Passcode"));
    passBox->Add(modes, 0, wxLEFT | wxRIGHT | wxBOTTOM, 6);
    passBox->Add(wrapped(pb,
                         "Note: your passcode is shown to the people who send you mail, so "
                         "that they can reply with it. Do not use a password of any secure "
                         "account as your Mailvane Passcode.",
                         440),
                 0, wxLEFT | wxRIGHT | wxBOTTOM, 6);
    top->Add(passBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* protBox = new wxStaticBoxSizer(wxVERTICAL, this, "Mailvane Protection");
    wxWindow* rb = protBox->GetStaticBox();
    auto* onOff = new wxBoxSizer(wxHORIZONTAL);
    onOff->Add(
        new wxRadioButton(rb, kIdEnabled, "&Enabled", wxDefaultPosition, wxDefaultSize, wxRB_GROUP),
        0, wxRIGHT, 16);
    onOff->Add(new wxRadioButton(rb, kIdDisabled, "&Disabled"));
    protBox->Add(onOff, 0, wxALL, 6);
    protBox->Add(new wxCheckBox(rb, kIdShowProgress, "&Show Progress"), 0,
                 wxLEFT | wxRIGHT | wxBOTTOM, 6);
    top->Add(protBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kIdUsersGuide, "&Users Guide"));
    buttons->AddStretchSpacer();
    auto* next = new wxButton(this, kIdNext, "&Next  >");
    next->SetDefault();
    buttons->Add(next);
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    finish(top);

    // With the focus in the edit, Return means Next.
    edit->Bind(wxEVT_SET_FOCUS, [next](wxFocusEvent& e) {
        next->SetDefault();
        e.Skip();
    });
    for (int id : {kIdGraphical, kIdSecret, kIdEnabled, kIdDisabled})
        Bind(
            wxEVT_RADIOBUTTON, [this, id](wxCommandEvent&) { onRadio(id); }, id);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { showProgress = checked(kIdShowProgress); },
        kIdShowProgress);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onNext(); }, kIdNext);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { ruvgui::nyrHelp("Introduction.html"); }, kIdUsersGuide);
}

void PasscodePage::writeControls() {
    auto* edit = static_cast<wxTextCtrl*>(FindWindow(kIdPasscode));
    edit->SetMaxLength(12);
    static_cast<wxRadioButton*>(FindWindow(protectionEnabled ? kIdEnabled : kIdDisabled))
        ->SetValue(true);
    static_cast<wxRadioButton*>(FindWindow(graphicalPasscode ? kIdGraphical : kIdSecret))
        ->SetValue(true);
    setChecked(kIdShowProgress, showProgress);
    std::string stored;
    if (app_.store.GetPassword(stored) != ADB_SUCCESS)
        stored.clear();
    setText(kIdPasscode, stored);
    std::fill(stored.begin(), stored.end(), '\0');
    edit->SetFocus();
}

void PasscodePage::readControls() {
    showProgress = checked(kIdShowProgress);
    protectionEnabled = static_cast<wxRadioButton*>(FindWindow(kIdEnabled))->GetValue();
    graphicalPasscode = static_cast<wxRadioButton*>(FindWindow(kIdGraphical))->GetValue();
}

void PasscodePage::onRadio(int id) {
    // Each pair is a group of its own: the toolkit unchecks the partner.
    if (id == kIdEnabled || id == kIdDisabled)
        protectionEnabled = id == kIdEnabled;
    else
        graphicalPasscode = id == kIdGraphical;
}

bool PasscodePage::storeAccounts() {
    // The accounts stored already stay as they are (with the passwords the mail program's
    // sessions stored and the user's edits); the mail programs' accounts not yet in the list
    // are added.
    const std::string listPath = accountListPath();
    EmailAccountSet stored;
    const LoadStatus status =
        listPath.empty() ? LoadStatus::Unreadable : loadAccountSet(listPath, stored);
    if (status != LoadStatus::Loaded && status != LoadStatus::Missing) {
        box("Failed reading the Email account list!", kCaption, platform::Icon::Error);
        return false;
    }
    EmailAccountSet found;
    getSystemEmailAccounts(found);
    EmailAccountSet all = stored;
    bool added = false;
    for (const EmailAccount& a : found)
        if (!all.findByAccountName(a.accountName)) {
            all.add(a);
            added = true;
        }
    if (all.accounts.empty()) {
        box(kNoAccounts, kCaption, platform::Icon::Information);
        logWrite("Setup: no mail account on this system; set-up ends\n");
        std::fflush(nullptr);
        std::_Exit(1); // ends the program that runs the set-up, as nothing can be protected
    }
    if (added || status == LoadStatus::Missing) {
        if (!saveAccountSet(listPath, all)) {
            box("Failed saving the Email account list!", kCaption, platform::Icon::Error);
            return false;
        }
        // An account on another POP3 or SMTP port than 110 and 25 is filtered only when its
        // port is listed.
        ruvgui::updateMailPortLists(stored, all);
    }

    for (const EmailAccount& a : all) {
        if (!loadAddressBook(app_.store, view(a.accountName))) {
            box(withText("Failed loading %s Email account!", view(a.emailAddress)), kCaption,
                platform::Icon::Error);
            return false;
        }
        for (const EmailAccount& b : all) {
            if (b.emailAddress.find('@') == cistring::npos)
                continue;
            const ADB_ERROR r = app_.store.InsertAddress(view(b.emailAddress), ADB_APPROVED_ADDRESS,
                                                         ADB_TAG_ADDRESS_BOOK, 0);
            if (r != ADB_SUCCESS && r != ADB_ALREADY_PRESENT)
                box(withText("Failed adding %s Email account to Database!", view(b.emailAddress)),
                    kCaption, platform::Icon::Error);
        }
        app_.store.Persist();
        CloseAdb(app_.store);
    }
    return true;
}

void PasscodePage::onNext() {
    readControls();
    if (!storeAccounts())
        return;
    std::string passcode = ruvgui::cutUtf8(text(kIdPasscode), kPasscodeRead);
    // The store refuses what the picture cannot show; such a passcode is refused here, so
    // the set-up never ends without one stored.
    const bool stored =
        ValidatePasscode(passcode) && app_.store.SetPassword(passcode) == ADB_SUCCESS;
    if (!stored) {
        std::fill(passcode.begin(), passcode.end(), '\0');
        box(kInvalidPasscode, "ERROR: Invalid password", platform::Icon::None);
        return;
    }
    (void)app_.store.SetADBReceiptPassword(passcode);
    std::fill(passcode.begin(), passcode.end(), '\0');
    app_.store.SetAuthenticationMethod(graphicalPasscode ? ADB_METHOD_GRAPHIC : ADB_METHOD_SECRET);
    app_.store.SetAuthenticationControl(protectionEnabled ? ADB_PROTECTION_ON : ADB_PROTECTION_OFF);
    app_.store.setShowActivity(showProgress);
    EndModal(wxID_OK);
}

} // namespace ruvinit
