// auth_dialog - CAuthorizationDlg (129), the address-database editor: one account's approved
// and blocked addresses, domains, distribution lists and IP addresses in two scrolling lists,
// each visible row with a row of five class radio buttons beside it.
//
// The lists are drawn here (AdbList) at the grid's row height, so that row r of a list and
// row r of its grid are always level; each list scrolls only through its own scroll bar
// (1060, 2055), the keyboard and the wheel, and the grid follows. Row r of the address grid
// has the ids 1006 + 5r .. 1010 + 5r (9 rows), of the IP grid 1113 + 5r .. 1117 + 5r (6 rows);
// column c stands for class c (ADB_AUTHORIZATION_CLASS). An IP entry is only allowed or
// blocked: its columns 1, 2 and 4 are disabled.
//
// Every database call acts on the caller's CSentrelAdb. A class change and the blocked-mail
// action are written at once, removals at once; entries are changed and removed by their
// stored bytes, whatever is shown. Entries removed in this window are removed again after
// every Synchronize, so that a copy another connection wrote back does not return. When both
// lists empty out the database is closed; the next action reopens the current account's
// database (never another's). Escape and the close box end the window without persisting or
// closing the database; OK persists and closes it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <wx/control.h>

#include "dialogs/dialog_base.h"
#include "dialogs/import_dialog.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"

class wxChoice;
class wxRadioButton;
class wxScrollBar;

namespace ruvgui {

enum : int {
    kIdAuthAccount = 2083,
    kIdAuthAllowed = 2006,
    kIdAuthBlocked = 2007,
    kIdAuthSortName = 1057,
    kIdAuthSortDomain = 1058,
    kIdAuthSortZone = 1059,
    kIdAuthQuarantine = 2058,
    kIdAuthDelete = 2059,
    kIdAuthList = 1052,
    kIdAuthIpList = 2054,
    kIdAuthScroll = 1060,
    kIdAuthIpScroll = 2055,
    kIdAuthCaption0 = 1061, // .. 1065
    kIdAuthAdd = 2009,
    kIdAuthRemove = 1075,
    kIdAuthImport = 2001,
    kIdAuthExport = 2011,
    kIdAuthHelp = 3,
    kIdAuthPicture = 148,
    kIdAuthGrid = 1006,   // address row r, column c: kIdAuthGrid + 5r + c
    kIdAuthIpGrid = 1113, // IP row r, column c: kIdAuthIpGrid + 5r + c
};
inline constexpr int kAuthRows = 9;
inline constexpr int kAuthIpRows = 6;
inline constexpr const char* kAuthTitle =
    "Authentication Database - Veltrane Mailvane Tessary 2005";
inline constexpr const char* kAuthHelpTopic = "Using the authentication database.html";
// The column captions, in class order (also the Action texts of AddAddressDialog).
inline constexpr std::array<const char*, 5> kClassCaptions = {
    "Allow Email From", "Allow Everyone in Domain", "Allow Distribution List", "Block Email From",
    "Block Everyone in Domain"};
// kFailedLoadingAccount and kFailedLoadingEmailAccount: import_dialog.h.
inline constexpr const char* kFailedLoadingEmailAccountCap = "Failed Loading email Account";

// Whether the display filters show an entry: list imports by their tag (allow list under
// "Allowed", block list under "Blocked"), every other entry by its class.
RUVGUI_EXPORT bool adbEntryShown(int cls, int tag, bool allowed, bool blocked);

// A scroll bar's request, and the list's top index after it.
enum class ScrollRequest { LineUp, LineDown, PageUp, PageDown, Thumb, Top, Bottom, End };
RUVGUI_EXPORT int scrolledTop(ScrollRequest request, int top, int count, int page, int thumb);

// The account combo's entry for an account ("address  -  name") is accountEntryText
// (import_dialog.h).

// A column caption drawn upwards (rotated by 90 degrees) from the bottom-left corner.
class RUVGUI_EXPORT CVStatic : public wxControl {
public:
    CVStatic(wxWindow* parent, int id, const wxString& caption, wxSize size);
    const wxString& caption() const { return caption_; }

private:
    void onPaint(wxPaintEvent&);
    wxSize DoGetBestSize() const override { return GetMinSize(); }
    wxString caption_;
};

// A list of entries drawn at a fixed row height, with extended multiple selection. It has no
// scroll bar of its own: its owner moves the top index. Each entry keeps its stored bytes and
// its class (the item data). A selection change, a key and the wheel send wxEVT_LISTBOX.
class RUVGUI_EXPORT AdbList : public wxControl {
public:
    AdbList(wxWindow* parent, int id, int rows, int rowHeight, int width, bool sorted);

    int count() const { return static_cast<int>(items_.size()); }
    // The rows shown: the client height over the row height.
    int page() const;
    void clear();
    int append(std::string bytes, int cls); // the index it took (sorted lists sort by text)
    void remove(int index);
    const std::string& textAt(int index) const { return items_[index].bytes; }
    wxString shownAt(int index) const { return items_[index].shown; }
    int dataAt(int index) const { return items_[index].cls; }
    void setData(int index, int cls) { items_[index].cls = cls; }
    int top() const { return top_; }
    void setTop(int top); // kept within 0 .. count - page
    bool isSelected(int index) const { return items_[index].selected; }
    void select(int index, bool on);
    int firstSelected() const;
    // The widest text in pixels (the horizontal extent).
    int widest() const;
    // How far the texts are moved to the left (the horizontal scroll position, in pixels).
    int xOffset() const { return xOffset_; }
    void setXOffset(int x);

private:
    struct Item {
        std::string bytes;
        wxString shown;
        int cls = 0;
        bool selected = false;
    };
    void onPaint(wxPaintEvent&);
    void onMouse(wxMouseEvent&);
    void onKey(wxKeyEvent&);
    void onWheel(wxMouseEvent&);
    void notify();
    wxSize DoGetBestSize() const override { return GetMinSize(); }

    std::vector<Item> items_;
    int rowHeight_;
    bool sorted_;
    int top_ = 0;
    int current_ = -1; // the keyboard's entry
    int anchor_ = -1;  // where a shift selection starts
    int xOffset_ = 0;
};

class RUVGUI_EXPORT CAuthorizationDlg : public RuvDialog {
public:
    CAuthorizationDlg(wxWindow* parent, ruvadb::CSentrelAdb& db);

    // What the handlers do (the tests call them as the events would).
    void displayAddressBookContents();
    void refresh(); // WM_REFRESH_ADB
    const std::string& currentAccount() const { return current_; }
    const std::vector<std::string>& removedList() const { return removed_; }
    AdbList& addressList() { return *list_; }
    AdbList& ipList() { return *ipList_; }
    // The grid's row height in pixels.
    int rowHeight() const { return rowHeight_; }

protected:
    void writeControls() override;
    void readControls() override;

private:
    bool resolveCurrentAccount(bool opening);
    bool ensureOpen();
    void synchronize();
    void closeDatabase();
    void UpdateAuthorizationFlags();
    void UpdateIPAuthorizationFlags();
    void updateRows(AdbList& list, wxScrollBar& bar, int rows, int firstId, std::vector<int>& ints);
    void writeRows(int rows, int firstId, const AdbList& list, const std::vector<int>& ints);
    void authRadioClicked(int number); // 1..15
    void updateAddressEntry(int row);
    void updateIPAddressEntry(int row);
    void OnVScroll(wxScrollEvent& event, ScrollRequest request);
    void OnSelChangeList(AdbList& list, wxScrollBar& bar, int& storedTop);
    void resetScrollBar(AdbList& list, wxScrollBar& bar, int& storedTop);
    void OnRemove();
    void OnAdd();
    void OnImport();
    void OnExport();
    void OnSelchangeAccountname();
    void OnSort(ruvadb::ADB_SORT order);
    void OnDeleteMessage(bool on);
    void OnOK();
    void error(const char* text);
    wxRadioButton* radio(int id);

    ruvadb::CSentrelAdb& db_;
    std::string current_;
    std::vector<std::string> removed_;
    std::vector<std::pair<wxString, std::string>> entries_; // combo text shown, its bytes
    ruvutils::EmailAccountSet accounts_;
    wxChoice* combo_;
    AdbList* list_;
    AdbList* ipList_;
    wxScrollBar* bar_;
    wxScrollBar* ipBar_;
    wxScrollBar* across_ = nullptr; // the horizontal bars under the lists
    wxScrollBar* ipAcross_ = nullptr;
    int rowHeight_ = 0;
    int top_ = 0, ipTop_ = 0;
    std::vector<int> rowInts_, ipRowInts_;
    bool allowed_ = true, blocked_ = true;
};

} // namespace ruvgui
