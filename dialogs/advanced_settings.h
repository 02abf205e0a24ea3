// advanced_settings - the advanced settings sheet of the tray program and its two pages:
//
//   CAllAdvancedSet      the sheet "Veltrane Mailvane Tessary 2005 - Advanced Settings"
//                        (OK, Cancel and Help, no Apply), opened on either page
//   CAdvancedPasscode    (164) connection type, challenge method, alert mails, attempts,
//                        delivery-failure reports, quarantine pop-up and sound; every value
//                        in the settings store; the attempts are stored as soon as their box
//                        loses the focus, the rest on OK
//   CAdvancedSync        (155) server synchronisation on or off for every account, and one
//                        account's schedule in its HKCU SyncPoints key; "Sync NOW!" makes a
//                        sync point at once. Set up only when first shown.
//
// Each page holds its own settings store. Control ids are the templates' numbers.
#pragma once

#include <string>

#include <wx/panel.h>
#include <wx/propdlg.h>

#include "dialogs/ruvgui.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"

class wxSpinButton;
class wxChoice;
namespace platform {
class RegKey;
}

namespace ruvgui {

enum : int {
    // CAdvancedPasscode
    kIdGraphicPasscode = 1055,
    kIdSecretPasscode = 1056,
    kIdQdbPopup = 1057,
    kIdAttempts = 1100,
    kIdHighSpeed = 1102,
    kIdDialUp = 1103,
    kIdCombinedMva = 1104,
    kIdIndividualMva = 1105,
    kIdAutoAuthorized = 1106,
    kIdSelectMessage = 1107,
    kIdPlaySound = 1109,
    kIdSoundFile = 1110,
    kIdBrowseSound = 1111,
    kIdReportDisable = 1113,
    kIdReportEnable = 1114,
    kIdSoundFileLabel = 1115,
    kIdTestSound = 1116,
    kIdAlternateMessage = 1120,
    // CAdvancedSync
    kIdDaily = 1068,
    kIdMonthly = 1069,
    kIdOnce = 1070,
    kIdServerSync = 1071,
    kIdWeekly = 1072,
    kIdRepeatSpin = 1073,
    kIdRepeatValue = 1074,
    kIdHours = 1075,
    kIdMinutes = 1076,
    kIdNoRepeat = 1077,
    kIdAccountDisable = 1080,
    kIdAccountEnable = 1083,
    kIdSyncCount = 1088,
    kIdFromComputer = 1089,
    kIdSyncDate = 1091,
    kIdSyncTime = 1092,
    kIdSyncStatus = 1093,
    kIdSyncNow = 1097,
    kIdSyncAccount = 1118,
};

inline constexpr const char* kAdvancedSettingsCaption =
    "Veltrane Mailvane Tessary 2005 - Advanced Settings";
inline constexpr const char* kAdvancedSettingsHelpTopic = "Advanced Settings.html";
// The sound a new quarantine entry plays when none was chosen (in the program folder).
inline constexpr const char* kDefaultQdbSound = "QDBSound.wav";
// The HKCU product key and the alternate alert template's value in it.
inline constexpr const char* kProductKey = "SOFTWARE\\Veltrane\\VeltraneMailvane";
inline constexpr const char* kMvaMessageValue = "RUV MVA Message";

// The tip a control of the passcode page shows (at most 80 characters; "" for none).
RUVGUI_EXPORT std::string passcodeToolTip(int controlId);
// The sound file Test plays: a name without a folder is taken in the program folder.
RUVGUI_EXPORT std::string soundPathToPlay(const std::string& name);
// The account box's item of an account: address, "  -  ", name.
RUVGUI_EXPORT std::string syncAccountItem(const ruvutils::EmailAccount& account);

// A page's controls by id, shared by both pages.
class RuvPage : public wxPanel {
public:
    RuvPage(wxWindow* parent, int id, const wxString& title);
    const wxString& title() const { return title_; }

    std::string text(int id) const;
    void setText(int id, std::string_view bytes);
    // Check boxes and radio buttons alike.
    bool checked(int id) const;
    void setChecked(int id, bool on);
    void enable(int id, bool on);
    bool enabled(int id) const;

private:
    wxString title_;
};

class RUVGUI_EXPORT CAdvancedPasscode : public RuvPage {
public:
    explicit CAdvancedPasscode(wxWindow* parent);

    void OnInitDialog();
    void OnOK();

    // The handlers (bound to the controls; tests call them through the controls).
    void OnDialUp();
    void OnHighSpeed();
    void OnGraphicPasscode();
    void OnSecretPasscode();
    void OnAttemptsKillFocus();
    void OnAlternateMessage();
    void OnSelectMessage();
    void OnPlaySound();
    void OnBrowse();
    void OnTestSound();

    const std::string& soundFileName() const { return soundFileName_; }

private:
    void readControls();
    void writeControls();

    int alertKind_ = 1;      // 0 individual, 1 combined
    int reporting_ = 0;      // 0 disabled, 1 enabled
    int connectionType_ = 0; // 0 dial-up, 1 high speed
    int method_ = 1;         // 1 graphic, 0 secret
    bool autoAuthorized_ = true;
    std::string soundFileName_;
    wxChoice* attempts_ = nullptr;
    ruvadb::CSentrelAdb store_;
};

class RUVGUI_EXPORT CAdvancedSync : public RuvPage {
public:
    explicit CAdvancedSync(wxWindow* parent);

    // Runs OnInitDialog once, the first time the page is shown.
    void setUpOnce();
    bool isSetUp() const { return setUp_; }

    void OnInitDialog();
    int LoadAccountSyncSettings();
    int SaveAccountSyncSettings();
    // active: the sheet shows this page at the moment of OK.
    void OnOK(bool active);

    void OnDaily();
    void OnWeekly();
    void OnMonthly();
    void OnOnce();
    void OnHours();
    void OnMinutes();
    void OnNoRepeat();
    void OnRepeatKillFocus();
    void OnAccountSelChange();
    void OnServerSync();
    void OnSyncNow();

    const std::string& currentAccountName() const { return current_; }

private:
    void period(int id);
    void repeat(int id);
    void setRange(int low, int high);
    void info(const std::string& text);
    // Shows the account's last sync values (count, computer, status, time).
    void showLastSync(const platform::RegKey& key);
    int selectAccountItem(const ruvutils::EmailAccount& account);
    const ruvutils::EmailAccount* findAccount(const std::string& name) const;

    bool setUp_ = false;
    bool serverSync_ = false;
    std::string current_;
    ruvutils::EmailAccountSet set_;
    wxChoice* accounts_ = nullptr;
    wxSpinButton* spin_ = nullptr;
    ruvadb::CSentrelAdb store_;
};

class RUVGUI_EXPORT CAllAdvancedSet : public wxPropertySheetDialog {
public:
    // page: 0 the passcode page, 1 the synchronisation page.
    CAllAdvancedSet(const wxString& caption, wxWindow* parent, int page);

    int ShowModal() override;

    CAdvancedSync& syncPage() { return *sync_; }
    CAdvancedPasscode& passcodePage() { return *passcode_; }

private:
    void onPageChanged();
    void onOk();

    CAdvancedSync* sync_;
    CAdvancedPasscode* passcode_;
    int first_;
};

} // namespace ruvgui
