// ruvgui - what other programs call in the dialog library: the openers (each runs one
// dialog modally on the calling thread, which must be the GUI thread, and returns 1 when
// the user confirmed it, else 0), help, and the refresh notices' receiving side.
//
// The host (the tray program, or a test) owns the wx application; the openers only build
// windows. An opener gets the account itself, never a handle: the request server passes
// what the engine sent and returns the code.
#pragma once

#include <string>
#include <string_view>

#include "ruvutils/account.h"
#include "ruvutils/records.h"

namespace ruvadb {
class CSentrelAdb;
}

namespace ruvadb {
class CSentrelAdb;
}

#define RUVGUI_EXPORT __attribute__((visibility("default")))

namespace ruvgui {

// The caption of every message box the library raises.
inline constexpr const char* kCaption = "Veltrane Mailvane 2005";

// The window messages the tray program's main window receives.
inline constexpr unsigned kWmRefreshAdb = 0x0400 + 200; // WM_USER+200: the address database changed
inline constexpr unsigned kWmRefreshQdb =
    0x0400 + 300; // WM_USER+300: wParam 1 pops up the quarantine
inline constexpr const char* kMainWindowClass = "#32770";
inline constexpr const char* kMainWindowTitle = "Veltrane Mailvane Tessary 2005 Main Configuration";

// The account settings dialog on the caller's account (edited in place on OK; not saved).
// The stored account list is read for the name check. On OK the mail port lists are brought
// up to date for the edited account (see port_lists.h).
RUVGUI_EXPORT int showEmailConfigDialog(ruvutils::EmailAccount& account);
// The SMTP correction dialog; null shows empty controls and OK writes nothing.
RUVGUI_EXPORT int showSMTPConfigDialog(ruvutils::EmailAccount* account);
// The alert-send error dialog with its detail text: the modal end code (1 OK, 2 Cancel).
RUVGUI_EXPORT int showSMTPErrorDialog(std::string_view detail);
// The alert-template chooser (mva_messages.h); 1 on OK.
RUVGUI_EXPORT int showMVAMessagesDialog();

// The quarantine window (the database and text are not used: it opens its own database on
// the account chosen). 1 on OK, 0 on Cancel; both commit the decisions.
RUVGUI_EXPORT int showQDBDialog(ruvadb::CSentrelAdb* adb = nullptr, std::string_view text = {});
// The review of a quarantine set's new and pending messages: OK inserts the allow and block
// rules into adb and gives the decided records of quarantine their dispositions (the caller
// saves both); Cancel changes nothing. The viewer shows the cache files of accountName. 1 on
// OK, else 0. Called on another thread, it runs the popup on the GUI thread and waits for it
// (the GUI thread must not be waiting for the caller).
RUVGUI_EXPORT int showFilterPopup(ruvadb::CSentrelAdb* adb, ruvutils::QuarantineSet* quarantine,
                                  std::string_view accountName = {});

// The list of configured accounts (new, edit, enable and disable, take over the mail
// programs' accounts); OK saves the account list.
RUVGUI_EXPORT int showAccountDialog();
// The address-database editor on the caller's database object (opened on the current
// account, closed again when the editor ends with OK).
RUVGUI_EXPORT int showAuthorizationDialog(ruvadb::CSentrelAdb* db);
// The white and black lists of the update site, imported into the account of that name, or
// into every account when the name is empty. 1 when it ended with Done.
RUVGUI_EXPORT int showServerListDialog(std::string_view accountName);

// Help: the path the tray program gives at start (kept; help is found through HKLM "RUV
// Users Guide"), and the help book opened at a topic file ("Managing Email Accounts.html").
RUVGUI_EXPORT void setHelpPath(std::string_view path);
RUVGUI_EXPORT std::string helpPath();
RUVGUI_EXPORT void nyrHelp(std::string_view topic);

// Hands a window message to the open top-level window of that title in this process (the
// in-process side of platform::postMessage): false when no such window is open. The window
// gets a RefreshEvent (refresh.h).
RUVGUI_EXPORT bool deliverWindowMessage(std::string_view title, unsigned message,
                                        unsigned long long wParam, long long lParam);

// The advanced settings sheet opened on page 0 (passcode and alerts) or 1 (server
// synchronisation); 1 when the user pressed OK.
RUVGUI_EXPORT int showAdvancedSettings(int page);
// The quiet start's upgrade of an older installation's data (dialogs/lists/data_upgrade.h):
// 0 when old data could not be upgraded and the data files must be purged, else 1.
RUVGUI_EXPORT int upgradeDataOnQuietStart();

// About and the update checks (update_check.h). showAboutDialog runs the About box (1);
// showCheckUpdateDialog the "Check For Updates" dialog (1 when an update was found).
// silentUpdateCheck compares without any window: kSilentUpdateOpened when a newer version
// is published (its page, stored in page, was opened in the browser), kSilentCurrent when
// the installed one is current, kSilentFailed when the check failed (the caller hides its
// main window).
inline constexpr int kSilentFailed = 0;
inline constexpr int kSilentCurrent = 1;
inline constexpr int kSilentUpdateOpened = 2;
RUVGUI_EXPORT int showAboutDialog();
RUVGUI_EXPORT int showCheckUpdateDialog();
RUVGUI_EXPORT int silentUpdateCheck(std::string& page);

} // namespace ruvgui

class wxWindow;
namespace ruvadb {
class CSentrelAdb;
}

namespace ruvgui {

// The address-book import dialog (ImportDialog, import_dialog.h) over parent (null: none).
// db is the caller's database and is not used: the dialog opens its own.
RUVGUI_EXPORT int showADBImportDialog(wxWindow* parent = nullptr,
                                      ruvadb::CSentrelAdb* db = nullptr);

} // namespace ruvgui
