// qdb_dialog - QDBDialog and QDBListCtrl.
#include "dialogs/qdb_dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "dialogs/client/gui_client.h"
#include "dialogs/refresh.h"
#include "dialogs/safe_viewer.h"
#include "dialogs/wx_ui.h"
#include "engine/session/quarantine_commit.h"
#include "ruvutils/datafiles.h"
#include "ruvutils/log.h"
#include "ruvutils/options.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {
namespace {

using D = MessageRecord::Disposition;

std::string_view bytes(const cistring& s) {
    return {s.data(), s.size()};
}

wxString shown(const cistring& s) {
    return shownHeader(bytes(s));
}

bool domainClass(int cls) {
    return cls == ADB_APPROVED_DOMAIN || cls == ADB_BLOCKED_DOMAIN;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int tableValue(const QDBOptionsList* table, int index) {
    return index < 0 ? 0 : table[index].value;
}

void errorBox(wxWindow* owner, const std::string& text, const std::string& caption = kCaption) {
    messageBox(owner, {text, caption, platform::Buttons::Ok, platform::Icon::Error, false});
}

// --- Pictures: drawn here, 16 by 16 with transparency ---------------------------------------

wxColour rgb(unsigned v) {
    return wxColour((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

void disc(wxGraphicsContext& gc, unsigned fill, unsigned rim) {
    gc.SetPen(wxPen(rgb(rim), 1));
    gc.SetBrush(wxBrush(rgb(fill)));
    gc.DrawEllipse(1.5, 1.5, 13, 13);
}

void paperClip(wxGraphicsContext& gc) {
    gc.SetPen(wxPen(rgb(0x1F2933), 1.8));
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    wxGraphicsPath p = gc.CreatePath();
    p.MoveToPoint(10.5, 5);
    p.AddLineToPoint(10.5, 11.5);
    p.AddArc(8, 11.5, 2.5, 0, M_PI, true);
    p.AddLineToPoint(5.5, 3.5);
    p.AddArc(7.25, 3.5, 1.75, M_PI, 0, true);
    p.AddLineToPoint(9, 10.5);
    gc.StrokePath(p);
}

void draw(int id, wxGraphicsContext& gc) {
    switch (id) {
    case 2036: // pending authentication: an amber clock
    case 2039:
        disc(gc, 0xF2B824, 0x8A5A00);
        gc.SetPen(wxPen(rgb(0x3A2A00), 1.6));
        gc.StrokeLine(8, 8, 8, 4);
        gc.StrokeLine(8, 8, 11, 9.5);
        break;
    case 2035: // blocked: a red disc with a bar
    case 2038:
        disc(gc, 0xD63232, 0x7A1010);
        gc.SetPen(wxPen(*wxWHITE, 2.4));
        gc.StrokeLine(4.5, 8, 11.5, 8);
        break;
    case 2040: // pending delete: a grey disc with a cross
    case 162:
        disc(gc, 0x6E7681, 0x30353B);
        gc.SetPen(wxPen(*wxWHITE, 2));
        gc.StrokeLine(5, 5, 11, 11);
        gc.StrokeLine(11, 5, 5, 11);
        break;
    case 2043: // allowed: a green disc with a tick
    case 2044: {
        disc(gc, 0x2E9E44, 0x145A22);
        gc.SetPen(wxPen(*wxWHITE, 2));
        wxGraphicsPath p = gc.CreatePath();
        p.MoveToPoint(4.5, 8.5);
        p.AddLineToPoint(7, 11);
        p.AddLineToPoint(11.5, 5);
        gc.StrokePath(p);
        break;
    }
    case 2034: // attachment
    case 2033:
        paperClip(gc);
        break;
    case 2037: { // the status column's header: a small flag
        gc.SetPen(wxPen(rgb(0x30353B), 1.4));
        gc.StrokeLine(4, 2, 4, 14);
        gc.SetBrush(wxBrush(rgb(0x2F6FD0)));
        gc.SetPen(wxPen(rgb(0x1B3F7A), 1));
        wxGraphicsPath p = gc.CreatePath();
        p.MoveToPoint(4.5, 2.5);
        p.AddLineToPoint(12.5, 4.5);
        p.AddLineToPoint(4.5, 8.5);
        p.CloseSubpath();
        gc.FillPath(p);
        gc.StrokePath(p);
        break;
    }
    default:
        break;
    }
}

// A time whose received text is as wide as any (two-digit hour, PM).
time_t when12() {
    struct tm t {};
    t.tm_year = 100;
    t.tm_mon = 11;
    t.tm_mday = 28;
    t.tm_hour = 22;
    t.tm_min = 58;
    t.tm_isdst = -1;
    return ::mktime(&t);
}

} // namespace

wxBitmap qdbPicture(int id) {
    wxImage image(16, 16);
    image.InitAlpha();
    std::memset(image.GetAlpha(), 0, 16 * 16);
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
        if (gc) {
            gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
            draw(id, *gc);
        }
    }
    return wxBitmap(image);
}

// --- Rules -----------------------------------------------------------------------------------

int statusPicture(D d) {
    switch (d) {
    case D::New:
    case D::Pending:
        return kPicPending;
    case D::Blocked:
        return kPicBlocked;
    case D::ToDelete:
        return kPicDelete;
    case D::Approved:
        return kPicAllowed;
    default:
        return -1;
    }
}

bool listedInQuarantine(D d, bool deleteBlocked) {
    return d == D::New || d == D::Pending || (d == D::Blocked && !deleteBlocked);
}

bool domainOf(std::string_view sender, std::string& domain) {
    const size_t at = sender.find('@');
    if (at == std::string_view::npos)
        return false;
    domain.assign(sender.substr(at + 1));
    return true;
}

bool senderMatches(std::string_view rowSender, std::string_view key, int cls) {
    if (!domainClass(cls))
        return equalNoCase(rowSender, key);
    std::string domain;
    return domainOf(rowSender, domain) && equalNoCase(domain, key);
}

std::string receivedText(time_t firstSeen) {
    struct tm local {};
    if (!localtime_r(&firstSeen, &local))
        return {};
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, kReceivedFormat, &local);
    return std::string(buf, n);
}

std::string qdbTooltip(int id) {
    switch (id) {
    case 1000:
        return "Select Quarantine Messages to Allow, Block or Delete";
    case 1001:
        return "Allow all messages from the Sender of the selected message";
    case 1002:
        return "Allow all messages from the sender's Domain of the selected message";
    case 1003:
        return "Block all messages from the Sender of the selected message";
    case 1004:
        return "Block all messages from the sender's Domain of the selected message";
    case 1010:
        return "Select how often to Display a Reminder to check the Qurantine Database";
    case 1020:
        return "Select time to Hold Messages in quarantine before deletion";
    case 2011:
        return "Select all messages in Quarantine Database";
    case 2047:
        return "Permanently delete the selected message(s)";
    case 10001:
        return "Sort by: Status";
    case 10002:
        return "Sort by: Attachments";
    case 10003:
        return "Sort by: Sender";
    case 10004:
        return "Sort by: Subject";
    case 10005:
        return "Sort by: Date / Time";
    default:
        return {};
    }
}

bool reminderTooLong(int holdIndex, int reminderIndex) {
    if (holdIndex < 0 || reminderIndex < 0)
        return false;
    const int reminder = tableValue(g_ReminderList, reminderIndex);
    return reminder != 0 && reminder > tableValue(g_HoldList, holdIndex);
}

int alignedReminder(int holdIndex, int reminderIndex) {
    if (!reminderTooLong(holdIndex, reminderIndex))
        return reminderIndex;
    const int hold = tableValue(g_HoldList, holdIndex);
    int found = reminderIndex;
    for (int i = 0; g_ReminderList[i].label; ++i)
        if (g_ReminderList[i].value == hold)
            found = i;
    return found;
}

bool QdbSort::click(int col) {
    if (col < 0 || col > kColReceived || col == kColAttachment)
        return false;
    const bool fresh = state[col] == -1 || state[col] == 1;
    state[col] = fresh ? 0 : 1;
    // The status column starts ascending (pending first), the text columns descending.
    ascending = col == kColStatus ? fresh : !fresh;
    for (int c : {kColStatus, kColSender, kColSubject, kColReceived})
        if (c != col)
            state[c] = -1;
    column = col;
    return true;
}

int compareRows(const MessageRecord& a, const MessageRecord& b, int column, bool ascending) {
    int order = 0;
    switch (column) {
    case kColStatus:
        order = statusPicture(a.disposition()) - statusPicture(b.disposition());
        break;
    case kColSender:
        order = a.sender().compare(b.sender());
        break;
    case kColSubject:
        // Older records keep a blank after the colon; shown without it, they sort without it.
        order = stringTrim(a.subject()).compare(stringTrim(b.subject()));
        break;
    case kColReceived:
        order = a.firstSeen < b.firstSeen ? -1 : a.firstSeen > b.firstSeen;
        break;
    default:
        break;
    }
    order = order < 0 ? -1 : order > 0;
    if (!ascending)
        order = -order;
    if (order != 0)
        return order;
    return a.firstSeen < b.firstSeen ? -1 : a.firstSeen > b.firstSeen;
}

// --- QDBListCtrl -----------------------------------------------------------------------------

QDBListCtrl::QDBListCtrl(wxWindow* parent, int id)
    : wxListCtrl(parent, id, wxDefaultPosition, wxSize(760, 190), wxLC_REPORT | wxBORDER_SUNKEN) {
    SetToolTip(wxString::FromUTF8(qdbTooltip(1000)));
    hookHeader();
}

std::string QDBListCtrl::headerTip(int column) const {
    if (column < 0 || column > kColReceived)
        return {};
    return qdbTooltip(10001 + column);
}

int QDBListCtrl::columnAt(int x) const {
    int left = 0;
    for (int c = 0; c < GetColumnCount(); ++c) {
        const int w = GetColumnWidth(c);
        if (x >= left && x < left + w)
            return c;
        left += w;
    }
    return -1;
}

wxWindow* QDBListCtrl::headerWindow() const {
    // The report view's header is a child window of its own (the generic list's m_headerWin).
    for (wxWindow* child : GetChildren())
        if (static_cast<const void*>(child) == static_cast<const void*>(m_headerWin))
            return child;
    return nullptr;
}

void QDBListCtrl::hookHeader() {
    // The header's tooltip follows the column under the pointer.
    wxWindow* header = headerWindow();
    if (!header)
        return;
    header->Bind(wxEVT_MOTION, [this, header](wxMouseEvent& e) {
        int scrolled = 0;
        GetViewStart(&scrolled, nullptr);
        int unit = 0;
        GetScrollPixelsPerUnit(&unit, nullptr);
        const wxString tip = wxString::FromUTF8(headerTip(columnAt(e.GetX() + scrolled * unit)));
        if (tip != header->GetToolTipText())
            header->SetToolTip(tip);
        e.Skip();
    });
}

std::vector<long> QDBListCtrl::selectedRows() const {
    std::vector<long> rows;
    for (long r = firstSelected(); r != -1;
         r = GetNextItem(r, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        rows.push_back(r);
    return rows;
}

MessageRecord* QDBListCtrl::recordAt(long row) const {
    if (row < 0 || row >= GetItemCount())
        return nullptr;
    return reinterpret_cast<MessageRecord*>(GetItemData(row));
}

void QDBListCtrl::select(long row, bool on) {
    SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

// --- QDBDialog -------------------------------------------------------------------------------

QDBDialog::QDBDialog(wxWindow* parent, CSentrelAdb*, const wxString&)
    : RuvDialog(parent, 140, kQdbTitle) {
    SetWindowStyleFlag(GetWindowStyleFlag() | wxRESIZE_BORDER);
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* accountRow = new wxBoxSizer(wxHORIZONTAL);
    accountRow->Add(new wxStaticText(this, wxID_ANY, "Select Email Account:"), 0,
                    wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    accountsCombo_ = new wxChoice(this, kIdAccountCombo, wxDefaultPosition, wxSize(380, -1), 0,
                                  nullptr, wxCB_SORT);
    accountRow->Add(accountsCombo_, 1, wxALIGN_CENTER_VERTICAL);
    accountRow->AddSpacer(16);
    accountRow->Add(new wxCheckBox(this, kIdDisableViewer, "Disable Viewer"), 0,
                    wxALIGN_CENTER_VERTICAL);
    top->Add(accountRow, 0, wxEXPAND | wxALL, 8);

    auto* body = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);

    auto* quarantine = new wxStaticBoxSizer(wxVERTICAL, this, "Quarantine");
    wxWindow* qb = quarantine->GetStaticBox();
    quarantine->Add(new wxStaticText(qb, wxID_ANY, "Hold Messages"), 0, wxLEFT | wxRIGHT | wxTOP,
                    6);
    hold_ = new wxChoice(qb, kIdHold);
    quarantine->Add(hold_, 0, wxEXPAND | wxALL, 6);
    quarantine->Add(new wxStaticText(qb, wxID_ANY, "Display Reminder"), 0, wxLEFT | wxRIGHT, 6);
    reminder_ = new wxChoice(qb, kIdReminder);
    quarantine->Add(reminder_, 0, wxEXPAND | wxALL, 6);
    auto* countRow = new wxBoxSizer(wxHORIZONTAL);
    countRow->Add(new wxStaticText(qb, wxID_ANY, "Blocked Spam Messages:"), 0, wxRIGHT, 6);
    countRow->Add(new wxStaticText(qb, kIdBlockedCount, "0"), 0);
    quarantine->Add(countRow, 0, wxALL, 6);
    left->Add(quarantine, 0, wxEXPAND | wxBOTTOM, 8);

    auto* manual = new wxStaticBoxSizer(wxVERTICAL, this, "Manual Control");
    wxWindow* mb = manual->GetStaticBox();
    for (auto [id, label] : {std::pair{kIdAllowSender, "&Allow Sender"},
                             {kIdAllowDomain, "Allow &Domain"},
                             {kIdBlockSender, "&Block Sender"},
                             {kIdBlockDomain, "B&lock Domain"},
                             {kIdSelectAll, "&Select All"},
                             {kIdQdbDelete, "&Delete"}})
        manual->Add(new wxButton(mb, id, label), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
    manual->AddSpacer(6);
    left->Add(manual, 0, wxEXPAND | wxBOTTOM, 8);

    auto* legend = new wxFlexGridSizer(2, 4, 6);
    for (auto [id, label] : {std::pair{2039, "Pending Authentication"},
                             {2038, "Blocked"},
                             {2044, "Allowed"},
                             {162, "Pending Delete"}}) {
        legend->Add(new wxStaticBitmap(this, id, qdbPicture(id)), 0, wxALIGN_CENTER_VERTICAL);
        legend->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    }
    left->Add(legend, 0, wxLEFT, 6);
    body->Add(left, 0, wxEXPAND | wxRIGHT, 8);

    auto* right = new wxBoxSizer(wxVERTICAL);
    auto* messages = new wxStaticBoxSizer(wxVERTICAL, this, "Quarantined Messages");
    list_ = new QDBListCtrl(messages->GetStaticBox(), kIdQdbList);
    messages->Add(list_, 1, wxEXPAND | wxALL, 4);
    right->Add(messages, 2, wxEXPAND | wxBOTTOM, 8);
    auto* viewerBox = new wxStaticBoxSizer(wxVERTICAL, this, "Message Viewer");
    viewer_ =
        new SafeViewer(viewerBox->GetStaticBox(), kIdViewer, wxDefaultPosition, wxSize(760, 250));
    viewerBox->Add(viewer_, 1, wxEXPAND | wxALL, 4);
    right->Add(viewerBox, 3, wxEXPAND);
    body->Add(right, 1, wxEXPAND);
    top->Add(body, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kIdQdbHelp, "&Help"));
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxRIGHT, 6);
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    buttons->Add(ok);
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);

    for (int id : {kIdAllowSender, kIdAllowDomain, kIdBlockSender, kIdBlockDomain, kIdReminder,
                   kIdHold, kIdSelectAll, kIdQdbDelete})
        if (wxWindow* w = FindWindow(id))
            w->SetToolTip(wxString::FromUTF8(qdbTooltip(id)));

    // The row pictures, and the header's two after them (the list has one image list).
    images_ = std::make_unique<wxImageList>(16, 16, true, 7);
    for (int id : {2036, 2035, 2040, 2043, 2034, 2037, 2033})
        images_->Add(qdbPicture(id));
    list_->SetImageList(images_.get(), wxIMAGE_LIST_SMALL);
    list_->InsertColumn(kColStatus, "", wxLIST_FORMAT_LEFT, 30);
    list_->InsertColumn(kColAttachment, "", wxLIST_FORMAT_LEFT, 30);
    list_->InsertColumn(kColSender, "Sender");
    list_->InsertColumn(kColSubject, "Subject");
    list_->InsertColumn(kColReceived, "Received");
    for (auto [col, pic] :
         {std::pair{kColStatus, kPicHeaderStatus}, {kColAttachment, kPicHeaderAttachment}}) {
        wxListItem head;
        head.SetMask(wxLIST_MASK_IMAGE);
        head.SetImage(pic);
        list_->SetColumn(col, head);
    }

    finish(top);
    // Sender 20 %, Subject 50 %, Received 20 % of the list's width; Received never narrower
    // than its text (the subject gives way).
    const int width = list_->GetClientSize().x;
    int needed = 0;
    list_->GetTextExtent(wxString::FromUTF8(receivedText(when12())), &needed, nullptr);
    const int received = std::max(width * 20 / 100, needed + 16);
    const int sender = width * 20 / 100;
    list_->SetColumnWidth(kColSender, sender);
    list_->SetColumnWidth(kColSubject,
                          std::min(width * 50 / 100, std::max(80, width - 64 - sender - received)));
    list_->SetColumnWidth(kColReceived, received);

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { applyAuthorization(ADB_APPROVED_ADDRESS); },
        kIdAllowSender);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { applyAuthorization(ADB_APPROVED_DOMAIN); },
        kIdAllowDomain);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { applyAuthorization(ADB_BLOCKED_ADDRESS); },
        kIdBlockSender);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { applyAuthorization(ADB_BLOCKED_DOMAIN); },
        kIdBlockDomain);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { deleteSelected(); }, kIdQdbDelete);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { selectAll(); }, kIdSelectAll);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kQdbHelpTopic); }, kIdQdbHelp);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent& e) { setViewerDisabled(e.IsChecked()); },
        kIdDisableViewer);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { reminderCheck(); }, kIdReminder);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { reminderAlign(); }, kIdHold);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { accountChanged(); }, kIdAccountCombo);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onCancel(); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { onCancel(); });
    // A click or an arrow key selects a row: the viewer follows the selection.
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
        if (!selectingAll_) {
            selectAll_ = false;
            previewRow(e.GetIndex());
        }
    });
    list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) { openRow(e.GetIndex()); });
    list_->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& e) { sortBy(e.GetColumn()); });
    // A click beside the rows empties the viewer (the rows' own window gets the mouse).
    for (wxWindow* child : list_->GetChildren()) {
        if (child == list_->headerWindow())
            continue;
        child->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
            int flags = 0;
            if (list_->HitTest(e.GetPosition(), flags) == wxNOT_FOUND && !viewerDisabled())
                viewerClear();
            e.Skip();
        });
    }
    Bind(wxEVT_RUV_WINDOW_MESSAGE, [this](wxCommandEvent& e) {
        if (static_cast<unsigned>(e.GetInt()) == kWmRefreshQdb)
            refresh();
    });
}

QDBDialog::~QDBDialog() {
    list_->DeleteAllItems();
    freeSets();
}

void QDBDialog::writeControls() {
    // The accounts, entered as "<address>  -  <account name>".
    if (!loadAccountSet(accounts_))
        accounts_.reset();
    accountsCombo_->Clear();
    for (const EmailAccount& a : accounts_)
        accountsCombo_->Append(fromBytes(entryText(a)));
    auto selectEntry = [this](const EmailAccount& a) {
        const wxString want = fromBytes(entryText(a));
        for (unsigned i = 0; i < accountsCombo_->GetCount(); ++i)
            if (accountsCombo_->GetString(i).StartsWith(want)) {
                accountsCombo_->SetSelection(static_cast<int>(i));
                return;
            }
    };
    if (!accounts_.accounts.empty()) {
        const EmailAccount& first = accounts_.accounts.front();
        current_.assign(bytes(first.accountName));
        std::string stored;
        if (adb_.getCurrentAccount(stored) == ADB_SUCCESS) {
            const EmailAccount* found = nullptr;
            for (const EmailAccount& a : accounts_)
                if (bytes(a.accountName) == stored) {
                    found = &a;
                    break;
                }
            const EmailAccount& use = found ? *found : first;
            current_.assign(bytes(use.accountName));
            selectEntry(use);
            const int opened = loadAddressBook(adb_, current_);
            if (!found)
                adb_.setCurrentAccount(current_);
            if (!opened)
                errorBox(this, "Failed loading account");
        } else {
            selectEntry(first);
            if (!loadAddressBook(adb_, current_))
                errorBox(this, "Failed loading email account");
            else
                adb_.setCurrentAccount(current_);
        }
    }
    loadQuarantineSets();
    fillMessageList();
    showBlockedCount();
    bool disabled = false;
    if (adb_.getQdbViewerDisable(disabled) != ADB_SUCCESS)
        disabled = false;
    setChecked(kIdDisableViewer, disabled);
    if (disabled)
        viewerShowDisabled();
    adb_.setLastReminderTime(::time(nullptr));
    selectAll_ = false;
    sort_ = QdbSort();

    int holdDays = 0, reminderDays = 0;
    const bool haveHold = adb_.getHoldTime(holdDays) == ADB_SUCCESS;
    const bool haveReminder = adb_.getReminderInterval(reminderDays) == ADB_SUCCESS;
    hold_->Clear();
    for (int i = 0; g_HoldList[i].label; ++i) {
        hold_->Append(g_HoldList[i].label);
        if (haveHold && g_HoldList[i].value == holdDays)
            hold_->SetSelection(i);
    }
    reminder_->Clear();
    for (int i = 0; g_ReminderList[i].label; ++i) {
        reminder_->Append(g_ReminderList[i].label);
        if (haveReminder && g_ReminderList[i].value == reminderDays)
            reminder_->SetSelection(i);
    }
    reminderAlign();
}

std::string QDBDialog::entryText(const EmailAccount& a) const {
    return std::string(bytes(a.emailAddress)) + "  -  " + std::string(bytes(a.accountName));
}

const EmailAccount* QDBDialog::account() const {
    for (const EmailAccount& a : accounts_)
        if (bytes(a.accountName) == current_)
            return &a;
    return nullptr;
}

void QDBDialog::freeSets() {
    sets_.clear();
}

void QDBDialog::loadQuarantineSets() {
    freeSets();
    if (current_.empty())
        return;
    for (const std::string& path : engine::quarantineFilesOf(toCi(current_))) {
        auto loaded = std::make_unique<Loaded>();
        loaded->set.fileName = path;
        const LoadStatus st = loadQuarantineSet(path, loaded->set);
        loaded->opened = st == LoadStatus::Loaded;
        if (!loaded->opened)
            loaded->set.reset(); // listed as empty
        for (const MessageRecord& r : loaded->set)
            loaded->committed[r.UID()] = r.disposition();
        sets_.push_back(std::move(loaded));
    }
}

void QDBDialog::fillMessageList() {
    list_->SetFocus();
    list_->DeleteAllItems();
    bool deleteBlocked = false;
    deleteBlocked_ = adb_.getDeleteMessage(deleteBlocked) == ADB_SUCCESS && deleteBlocked;
    long row = 0;
    for (auto& loaded : sets_)
        for (MessageRecord& r : loaded->set) {
            if (!listedInQuarantine(r.disposition(), deleteBlocked_))
                continue;
            const long at = list_->InsertItem(row++, "", statusPicture(r.disposition()));
            list_->SetItem(at, kColAttachment, "", r.Attachments() ? kPicAttachment : -1);
            list_->SetItem(at, kColSender, shown(r.sender()));
            list_->SetItem(at, kColSubject, shown(r.subject()));
            list_->SetItem(at, kColReceived, wxString::FromUTF8(receivedText(r.firstSeen)));
            list_->SetItemPtrData(at, reinterpret_cast<wxUIntPtr>(&r));
        }
}

int QDBDialog::rowCount() const {
    return list_->GetItemCount();
}

MessageRecord* QDBDialog::record(long row) const {
    return list_->recordAt(row);
}

void QDBDialog::setRowPicture(long row, D d) {
    const int pic = statusPicture(d);
    if (pic >= 0)
        list_->SetItemImage(row, pic);
}

void QDBDialog::applyAuthorization(int cls) {
    const D disposition =
        cls == ADB_APPROVED_ADDRESS || cls == ADB_APPROVED_DOMAIN ? D::Approved : D::Blocked;
    for (long row = list_->firstSelected(); row != -1; row = list_->firstSelected()) {
        MessageRecord* r = list_->recordAt(row);
        if (!r) {
            list_->select(row, false);
            continue;
        }
        const std::string sender(bytes(r->sender()));
        adbInsert(adb_, sender, static_cast<ADB_AUTHORIZATION_CLASS>(cls), ADB_TAG_MANUAL, 0);
        adb_.SetAuthorizationFlags(sender, static_cast<ADB_AUTHORIZATION_CLASS>(cls));
        std::string key = sender;
        if (domainClass(cls) && !domainOf(sender, key)) {
            list_->select(row, false);
            continue;
        }
        setSenderDisposition(key, disposition, cls);
        list_->select(row, false); // the loop ends whatever matched
    }
}

void QDBDialog::setSenderDisposition(const std::string& key, D d, int cls) {
    for (long row = list_->GetItemCount() - 1; row >= 0; --row) {
        MessageRecord* r = list_->recordAt(row);
        if (!r || !senderMatches(bytes(r->sender()), key, cls))
            continue;
        r->disposition(d);
        list_->select(row, false);
        setRowPicture(row, d);
    }
}

void QDBDialog::deleteSelected() {
    for (long row = list_->firstSelected(); row != -1; row = list_->firstSelected()) {
        MessageRecord* r = list_->recordAt(row);
        if (r)
            setSenderDisposition(std::string(bytes(r->sender())), D::ToDelete, ADB_BLOCKED_ADDRESS);
        list_->select(row, false);
    }
}

void QDBDialog::selectAll() {
    list_->SetFocus();
    selectingAll_ = true;
    for (long row = 0; row < list_->GetItemCount(); ++row)
        list_->select(row, true);
    selectingAll_ = false;
    selectAll_ = true;
}

bool QDBDialog::commitChanges() {
    std::vector<engine::QuarantineDecision> decisions;
    for (auto& loaded : sets_) {
        if (!loaded->opened)
            continue;
        for (const MessageRecord& r : loaded->set) {
            auto it = loaded->committed.find(r.UID());
            if (it != loaded->committed.end() && it->second != r.disposition())
                decisions.push_back({loaded->set.fileName, r.UID(), r.sender(), r.disposition()});
        }
    }
    if (!decisions.empty()) {
        const EmailAccount* a = account();
        if (!a)
            return true; // no account of the list: nothing of its files can be named
        const engine::QuarantineCommit done =
            engine::commitQuarantineDecisions(*a, decisions, &adb_);
        if (!done.locked) {
            errorBox(this, "The quarantine of this account is busy (a filtering run is saving it). "
                           "Your choices are kept; please try again in a moment.");
            return false;
        }
        for (auto& loaded : sets_)
            for (const MessageRecord& r : loaded->set)
                loaded->committed[r.UID()] = r.disposition();
    }
    showBlockedCount();
    selectAll_ = false;
    client::refreshADB();
    return true;
}

void QDBDialog::showBlockedCount() {
    long total = 0;
    if (adb_.getTotalBlocked(total) != ADB_SUCCESS)
        total = 0;
    setText(kIdBlockedCount, wxString::Format("%ld", total).utf8_string());
}

void QDBDialog::refresh() {
    list_->DeleteAllItems();
    loadQuarantineSets();
    fillMessageList();
}

void QDBDialog::sortBy(int column) {
    if (!sort_.click(column))
        return;
    list_->SortItems(
        [](wxIntPtr a, wxIntPtr b, wxIntPtr data) -> int {
            const auto* s = reinterpret_cast<const QdbSort*>(data);
            const auto* ra = reinterpret_cast<const MessageRecord*>(a);
            const auto* rb = reinterpret_cast<const MessageRecord*>(b);
            if (!ra || !rb)
                return 0;
            return compareRows(*ra, *rb, s->column, s->ascending);
        },
        reinterpret_cast<wxIntPtr>(&sort_));
}

bool QDBDialog::viewerDisabled() const {
    return checked(kIdDisableViewer);
}

void QDBDialog::viewerShowDisabled() {
    viewer_->showPageFile(qdbDisabledPage());
    viewerShows_ = "disabled";
}

void QDBDialog::viewerShowRecord(const MessageRecord& r) {
    viewer_->showMessage(toCi(current_), r.UID());
    viewerShows_ = "message:" + r.UID();
}

void QDBDialog::viewerClear() {
    viewer_->clear();
    viewerShows_.clear();
}

void QDBDialog::previewRow(long row) {
    const MessageRecord* r = list_->recordAt(row);
    if (!r)
        return;
    if (viewerDisabled())
        viewerShowDisabled();
    else
        viewerShowRecord(*r);
}

void QDBDialog::openRow(long) {
    selectAll_ = false;
    const MessageRecord* r = list_->recordAt(list_->firstSelected());
    if (!r || viewerDisabled())
        return;
    showMessageWindow(this, toCi(current_), r->UID(), shown(r->subject()).utf8_string());
}

void QDBDialog::setViewerDisabled(bool on) {
    setChecked(kIdDisableViewer, on);
    adb_.setQdbViewerDisable(on);
    if (on) {
        viewerShowDisabled();
        return;
    }
    if (const MessageRecord* r = list_->recordAt(list_->firstSelected()))
        viewerShowRecord(*r);
    else
        viewerClear();
}

void QDBDialog::reminderCheck() {
    if (reminderTooLong(hold_->GetSelection(), reminder_->GetSelection()))
        errorBox(this, "Reminder interval may not be longer than quarantine period (hold time)",
                 "Configuration Error");
    reminderAlign();
}

void QDBDialog::reminderAlign() {
    const int r = alignedReminder(hold_->GetSelection(), reminder_->GetSelection());
    if (r != reminder_->GetSelection())
        reminder_->SetSelection(r);
}

void QDBDialog::accountChanged() {
    if (!commitChanges()) {
        // The decisions stay with the account they were made on: its entry is chosen again.
        if (const EmailAccount* a = account()) {
            const wxString want = fromBytes(entryText(*a));
            for (unsigned i = 0; i < accountsCombo_->GetCount(); ++i)
                if (accountsCombo_->GetString(i) == want)
                    accountsCombo_->SetSelection(static_cast<int>(i));
        }
        return;
    }
    CloseAdb(adb_);
    selectAll_ = false;
    const wxString chosen = accountsCombo_->GetStringSelection();
    for (const EmailAccount& a : accounts_) {
        if (fromBytes(entryText(a)) != chosen)
            continue;
        current_.assign(bytes(a.accountName));
        // What was shown belonged to the account before: it goes, whatever follows.
        list_->DeleteAllItems();
        freeSets();
        viewerClear();
        if (!loadAddressBook(adb_, current_)) {
            errorBox(this, "Failed Loading email Account");
            return;
        }
        adb_.setCurrentAccount(current_);
        loadQuarantineSets();
        fillMessageList();
        return;
    }
}

void QDBDialog::onOk() {
    if (hold_->GetSelection() >= 0)
        adb_.setHoldTime(g_HoldList[hold_->GetSelection()].value);
    if (reminder_->GetSelection() >= 0)
        adb_.setReminderInterval(g_ReminderList[reminder_->GetSelection()].value);
    if (!commitChanges())
        return;
    list_->DeleteAllItems();
    freeSets();
    CloseAdb(adb_);
    EndModal(wxID_OK);
}

void QDBDialog::onCancel() {
    if (!commitChanges())
        return;
    list_->DeleteAllItems();
    freeSets();
    CloseAdb(adb_);
    EndModal(wxID_CANCEL);
}

std::string qdbDisabledPage() {
    std::string folder;
    struct stat st {};
    if (getProgramLocation(folder) == ADB_SUCCESS &&
        ::lstat((folder + "/" + kQdbDisabledPage).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return folder + "/" + kQdbDisabledPage;
    return std::string(RUVGUI_HELP_SOURCE) + "/" + kQdbDisabledPage;
}

int showQDBDialog(CSentrelAdb* adb, std::string_view text) {
    QDBDialog dialog(nullptr, adb, fromBytes(text));
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
