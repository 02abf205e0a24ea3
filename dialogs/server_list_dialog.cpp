// server_list_dialog - ServerListDialog and its opener.
#include "dialogs/server_list_dialog.h"

#include <thread>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/wx_ui.h"

namespace ruvgui {

// The dialog's status line, progress bar and message boxes.
struct ServerListSink : ListSink {
    explicit ServerListSink(ServerListDialog& d) : dialog(d) {}
    void setStatus(std::string_view text) override {
        dialog.setText(kIdServerStatus, text);
        dialog.Update();
    }
    void setRange(int low, int high) override {
        low_ = low;
        dialog.progress_->SetRange(std::max(1, high - low));
    }
    void setPosition(int position) override {
        position_ = position;
        show();
    }
    void setStep(int step) override { step_ = step; }
    void step() override {
        position_ += step_;
        show();
    }
    void showMessage(const platform::MessageBoxRequest& request) override {
        messageBox(&dialog, request);
    }
    void pause(std::chrono::milliseconds length) override {
        if (dialog.pauses_)
            std::this_thread::sleep_for(length);
    }
    void show() {
        dialog.progress_->SetValue(std::clamp(position_ - low_, 0, dialog.progress_->GetRange()));
        dialog.Update();
    }
    ServerListDialog& dialog;
    int low_ = 0, position_ = 0, step_ = 1;
};

ServerListDialog::ServerListDialog(wxWindow* parent, std::string accountName)
    : RuvDialog(parent, 2017, kServerListTitle), account_(std::move(accountName)),
      timer_(this, kServerTimerId) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* views = new wxBoxSizer(wxHORIZONTAL);
    auto view = [&](int id, const char* label, wxListCtrl*& out) {
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(new wxStaticText(this, wxID_ANY, label), 0, wxBOTTOM, 4);
        out = new wxListCtrl(this, id, wxDefaultPosition, wxSize(280, 200),
                             wxLC_REPORT | wxBORDER_SUNKEN);
        column->Add(out, 1, wxEXPAND);
        views->Add(column, 1, wxEXPAND | wxRIGHT, 8);
    };
    view(kIdServerWhite, "Select white lists to import:", white_view_);
    view(kIdServerBlack, "Select black lists to import:", black_view_);
    top->Add(views, 1, wxEXPAND | wxLEFT | wxTOP | wxRIGHT, 8);

    progress_ = new wxGauge(this, kIdServerProgress, 100, wxDefaultPosition, wxSize(-1, 16));
    top->Add(progress_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);
    top->Add(
        new wxTextCtrl(this, kIdServerStatus, "", wxDefaultPosition, wxDefaultSize, wxTE_READONLY),
        0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, kIdServerRefresh, "&Refresh"), 0, wxRIGHT, 6);
    buttons->Add(new wxButton(this, kIdServerImport, "&Import"), 0, wxRIGHT, 6);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxRIGHT, 6);
    auto* done = new wxButton(this, wxID_OK, "&Done");
    done->SetDefault();
    buttons->Add(done);
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);
    finish(top);

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { fetchServerLists(); }, kIdServerRefresh);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnImport(); }, kIdServerImport);
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            timer_.Stop();
            fetchServerLists();
        },
        kServerTimerId);
}

ServerListDialog::~ServerListDialog() {
    timer_.Stop();
}

void ServerListDialog::writeControls() {
    for (wxListCtrl* v : {white_view_, black_view_}) {
        const int w = v->GetClientSize().x;
        v->InsertColumn(0, "List Name", wxLIST_FORMAT_LEFT, w * 70 / 100);
        v->InsertColumn(1, "Size", wxLIST_FORMAT_LEFT, w * 30 / 100);
    }
    timer_.StartOnce(kServerListDelayMs);
}

void ServerListDialog::fillView(wxListCtrl& view, const std::vector<ServerList>& lists) {
    view.DeleteAllItems();
    for (const ServerList& l : lists) {
        const long row = view.InsertItem(view.GetItemCount(), fromBytes(l.name));
        view.SetItem(row, 1, fromBytes(l.size));
    }
}

void ServerListDialog::fetchServerLists() {
    timer_.Stop();
    white_view_->DeleteAllItems();
    black_view_->DeleteAllItems();
    white_.clear();
    black_.clear();
    ServerListSink sink(*this);
    ServerIndex index;
    if (ruvgui::fetchServerLists(index, sink, limits_) == 1) {
        white_ = index.white;
        black_ = index.black;
    }
    fillView(*white_view_, white_);
    fillView(*black_view_, black_);
}

std::vector<ServerList> ServerListDialog::chosen(wxListCtrl& view,
                                                 const std::vector<ServerList>& lists) const {
    std::vector<ServerList> out;
    for (long row = view.GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
         row = view.GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        if (static_cast<size_t>(row) < lists.size())
            out.push_back(lists[row]);
    return out;
}

void ServerListDialog::removeChosen(wxListCtrl& view, std::vector<ServerList>& lists) {
    for (long row = view.GetItemCount() - 1; row >= 0; --row)
        if (view.GetItemState(row, wxLIST_STATE_SELECTED)) {
            view.DeleteItem(row);
            if (static_cast<size_t>(row) < lists.size())
                lists.erase(lists.begin() + row);
        }
}

void ServerListDialog::OnImport() {
    ServerListSink sink(*this);
    const std::vector<ServerList> white = chosen(*white_view_, white_);
    const std::vector<ServerList> black = chosen(*black_view_, black_);
    if (importChosenServerLists(account_, white, black, sink, limits_) != 1)
        return;
    removeChosen(*white_view_, white_);
    removeChosen(*black_view_, black_);
}

int showServerListDialog(std::string_view accountName) {
    ServerListDialog dialog(nullptr, std::string(accountName));
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
