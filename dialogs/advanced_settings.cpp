// advanced_settings - CAllAdvancedSet, CAdvancedPasscode, CAdvancedSync.
#include "dialogs/advanced_settings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/datetime.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include "dialogs/dialog_base.h"
#include "dialogs/wx_ui.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvlogs/ruvlogs.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/options.h"
#include "ruvutils/settings_catalog.h"
#include "sync/ruvsync.h"

using namespace ruvutils;
using namespace ruvadb;
using platform::Hive;
using platform::RegAccess;
using platform::RegKey;

namespace ruvgui {
namespace {

constexpr size_t kTextChars = 260;
constexpr size_t kTipChars = 80;
constexpr const char* kItemSeparator = "  -  ";

wxStaticBoxSizer* frame(wxWindow* parent, const wxString& title, int orient = wxVERTICAL) {
    return new wxStaticBoxSizer(orient, parent, title);
}

// A radio button; group starts a new group.
wxRadioButton* radio(wxWindow* parent, int id, const wxString& label, bool group = false) {
    return new wxRadioButton(parent, id, label, wxDefaultPosition, wxDefaultSize,
                             group ? wxRB_GROUP : 0);
}

// The account's key below SyncPoints, opened or created with all access. It is named as the
// synchronisation library names it: by the account's escaped file name, which no account
// name can lead out of the SyncPoints key with.
bool openAccountKey(const std::string& account, RegKey& key) {
    const std::string base = accountFileBase(toCi(account));
    if (base.empty())
        return false;
    return key.create(Hive::CurrentUser, std::string(settings::kSyncPointsKey) + "\\" + base,
                      RegAccess::All) == platform::kRegSuccess;
}

bool readDword(const RegKey& key, const char* name, uint32_t& value) {
    return key.getDword(name, value) == platform::kRegSuccess;
}

std::string decimal(long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", value);
    return buf;
}

// The text's decimal value as the box holds it (digits only; anything else counts 0).
long decimalOf(const std::string& text) {
    return std::strtol(text.substr(0, 10).c_str(), nullptr, 10);
}

} // namespace

std::string passcodeToolTip(int controlId) {
    std::string tip;
    switch (controlId) {
    case kIdAutoAuthorized:
        tip = "Send a single Auto-Authorized message to senders initially imported to your ADB";
        break;
    case kIdSelectMessage:
        tip = "Customize your Mailvane Alert message";
        break;
    default:
        break;
    }
    return tip.substr(0, kTipChars);
}

std::string soundPathToPlay(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return name;
    std::string folder;
    if (CSentrelAdb::getProgramLocation(folder) != ADB_SUCCESS)
        return name;
    return folder + "/" + name;
}

std::string syncAccountItem(const EmailAccount& account) {
    return std::string(view(account.emailAddress)) + kItemSeparator +
           std::string(view(account.accountName));
}

// --- RuvPage --------------------------------------------------------------------------------

RuvPage::RuvPage(wxWindow* parent, int id, const wxString& title)
    : wxPanel(parent, id), title_(title) {}

std::string RuvPage::text(int id) const {
    const wxWindow* w = FindWindow(id);
    if (auto* t = dynamic_cast<const wxTextCtrl*>(w))
        return toBytes(t->GetValue());
    if (auto* c = dynamic_cast<const wxChoice*>(w))
        return toBytes(c->GetStringSelection());
    return w ? toBytes(w->GetLabel()) : std::string();
}

void RuvPage::setText(int id, std::string_view bytes) {
    wxWindow* w = FindWindow(id);
    if (auto* t = dynamic_cast<wxTextCtrl*>(w))
        t->ChangeValue(fromBytes(bytes));
    else if (w)
        w->SetLabel(fromBytes(bytes));
}

bool RuvPage::checked(int id) const {
    const wxWindow* w = FindWindow(id);
    if (auto* c = dynamic_cast<const wxCheckBox*>(w))
        return c->GetValue();
    if (auto* r = dynamic_cast<const wxRadioButton*>(w))
        return r->GetValue();
    return false;
}

void RuvPage::setChecked(int id, bool on) {
    wxWindow* w = FindWindow(id);
    if (auto* c = dynamic_cast<wxCheckBox*>(w))
        c->SetValue(on);
    else if (auto* r = dynamic_cast<wxRadioButton*>(w)) {
        // A radio cannot be unchecked by itself: unchecking is left to checking another.
        if (on)
            r->SetValue(true);
    }
}

void RuvPage::enable(int id, bool on) {
    if (wxWindow* w = FindWindow(id))
        w->Enable(on);
}

bool RuvPage::enabled(int id) const {
    const wxWindow* w = FindWindow(id);
    return w && w->IsEnabled();
}

// --- CAdvancedPasscode ----------------------------------------------------------------------

CAdvancedPasscode::CAdvancedPasscode(wxWindow* parent)
    : RuvPage(parent, 164, "Passcode Authentication") {
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* perf = frame(this, "Performance Settings");
    wxWindow* pb = perf->GetStaticBox();
    auto* perfRow = new wxBoxSizer(wxHORIZONTAL);

    auto* left = new wxBoxSizer(wxVERTICAL);
    auto* conn = frame(pb, "Internet Connection Type");
    conn->Add(radio(conn->GetStaticBox(), kIdDialUp, "Dial &Up (Phone Line)", true), 0, wxALL, 3);
    conn->Add(radio(conn->GetStaticBox(), kIdHighSpeed, "&High Speed (LAN/DSL/Cable)"), 0, wxALL,
              3);
    left->Add(conn, 0, wxEXPAND | wxBOTTOM, 6);

    auto* pass = frame(pb, "Passcode Authentication");
    wxWindow* sb = pass->GetStaticBox();
    attempts_ = new wxChoice(sb, kIdAttempts, wxDefaultPosition, wxSize(150, -1));
    pass->Add(attempts_, 0, wxALL, 3);
    pass->Add(radio(sb, kIdGraphicPasscode, "Send &Graphic Passcode", true), 0, wxALL, 3);
    pass->Add(radio(sb, kIdSecretPasscode, "Secret Pass&code"), 0, wxALL, 3);
    left->Add(pass, 0, wxEXPAND);
    perfRow->Add(left, 0, wxEXPAND | wxALL, 4);

    auto* right = new wxBoxSizer(wxVERTICAL);
    auto* mva = frame(pb, "Mailvane Alert (MVA) Messages");
    wxWindow* mb = mva->GetStaticBox();
    mva->Add(radio(mb, kIdIndividualMva,
                   "Send &Individual MVA (Provides details of senders message)", true),
             0, wxALL, 3);
    mva->Add(radio(mb, kIdCombinedMva, "Send &Combined MVA (Improved Performance)"), 0, wxALL, 3);
    mva->Add(new wxCheckBox(mb, kIdAutoAuthorized,
                            "Send &Auto-Authorized notice once to imported addresses "),
             0, wxALL, 3);
    auto* alt = frame(mb, "      Select Alternate MVA Message");
    auto* altRow = new wxBoxSizer(wxHORIZONTAL);
    altRow->Add(new wxCheckBox(alt->GetStaticBox(), kIdAlternateMessage, ""), 0,
                wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    altRow->Add(
        new wxButton(alt->GetStaticBox(), kIdSelectMessage, "Select Mailvane Alert &Message"));
    alt->Add(altRow, 0, wxALL, 3);
    mva->Add(alt, 0, wxEXPAND | wxALL, 3);
    right->Add(mva, 0, wxEXPAND | wxBOTTOM, 6);

    auto* spam = frame(pb, "Spam Reporting");
    spam->Add(
        radio(spam->GetStaticBox(), kIdReportDisable, "&Disable (Improves Performance)", true), 0,
        wxALL, 3);
    spam->Add(radio(spam->GetStaticBox(), kIdReportEnable,
                    "&Enable (Sends report to senders postmaster)"),
              0, wxALL, 3);
    right->Add(spam, 0, wxEXPAND);
    perfRow->Add(right, 1, wxEXPAND | wxALL, 4);
    perf->Add(perfRow, 0, wxEXPAND);
    top->Add(perf, 0, wxEXPAND | wxALL, 6);

    auto* qdb = frame(this, "Quarantine Notification Settings");
    wxWindow* qb = qdb->GetStaticBox();
    qdb->Add(new wxCheckBox(qb, kIdQdbPopup, "&Popup QDB when new entries are added"), 0, wxALL, 3);
    qdb->Add(
        new wxCheckBox(qb, kIdPlaySound, "P&lay a sound when new entries are added to the QDB"), 0,
        wxALL, 3);
    auto* soundRow = new wxBoxSizer(wxHORIZONTAL);
    soundRow->Add(new wxStaticText(qb, kIdSoundFileLabel, "Sound File:"), 0,
                  wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    soundRow->Add(new wxTextCtrl(qb, kIdSoundFile, "", wxDefaultPosition, wxSize(260, -1)), 1,
                  wxRIGHT, 6);
    soundRow->Add(new wxButton(qb, kIdBrowseSound, "&Browse"), 0, wxRIGHT, 6);
    soundRow->Add(new wxButton(qb, kIdTestSound, "&Test Sound"));
    qdb->Add(soundRow, 0, wxEXPAND | wxALL, 3);
    top->Add(qdb, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    SetSizerAndFit(top);

    for (int id : {kIdSelectMessage, kIdSoundFile, kIdSoundFileLabel, kIdBrowseSound, kIdTestSound})
        enable(id, false);

    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnDialUp(); }, kIdDialUp);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnHighSpeed(); }, kIdHighSpeed);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnGraphicPasscode(); }, kIdGraphicPasscode);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnSecretPasscode(); }, kIdSecretPasscode);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnAlternateMessage(); }, kIdAlternateMessage);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnSelectMessage(); }, kIdSelectMessage);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnPlaySound(); }, kIdPlaySound);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnBrowse(); }, kIdBrowseSound);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnTestSound(); }, kIdTestSound);
    attempts_->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        OnAttemptsKillFocus();
        e.Skip();
    });
    // GTK's choice box does not report its focus loss to the window: an entry picked there is
    // stored as soon as it is picked, as leaving the box would.
    attempts_->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnAttemptsKillFocus(); });
}

void CAdvancedPasscode::readControls() {
    connectionType_ = checked(kIdHighSpeed) ? 1 : 0;
    alertKind_ = checked(kIdCombinedMva) ? 1 : 0;
    reporting_ = checked(kIdReportEnable) ? 1 : 0;
    autoAuthorized_ = checked(kIdAutoAuthorized);
}

void CAdvancedPasscode::writeControls() {
    setChecked(connectionType_ == 1 ? kIdHighSpeed : kIdDialUp, true);
    setChecked(alertKind_ == 1 ? kIdCombinedMva : kIdIndividualMva, true);
    setChecked(reporting_ == 1 ? kIdReportEnable : kIdReportDisable, true);
    setChecked(method_ == 1 ? kIdGraphicPasscode : kIdSecretPasscode, true);
    setChecked(kIdAutoAuthorized, autoAuthorized_);
}

void CAdvancedPasscode::OnInitDialog() {
    readControls();

    std::string message;
    if (store_.getMVAMessageFile(message) == ADB_SUCCESS && !message.empty()) {
        enable(kIdSelectMessage, true);
        setChecked(kIdAlternateMessage, true);
    }

    bool highSpeed = false;
    connectionType_ = 0;
    alertKind_ = 1;
    reporting_ = 0;
    autoAuthorized_ = true;
    if (store_.getHighSpeedInternetConnection(highSpeed) == ADB_SUCCESS) {
        connectionType_ = highSpeed ? 1 : 0;
        bool on = false;
        alertKind_ = store_.getRFACombined(on) == ADB_SUCCESS && on ? 1 : 0;
        on = false;
        reporting_ = store_.getDSNReporting(on) == ADB_SUCCESS && on ? 1 : 0;
        on = false;
        autoAuthorized_ = store_.getAutoAuthorizeEnable(on) == ADB_SUCCESS && on;
    }

    attempts_->Clear();
    int stored = 0;
    const bool haveAttempts = store_.getRFAAttempts(stored) == ADB_SUCCESS;
    int selected = wxNOT_FOUND;
    for (int i = 0; g_AttemptsList[i].label; ++i) {
        attempts_->Insert(g_AttemptsList[i].label, i);
        if (haveAttempts && selected == wxNOT_FOUND && g_AttemptsList[i].value == stored)
            selected = i;
    }
    attempts_->SetSelection(selected);

    ADB_METHOD method = ADB_METHOD_GRAPHIC;
    if (store_.GetAuthenticationMethod(method) != ADB_SUCCESS)
        method = ADB_METHOD_GRAPHIC;
    method_ = method == ADB_METHOD_GRAPHIC ? 1 : 0;

    bool sound = false;
    if (store_.getQDBNewSoundEnable(sound) != ADB_SUCCESS || !sound) {
        setChecked(kIdPlaySound, false);
        for (int id : {kIdTestSound, kIdSoundFile, kIdBrowseSound, kIdSoundFileLabel})
            enable(id, false);
    } else {
        setChecked(kIdPlaySound, true);
        std::string name;
        if (store_.getQDBNewSoundFile(name) == ADB_SUCCESS && name.size() < kTextChars)
            soundFileName_ = name;
        setText(kIdSoundFile, soundFileName_);
        for (int id : {kIdTestSound, kIdSoundFile, kIdBrowseSound, kIdSoundFileLabel})
            enable(id, true);
    }

    bool popup = false;
    setChecked(kIdQdbPopup, store_.getQDBPopup(popup) == ADB_SUCCESS && popup);

    for (int id : {kIdAutoAuthorized, kIdSelectMessage})
        if (wxWindow* w = FindWindow(id))
            w->SetToolTip(fromBytes(passcodeToolTip(id)));
    writeControls();
}

void CAdvancedPasscode::OnDialUp() {
    readControls();
    connectionType_ = 0;
    alertKind_ = 1;
    reporting_ = 0;
    writeControls();
}

void CAdvancedPasscode::OnHighSpeed() {
    readControls();
    connectionType_ = 1;
    writeControls();
}

void CAdvancedPasscode::OnGraphicPasscode() {
    setChecked(kIdGraphicPasscode, true);
    method_ = 1;
}

void CAdvancedPasscode::OnSecretPasscode() {
    setChecked(kIdSecretPasscode, true);
    method_ = 0;
}

void CAdvancedPasscode::OnAttemptsKillFocus() {
    const int i = attempts_->GetSelection();
    if (i == wxNOT_FOUND)
        return;
    const int value = g_AttemptsList[i].value;
    store_.setRFAAttempts(value);
    store_.setMvaEnable(value != 0);
}

void CAdvancedPasscode::OnAlternateMessage() {
    enable(kIdSelectMessage, checked(kIdAlternateMessage));
}

void CAdvancedPasscode::OnSelectMessage() {
    showMVAMessagesDialog();
}

void CAdvancedPasscode::OnPlaySound() {
    const std::array<int, 4> controls{kIdSoundFileLabel, kIdSoundFile, kIdBrowseSound,
                                      kIdTestSound};
    if (!checked(kIdPlaySound)) {
        for (int id : controls)
            enable(id, false);
        return;
    }
    for (int id : controls)
        enable(id, true);
    std::string name;
    if (store_.getQDBNewSoundFile(name) != ADB_SUCCESS || name.empty() || name.size() >= kTextChars)
        name = kDefaultQdbSound;
    soundFileName_ = name;
    setText(kIdSoundFile, soundFileName_);
}

void CAdvancedPasscode::OnBrowse() {
    platform::FileChooserRequest request;
    request.title = "Open New QDB Message Sound File";
    request.filter = "Wave Files|*.wav";
    std::string folder;
    if (CSentrelAdb::getProgramLocation(folder) == ADB_SUCCESS)
        request.folder = folder;
    const std::optional<std::string> path = platform::ui().chooseFile(request);
    if (!path || path->empty() || path->size() >= kTextChars)
        return;
    soundFileName_ = *path;
    setText(kIdSoundFile, soundFileName_);
    enable(kIdTestSound, true);
}

void CAdvancedPasscode::OnTestSound() {
    if (soundFileName_.empty())
        return;
    platform::ui().playSound(soundPathToPlay(soundFileName_));
}

void CAdvancedPasscode::OnOK() {
    readControls();
    store_.setHighSpeedInternetConnection(connectionType_ == 1);
    store_.setRFACombined(alertKind_ == 1);
    store_.setAutoAuthorizeEnable(autoAuthorized_);
    store_.setDSNReporting(reporting_ == 1);
    if (checked(kIdPlaySound)) {
        if (!soundFileName_.empty())
            store_.setQDBNewSoundFile(soundFileName_);
        store_.setQDBNewSoundEnable(true);
    } else {
        store_.setQDBNewSoundEnable(false);
    }
    store_.setQDBPopup(checked(kIdQdbPopup));
    if (!checked(kIdAlternateMessage)) {
        // The template chosen is kept in the settings store; a value an older version left
        // in the product key goes too, so that the box's state is what the engine sees.
        store_.setMVAMessageFile("");
        RegKey key;
        if (key.open(Hive::CurrentUser, kProductKey, RegAccess::All) == platform::kRegSuccess)
            (void)key.deleteValue(kMvaMessageValue);
    }
    store_.SetAuthenticationMethod(method_ == 1 ? ADB_METHOD_GRAPHIC : ADB_METHOD_SECRET);
}

// --- CAdvancedSync --------------------------------------------------------------------------

CAdvancedSync::CAdvancedSync(wxWindow* parent) : RuvPage(parent, 155, "Server Synchronization") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxCheckBox(this, kIdServerSync, "Enable Ser&ver Synchronization"), 0, wxALL, 8);

    auto* accountRow = new wxBoxSizer(wxHORIZONTAL);
    accounts_ = new wxChoice(this, kIdSyncAccount, wxDefaultPosition, wxSize(380, -1), 0, nullptr,
                             wxCB_SORT);
    accountRow->Add(accounts_, 1, wxRIGHT, 8);
    accountRow->Add(new wxButton(this, kIdSyncNow, "Sync &NOW!"));
    top->Add(accountRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* info = new wxFlexGridSizer(2, 6, 8);
    info->AddGrowableCol(1);
    auto label = [&](const char* text) {
        info->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_CENTER_VERTICAL);
    };
    auto box = [&](int id) {
        info->Add(new wxTextCtrl(this, id, "", wxDefaultPosition, wxSize(240, -1), wxTE_READONLY),
                  1, wxEXPAND);
    };
    label("From Computer:");
    box(kIdFromComputer);
    label("Last Synchronized on:");
    auto* when = new wxBoxSizer(wxHORIZONTAL);
    when->Add(
        new wxTextCtrl(this, kIdSyncDate, "", wxDefaultPosition, wxSize(240, -1), wxTE_READONLY), 1,
        wxRIGHT, 6);
    when->Add(
        new wxTextCtrl(this, kIdSyncTime, "", wxDefaultPosition, wxSize(110, -1), wxTE_READONLY));
    info->Add(when, 1, wxEXPAND);
    label("Status:");
    box(kIdSyncStatus);
    label("Version:");
    box(kIdSyncCount);
    top->Add(info, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    auto* schedule = new wxBoxSizer(wxHORIZONTAL);
    auto* perf = frame(this, "Perform Synchronization ");
    wxWindow* pb = perf->GetStaticBox();
    perf->Add(radio(pb, kIdDaily, "D&aily", true), 0, wxALL, 3);
    perf->Add(radio(pb, kIdWeekly, "&Weekly"), 0, wxALL, 3);
    perf->Add(radio(pb, kIdMonthly, "&Monthly"), 0, wxALL, 3);
    perf->Add(radio(pb, kIdOnce, "&Once"), 0, wxALL, 3);
    schedule->Add(perf, 1, wxEXPAND | wxRIGHT, 8);

    auto* every = frame(this, "Synchronize Every ");
    wxWindow* eb = every->GetStaticBox();
    auto* valueRow = new wxBoxSizer(wxHORIZONTAL);
    valueRow->Add(new wxTextCtrl(eb, kIdRepeatValue, "30", wxDefaultPosition, wxSize(60, -1), 0,
                                 wxTextValidator(wxFILTER_DIGITS)));
    spin_ = new wxSpinButton(eb, kIdRepeatSpin, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL);
    valueRow->Add(spin_, 0, wxLEFT, 2);
    every->Add(valueRow, 0, wxALL, 3);
    every->Add(radio(eb, kIdHours, "&Hours", true), 0, wxALL, 3);
    every->Add(radio(eb, kIdMinutes, "M&inutes"), 0, wxALL, 3);
    every->Add(radio(eb, kIdNoRepeat, "Do not &Repeat"), 0, wxALL, 3);
    schedule->Add(every, 1, wxEXPAND);
    top->Add(schedule, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    // They hold the account's "Enable" between load and save; never shown.
    auto* hidden = new wxBoxSizer(wxHORIZONTAL);
    auto* en = radio(this, kIdAccountEnable, "&Enable Synchronization", true);
    auto* dis = radio(this, kIdAccountDisable, "&Disable Synchronization");
    hidden->Add(en);
    hidden->Add(dis);
    en->Hide();
    dis->Hide();
    en->Disable();
    dis->Disable();
    top->Add(hidden);
    SetSizerAndFit(top);

    // Shown until a last sync time is known, as an empty picker would.
    const wxDateTime now = wxDateTime::Now();
    setText(kIdSyncDate, toBytes(now.Format("%A, %B %d, %Y")));
    setText(kIdSyncTime, toBytes(now.FormatTime()));
    setRange(30, 59);

    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnServerSync(); }, kIdServerSync);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { OnAccountSelChange(); }, kIdSyncAccount);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnDaily(); }, kIdDaily);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnWeekly(); }, kIdWeekly);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnMonthly(); }, kIdMonthly);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnOnce(); }, kIdOnce);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnHours(); }, kIdHours);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnMinutes(); }, kIdMinutes);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnNoRepeat(); }, kIdNoRepeat);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnSyncNow(); }, kIdSyncNow);
    spin_->Bind(wxEVT_SPIN,
                [this](wxSpinEvent& e) { setText(kIdRepeatValue, decimal(e.GetPosition())); });
    FindWindow(kIdRepeatValue)->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        OnRepeatKillFocus();
        e.Skip();
    });
}

void CAdvancedSync::setUpOnce() {
    if (setUp_)
        return;
    setUp_ = true;
    OnInitDialog();
}

void CAdvancedSync::info(const std::string& text) {
    messageBox(wxGetTopLevelParent(this),
               {text, kCaption, platform::Buttons::Ok, platform::Icon::Information, false});
}

void CAdvancedSync::setRange(int low, int high) {
    spin_->SetRange(low, high);
    spin_->SetValue(low);
}

const EmailAccount* CAdvancedSync::findAccount(const std::string& name) const {
    for (const EmailAccount& a : set_)
        if (view(a.accountName) == name)
            return &a;
    return nullptr;
}

int CAdvancedSync::selectAccountItem(const EmailAccount& account) {
    const wxString prefix = fromBytes(syncAccountItem(account)).Lower();
    for (unsigned i = 0; i < accounts_->GetCount(); ++i)
        if (accounts_->GetString(i).Lower().StartsWith(prefix)) {
            accounts_->SetSelection(static_cast<int>(i));
            return static_cast<int>(i);
        }
    return wxNOT_FOUND;
}

void CAdvancedSync::OnInitDialog() {
    if (!loadAccountSet(set_))
        set_.reset();
    accounts_->Clear();
    for (const EmailAccount& a : set_)
        accounts_->Append(fromBytes(syncAccountItem(a)));
    current_ =
        set_.accounts.empty() ? std::string() : std::string(view(set_.accounts[0].accountName));

    std::string stored;
    if (store_.getCurrentAccount(stored) == ADB_SUCCESS) {
        if (const EmailAccount* a = findAccount(stored)) {
            current_ = stored;
            selectAccountItem(*a);
            if (loadAddressBook(store_, current_) != 1)
                info("Failed loading account");
        } else if (!set_.accounts.empty()) {
            current_ = std::string(view(set_.accounts[0].accountName));
            selectAccountItem(set_.accounts[0]);
            store_.setCurrentAccount(current_);
        }
    }

    LoadAccountSyncSettings();

    bool on = false;
    serverSync_ = store_.getAdbSync(on) == ADB_SUCCESS && on;
    setChecked(kIdServerSync, serverSync_);
    enable(kIdSyncNow, serverSync_);
}

void CAdvancedSync::showLastSync(const RegKey& key) {
    uint32_t v = 0;
    setText(kIdSyncCount,
            readDword(key, "Last Sync Count", v) ? decimal(static_cast<long>(v)) : "0");
    std::string system;
    uint32_t length = 0;
    char buf[128];
    if (key.getStringInto("Last Sync System", buf, sizeof buf, &length) == platform::kRegSuccess)
        setText(kIdFromComputer, std::string(buf, length));
    else
        setText(kIdFromComputer, " ");
    setText(kIdSyncStatus,
            readDword(key, "Last Sync Status", v) ? decimal(static_cast<long>(v)) : "0");
    if (readDword(key, "Last Sync Time", v)) {
        const wxDateTime when(static_cast<time_t>(v));
        setText(kIdSyncDate, toBytes(when.Format("%A, %B %d, %Y")));
        setText(kIdSyncTime, toBytes(when.FormatTime()));
    }
}

int CAdvancedSync::LoadAccountSyncSettings() {
    setChecked(kIdAccountEnable, true);
    enable(kIdSyncNow, false);
    setChecked(kIdDaily, true);
    setChecked(kIdMinutes, true);
    setRange(30, 59);
    setText(kIdRepeatValue, "30");
    spin_->Disable();
    enable(kIdRepeatValue, true);
    for (int id : {kIdHours, kIdMinutes, kIdNoRepeat})
        enable(id, true);
    setText(kIdSyncCount, "0");
    setText(kIdFromComputer, " ");
    setText(kIdSyncStatus, "0");

    if (current_.empty())
        return 0; // no account: nothing to show, nothing to ask about
    RegKey key;
    if (!openAccountKey(current_, key)) {
        info("Cannot read Account Information - All");
        return 0;
    }
    uint32_t enable1 = 0;
    if (!readDword(key, "Enable", enable1)) {
        (void)key.setDword("Enable", 1);
    } else if (enable1 != 1) {
        setChecked(kIdAccountDisable, true);
        enable(kIdSyncNow, false);
    } else {
        setChecked(kIdAccountEnable, true);
        enable(kIdSyncNow, checked(kIdServerSync));
    }
    showLastSync(key);

    uint32_t periodValue = 0;
    if (!readDword(key, "Period", periodValue))
        return 0;
    const bool daily = periodValue != 2 && periodValue != 3 && periodValue != 4;
    period(periodValue == 2   ? kIdWeekly
           : periodValue == 3 ? kIdMonthly
           : periodValue == 4 ? kIdOnce
                              : kIdDaily);

    uint32_t interval = 0;
    if (!readDword(key, "Interval", interval))
        return 0;
    if (daily)
        repeat(interval == 5 ? kIdHours : interval == 7 ? kIdNoRepeat : kIdMinutes);
    uint32_t value = 0;
    if ((interval == 5 || interval == 6) && readDword(key, "Interval Value", value))
        setText(kIdRepeatValue, decimal(static_cast<long>(value)));
    return 1;
}

int CAdvancedSync::SaveAccountSyncSettings() {
    RegKey key;
    if (!openAccountKey(current_, key))
        return 0;
    if (key.setDword("Enable", checked(kIdAccountEnable) ? 1 : 0) != platform::kRegSuccess) {
        info("Failed updating Account Information - Enable");
        return 0;
    }
    const uint32_t periodValue = checked(kIdDaily)     ? 1
                                 : checked(kIdWeekly)  ? 2
                                 : checked(kIdMonthly) ? 3
                                                       : 4;
    if (key.setDword("Period", periodValue) != platform::kRegSuccess) {
        info("Failed updating Account Information - Period");
        return 0;
    }
    const uint32_t interval = checked(kIdHours) ? 5 : checked(kIdMinutes) ? 6 : 7;
    if (key.setDword("Interval", interval) != platform::kRegSuccess) {
        info("Failed updating Account Information - Interval");
        return 0;
    }
    if (interval == 5 || interval == 6) {
        const long value = decimalOf(text(kIdRepeatValue));
        const long low = interval == 5 ? 2 : 30, high = interval == 5 ? 12 : 59;
        // A value typed without leaving the box was never range-checked: it is not stored.
        if (value < low || value > high) {
            ruvlogs::AppReportDebugEvent(
                "Advanced settings: repeat value out of range, not stored");
            return 1;
        }
        if (key.setDword("Interval Value", static_cast<uint32_t>(value)) != platform::kRegSuccess) {
            info("Failed updating Account Information - Interval Time");
            return 0;
        }
    }
    return 1;
}

void CAdvancedSync::period(int id) {
    for (int r : {kIdDaily, kIdWeekly, kIdMonthly, kIdOnce})
        if (r == id)
            setChecked(r, true);
    const bool daily = id == kIdDaily;
    for (int r : {kIdHours, kIdMinutes, kIdNoRepeat, kIdRepeatValue})
        enable(r, daily);
    spin_->Enable(daily);
}

void CAdvancedSync::repeat(int id) {
    setChecked(id, true);
    const bool on = id != kIdNoRepeat;
    enable(kIdRepeatValue, on);
    spin_->Enable(on);
    if (id == kIdHours) {
        setRange(2, 12);
        setText(kIdRepeatValue, "8");
    } else if (id == kIdMinutes) {
        setRange(30, 59);
        setText(kIdRepeatValue, "30");
    } else {
        setRange(0, 0);
        setText(kIdRepeatValue, "0");
    }
}

void CAdvancedSync::OnDaily() {
    period(kIdDaily);
}
void CAdvancedSync::OnWeekly() {
    period(kIdWeekly);
}
void CAdvancedSync::OnMonthly() {
    period(kIdMonthly);
}
void CAdvancedSync::OnOnce() {
    period(kIdOnce);
}
void CAdvancedSync::OnHours() {
    repeat(kIdHours);
}
void CAdvancedSync::OnMinutes() {
    repeat(kIdMinutes);
}
void CAdvancedSync::OnNoRepeat() {
    repeat(kIdNoRepeat);
}

void CAdvancedSync::OnRepeatKillFocus() {
    const long value = decimalOf(text(kIdRepeatValue));
    if (checked(kIdHours) && (value < 2 || value > 12)) {
        info("Repeat hours must be between 2 and 12");
        setText(kIdRepeatValue, "8");
    } else if (checked(kIdMinutes) && (value < 30 || value > 59)) {
        info("Repeat minutes must be between 30 and 59");
        setText(kIdRepeatValue, "30");
    }
}

void CAdvancedSync::OnAccountSelChange() {
    SaveAccountSyncSettings();
    const std::string item = toBytes(accounts_->GetStringSelection());
    for (const EmailAccount& a : set_)
        if (syncAccountItem(a) == item) {
            current_ = std::string(view(a.accountName));
            store_.setCurrentAccount(current_);
            break;
        }
    CSentrelAdb fresh;
    fresh.setCurrentAccount(current_);
    LoadAccountSyncSettings();
}

void CAdvancedSync::OnServerSync() {
    serverSync_ = checked(kIdServerSync);
    enable(kIdSyncNow, serverSync_);
    store_.setAdbSync(serverSync_);
    for (const EmailAccount& a : set_)
        SetAutoSyncAccountEnabled(std::string(view(a.accountName)).c_str(), serverSync_ ? 1 : 0);
}

void CAdvancedSync::OnSyncNow() {
    int on = 0;
    if (!GetAutoSyncAccountEnabled(current_.c_str(), &on) || on == 0) {
        info("Server Synchronization is not enabled!");
        return;
    }
    {
        RegKey key;
        if (key.create(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::All) ==
                platform::kRegSuccess &&
            key.setDword("Sync Now", 1) != platform::kRegSuccess) {
            info("Failed requesting Server Synchronization NOW!");
            return;
        }
    }
    EmailAccountSet set;
    if (!loadAccountSet(set))
        set.reset();
    EmailAccount* account = nullptr;
    for (EmailAccount& a : set)
        if (view(a.accountName) == current_)
            account = &a;
    if (!account) {
        info("Cant find account to Schedule Mailvane Server Synchronization!");
        RegKey key;
        if (key.create(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::All) ==
            platform::kRegSuccess)
            (void)key.setDword("Sync Now", 0);
        return;
    }
    char name[kTextChars] = {};
    EmailAccount copy = *account;
    wxBusyCursor busy;
    const int result = AutoSyncSchedule(current_.c_str(), name, sizeof name, copy);
    const uint32_t error = dwNyrSyncError;
    if (result == 0) {
        char text[128];
        if (error != 0)
            std::snprintf(text, sizeof text, "Failed sending Mailvane Server Synchronization [%d]",
                          static_cast<int>(error));
        else
            std::snprintf(text, sizeof text, "Failed sending Mailvane Server Synchronization");
        messageBox(wxGetTopLevelParent(this),
                   {text, kCaption, platform::Buttons::Ok, platform::Icon::Error, false});
    }
    RegKey key;
    if (key.create(Hive::CurrentUser, settings::kSyncPointsKey, RegAccess::All) ==
        platform::kRegSuccess) {
        if (key.setDword("Sync Now", 0) != platform::kRegSuccess)
            messageBox(wxGetTopLevelParent(this),
                       {"Failed resetting Server Synchronization NOW!", kCaption,
                        platform::Buttons::Ok, platform::Icon::Error, false});
        RegKey accountKey;
        if (openAccountKey(current_, accountKey))
            showLastSync(accountKey);
    }
    if (result == 1)
        info("Server Synchronization completed on account - " + current_ + " ");
    else if (result != 0)
        info("Server Synchronization canceled\nNo information has changed since last sync point");
}

void CAdvancedSync::OnOK(bool active) {
    if (active && setUp_)
        SaveAccountSyncSettings();
}

// --- CAllAdvancedSet ------------------------------------------------------------------------

CAllAdvancedSet::CAllAdvancedSet(const wxString& caption, wxWindow* parent, int page)
    : wxPropertySheetDialog(parent, wxID_ANY, caption), first_(page == 1 ? 1 : 0) {
    // The sheet's buttons: OK, Cancel and Help; no Apply.
    CreateButtons(wxOK | wxCANCEL | wxHELP);
    passcode_ = new CAdvancedPasscode(GetBookCtrl());
    sync_ = new CAdvancedSync(GetBookCtrl());
    GetBookCtrl()->AddPage(passcode_, passcode_->title());
    GetBookCtrl()->AddPage(sync_, sync_->title());
    LayoutDialog();

    wxAcceleratorEntry f1(wxACCEL_NORMAL, WXK_F1, wxID_HELP);
    SetAcceleratorTable(wxAcceleratorTable(1, &f1));
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { nyrHelp(kAdvancedSettingsHelpTopic); }, wxID_HELP);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { nyrHelp(kAdvancedSettingsHelpTopic); }, wxID_HELP);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
    GetBookCtrl()->Bind(wxEVT_BOOKCTRL_PAGE_CHANGED, [this](wxBookCtrlEvent& e) {
        onPageChanged();
        e.Skip();
    });
}

int CAllAdvancedSet::ShowModal() {
    passcode_->OnInitDialog();
    if (first_ == 1) {
        GetBookCtrl()->ChangeSelection(1);
        sync_->setUpOnce();
    }
    CentreOnScreen();
    return wxPropertySheetDialog::ShowModal();
}

void CAllAdvancedSet::onPageChanged() {
    if (GetBookCtrl()->GetSelection() == 1)
        sync_->setUpOnce();
}

void CAllAdvancedSet::onOk() {
    passcode_->OnOK();
    sync_->OnOK(GetBookCtrl()->GetSelection() == 1);
    EndModal(wxID_OK);
}

int showAdvancedSettings(int page) {
    CAllAdvancedSet sheet(kAdvancedSettingsCaption, nullptr, page);
    return sheet.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
