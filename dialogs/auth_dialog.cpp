// auth_dialog - CAuthorizationDlg, its lists and captions, and its opener.
#include "dialogs/auth_dialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcbuffer.h>
#include <wx/radiobut.h>
#include <wx/scrolbar.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "dialogs/add_address.h"
#include "dialogs/import_dialog.h"
#include "dialogs/lists/list_file.h"
#include "dialogs/logo.h"
#include "dialogs/refresh.h"
#include "dialogs/wx_ui.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {

bool adbEntryShown(int cls, int tag, bool allowed, bool blocked) {
    if (tag == ADB_TAG_ALLOW_LIST)
        return allowed;
    if (tag == ADB_TAG_BLOCK_LIST)
        return blocked;
    return cls <= ADB_APPROVED_LIST ? allowed : blocked;
}

int scrolledTop(ScrollRequest request, int top, int count, int page, int thumb) {
    const int last = std::max(0, count - page);
    switch (request) {
    case ScrollRequest::LineUp:
        return std::max(0, top - 1);
    case ScrollRequest::LineDown:
        return top < last ? top + 1 : top;
    case ScrollRequest::PageUp:
        return top > page ? top - page : 0;
    case ScrollRequest::PageDown:
        return std::min(top + page, last);
    case ScrollRequest::Thumb:
        return std::clamp(thumb, 0, last);
    case ScrollRequest::Top:
        return 0;
    case ScrollRequest::Bottom:
        return last;
    case ScrollRequest::End:
        break;
    }
    return top;
}

// --- CVStatic --------------------------------------------------------------------------------

CVStatic::CVStatic(wxWindow* parent, int id, const wxString& caption, wxSize size)
    : wxControl(parent, id, wxDefaultPosition, size, wxBORDER_NONE), caption_(caption) {
    SetMinSize(size);
    SetLabel(caption);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CVStatic::onPaint, this);
}

void CVStatic::onPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    // 12 pixels high, normal weight, a sans-serif face; transparent behind the text.
    wxFont font(wxFontInfo(wxSize(0, 12)).Family(wxFONTFAMILY_SWISS).FaceName("Sans Serif"));
    dc.SetFont(font);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    dc.DrawRotatedText(caption_, 0, GetClientSize().y, 90);
}

// --- AdbList ---------------------------------------------------------------------------------

AdbList::AdbList(wxWindow* parent, int id, int rows, int rowHeight, int width, bool sorted)
    : wxControl(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxWANTS_CHARS),
      rowHeight_(rowHeight), sorted_(sorted) {
    SetMinSize(wxSize(width, rows * rowHeight));
    SetSize(GetMinSize());
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &AdbList::onPaint, this);
    Bind(wxEVT_LEFT_DOWN, &AdbList::onMouse, this);
    Bind(wxEVT_LEFT_DCLICK, &AdbList::onMouse, this);
    Bind(wxEVT_KEY_DOWN, &AdbList::onKey, this);
    Bind(wxEVT_MOUSEWHEEL, &AdbList::onWheel, this);
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        Refresh();
        e.Skip();
    });
}

int AdbList::page() const {
    return rowHeight_ > 0 ? GetClientSize().y / rowHeight_ : 0;
}

void AdbList::clear() {
    items_.clear();
    top_ = 0;
    current_ = anchor_ = -1;
    Refresh();
}

int AdbList::append(std::string bytes, int cls) {
    Item item{bytes, fromBytes(bytes), cls, false};
    size_t at = items_.size();
    if (sorted_) {
        // As a sorted list box: by the shown text, without regard to case.
        at = std::upper_bound(
                 items_.begin(), items_.end(), item,
                 [](const Item& a, const Item& b) { return a.shown.CmpNoCase(b.shown) < 0; }) -
             items_.begin();
    }
    items_.insert(items_.begin() + at, std::move(item));
    Refresh();
    return static_cast<int>(at);
}

void AdbList::remove(int index) {
    if (index < 0 || index >= count())
        return;
    items_.erase(items_.begin() + index);
    if (current_ >= count())
        current_ = count() - 1;
    if (anchor_ >= count())
        anchor_ = -1;
    setTop(top_);
    Refresh();
}

void AdbList::setTop(int top) {
    top_ = std::clamp(top, 0, std::max(0, count() - page()));
    Refresh();
}

void AdbList::setXOffset(int x) {
    xOffset_ = std::max(0, x);
    Refresh();
}

void AdbList::select(int index, bool on) {
    if (index >= 0 && index < count())
        items_[index].selected = on;
    Refresh();
}

int AdbList::firstSelected() const {
    for (int i = 0; i < count(); ++i)
        if (items_[i].selected)
            return i;
    return -1;
}

int AdbList::widest() const {
    int most = 0;
    for (const Item& item : items_) {
        int w = 0;
        GetTextExtent(item.shown, &w, nullptr);
        most = std::max(most, w);
    }
    return most;
}

void AdbList::onPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX)));
    dc.Clear();
    dc.SetFont(GetFont());
    const wxSize size = GetClientSize();
    const int rows = page();
    for (int r = 0; r < rows && top_ + r < count(); ++r) {
        const Item& item = items_[top_ + r];
        const wxRect rect(0, r * rowHeight_, size.x, rowHeight_);
        if (item.selected) {
            dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.DrawRectangle(rect);
            dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
        } else {
            dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT));
        }
        if (HasFocus() && top_ + r == current_) {
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.SetPen(
                wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT), 1, wxPENSTYLE_DOT));
            dc.DrawRectangle(rect);
        }
        int th = 0;
        dc.GetTextExtent(item.shown, nullptr, &th);
        wxDCClipper clip(dc, rect);
        dc.DrawText(item.shown, 4 - xOffset_, rect.y + (rowHeight_ - th) / 2);
    }
    // A thin frame, drawn over the rows' edges so that nothing moves them off the grid.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW)));
    dc.DrawRectangle(0, 0, size.x, size.y);
}

void AdbList::onMouse(wxMouseEvent& e) {
    SetFocus();
    const int row = e.GetY() / std::max(1, rowHeight_);
    const int index = top_ + row;
    if (row >= page() || index >= count())
        return;
    if (e.ShiftDown() && anchor_ >= 0) {
        for (int i = 0; i < count(); ++i)
            items_[i].selected = (i >= std::min(anchor_, index) && i <= std::max(anchor_, index));
    } else if (e.ControlDown()) {
        items_[index].selected = !items_[index].selected;
        anchor_ = index;
    } else {
        for (Item& item : items_)
            item.selected = false;
        items_[index].selected = true;
        anchor_ = index;
    }
    current_ = index;
    Refresh();
    notify();
}

void AdbList::onKey(wxKeyEvent& e) {
    int to = current_;
    switch (e.GetKeyCode()) {
    case WXK_UP:
        to = std::max(0, current_ - 1);
        break;
    case WXK_DOWN:
        to = std::min(count() - 1, current_ + 1);
        break;
    case WXK_PAGEUP:
        to = std::max(0, current_ - page());
        break;
    case WXK_PAGEDOWN:
        to = std::min(count() - 1, current_ + page());
        break;
    case WXK_HOME:
        to = 0;
        break;
    case WXK_END:
        to = count() - 1;
        break;
    default:
        e.Skip(); // Tab and the dialog's keys go on
        return;
    }
    if (count() == 0 || to < 0)
        return;
    if (e.ShiftDown() && anchor_ >= 0) {
        for (int i = 0; i < count(); ++i)
            items_[i].selected = (i >= std::min(anchor_, to) && i <= std::max(anchor_, to));
    } else {
        for (Item& item : items_)
            item.selected = false;
        items_[to].selected = true;
        anchor_ = to;
    }
    current_ = to;
    if (to < top_)
        setTop(to);
    else if (to >= top_ + page())
        setTop(to - page() + 1);
    Refresh();
    notify();
}

void AdbList::onWheel(wxMouseEvent& e) {
    const int lines = e.GetWheelRotation() > 0 ? -3 : 3;
    setTop(top_ + lines);
    notify();
}

void AdbList::notify() {
    wxCommandEvent event(wxEVT_LISTBOX, GetId());
    event.SetEventObject(this);
    ProcessWindowEvent(event);
}

// --- CAuthorizationDlg -----------------------------------------------------------------------

namespace {

wxRadioButton* gridRadio(wxWindow* parent, int id, bool first, int width, int height) {
    auto* r =
        new wxRadioButton(parent, id, "", wxDefaultPosition, wxDefaultSize, first ? wxRB_GROUP : 0);
    r->SetMinSize(wxSize(width, height));
    return r;
}

} // namespace

CAuthorizationDlg::CAuthorizationDlg(wxWindow* parent, CSentrelAdb& db)
    : RuvDialog(parent, 129, kAuthTitle), db_(db), rowInts_(kAuthRows, 0),
      ipRowInts_(kAuthIpRows, 0) {
    // The grid's measure: a radio button's own height, and at least a line of text.
    int colWidth = 0;
    {
        wxRadioButton probe(this, wxID_ANY, "");
        const wxSize best = probe.GetBestSize();
        rowHeight_ = std::max(best.y, GetCharHeight() + 6);
        colWidth = std::max(best.x, 24) + 4;
    }
    constexpr int kListWidth = 300;
    constexpr int kCaptionHeight = 150;

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);

    auto* accountRow = new wxBoxSizer(wxHORIZONTAL);
    accountRow->Add(new wxStaticText(this, wxID_ANY, "Email &Account:"), 0,
                    wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    combo_ = new wxChoice(this, kIdAuthAccount, wxDefaultPosition, wxSize(360, -1), 0, nullptr,
                          wxCB_SORT);
    accountRow->Add(combo_, 1);
    left->Add(accountRow, 0, wxEXPAND | wxBOTTOM, 8);

    auto* options = new wxBoxSizer(wxHORIZONTAL);
    auto* show = new wxStaticBoxSizer(wxVERTICAL, this, "Display");
    show->Add(new wxCheckBox(show->GetStaticBox(), kIdAuthAllowed, "A&llowed"), 0, wxALL, 3);
    show->Add(new wxCheckBox(show->GetStaticBox(), kIdAuthBlocked, "&Blocked"), 0, wxALL, 3);
    options->Add(show, 0, wxEXPAND | wxRIGHT, 6);
    auto* sort = new wxStaticBoxSizer(wxVERTICAL, this, "Sort By");
    sort->Add(new wxRadioButton(sort->GetStaticBox(), kIdAuthSortName, "&Name", wxDefaultPosition,
                                wxDefaultSize, wxRB_GROUP),
              0, wxALL, 3);
    sort->Add(new wxRadioButton(sort->GetStaticBox(), kIdAuthSortDomain, "&Domain"), 0, wxALL, 3);
    sort->Add(new wxRadioButton(sort->GetStaticBox(), kIdAuthSortZone, "&Zone"), 0, wxALL, 3);
    options->Add(sort, 0, wxEXPAND | wxRIGHT, 6);
    auto* action = new wxStaticBoxSizer(wxVERTICAL, this, "Blocked Messages");
    action->Add(new wxRadioButton(action->GetStaticBox(), kIdAuthQuarantine, "&Quarantine Message",
                                  wxDefaultPosition, wxDefaultSize, wxRB_GROUP),
                0, wxALL, 3);
    action->Add(new wxRadioButton(action->GetStaticBox(), kIdAuthDelete, "Delete &Message"), 0,
                wxALL, 3);
    options->Add(action, 0, wxEXPAND);
    left->Add(options, 0, wxBOTTOM, 8);

    // The captions stand over the grid's columns; the lists and their scroll bars to the left.
    auto* table = new wxFlexGridSizer(3, 0, 4);
    table->Add(new wxStaticText(this, wxID_ANY, "Email Addresses and Domains:"), 0, wxALIGN_BOTTOM);
    table->Add(0, 0);
    auto* captions = new wxBoxSizer(wxHORIZONTAL);
    for (int c = 0; c < 5; ++c)
        captions->Add(new CVStatic(this, kIdAuthCaption0 + c, kClassCaptions[c],
                                   wxSize(colWidth, kCaptionHeight)));
    table->Add(captions);

    auto addBlock = [&](int listId, int barId, int rows, int firstId, bool sorted, AdbList*& list,
                        wxScrollBar*& bar, wxScrollBar*& across) {
        list = new AdbList(this, listId, rows, rowHeight_, kListWidth, sorted);
        table->Add(list, 0, wxALIGN_TOP);
        bar = new wxScrollBar(this, barId, wxDefaultPosition, wxSize(-1, rows * rowHeight_),
                              wxSB_VERTICAL);
        table->Add(bar, 0, wxALIGN_TOP | wxRESERVE_SPACE_EVEN_IF_HIDDEN);
        auto* grid = new wxFlexGridSizer(5, 0, 0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < 5; ++c)
                grid->Add(gridRadio(this, firstId + 5 * r + c, c == 0, colWidth, rowHeight_), 0,
                          wxRESERVE_SPACE_EVEN_IF_HIDDEN);
        table->Add(grid, 0, wxALIGN_TOP);
        // The horizontal extent: a bar under the list when its widest text does not fit.
        across = new wxScrollBar(this, wxID_ANY, wxDefaultPosition, wxSize(kListWidth, -1),
                                 wxSB_HORIZONTAL);
        across->Hide();
        table->Add(across, 0, wxRESERVE_SPACE_EVEN_IF_HIDDEN);
        table->Add(0, 0);
        table->Add(0, 0);
        AdbList* shifted = list;
        wxScrollBar* moved = across;
        for (const wxEventTypeTag<wxScrollEvent>* type :
             {&wxEVT_SCROLL_LINEUP, &wxEVT_SCROLL_LINEDOWN, &wxEVT_SCROLL_PAGEUP,
              &wxEVT_SCROLL_PAGEDOWN, &wxEVT_SCROLL_THUMBTRACK, &wxEVT_SCROLL_THUMBRELEASE,
              &wxEVT_SCROLL_TOP, &wxEVT_SCROLL_BOTTOM, &wxEVT_SCROLL_CHANGED})
            moved->Bind(*type, [shifted, moved](wxScrollEvent& e) {
                shifted->setXOffset(e.GetPosition());
                moved->SetThumbPosition(e.GetPosition());
            });
    };
    addBlock(kIdAuthList, kIdAuthScroll, kAuthRows, kIdAuthGrid, false, list_, bar_, across_);
    table->Add(new wxStaticText(this, wxID_ANY, "IP Addresses:"), 0, wxTOP, 6);
    table->Add(0, 0);
    table->Add(0, 0);
    addBlock(kIdAuthIpList, kIdAuthIpScroll, kAuthIpRows, kIdAuthIpGrid, true, ipList_, ipBar_,
             ipAcross_);
    left->Add(table);
    top->Add(left, 0, wxALL, 10);

    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(new CLogoStatic(this, kIdAuthPicture), 0, wxBOTTOM, 16);
    for (auto [id, label] : {std::pair{kIdAuthAdd, "&Add"},
                             {kIdAuthRemove, "&Remove"},
                             {kIdAuthImport, "&Import"},
                             {kIdAuthExport, "&Export"},
                             {kIdAuthHelp, "&Help"}})
        right->Add(new wxButton(this, id, label), 0, wxEXPAND | wxBOTTOM, 6);
    right->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    right->Add(ok, 0, wxEXPAND);
    top->Add(right, 0, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, 10);
    finish(top);

    // IP entries are only allowed or blocked.
    for (int r = 0; r < kAuthIpRows; ++r)
        for (int c : {1, 2, 4})
            enable(kIdAuthIpGrid + 5 * r + c, false);

    for (int r = 0; r < kAuthRows; ++r)
        for (int c = 0; c < 5; ++c)
            Bind(
                wxEVT_RADIOBUTTON, [this, r](wxCommandEvent&) { authRadioClicked(r + 1); },
                kIdAuthGrid + 5 * r + c);
    for (int r = 0; r < kAuthIpRows; ++r)
        for (int c = 0; c < 5; ++c)
            Bind(
                wxEVT_RADIOBUTTON, [this, r](wxCommandEvent&) { authRadioClicked(r + 10); },
                kIdAuthIpGrid + 5 * r + c);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { displayAddressBookContents(); }, kIdAuthAllowed);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent&) { displayAddressBookContents(); }, kIdAuthBlocked);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnSort(ADB_SORT_NAME); }, kIdAuthSortName);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnSort(ADB_SORT_DOMAIN); }, kIdAuthSortDomain);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnSort(ADB_SORT_ZONE); }, kIdAuthSortZone);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnDeleteMessage(false); }, kIdAuthQuarantine);
    Bind(
        wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { OnDeleteMessage(true); }, kIdAuthDelete);
    Bind(
        wxEVT_LISTBOX, [this](wxCommandEvent&) { OnSelChangeList(*list_, *bar_, top_); },
        kIdAuthList);
    Bind(
        wxEVT_LISTBOX, [this](wxCommandEvent&) { OnSelChangeList(*ipList_, *ipBar_, ipTop_); },
        kIdAuthIpList);
    auto scroll = [this](const wxEventTypeTag<wxScrollEvent>& type, ScrollRequest request) {
        for (int id : {kIdAuthScroll, kIdAuthIpScroll})
            Bind(
                type, [this, request](wxScrollEvent& e) { OnVScroll(e, request); }, id);
    };
    scroll(wxEVT_SCROLL_LINEUP, ScrollRequest::LineUp);
    scroll(wxEVT_SCROLL_LINEDOWN, ScrollRequest::LineDown);
    scroll(wxEVT_SCROLL_PAGEUP, ScrollRequest::PageUp);
    scroll(wxEVT_SCROLL_PAGEDOWN, ScrollRequest::PageDown);
    scroll(wxEVT_SCROLL_THUMBTRACK, ScrollRequest::Thumb);
    scroll(wxEVT_SCROLL_THUMBRELEASE, ScrollRequest::Thumb);
    scroll(wxEVT_SCROLL_TOP, ScrollRequest::Top);
    scroll(wxEVT_SCROLL_BOTTOM, ScrollRequest::Bottom);
    scroll(wxEVT_SCROLL_CHANGED, ScrollRequest::End);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnRemove(); }, kIdAuthRemove);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnAdd(); }, kIdAuthAdd);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnImport(); }, kIdAuthImport);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnExport(); }, kIdAuthExport);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kAuthHelpTopic); }, kIdAuthHelp);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { OnSelchangeAccountname(); }, kIdAuthAccount);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnOK(); }, wxID_OK);
    // Escape and the close box end the window as Cancel would: without OK's persisting and
    // closing (wx would otherwise press the OK button, there being no Cancel button).
    closeAsCancel();
    Bind(wxEVT_RUV_WINDOW_MESSAGE, [this](wxCommandEvent& e) {
        if (static_cast<unsigned>(e.GetInt()) == kWmRefreshAdb)
            refresh();
    });
}

wxRadioButton* CAuthorizationDlg::radio(int id) {
    return dynamic_cast<wxRadioButton*>(FindWindow(id));
}

void CAuthorizationDlg::error(const char* text) {
    messageBox(this, {text, kCaption, platform::Buttons::Ok, platform::Icon::Error, false});
}

bool CAuthorizationDlg::resolveCurrentAccount(bool opening) {
    if (!loadAccountSet(accounts_))
        accounts_.reset();
    if (opening) {
        combo_->Clear();
        entries_.clear();
        for (const EmailAccount& a : accounts_) {
            const std::string text = accountEntryText(a);
            entries_.push_back({fromBytes(text), text});
            combo_->Append(entries_.back().first);
        }
        if (!accounts_.accounts.empty())
            current_ = toCs(accounts_.accounts.front().accountName);
    }
    auto selectEntry = [this](const EmailAccount& a) {
        const wxString want = fromBytes(accountEntryText(a));
        for (unsigned i = 0; i < combo_->GetCount(); ++i)
            if (combo_->GetString(i).StartsWith(want)) {
                combo_->SetSelection(static_cast<int>(i));
                return;
            }
    };
    std::string stored;
    const ADB_ERROR got = db_.getCurrentAccount(stored);
    if (got == ADB_SUCCESS) {
        const EmailAccount* found = nullptr;
        for (const EmailAccount& a : accounts_)
            if (toCs(a.accountName) == stored) {
                found = &a;
                break;
            }
        if (found) {
            current_ = stored;
            selectEntry(*found);
            if (!loadAddressBook(db_, current_)) {
                error(kFailedLoadingAccount);
                return false;
            }
            return true;
        }
        if (accounts_.accounts.empty())
            return false;
        const EmailAccount& first = accounts_.accounts.front();
        current_ = toCs(first.accountName);
        selectEntry(first);
        const bool opened = loadAddressBook(db_, current_) == 1;
        if (!opened)
            error(kFailedLoadingAccount);
        db_.setCurrentAccount(current_);
        return opened;
    }
    // Nothing stored yet: the first account, when there is one.
    if (accounts_.accounts.empty())
        return false;
    const EmailAccount& first = accounts_.accounts.front();
    current_ = toCs(first.accountName);
    const bool opened = loadAddressBook(db_, current_) == 1;
    if (!opened)
        error(kFailedLoadingEmailAccount);
    else
        db_.setCurrentAccount(current_);
    selectEntry(first);
    return opened;
}

bool CAuthorizationDlg::ensureOpen() {
    // After both lists emptied out the database was closed: the window's own account is
    // opened again, whatever another program made current meanwhile.
    if (db_.isOpen())
        return true;
    if (current_.empty())
        return false;
    return loadAddressBook(db_, current_) == 1;
}

void CAuthorizationDlg::synchronize() {
    db_.Synchronize();
    for (const std::string& text : removed_)
        db_.DeleteAddress(text);
}

void CAuthorizationDlg::closeDatabase() {
    db_.Persist();
    CloseAdb(db_);
}

void CAuthorizationDlg::writeControls() {
    setChecked(kIdAuthAllowed, true);
    setChecked(kIdAuthBlocked, true);
    resolveCurrentAccount(true);
    readControls();
    bool deleteMessage = false;
    if (db_.getDeleteMessage(deleteMessage) != ADB_SUCCESS)
        deleteMessage = false;
    radio(deleteMessage ? kIdAuthDelete : kIdAuthQuarantine)->SetValue(true);
    displayAddressBookContents();
}

void CAuthorizationDlg::readControls() {
    allowed_ = checked(kIdAuthAllowed);
    blocked_ = checked(kIdAuthBlocked);
    for (int r = 0; r < kAuthRows; ++r)
        for (int c = 0; c < 5; ++c)
            if (radio(kIdAuthGrid + 5 * r + c)->GetValue())
                rowInts_[r] = c;
    for (int r = 0; r < kAuthIpRows; ++r)
        for (int c = 0; c < 5; ++c)
            if (radio(kIdAuthIpGrid + 5 * r + c)->GetValue())
                ipRowInts_[r] = c;
}

void CAuthorizationDlg::displayAddressBookContents() {
    readControls();
    list_->clear();
    ipList_->clear();
    if (db_.isOpen()) {
        db_.setWalkBatch(kAdbMaxWalkBatch);
        db_.Rewind();
        for (;;) {
            char buffer[1024];
            size_t length = sizeof buffer;
            ADB_AUTHORIZATION_CLASS cls;
            ADB_IMPORT_TAG tag = ADB_TAG_MANUAL;
            uint32_t ip = 0;
            if (db_.GetNextAddress(buffer, length, cls, &tag, &ip) != ADB_SUCCESS)
                break;
            if (!adbEntryShown(cls, tag, allowed_, blocked_))
                continue;
            (ip != 0 ? ipList_ : list_)->append(std::string(buffer, length), cls);
        }
        db_.setWalkBatch(1);
    }
    ADB_SORT order = ADB_SORT_NAME;
    db_.GetSortType(order);
    radio(order == ADB_SORT_DOMAIN ? kIdAuthSortDomain
          : order == ADB_SORT_ZONE ? kIdAuthSortZone
                                   : kIdAuthSortName)
        ->SetValue(true);
    resetScrollBar(*list_, *bar_, top_);
    resetScrollBar(*ipList_, *ipBar_, ipTop_);
    UpdateAuthorizationFlags();
    UpdateIPAuthorizationFlags();
}

void CAuthorizationDlg::resetScrollBar(AdbList& list, wxScrollBar& bar, int& storedTop) {
    const int page = list.page();
    list.setTop(std::min(storedTop, std::max(0, list.count() - page)));
    bar.SetScrollbar(list.top(), page, std::max(list.count(), 1), page);
    storedTop = list.top();
    // The widest text is the list's horizontal extent.
    wxScrollBar& across = &list == list_ ? *across_ : *ipAcross_;
    const int width = list.GetClientSize().x;
    const int extent = list.widest() + 8;
    list.setXOffset(0);
    across.SetScrollbar(0, width, std::max(extent, width), width);
    across.Show(extent > width);
}

void CAuthorizationDlg::updateRows(AdbList& list, wxScrollBar& bar, int rows, int firstId,
                                   std::vector<int>& ints) {
    const int page = std::min(list.page(), rows);
    const int visible = std::min(page, list.count());
    for (int r = 0; r < rows; ++r) {
        const bool shown = r < visible;
        if (shown)
            ints[r] = list.dataAt(list.top() + r);
        for (int c = 0; c < 5; ++c)
            FindWindow(firstId + 5 * r + c)->Show(shown);
    }
    bar.Show(list.count() >= page);
    writeRows(visible, firstId, list, ints);
}

void CAuthorizationDlg::writeRows(int visible, int firstId, const AdbList&,
                                  const std::vector<int>& ints) {
    for (int r = 0; r < visible; ++r)
        if (ints[r] >= 0 && ints[r] < 5)
            radio(firstId + 5 * r + ints[r])->SetValue(true);
}

void CAuthorizationDlg::UpdateAuthorizationFlags() {
    updateRows(*list_, *bar_, kAuthRows, kIdAuthGrid, rowInts_);
}

void CAuthorizationDlg::UpdateIPAuthorizationFlags() {
    updateRows(*ipList_, *ipBar_, kAuthIpRows, kIdAuthIpGrid, ipRowInts_);
}

void CAuthorizationDlg::authRadioClicked(int number) {
    readControls();
    if (number <= kAuthRows)
        updateAddressEntry(number - 1);
    else
        updateIPAddressEntry(number - 1 - kAuthRows);
}

void CAuthorizationDlg::updateAddressEntry(int row) {
    const int index = list_->top() + row;
    if (index >= list_->count())
        return;
    // A change the database did not take (none open, the entry gone meanwhile) is not shown
    // as made: the row shows the class stored before.
    if (!ensureOpen() || db_.SetAuthorizationFlags(
                             list_->textAt(index),
                             static_cast<ADB_AUTHORIZATION_CLASS>(rowInts_[row])) != ADB_SUCCESS) {
        UpdateAuthorizationFlags();
        return;
    }
    list_->setData(index, rowInts_[row]);
}

void CAuthorizationDlg::updateIPAddressEntry(int row) {
    const int index = ipList_->top() + row;
    if (index >= ipList_->count())
        return;
    if (!ensureOpen() ||
        db_.SetAuthorizationFlags(ipList_->textAt(index), static_cast<ADB_AUTHORIZATION_CLASS>(
                                                              ipRowInts_[row])) != ADB_SUCCESS) {
        UpdateIPAuthorizationFlags();
        return;
    }
    ipList_->setData(index, ipRowInts_[row]);
}

void CAuthorizationDlg::OnVScroll(wxScrollEvent& event, ScrollRequest request) {
    const bool addresses = event.GetId() == kIdAuthScroll;
    AdbList& list = addresses ? *list_ : *ipList_;
    wxScrollBar& bar = addresses ? *bar_ : *ipBar_;
    int& stored = addresses ? top_ : ipTop_;
    const int top =
        scrolledTop(request, list.top(), list.count(), list.page(), event.GetPosition());
    list.setTop(top);
    bar.SetThumbPosition(list.top());
    if (list.top() != stored) {
        stored = list.top();
        if (addresses)
            UpdateAuthorizationFlags();
        else
            UpdateIPAuthorizationFlags();
    }
}

void CAuthorizationDlg::OnSelChangeList(AdbList& list, wxScrollBar& bar, int& storedTop) {
    if (list.top() == storedTop)
        return;
    storedTop = list.top();
    bar.SetThumbPosition(storedTop);
    if (&list == list_)
        UpdateAuthorizationFlags();
    else
        UpdateIPAuthorizationFlags();
}

void CAuthorizationDlg::OnRemove() {
    if (!ensureOpen())
        return;
    synchronize();
    for (AdbList* list : {list_, ipList_}) {
        for (int i = list->firstSelected(); i >= 0; i = list->firstSelected()) {
            const std::string text = list->textAt(i);
            list->remove(i);
            db_.DeleteAddress(text);
            removed_.push_back(text);
        }
    }
    db_.Persist();
    if (list_->count() == 0 && ipList_->count() == 0)
        CloseAdb(db_);
    resetScrollBar(*list_, *bar_, top_);
    resetScrollBar(*ipList_, *ipBar_, ipTop_);
    UpdateAuthorizationFlags();
    UpdateIPAuthorizationFlags();
}

void CAuthorizationDlg::refresh() {
    if (ensureOpen())
        synchronize();
    displayAddressBookContents();
}

void CAuthorizationDlg::OnAdd() {
    if (ensureOpen()) {
        synchronize();
        closeDatabase();
    }
    AddAddressDialog add(this, &db_);
    add.ShowModal();
    resolveCurrentAccount(false);
    displayAddressBookContents();
}

void CAuthorizationDlg::OnImport() {
    if (ensureOpen()) {
        synchronize();
        closeDatabase();
    }
    showADBImportDialog(this, &db_);
    resolveCurrentAccount(false);
    displayAddressBookContents();
}

void CAuthorizationDlg::OnExport() {
    if (!ensureOpen())
        return;
    struct BoxSink : ListSink {
        wxWindow* owner;
        explicit BoxSink(wxWindow* o) : owner(o) {}
        void showMessage(const platform::MessageBoxRequest& request) override {
            messageBox(owner, request);
        }
    } sink(this);
    chooseAndExportListFile(db_, sink);
}

void CAuthorizationDlg::OnSelchangeAccountname() {
    readControls();
    if (ensureOpen()) {
        synchronize();
        closeDatabase();
    }
    removed_.clear();
    const int chosen = combo_->GetSelection();
    if (chosen == wxNOT_FOUND)
        return;
    std::string text;
    for (const auto& [shown, bytes] : entries_)
        if (shown == combo_->GetString(chosen)) {
            text = bytes;
            break;
        }
    for (const EmailAccount& a : accounts_) {
        if (accountEntryText(a) != text)
            continue;
        current_ = toCs(a.accountName);
        if (loadAddressBook(db_, current_) != 1)
            error(kFailedLoadingEmailAccountCap);
        else
            db_.setCurrentAccount(current_);
        // Shown either way: lists left from the account before must not stay on screen.
        displayAddressBookContents();
        return;
    }
}

void CAuthorizationDlg::OnSort(ADB_SORT order) {
    ensureOpen();
    db_.Sort(order);
    displayAddressBookContents();
}

void CAuthorizationDlg::OnDeleteMessage(bool on) {
    db_.setDeleteMessage(on);
    radio(on ? kIdAuthDelete : kIdAuthQuarantine)->SetValue(true);
}

void CAuthorizationDlg::OnOK() {
    readControls();
    if (ensureOpen()) {
        synchronize();
        closeDatabase();
    }
    EndModal(wxID_OK);
}

int showAuthorizationDialog(CSentrelAdb* db) {
    CSentrelAdb own;
    CAuthorizationDlg dialog(nullptr, db ? *db : own);
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
