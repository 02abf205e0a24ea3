// import_dialog - ImportDialog (2007), "Import Email Addresses to Authentication Database":
// copies the addresses of an installed mail program's address book into the address database
// of one account or of every account (class 0, tag 3), and hosts the import of a white or
// black list file and the server lists.
//
// Sources and what they read on this system: see dialogs/lists/address_books.h. The source
// radios keep their ids and order; their labels name what they read here. Each is enabled by
// its program's probe (ruvutils/probes.h). The radios:
//
// | radio (label)                    | Import | Browse | Select Lists | book options | profiles  |
// |----------------------------------|--------|--------|--------------|--------------|-----------|
// | 2037 "&Thunderbird Address Books"| on     | off    | off          | off          | off       |
// | 2038 "Cla&ws Mail Address Books" | on     | off    | off          | on, Every    | off       |
// | 2039 "mail&x Aliases"            | on     | off    | off          | off          | off       |
// | 2040 "&Mozilla / Thunderbird     | on     | off    | off          | off          | on        |
// |       Profile:"                  |        |        |              |              |           |
// | 2095 "O&pera Address Book"       | on     | off    | off          | off          | off       |
// | 2021 list file                   | off    | on     | off          | off          | off       |
// | 2065 server lists                | off    | off    | on           | off          | unchanged |
//
// The book options under Claws Mail: 1037 "&Every Book" reads every book of its index, 1038
// "&Choose a Book" lists the books by their names and reads the one chosen.
//
// An import's inserts run on a thread of their own (one transaction per account) while the
// dialog keeps answering with the bar moving; meanwhile its controls are disabled, the close
// box is refused, and "&OK" or Escape waits for the end of the import (then closes the
// dialog), so no import starts twice or is cut short.
//
// The dialog's database is open on the current account between imports; each import opens
// and closes every target in turn with it, then opens the current account again. The account
// combo always shows the account the import writes to.
#pragma once

#include <functional>
#include <string>

#include "dialogs/dialog_base.h"
#include "dialogs/lists/list_sink.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"

class wxChoice;
class wxGauge;

namespace ruvgui {

// Control ids of ImportDialog.
enum : int {
    kIdImportDialog = 2007,
    kIdOutlookExpress = 2037,
    kIdOutlook = 2038,
    kIdEudora = 2039,
    kIdNetscape = 2040,
    kIdOpera = 2095,
    kIdListFile = 2021,
    kIdServerLists = 2065,
    kIdAllAccounts = 2043,
    kIdSpecificAccount = 2044,
    kIdAccountCombo = 2083,
    kIdProfileCombo = 1042,
    kIdDefaultContacts = 1037,
    kIdChooseFolder = 1038,
    kIdGlobalAddresses = 1039,
    kIdListPath = 2066,
    kIdImport = 2001,
    kIdBrowseFile = 2011,
    kIdSelectLists = 2023,
    kIdImportHelp = 2002,
    kIdImportStatus = 1001,
    kIdImportProgress = 1000,
};

inline constexpr const char* kImportDialogTitle =
    "Import Email Addresses to Authentication Database";
inline constexpr const char* kImportHelpTopic = "Using the authentication database.html";
inline constexpr const char* kDefaultProfile = "Default Profile";
// The labels of the sources and of the book options.
inline constexpr const char* kLabelThunderbird = "&Thunderbird Address Books";
inline constexpr const char* kLabelClaws = "Cla&ws Mail Address Books";
inline constexpr const char* kLabelMailx = "mail&x Aliases";
inline constexpr const char* kLabelProfile = "&Mozilla / Thunderbird Profile:";
inline constexpr const char* kLabelOpera = "O&pera Address Book";
inline constexpr const char* kLabelEveryBook = "&Every Book";
inline constexpr const char* kLabelChooseBook = "&Choose a Book";
inline constexpr const char* kBrowseListTitle = "Open White / Black List File";
inline constexpr const char* kBrowseListFilter =
    "White Lists (*.bwl)|*.bwl|Black Lists (*.bbl)|*.bbl|All Files (*.*)|*.*";
inline constexpr const char* kFailedLoadingAccount = "Failed loading account";
inline constexpr const char* kFailedLoadingEmailAccount = "Failed loading email account";

// The account combo's text of an account: "address  -  name".
RUVGUI_EXPORT std::string accountEntryText(const ruvutils::EmailAccount& account);

class RUVGUI_EXPORT ImportDialog : public RuvDialog {
public:
    // db is the caller's database; it is not used (the dialog has its own).
    ImportDialog(wxWindow* parent, ruvadb::CSentrelAdb* db);
    ~ImportDialog() override;

    // What the server-list choice runs (the server-list dialog, with the account or "" for
    // all accounts). Without one, the choice opens showServerListDialog (ruvgui.h).
    using ServerListOpener = std::function<void(const std::string& account)>;
    static void setServerListOpener(ServerListOpener opener);

    const std::string& currentAccount() const { return currentAccount_; }
    const std::string& listFilePath() const { return listFilePath_; }
    // Whether an import's inserts are running now.
    bool importing() const { return importing_; }
    // The database the dialog keeps open on the current account.
    ruvadb::CSentrelAdb& database() { return db_; }

    // The handlers, by their controls.
    void OnBrowse();               // 2023 "Select White/ Black& Lists"
    void OnImport();               // 2001 "&Import"
    void OnNyrhelp();              // 2002 "&Help"
    void OnAllaccounts();          // 2043
    void OnEudora();               // 2039
    void OnNetscape();             // 2040
    void OnOutlook();              // 2038
    void OnOutlookexpress();       // 2037
    void OnRadioother();           // 2021
    void OnSpecificaccount();      // 2044
    void OnBrowseimport();         // 2011 "&Browse"
    void OnImportfromserver();     // 2065
    void OnSelchangeAccountname(); // 2083
    void OnOperamail();            // 2095
    void OnOK();

protected:
    void writeControls() override;

private:
    class Sink;
    bool radio(int id) const;
    void setRadio(int id, bool on);
    void chooseSource(int id);
    void currentAccountStep();
    void selectAccountEntry(const ruvutils::EmailAccount& account);
    void fillProfiles();
    void showStatus(const std::string& text);

    ruvadb::CSentrelAdb db_;
    std::string currentAccount_;
    std::string listFilePath_;
    std::string status_ = "Status:";
    ruvutils::EmailAccountSet accounts_;
    bool importing_ = false; // an import's inserts are running
    wxChoice* accountCombo_ = nullptr;
    wxChoice* profileCombo_ = nullptr;
    wxGauge* progress_ = nullptr;
    std::unique_ptr<Sink> sink_;
};

} // namespace ruvgui
