// filter_popup - FilterPopup and showFilterPopup.
#include "dialogs/filter_popup.h"

#include <strings.h>

#include <future>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/thread.h>

#include "dialogs/safe_viewer.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {
namespace {

std::string_view bytes(const cistring& s) {
    return {s.data(), s.size()};
}

wxString shown(const cistring& s) {
    return shownHeader(bytes(s));
}

} // namespace

FilterPopup::FilterPopup(wxWindow* parent, CSentrelAdb* adb, QuarantineSet* quarantine)
    : RuvDialog(parent, 2004, kFilterPopupTitle), adb_(adb), quarantine_(quarantine) {
    SetWindowStyleFlag(GetWindowStyleFlag() | wxRESIZE_BORDER);
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* messages = new wxStaticBoxSizer(wxVERTICAL, this, "Quarantined Messages");
    list_ = new wxListCtrl(messages->GetStaticBox(), kIdPopupList, wxDefaultPosition,
                           wxSize(620, 170), wxLC_REPORT | wxBORDER_SUNKEN);
    messages->Add(list_, 1, wxEXPAND | wxALL, 4);
    top->Add(messages, 2, wxEXPAND | wxALL, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (auto [id, label] : {std::pair{kIdPopupAllowSender, "&Allow Sender"},
                             {kIdPopupAllowDomain, "Allow &Domain"},
                             {kIdPopupBlockSender, "&Block Sender"},
                             {kIdPopupBlockDomain, "B&lock Domain"}})
        buttons->Add(new wxButton(this, id, label), 0, wxRIGHT, 6);
    top->Add(buttons, 0, wxLEFT | wxRIGHT, 8);

    auto* viewerBox = new wxStaticBoxSizer(wxVERTICAL, this, "Message");
    viewer_ = new SafeViewer(viewerBox->GetStaticBox(), kIdPopupViewer, wxDefaultPosition,
                             wxSize(620, 240));
    viewerBox->Add(viewer_, 1, wxEXPAND | wxALL, 4);
    top->Add(viewerBox, 3, wxEXPAND | wxALL, 8);

    auto* end = new wxBoxSizer(wxHORIZONTAL);
    end->Add(new wxButton(this, kIdPopupHelp, "&Help")); // no function, as it always had
    end->AddStretchSpacer();
    end->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxRIGHT, 6);
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    end->Add(ok);
    top->Add(end, 0, wxEXPAND | wxALL, 8);
    finish(top);

    const int width = list_->GetClientSize().x;
    list_->InsertColumn(0, "Sender", wxLIST_FORMAT_LEFT, width * 30 / 100);
    list_->InsertColumn(1, "Subject", wxLIST_FORMAT_LEFT, width * 70 / 100);
    long row = 0;
    if (quarantine_)
        for (MessageRecord& r : *quarantine_) {
            if (r.disposition() != MessageRecord::New && r.disposition() != MessageRecord::Pending)
                continue;
            const long at = list_->InsertItem(row++, shown(r.sender()));
            list_->SetItem(at, 1, shown(r.subject()));
            list_->SetItemPtrData(at, reinterpret_cast<wxUIntPtr>(&r));
        }

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { decide(ADB_APPROVED_ADDRESS); },
        kIdPopupAllowSender);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { decide(ADB_APPROVED_DOMAIN); },
        kIdPopupAllowDomain);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { decide(ADB_BLOCKED_ADDRESS); },
        kIdPopupBlockSender);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { decide(ADB_BLOCKED_DOMAIN); }, kIdPopupBlockDomain);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) {}, kIdPopupHelp);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            EndModal(wxID_OK);
            apply();
        },
        wxID_OK);
    list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { show(e.GetIndex()); });
    list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
        if (auto* r = reinterpret_cast<const MessageRecord*>(list_->GetItemData(e.GetIndex())))
            showMessageWindow(this, toCi(accountName_), r->UID(),
                              shown(r->subject()).utf8_string());
    });
}

void FilterPopup::show(long row) {
    if (row < 0 || row >= list_->GetItemCount())
        return;
    auto* r = reinterpret_cast<const MessageRecord*>(list_->GetItemData(row));
    if (r && !accountName_.empty())
        viewer_->showMessage(toCi(accountName_), r->UID());
}

void FilterPopup::decide(int cls) {
    const MessageRecord::Disposition d = cls == ADB_APPROVED_ADDRESS || cls == ADB_APPROVED_DOMAIN
                                             ? MessageRecord::Approved
                                             : MessageRecord::Blocked;
    for (long row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
        auto* chosen = reinterpret_cast<const MessageRecord*>(list_->GetItemData(row));
        if (!chosen) {
            list_->DeleteItem(row);
            continue;
        }
        const std::string sender(bytes(chosen->sender()));
        rules_.emplace_back(sender, cls);
        for (long r = list_->GetItemCount() - 1; r >= 0; --r) {
            auto* rec = reinterpret_cast<const MessageRecord*>(list_->GetItemData(r));
            if (!rec || rec->sender().size() != sender.size() ||
                strncasecmp(rec->sender().data(), sender.data(), sender.size()) != 0)
                continue;
            MessageRecord copy = *rec;
            copy.disposition(d);
            if (MessageRecord* held = scratch_.locate(copy.UID()))
                held->disposition(d);
            else
                scratch_.add(std::move(copy));
            list_->DeleteItem(r);
        }
    }
}

void FilterPopup::apply() {
    if (adb_)
        for (const auto& [text, cls] : rules_) {
            const ADB_ERROR e = adb_->InsertAddress(text, static_cast<ADB_AUTHORIZATION_CLASS>(cls),
                                                    ADB_TAG_MANUAL, 0);
            // A sender already entered takes the class decided now.
            if (e == ADB_ALREADY_PRESENT)
                adb_->SetAuthorizationFlags(text, static_cast<ADB_AUTHORIZATION_CLASS>(cls));
        }
    if (quarantine_)
        for (const MessageRecord& decided : scratch_)
            if (MessageRecord* r = quarantine_->locate(decided.UID()))
                r->disposition(decided.disposition());
}

int showFilterPopup(CSentrelAdb* adb, QuarantineSet* quarantine, std::string_view accountName) {
    const std::string name(accountName);
    auto run = [adb, quarantine, name] {
        FilterPopup popup(nullptr, adb, quarantine);
        popup.setAccountName(name);
        return popup.ShowModal() == wxID_OK ? 1 : 0;
    };
    if (wxIsMainThread())
        return run();
    // wx draws only on the GUI thread: another thread's call is handed to it, and waits.
    if (!wxTheApp)
        return 0;
    std::promise<int> done;
    std::future<int> code = done.get_future();
    wxTheApp->CallAfter([&done, &run] { done.set_value(run()); });
    return code.get();
}

} // namespace ruvgui
