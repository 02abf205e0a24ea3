// main_config_dlg - CMainConfigDlg (2000), the tray program's main window: protection on and
// off, the passcode, the progress style, the counters, the buttons to the other windows,
// the tray icon with its menu, the two timers, the environment check, the provider check
// at a quiet start, the quarantine reminder and the notices from other processes.
//
// In wx the window is a modeless dialog that lives as long as the program: OK and Cancel
// hide it (a modal run would end with Hide()); Exit destroys it and ends the program.
//
// Controls (ids as the window's template):
//   1043 / 1044  radios "&Enabled" / "&Disabled" (protection)
//   1047         passcode edit (at most 12 characters) under "Enter 3 to 12 characters:"
//   1054         check box "&Show Progress" (the label of its group)
//   1094 / 1095  radios "&Spinning Icon" / "Captioned Spinning &Icon"
//   1014 / 1013  counters "Messages Processed" / "Spam Messages Eliminated" ("%ld ")
//   1097 "Sync &Now!", 2003 "&Quarantine Database", 2004 "A&uthentication Database",
//   2005 "E&mail Accounts", 1082 "Ad&vanced Settings", 1098 "Chec&k for Updates",
//   1045 "A&bout", "&Help" (command 57670, under its wx id), OK, Cancel; banner 177.
//
// What the window calls outside itself comes through TrayServices, so that tests replace
// the clock, the end of the process, the set-up wizard and the other windows' openers.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "ruvadb/ruvadb.h"
#include "tray/maintenance.h"

class wxGenericMessageDialog;

namespace tray {

inline constexpr int kIdMainDialog = 2000;
inline constexpr const char* kAppName = "Veltrane Mailvane 2005";
inline constexpr const char* kMainTitle = "Veltrane Mailvane Tessary 2005 Main Configuration";
inline constexpr const char* kTrayTip = "Veltrane Mailvane Tessary 2005";
inline constexpr const char* kQuarantineTitle =
    "Quarantine Database - Veltrane Mailvane Tessary 2005";
inline constexpr const char* kAuthenticationTitle =
    "Authentication Database - Veltrane Mailvane Tessary 2005";
inline constexpr const char* kAboutTitle = "About Veltrane Mailvane Tessary 2005";
inline constexpr const char* kMessage105 = "Failed setting up Veltrane Mailvane Tessary 2005!";
inline constexpr const char* kPasscodeRefused = "Password must be between 3 and 12 charaters!";
inline constexpr const char* kHelpTopic = "A Quick tour of Veltrane mailvane.html";

enum ControlId : int {
    kIdEnabled = 1043,
    kIdDisabled = 1044,
    kIdAbout = 1045,
    kIdPasscode = 1047,
    kIdShowProgress = 1054,
    kIdAdvanced = 1082,
    kIdSpinning = 1094,
    kIdCaptioned = 1095,
    kIdSyncNow = 1097,
    kIdCheckUpdates = 1098,
    kIdEliminated = 1013,
    kIdProcessed = 1014,
    kIdBanner = 177,
    kIdQuarantine = 2003,
    kIdAuthentication = 2004,
    kIdAccounts = 2005,
};

inline constexpr int kReminderTimer = 1;
inline constexpr int kQuietStartTimer = 2;
inline constexpr int kReminderMs = 900000;
inline constexpr int kQuietStartMs = 2000;

// Whether a passcode text may be stored: 3 to 12 bytes, no blank, and nothing the store
// refuses (control characters such as a tab).
bool IsPasscodeValid(const std::string& passcode);

struct TrayServices {
    // The other windows (each runs modally on the GUI thread). Until they exist, each logs.
    std::function<void(wxWindow* parent)> accounts;
    std::function<void(wxWindow* parent, ruvadb::CSentrelAdb* store)> authentication;
    std::function<void(wxWindow* parent, ruvadb::CSentrelAdb* store, const std::string& identity)>
        quarantine;
    std::function<void(int page)> advancedSettings; // 0 first page, 1 server synchronisation
    std::function<void()> about;
    std::function<void()> checkForUpdates;
    std::function<void()> silentUpdateCheck;
    // The quiet start's upgrade of older data: 0 when it failed and the data files must go.
    std::function<int()> upgradeData;
    std::function<void(const std::string& topic)> help;
    // The first-run set-up: its result (0 failed, or could not be run).
    std::function<int()> setupWizard;
    // Ends the process with this code (the program's: at once; tests record it).
    std::function<void(int code)> exitProcess;
    // The time now, in seconds.
    std::function<time_t()> clock;
    // Whether the desktop shows balloon texts.
    std::function<bool()> balloonCapable;
    // The quiet start's care of the mail programs' menu entries (KeepMailProgramEntries).
    std::function<void()> keepMailEntries;
    // The folder libLayerSetup.so is loaded from ("": the program folder).
    std::string layerSetupFolder;
    // Whether the tray icon is added (tests that need no icon leave it off).
    bool trayIcon = true;

    // Every member filled with the product's behaviour.
    static TrayServices product();
};

class CMainConfigDlg : public wxDialog {
public:
    explicit CMainConfigDlg(TrayServices services);
    ~CMainConfigDlg() override;

    // Set by the application before OnInitDialog for a quiet start.
    void setQuietStart(bool quiet) {
        quietStart_ = quiet;
        silentUpdate_ = quiet;
    }
    // The window's set-up; the window is not shown here.
    void OnInitDialog();

    // The handlers (public: the tray icon, the endpoint and tests call them).
    void LoadMainSettings();
    void OnRefreshCounters();
    void ApplySettings(bool fromToggle);
    void OnEnableProtection();
    void OnDisableProtection();
    void OnShowProgress();
    void OnSpinningIcon();
    void OnCaptionedIcon();
    void OnPasscodeKillFocus();
    void OnExitProgram();
    void OnAdvancedSettings();
    bool IsAnyAccountSyncEnabled();
    void SyncAllAccountsNow();
    void OnQuarantineNotice(uint64_t newEntries);
    void OnTrayQuarantine();
    void OnTrayAuthentication();
    void OnTrayAbout();
    void OnConfigure();
    void OnQuarantineDatabase();
    void OnAuthenticationDatabase();
    void OnEmailAccounts();
    void OnHelp();
    void OnTimer(int id);
    int CheckEnvironment();
    void CheckQdbReminder();
    void OnOK();
    void OnCancel();
    // A command by its number (menu, window, another process); false when it is not one.
    bool onCommand(int command);
    // A window message from another process (WM_COMMAND 32771, WM_USER+200, WM_USER+300);
    // any other is ignored.
    void onWindowMessage(unsigned message, uint64_t wParam, int64_t lParam);

    // State (tests).
    bool protectionOn() const { return protectionOn_; }
    bool syncOn() const { return syncOn_; }
    bool balloonCapable() const { return balloonCapable_; }
    bool exitAllowed() const { return exitAllowed_; }
    bool ended() const { return ended_; }
    int menuVariant() const { return variant_; }
    const std::string& passcodeText() const { return passcode_; }
    const ProviderListing& providerListing() const { return listing_; }
    wxGenericMessageDialog* reminderBox() const { return reminder_; }
    bool trayIconInstalled() const;
    // The tray icon's menu as it would pop up now (tests).
    wxMenu* buildTrayMenu();
    void setTimerIntervalsForTest(int reminderMs, int quietMs) {
        reminderMs_ = reminderMs;
        quietMs_ = quietMs;
    }

private:
    class TrayMenuIcon;

    void buildControls();
    void reloadTrayMenu();
    void pushControls();
    void readControls();
    void showBox(const std::string& text);
    void fail105();
    void onClose(wxCloseEvent& e);
    void endProgram();

    TrayServices services_;
    bool quietStart_ = false;
    ruvadb::CSentrelAdb store_;
    bool silentUpdate_ = false;
    bool exitAllowed_ = true;
    bool exiting_ = false;
    std::string passcode_;
    ruvadb::ADB_ERROR passcodeRead_ = ruvadb::ADB_NOT_FOUND;
    bool syncOn_ = false;
    bool showActivity_ = false;
    bool progressType_ = false;
    bool initialising_ = true;
    bool protectionOn_ = false;
    bool balloonCapable_ = false;
    bool setupRan_ = false;
    bool ended_ = false;
    bool inKillFocus_ = false;
    bool quarantineOpening_ = false;
    bool aboutOpen_ = false;
    int variant_ = 0;
    ProviderListing listing_;
    wxTimer reminderTimer_;
    wxTimer quietTimer_;
    int reminderMs_ = kReminderMs;
    int quietMs_ = kQuietStartMs;
    wxGenericMessageDialog* reminder_ = nullptr;
    std::unique_ptr<TrayMenuIcon> icon_;
};

} // namespace tray
