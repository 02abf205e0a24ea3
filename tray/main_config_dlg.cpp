// main_config_dlg - the main window, its tray icon and its handlers.
#include "tray/main_config_dlg.h"

#include <cstdio>
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/textctrl.h>

#include <wx/msgdlg.h> // before the generic box, which it declares the base of

#include <wx/generic/msgdlgg.h>

#include "dialogs/logo.h"
#include "dialogs/ruvgui.h"
#include "dialogs/tray_icon.h"
#include "dialogs/wx_ui.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "sync/ruvsync.h"
#include "sync/sync_schedule.h"
#include "tray/balloon.h"
#include "tray/commands.h"
#include "tray/disable_confirm_dlg.h"
#include "tray/library_loader.h"

using namespace ruvadb;
using ruvutils::logWrite;

namespace tray {

bool IsPasscodeValid(const std::string& passcode) {
    return adbTypedPasscodeValid(passcode);
}

// --- The product's services -------------------------------------------------------------------

namespace {

int runSetupWizard() {
    LoadedLibrary lib(platform::programDir(), "libRuvInit.so", true);
    using InitFn = int (*)();
    auto init = reinterpret_cast<InitFn>(lib.symbol("NyrInitialize"));
    if (!init) {
        logWrite("The set-up wizard cannot be run: %s\n", platform::printable(lib.why()).c_str());
        return 0;
    }
    return init();
}

wxIconBundle productIcon() {
    wxIconBundle icons;
    wxLogNull quiet; // a missing picture leaves the default icon
    for (int size : {16, 24, 32, 48}) {
        wxBitmap b;
        if (b.LoadFile(wxString::FromUTF8(ruvgui::artFolder() + "/frame-2030-" +
                                          std::to_string(size) + ".png"),
                       wxBITMAP_TYPE_PNG)) {
            wxIcon icon;
            icon.CopyFromBitmap(b);
            icons.AddIcon(icon);
        }
    }
    return icons;
}

} // namespace

TrayServices TrayServices::product() {
    TrayServices s;
    s.accounts = [](wxWindow*) { ruvgui::showAccountDialog(); };
    s.authentication = [](wxWindow*, CSentrelAdb* adb) { ruvgui::showAuthorizationDialog(adb); };
    s.quarantine = [](wxWindow*, CSentrelAdb* adb, const std::string& text) {
        ruvgui::showQDBDialog(adb, text);
    };
    s.advancedSettings = [](int page) { ruvgui::showAdvancedSettings(page); };
    s.about = [] { ruvgui::showAboutDialog(); };
    s.checkForUpdates = [] { ruvgui::showCheckUpdateDialog(); };
    s.silentUpdateCheck = [] {
        std::string page;
        ruvgui::silentUpdateCheck(page);
    };
    s.upgradeData = [] { return ruvgui::upgradeDataOnQuietStart(); };
    s.help = [](const std::string& topic) { ruvgui::nyrHelp(topic); };
    s.setupWizard = &runSetupWizard;
    s.exitProcess = [](int code) {
        std::fflush(nullptr);
        ::_exit(code);
    };
    s.clock = [] { return std::time(nullptr); };
    s.balloonCapable = &notificationServiceAvailable;
    s.keepMailEntries = [] { KeepMailProgramEntries(platform::programDir()); };
    return s;
}

// --- The tray icon ----------------------------------------------------------------------------

class CMainConfigDlg::TrayMenuIcon : public wxTaskBarIcon {
public:
    explicit TrayMenuIcon(CMainConfigDlg& owner) : owner_(owner) {
        Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { owner_.OnConfigure(); });
        Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
            const int command = commandOf(e.GetId());
            // The handler may end the program: leave the menu's event first.
            if (command)
                owner_.CallAfter([o = &owner_, command] { o->onCommand(command); });
        });
    }
    wxMenu* CreatePopupMenu() override { return owner_.buildTrayMenu(); }

private:
    CMainConfigDlg& owner_;
};

wxMenu* CMainConfigDlg::buildTrayMenu() {
    auto* menu = new wxMenu;
    for (const MenuItem& item : menuItems(variant_)) {
        if (item.command == 0) {
            menu->AppendSeparator();
            continue;
        }
        menu->Append(wxIdOf(item.command), wxString::FromUTF8(item.label));
        menu->Enable(wxIdOf(item.command), item.enabled);
    }
    return menu;
}

bool CMainConfigDlg::trayIconInstalled() const {
    return icon_ && icon_->IsIconInstalled();
}

// --- Construction -----------------------------------------------------------------------------

CMainConfigDlg::CMainConfigDlg(TrayServices services)
    : wxDialog(nullptr, kIdMainDialog, kMainTitle, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxMINIMIZE_BOX),
      services_(std::move(services)) {
    buildControls();
    reminderTimer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTimer(kReminderTimer); });
    quietTimer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnTimer(kQuietStartTimer); });
    Bind(wxEVT_CLOSE_WINDOW, &CMainConfigDlg::onClose, this);
}

CMainConfigDlg::~CMainConfigDlg() {
    reminderTimer_.Stop();
    quietTimer_.Stop();
    if (icon_)
        icon_->RemoveIcon();
}

void CMainConfigDlg::buildControls() {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new ruvgui::CLogoStatic(this, kIdBanner, wxSize(360, 56)), 0, wxALL, 8);

    auto* middle = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);

    auto* protection = new wxStaticBoxSizer(wxVERTICAL, this, "Mailvane Protection");
    auto* enabled = new wxRadioButton(protection->GetStaticBox(), kIdEnabled, "&Enabled",
                                      wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    auto* disabled = new wxRadioButton(protection->GetStaticBox(), kIdDisabled, "&Disabled");
    protection->Add(enabled, 0, wxALL, 4);
    protection->Add(disabled, 0, wxALL, 4);
    left->Add(protection, 0, wxEXPAND | wxALL, 4);

    auto* passcode = new wxStaticBoxSizer(wxVERTICAL, this, "Mailvane Passcode");
    passcode->Add(new wxStaticText(passcode->GetStaticBox(), wxID_ANY, "Enter 3 to 12 characters:"),
                  0, wxALL, 4);
    auto* edit = new wxTextCtrl(passcode->GetStaticBox(), kIdPasscode, "");
    edit->SetMaxLength(12);
    passcode->Add(edit, 0, wxEXPAND | wxALL, 4);
    left->Add(passcode, 0, wxEXPAND | wxALL, 4);

    auto* show = new wxCheckBox(this, kIdShowProgress, "&Show Progress");
    auto* progressBox = new wxStaticBox(this, wxID_ANY, show);
    auto* progress = new wxStaticBoxSizer(progressBox, wxVERTICAL);
    progress->Add(new wxRadioButton(progressBox, kIdSpinning, "&Spinning Icon", wxDefaultPosition,
                                    wxDefaultSize, wxRB_GROUP),
                  0, wxALL, 4);
    progress->Add(new wxRadioButton(progressBox, kIdCaptioned, "Captioned Spinning &Icon"), 0,
                  wxALL, 4);
    left->Add(progress, 0, wxEXPAND | wxALL, 4);
    middle->Add(left, 1, wxEXPAND);

    auto* right = new wxBoxSizer(wxVERTICAL);
    auto* counters = new wxStaticBoxSizer(wxVERTICAL, this, "Statistics");
    auto* grid = new wxFlexGridSizer(2, 4, 8);
    grid->Add(new wxStaticText(counters->GetStaticBox(), wxID_ANY, "Messages Processed:"));
    grid->Add(new wxStaticText(counters->GetStaticBox(), kIdProcessed, "0 ", wxDefaultPosition,
                               wxSize(90, -1), wxALIGN_RIGHT | wxST_NO_AUTORESIZE));
    grid->Add(new wxStaticText(counters->GetStaticBox(), wxID_ANY, "Spam Messages Eliminated:"));
    grid->Add(new wxStaticText(counters->GetStaticBox(), kIdEliminated, "0 ", wxDefaultPosition,
                               wxSize(90, -1), wxALIGN_RIGHT | wxST_NO_AUTORESIZE));
    counters->Add(grid, 0, wxALL, 4);
    right->Add(counters, 0, wxEXPAND | wxALL, 4);
    auto* windows = new wxStaticBoxSizer(wxVERTICAL, this, "Databases and Settings");
    for (auto [id, label] : {std::pair<int, const char*>{kIdQuarantine, "&Quarantine Database"},
                             {kIdAuthentication, "A&uthentication Database"},
                             {kIdAccounts, "E&mail Accounts"},
                             {kIdAdvanced, "Ad&vanced Settings"},
                             {kIdSyncNow, "Sync &Now!"},
                             {kIdCheckUpdates, "Chec&k for Updates"}})
        windows->Add(new wxButton(windows->GetStaticBox(), id, label), 0, wxEXPAND | wxALL, 2);
    right->Add(windows, 0, wxEXPAND | wxALL, 4);
    middle->Add(right, 1, wxEXPAND);
    top->Add(middle, 1, wxEXPAND | wxLEFT | wxRIGHT, 4);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kIdAbout, "A&bout"), 0, wxRIGHT, 6);
    buttons->Add(new wxButton(this, wxIdOf(kCmdHelp), "&Help"), 0, wxRIGHT, 6);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxRIGHT, 6);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0);
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);
    SetEscapeId(wxID_CANCEL);
    SetAffirmativeId(wxID_NONE); // OK is ours: it must not end anything
    CentreOnScreen();

    // The window's commands.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
        switch (e.GetId()) {
        case kIdQuarantine:
            OnQuarantineDatabase();
            break;
        case kIdAuthentication:
            OnAuthenticationDatabase();
            break;
        case kIdAccounts:
            OnEmailAccounts();
            break;
        case kIdAdvanced:
            OnAdvancedSettings();
            break;
        case kIdSyncNow:
            SyncAllAccountsNow();
            break;
        case kIdCheckUpdates:
            services_.checkForUpdates();
            break;
        case kIdAbout:
            OnTrayAbout();
            break;
        case wxID_OK:
            OnOK();
            break;
        case wxID_CANCEL:
            OnCancel();
            break;
        default:
            if (commandOf(e.GetId()) == kCmdHelp)
                OnHelp();
            else
                e.Skip();
        }
    });
    Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) {
        switch (e.GetId()) {
        case kIdEnabled:
            OnEnableProtection();
            break;
        case kIdDisabled:
            OnDisableProtection();
            break;
        case kIdSpinning:
            OnSpinningIcon();
            break;
        case kIdCaptioned:
            OnCaptionedIcon();
            break;
        default:
            e.Skip();
        }
    });
    show->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { OnShowProgress(); });
    edit->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        e.Skip();
        // After the focus has moved, so that the box does not meet a focus change half done.
        CallAfter([this] { OnPasscodeKillFocus(); });
    });
    edit->Bind(wxEVT_TEXT,
               [this, edit](wxCommandEvent&) { passcode_ = edit->GetValue().utf8_string(); });
}

// --- Helpers ----------------------------------------------------------------------------------

namespace {

template <class T> T* child(wxWindow* w, int id) {
    return dynamic_cast<T*>(w->FindWindow(id));
}

} // namespace

void CMainConfigDlg::showBox(const std::string& text) {
    ruvgui::messageBox(IsShown() ? this : nullptr,
                       {text, kAppName, platform::Buttons::Ok, platform::Icon::Warning, false});
}

void CMainConfigDlg::fail105() {
    logWrite("%s\n", kMessage105);
    ruvgui::messageBox(
        nullptr, {kMessage105, kAppName, platform::Buttons::Ok, platform::Icon::Error, false});
    ended_ = true;
    services_.exitProcess(1);
}

void CMainConfigDlg::reloadTrayMenu() {
    variant_ = tray::menuVariant(protectionOn_, syncOn_);
}

void CMainConfigDlg::pushControls() {
    child<wxTextCtrl>(this, kIdPasscode)->ChangeValue(wxString::FromUTF8(passcode_));
    child<wxCheckBox>(this, kIdShowProgress)->SetValue(showActivity_);
    child<wxRadioButton>(this, progressType_ ? kIdCaptioned : kIdSpinning)->SetValue(true);
    child<wxRadioButton>(this, protectionOn_ ? kIdEnabled : kIdDisabled)->SetValue(true);
}

void CMainConfigDlg::readControls() {
    passcode_ = child<wxTextCtrl>(this, kIdPasscode)->GetValue().utf8_string();
    showActivity_ = child<wxCheckBox>(this, kIdShowProgress)->GetValue();
    progressType_ = child<wxRadioButton>(this, kIdCaptioned)->GetValue();
}

// --- Set-up -----------------------------------------------------------------------------------

void CMainConfigDlg::OnInitDialog() {
    SetTitle(kMainTitle);
    const wxIconBundle icons = productIcon();
    if (icons.GetIconCount() > 0)
        SetIcons(icons);

    if (services_.trayIcon) {
        icon_ = std::make_unique<TrayMenuIcon>(*this);
        wxBitmapBundle picture;
        {
            wxVector<wxBitmap> sizes;
            for (size_t i = 0; i < icons.GetIconCount(); ++i) {
                wxBitmap b;
                b.CopyFromIcon(icons.GetIconByIndex(i));
                sizes.push_back(b);
            }
            if (!sizes.empty())
                picture = wxBitmapBundle::FromBitmaps(sizes);
        }
        if (!icon_->SetIcon(picture, kTrayTip))
            logWrite("The tray icon cannot be shown\n");
        if (!wxTaskBarIcon::IsAvailable())
            logWrite("No notification area: the tray icon is not shown\n");
    }

    balloonCapable_ = services_.balloonCapable && services_.balloonCapable();
    if (!balloonCapable_)
        child<wxWindow>(this, kIdCaptioned)->Disable();

    LoadMainSettings();

    bool sync = false;
    syncOn_ = store_.getAdbSync(sync) == ADB_SUCCESS && sync;
    child<wxWindow>(this, kIdSyncNow)->Enable(syncOn_);
    bool captioned = false;
    if (store_.getProgressType(captioned) == ADB_SUCCESS)
        progressType_ = captioned;
    child<wxRadioButton>(this, progressType_ ? kIdCaptioned : kIdSpinning)->SetValue(true);
    reloadTrayMenu();

    if (quietStart_) {
        // The data of an older layout is brought up to date (the upgrade stores the layout
        // version itself); what could not be upgraded is purged.
        if (services_.upgradeData) {
            if (services_.upgradeData() == 0)
                PurgeDataFiles();
        } else {
            store_.setNyrArchitectureVersion(1);
        }
        listing_ = ProviderListing();
        const std::string folder = services_.layerSetupFolder.empty() ? platform::programDir()
                                                                      : services_.layerSetupFolder;
        CheckLayeredProvider(folder, listing_);
        if (listing_.notOnTop && !listing_.notInstalled) {
            RemoveLayeredProvider(folder);
            InstallLayeredProvider(folder);
        } else if (listing_.notInstalled) {
            InstallLayeredProvider(folder);
        }
        // A mail program installed after the install is started from its menu protected.
        if (services_.keepMailEntries)
            services_.keepMailEntries();
        quietTimer_.StartOnce(quietMs_);
        quietStart_ = false;
    } else {
        if (!CheckEnvironment())
            return;
    }
    reminderTimer_.Start(reminderMs_);
    initialising_ = false;
    OnRefreshCounters();
}

void CMainConfigDlg::LoadMainSettings() {
    std::string stored;
    passcodeRead_ = store_.GetPassword(stored);
    if (passcodeRead_ == ADB_SUCCESS && !stored.empty())
        passcode_ = stored;
    bool on = false;
    if (store_.getShowActivity(on) == ADB_SUCCESS)
        showActivity_ = on;
    child<wxCheckBox>(this, kIdShowProgress)->SetValue(showActivity_);
    bool captioned = false;
    if (store_.getProgressType(captioned) == ADB_SUCCESS)
        progressType_ = captioned;
    if (!balloonCapable_)
        child<wxWindow>(this, kIdCaptioned)->Disable();
    child<wxRadioButton>(this, progressType_ ? kIdCaptioned : kIdSpinning)->SetValue(true);
    // Protection is off only when the store says so: a setting never written, or one that
    // cannot be read, is on, as the engine reads it.
    ADB_CONTROL control = ADB_PROTECTION_ON;
    const ADB_ERROR read = store_.GetAuthenticationControl(control);
    if (read == ADB_SUCCESS && control == ADB_PROTECTION_OFF)
        OnDisableProtection();
    else
        OnEnableProtection();
    pushControls();
}

// --- Counters ---------------------------------------------------------------------------------

void CMainConfigDlg::OnRefreshCounters() {
    long blocked = 0;
    if (store_.getTotalBlocked(blocked) != ADB_SUCCESS)
        blocked = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%ld ", blocked);
    child<wxWindow>(this, kIdEliminated)->SetLabel(text);
    long processed = 0;
    const ADB_ERROR read = store_.getTotalProcessed(processed);
    if ((read == ADB_SUCCESS || read == ADB_NOT_FOUND) && processed == 0) {
        processed = 2 * blocked;
        store_.setTotalProcessed(processed);
    }
    std::snprintf(text, sizeof text, "%ld ", processed);
    child<wxWindow>(this, kIdProcessed)->SetLabel(text);
}

// --- Storing ----------------------------------------------------------------------------------

void CMainConfigDlg::ApplySettings(bool fromToggle) {
    // An invalid passcode text is not stored; the protection state still is, so that the
    // window never shows a state the engine does not act on.
    if (IsPasscodeValid(passcode_)) {
        if (store_.SetPassword(passcode_) != ADB_SUCCESS ||
            store_.SetADBReceiptPassword(passcode_) != ADB_SUCCESS)
            logWrite("The passcode cannot be stored\n");
    }
    if (protectionOn_) {
        if (store_.SetAuthenticationControl(ADB_PROTECTION_ON) != ADB_SUCCESS)
            logWrite("Protection on cannot be stored\n");
    } else if (fromToggle && !initialising_) {
        CDisableConfirmDlg confirm(IsShown() ? this : nullptr);
        if (exiting_)
            confirm.setLines(kConfirmExit1, kConfirmExit2);
        if (confirm.ShowModal() == wxID_OK &&
            store_.SetAuthenticationControl(ADB_PROTECTION_OFF) == ADB_SUCCESS) {
            PurgeDataFiles();
            child<wxWindow>(this, kIdDisabled)->SetFocus();
            exitAllowed_ = true;
        } else {
            exitAllowed_ = false;
            if (store_.SetAuthenticationControl(ADB_PROTECTION_ON) != ADB_SUCCESS)
                logWrite("Protection on cannot be stored\n");
            OnEnableProtection();
            protectionOn_ = true;
        }
    }
    if (store_.setShowActivity(showActivity_) != ADB_SUCCESS ||
        store_.setProgressType(progressType_) != ADB_SUCCESS)
        logWrite("The progress settings cannot be stored\n");
}

void CMainConfigDlg::OnEnableProtection() {
    protectionOn_ = true;
    reloadTrayMenu();
    child<wxRadioButton>(this, kIdEnabled)->SetValue(true);
    child<wxWindow>(this, kIdShowProgress)->Enable();
    child<wxWindow>(this, kIdSpinning)->Enable();
    child<wxWindow>(this, kIdCaptioned)->Enable(balloonCapable_);
    child<wxWindow>(this, kIdSyncNow)->Enable(syncOn_);
    const bool show = child<wxCheckBox>(this, kIdShowProgress)->GetValue();
    child<wxWindow>(this, kIdSpinning)->Enable(show);
    child<wxWindow>(this, kIdCaptioned)->Enable(show && balloonCapable_);
    ApplySettings(false);
}

void CMainConfigDlg::OnDisableProtection() {
    protectionOn_ = false;
    reloadTrayMenu();
    child<wxRadioButton>(this, kIdDisabled)->SetValue(true);
    syncOn_ = false;
    for (int id : {kIdShowProgress, kIdSpinning, kIdCaptioned, kIdSyncNow})
        child<wxWindow>(this, id)->Disable();
    ApplySettings(true);
}

void CMainConfigDlg::OnShowProgress() {
    showActivity_ = child<wxCheckBox>(this, kIdShowProgress)->GetValue();
    child<wxWindow>(this, kIdSpinning)->Enable(showActivity_);
    if (balloonCapable_)
        child<wxWindow>(this, kIdCaptioned)->Enable(showActivity_);
}

void CMainConfigDlg::OnSpinningIcon() {
    child<wxRadioButton>(this, kIdSpinning)->SetValue(true);
    progressType_ = false;
    store_.setProgressType(false);
}

void CMainConfigDlg::OnCaptionedIcon() {
    child<wxRadioButton>(this, kIdCaptioned)->SetValue(true);
    progressType_ = true;
    store_.setProgressType(true);
}

void CMainConfigDlg::OnPasscodeKillFocus() {
    if (inKillFocus_ || ended_ || IsBeingDeleted())
        return;
    inKillFocus_ = true;
    readControls();
    if (!IsPasscodeValid(passcode_)) {
        showBox(kPasscodeRefused);
        std::string stored;
        if (store_.GetPassword(stored) != ADB_SUCCESS)
            stored.clear();
        passcode_ = stored;
        child<wxTextCtrl>(this, kIdPasscode)->ChangeValue(wxString::FromUTF8(stored));
    }
    inKillFocus_ = false;
}

// --- Exit -------------------------------------------------------------------------------------

void CMainConfigDlg::OnExitProgram() {
    // A state that cannot be read is taken as on: the user is asked before anything goes.
    ADB_CONTROL control = ADB_PROTECTION_ON;
    if (store_.GetAuthenticationControl(control) != ADB_SUCCESS)
        control = ADB_PROTECTION_ON;
    if (control == ADB_PROTECTION_ON) {
        exiting_ = true;
        OnDisableProtection();
    }
    if (exitAllowed_)
        endProgram();
    exiting_ = false;
}

void CMainConfigDlg::endProgram() {
    ended_ = true;
    reminderTimer_.Stop();
    quietTimer_.Stop();
    if (icon_)
        icon_->RemoveIcon();
    Hide();
    if (wxTheApp)
        wxTheApp->ExitMainLoop();
}

// --- Advanced settings and synchronisation ------------------------------------------------------

void CMainConfigDlg::OnAdvancedSettings() {
    services_.advancedSettings(0);
    ADB_CONTROL control = ADB_PROTECTION_ON;
    if (store_.GetAuthenticationControl(control) != ADB_SUCCESS)
        control = ADB_PROTECTION_ON;
    protectionOn_ = control != ADB_PROTECTION_OFF;
    bool sync = false;
    syncOn_ = store_.getAdbSync(sync) == ADB_SUCCESS && sync;
    child<wxWindow>(this, kIdSyncNow)->Enable(syncOn_);
    reloadTrayMenu();
    if (syncOn_ && !IsAnyAccountSyncEnabled()) {
        showBox("In order to use Server Synchronization, you must set up each account for "
                "Synchronization");
        services_.advancedSettings(1);
    }
    pushControls();
}

bool CMainConfigDlg::IsAnyAccountSyncEnabled() {
    platform::RegKey points;
    if (points.open(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey,
                    platform::RegAccess::Read) != platform::kRegSuccess)
        return false;
    std::string name;
    for (uint32_t i = 0; points.enumKey(i, name) == platform::kRegSuccess; ++i) {
        platform::RegKey account;
        uint32_t enable = 0;
        if (account.open(points, name, platform::RegAccess::Read) == platform::kRegSuccess &&
            account.getDword(ruvutils::settings::kSyncEnable.value, enable) ==
                platform::kRegSuccess &&
            enable != 0)
            return true;
    }
    return false;
}

void CMainConfigDlg::SyncAllAccountsNow() {
    int enabled = 0;
    if (!GetAutoSyncEnabled(&enabled) || enabled == 0) {
        showBox("Server Synchronization is not enabled!");
        return;
    }
    {
        platform::RegKey points;
        if (points.create(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey) ==
            platform::kRegSuccess) {
            if (points.setDword(ruvutils::settings::kSyncNow.value, 1) != platform::kRegSuccess) {
                showBox("Failed requesting Server Synchronization NOW!");
                return;
            }
        }
    }
    ruvutils::EmailAccountSet set;
    if (!ruvutils::loadAccountSet(set))
        logWrite("Synchronize now: the account list cannot be read\n");
    for (const ruvutils::EmailAccount& account : set.accounts) {
        const std::string name(account.accountName.data(), account.accountName.size());
        int on = 0;
        if (GetAutoSyncAccountEnabled(name.c_str(), &on) != 1 || on != 1)
            continue;
        char text[260] = {};
        ruvutils::EmailAccount copy = account;
        dwNyrSyncError = 0; // what the schedule reports, not what a lookup before it left
        const int result = ruvsync::AutoSyncSchedule(name.c_str(), text, sizeof text, copy);
        const std::string address(account.emailAddress.data(), account.emailAddress.size());
        char line[600];
        if (result == 1)
            continue;
        if (result == 0) {
            if (dwNyrSyncError != 0)
                std::snprintf(line, sizeof line,
                              "Failed Server Synchronization on account [%s] [%d]", address.c_str(),
                              static_cast<int>(dwNyrSyncError));
            else
                std::snprintf(line, sizeof line, "Failed Server Synchronization on account [%s]",
                              address.c_str());
        } else {
            std::snprintf(
                line, sizeof line,
                "Server Synchronization canceled on account [%s] - No information changed",
                address.c_str());
        }
        showBox(line);
    }
    {
        platform::RegKey points;
        if (points.create(platform::Hive::CurrentUser, ruvutils::settings::kSyncPointsKey) ==
                platform::kRegSuccess &&
            points.setDword(ruvutils::settings::kSyncNow.value, 0) != platform::kRegSuccess)
            showBox("Failed resetting Server Synchronization NOW!");
    }
    showBox("Server Synchronization completed on all accounts");
}

// --- Notices and tray shortcuts ---------------------------------------------------------------

void CMainConfigDlg::OnQuarantineNotice(uint64_t newEntries) {
    // A quarantine window being opened counts as open: a flood of notices opens one.
    const bool delivered =
        ruvgui::deliverWindowMessage(kQuarantineTitle, ruvgui::kWmRefreshQdb, 0, 0);
    if (delivered || quarantineOpening_) {
        if (IsShown())
            Raise();
        return;
    }
    bool popup = false;
    if (store_.getQDBPopup(popup) != ADB_SUCCESS)
        popup = false;
    if (popup && newEntries != 0) {
        OnConfigure();
        OnQuarantineDatabase();
    }
}

void CMainConfigDlg::OnTrayQuarantine() {
    const bool delivered =
        ruvgui::deliverWindowMessage(kQuarantineTitle, ruvgui::kWmRefreshQdb, 0, 0);
    if (delivered || quarantineOpening_) {
        if (IsShown())
            Raise();
        return;
    }
    OnQuarantineDatabase();
}

void CMainConfigDlg::OnTrayAuthentication() {
    if (ruvgui::deliverWindowMessage(kAuthenticationTitle, ruvgui::kWmRefreshAdb, 0, 0)) {
        if (IsShown())
            Raise();
        return;
    }
    OnAuthenticationDatabase();
}

void CMainConfigDlg::OnTrayAbout() {
    // The tray menu still works while the About box runs: picked again, the box that is open
    // comes to the front rather than a second one opening over it.
    for (wxWindow* w : wxTopLevelWindows)
        if (w != this && w->IsShown() && w->GetLabel() == kAboutTitle) {
            w->Raise();
            return;
        }
    if (aboutOpen_)
        return;
    aboutOpen_ = true;
    services_.about();
    aboutOpen_ = false;
}

void CMainConfigDlg::OnConfigure() {
    Show();
    Raise();
}

void CMainConfigDlg::OnQuarantineDatabase() {
    if (quarantineOpening_)
        return;
    quarantineOpening_ = true;
    std::string identity;
    CSentrelAdb::getCurrentIdentity(identity);
    services_.quarantine(IsShown() ? this : nullptr, &store_, identity);
    quarantineOpening_ = false;
}

void CMainConfigDlg::OnAuthenticationDatabase() {
    services_.authentication(IsShown() ? this : nullptr, &store_);
}

void CMainConfigDlg::OnEmailAccounts() {
    services_.accounts(IsShown() ? this : nullptr);
}

void CMainConfigDlg::OnHelp() {
    services_.help(kHelpTopic);
}

void CMainConfigDlg::OnOK() {
    readControls();
    ApplySettings(false);
    Hide();
}

void CMainConfigDlg::OnCancel() {
    Hide();
}

void CMainConfigDlg::onClose(wxCloseEvent& e) {
    if (e.CanVeto() && !ended_) {
        e.Veto();
        OnCancel();
        return;
    }
    e.Skip();
}

bool CMainConfigDlg::onCommand(int command) {
    switch (command) {
    case kCmdConfigure:
        OnConfigure();
        return true;
    case kCmdExit:
        OnExitProgram();
        return true;
    case kCmdEnable:
        OnEnableProtection();
        return true;
    case kCmdDisable:
        OnDisableProtection();
        return true;
    case kCmdAbout:
        OnTrayAbout();
        return true;
    case kCmdSyncNow:
        SyncAllAccountsNow();
        return true;
    case kCmdQuarantine:
        OnTrayQuarantine();
        return true;
    case kCmdAuthentication:
        OnTrayAuthentication();
        return true;
    case kCmdHelp:
        OnHelp();
        return true;
    default:
        return false;
    }
}

void CMainConfigDlg::onWindowMessage(unsigned message, uint64_t wParam, int64_t) {
    if (ended_)
        return;
    if (message == ruvgui::kWmRefreshAdb)
        OnRefreshCounters();
    else if (message == ruvgui::kWmRefreshQdb)
        OnQuarantineNotice(wParam);
    else if (message == kWmCommand && wParam == kCmdConfigure)
        OnConfigure(); // what a second start posts; no other command comes from outside
    else
        logWrite("Window message %u ignored\n", message);
}

// --- Timers, environment, reminder ---------------------------------------------------------------

void CMainConfigDlg::OnTimer(int id) {
    if (id == kReminderTimer) {
        Hide();
        CheckQdbReminder();
        Hide();
    } else if (id == kQuietStartTimer) {
        quietTimer_.Stop();
        Hide();
        if (!CheckEnvironment())
            return;
        if (silentUpdate_)
            services_.silentUpdateCheck();
        Hide();
    }
}

int CMainConfigDlg::CheckEnvironment() {
    platform::RegKey product;
    if (product.create(platform::Hive::CurrentUser, ruvutils::settings::kProductKey) !=
        platform::kRegSuccess) {
        fail105();
        return 0;
    }
    if (passcode_.empty() && !setupRan_) {
        // Only a store that says no passcode is stored runs the wizard; one that cannot be
        // read is a failed set-up.
        if (passcodeRead_ != ADB_NOT_FOUND && passcodeRead_ != ADB_SUCCESS) {
            logWrite("The settings cannot be read (%d)\n", static_cast<int>(passcodeRead_));
            fail105();
            return 0;
        }
        setupRan_ = true;
        if (!services_.setupWizard || services_.setupWizard() == 0) {
            fail105();
            return 0;
        }
        LoadMainSettings();
    }
    return 1;
}

void CMainConfigDlg::CheckQdbReminder() {
    const time_t now = services_.clock();
    int days = 0;
    time_t last = 0;
    if (store_.getReminderInterval(days) != ADB_SUCCESS ||
        store_.getLastReminderTime(last) != ADB_SUCCESS)
        return;
    if (!reminderDue(now, last, days))
        return;
    store_.setLastReminderTime(now);
    const std::string text = reminderText(now, last);
    // The reminder still open from last time goes; the new one takes its place.
    if (reminder_ && reminder_->IsModal())
        reminder_->EndModal(wxID_OK);
    wxGenericMessageDialog box(IsShown() ? this : nullptr, wxString::FromUTF8(text), kReminderTitle,
                               wxOK | wxICON_EXCLAMATION | wxCENTRE);
    reminder_ = &box;
    box.ShowModal();
    reminder_ = nullptr;
    // Stored again once the box is closed, but never back over a later time.
    time_t stored = 0;
    if (store_.getLastReminderTime(stored) == ADB_SUCCESS && stored <= now)
        store_.setLastReminderTime(now);
}

} // namespace tray
