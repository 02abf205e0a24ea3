// qdb_dialog - the quarantine window (QDBDialog, template 140) and its message list
// (QDBListCtrl): one account's held messages at a time, a viewer of the selected message,
// allow / block of senders and domains, deletion, the hold time and the reminder interval.
//
// Rows stand for records of the account's quarantine files, loaded whole by the window; each
// row's item data is the record's address. Decisions change the loaded records; they are
// committed (engine/session/quarantine_commit.h: under the delete queue's mutex, onto the
// files as they stand then, only what the user changed) at OK, Cancel and account change.
// Allow and block go into the address database at once.
//
// Quarantined mail is hostile: the viewer never takes the record's message file; it is given
// the account and unique id, and finds the cache file itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "dialogs/dialog_base.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/records.h"

class wxChoice;
class wxImageList;

namespace ruvgui {

class SafeViewer;

// Control ids of QDBDialog.
enum : int {
    kIdQdbList = 1000,
    kIdAllowSender = 1001,
    kIdAllowDomain = 1002,
    kIdBlockSender = 1003,
    kIdBlockDomain = 1004,
    kIdReminder = 1010,
    kIdBlockedCount = 1013,
    kIdViewer = 1019,
    kIdHold = 1020,
    kIdQdbHelp = 2002,
    kIdSelectAll = 2011,
    kIdQdbDelete = 2047,
    kIdAccountCombo = 2083,
    kIdDisableViewer = 2096,
};

inline constexpr const char* kQdbTitle = "Quarantine Database - Veltrane Mailvane Tessary 2005";
inline constexpr const char* kQdbHelpTopic = "Using the quarantine database.html";
inline constexpr const char* kQdbDisabledPage = "QdbDisabled.htm";
inline constexpr const char* kReceivedFormat = "%m/%d/%Y   %I:%M %p";

// The list's columns and its row pictures (indices into the row image list).
enum QdbColumn : int { kColStatus = 0, kColAttachment, kColSender, kColSubject, kColReceived };
enum QdbPicture : int {
    kPicPending = 0,
    kPicBlocked = 1,
    kPicDelete = 2,
    kPicAllowed = 3,
    kPicAttachment = 4,
    kPicHeaderStatus = 5, // the header's pictures share the row list
    kPicHeaderAttachment = 6,
};

// --- The window's rules without a window -------------------------------------------------

// The status picture of a disposition (-1: 5 leaves the picture as it is).
RUVGUI_EXPORT int statusPicture(ruvutils::MessageRecord::Disposition d);
// Whether a record is listed: new, pending, and blocked unless blocked mail is deleted.
RUVGUI_EXPORT bool listedInQuarantine(ruvutils::MessageRecord::Disposition d, bool deleteBlocked);
// The text after the first "@", or nothing (nullopt-like: ok false) when there is none.
RUVGUI_EXPORT bool domainOf(std::string_view sender, std::string& domain);
// Whether a row's sender matches the key of an allow / block / delete of class cls (the
// domain classes compare the text after the first "@"), without regard to case.
RUVGUI_EXPORT bool senderMatches(std::string_view rowSender, std::string_view key, int cls);
// The received column's text of a first-seen time (local time).
RUVGUI_EXPORT std::string receivedText(time_t firstSeen);
// The tooltip texts by id (controls 1000..2047, header items 10001..10005); "" for others.
RUVGUI_EXPORT std::string qdbTooltip(int id);
// The reminder entry to select so that it is not longer than the hold time: reminder index
// unchanged when it fits (0 always fits) or when the table has no entry of the hold value,
// else the last entry of the hold value.
RUVGUI_EXPORT int alignedReminder(int holdIndex, int reminderIndex);
// Whether the reminder chosen is longer than the hold time (the check's message).
RUVGUI_EXPORT bool reminderTooLong(int holdIndex, int reminderIndex);

// The sort state of the four sortable columns and the order one column click gives.
struct QdbSort {
    int state[5] = {-1, -1, -1, -1, -1};
    int column = -1; // the column of the last sort
    bool ascending = true;
    // The column clicked: false when it does not sort (column 1).
    bool click(int column);
};
// The sort's order of two records (negative: a before b) for the sort's column and direction;
// ties ascending by first-seen time.
RUVGUI_EXPORT int compareRows(const ruvutils::MessageRecord& a, const ruvutils::MessageRecord& b,
                              int column, bool ascending);

// --- The list ------------------------------------------------------------------------------

class RUVGUI_EXPORT QDBListCtrl : public wxListCtrl {
public:
    QDBListCtrl(wxWindow* parent, int id);
    // The header's tooltip of a column ("Sort by: ..."); "" outside the columns.
    std::string headerTip(int column) const;
    // The header's own window (null when the list has none).
    wxWindow* headerWindow() const;
    // The column under a header x position (scrolled list included); -1 for none.
    int columnAt(int x) const;
    // The rows selected now, first to last.
    std::vector<long> selectedRows() const;
    long firstSelected() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
    ruvutils::MessageRecord* recordAt(long row) const;
    void select(long row, bool on);

private:
    void hookHeader();
};

// --- The window ----------------------------------------------------------------------------

class RUVGUI_EXPORT QDBDialog : public RuvDialog {
public:
    // The database and the text are not used: the window opens its own.
    QDBDialog(wxWindow* parent, ruvadb::CSentrelAdb* adb = nullptr, const wxString& text = {});
    ~QDBDialog() override;

    // What the window holds (tests).
    const std::string& currentAccount() const { return current_; }
    QDBListCtrl& list() { return *list_; }
    int rowCount() const;
    ruvutils::MessageRecord* record(long row) const;
    bool selectAllFlag() const { return selectAll_; }
    const QdbSort& sort() const { return sort_; }
    SafeViewer* viewer() const { return viewer_; }
    // The page or message the viewer shows now: "" none, "disabled", or "message:<uid>".
    const std::string& viewerShows() const { return viewerShows_; }

    // The operations (the handlers call these).
    void loadQuarantineSets();
    void fillMessageList();
    void applyAuthorization(int cls);
    void setSenderDisposition(const std::string& key, ruvutils::MessageRecord::Disposition d,
                              int cls);
    void deleteSelected();
    void selectAll();
    // Commits the decisions; false (told, decisions kept) when the account's files are busy.
    bool commitChanges();
    void refresh();
    void sortBy(int column);
    void previewRow(long row);
    void openRow(long row);
    void setViewerDisabled(bool on);
    void accountChanged();
    void reminderCheck();
    void reminderAlign();

protected:
    void writeControls() override;

private:
    void onOk();
    void onCancel();
    void freeSets();
    void showBlockedCount();
    void viewerShowDisabled();
    void viewerShowRecord(const ruvutils::MessageRecord& record);
    void viewerClear();
    const ruvutils::EmailAccount* account() const;
    std::string entryText(const ruvutils::EmailAccount& a) const;
    bool viewerDisabled() const;
    void setRowPicture(long row, ruvutils::MessageRecord::Disposition d);

    std::string current_;
    ruvadb::CSentrelAdb adb_;
    ruvutils::EmailAccountSet accounts_;
    bool selectAll_ = false;
    bool selectingAll_ = false;
    bool deleteBlocked_ = false;
    QdbSort sort_;
    struct Loaded {
        ruvutils::QuarantineSet set;
        bool opened = false;
        // The dispositions as loaded (or as last committed), by unique id: what the user
        // changed is what differs.
        std::map<ruvutils::csstring, ruvutils::MessageRecord::Disposition> committed;
    };
    std::vector<std::unique_ptr<Loaded>> sets_;
    std::unique_ptr<wxImageList> images_;
    QDBListCtrl* list_ = nullptr;
    SafeViewer* viewer_ = nullptr;
    wxChoice* accountsCombo_ = nullptr;
    wxChoice* hold_ = nullptr;
    wxChoice* reminder_ = nullptr;
    std::string viewerShows_;
};

// The page the viewer shows while it is disabled: the program folder's QdbDisabled.htm, or
// this source tree's (dialogs/help/) when the program folder has none.
RUVGUI_EXPORT std::string qdbDisabledPage();

// The pictures of the window, drawn at 16 by 16 (ids 2033..2044, 162).
RUVGUI_EXPORT wxBitmap qdbPicture(int id);

} // namespace ruvgui
