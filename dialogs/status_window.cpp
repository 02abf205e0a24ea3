// status_window - the debug status window and its host.
#include "dialogs/status_window.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "dialogs/dialog_base.h"

namespace ruvgui {
namespace {

wxListBox* page(wxNotebook* tabs, const char* title, wxSize size) {
    auto* panel = new wxPanel(tabs);
    auto* list = new wxListBox(panel, kIdStatusList, wxDefaultPosition, size, 0, nullptr,
                               wxLB_SINGLE | wxLB_HSCROLL | wxLB_ALWAYS_SB);
    auto* s = new wxBoxSizer(wxVERTICAL);
    s->Add(list, 1, wxEXPAND | wxALL, 6);
    panel->SetSizer(s);
    tabs->AddPage(panel, title);
    return list;
}

} // namespace

StatusWindow::StatusWindow()
    : wxDialog(nullptr, wxID_ANY, kStatusWindowTitle, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxRESIZE_BORDER) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    tabs_ = new wxNotebook(this, wxID_ANY);
    activity_ = page(tabs_, "Activity", wxSize(640, 260));
    blocked_ = page(tabs_, "Blocked", wxSize(640, 260));
    top->Add(tabs_, 1, wxEXPAND | wxALL, 6);
    auto* close = new wxButton(this, kIdStatusClose, "&Close");
    close->SetDefault();
    top->Add(close, 0, wxLEFT | wxBOTTOM, 6);
    SetSizerAndFit(top);
    CentreOnScreen();
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); }, kIdStatusClose);
    // The frame's close box closes it as the button does; Escape is ignored.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
    Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& e) {
        if (e.GetKeyCode() != WXK_ESCAPE)
            e.Skip();
    });
}

void StatusWindow::selectTab(int index) {
    if (index == 0 || index == 1)
        tabs_->SetSelection(static_cast<size_t>(index));
}

int StatusWindow::selectedTab() const {
    return tabs_->GetSelection();
}

void StatusWindow::addLine(std::string_view text) {
    if (activity_->GetCount() >= kStatusMaxLines) {
        while (activity_->GetCount() >= kStatusMaxLines)
            activity_->Delete(0);
        activity_->SetFirstItem(static_cast<int>(kStatusMaxLines) - 2);
    }
    activity_->Append(fromBytes(cutUtf8(text, kStatusLineBytes)));
}

std::vector<std::string> StatusWindow::lines(int tab) const {
    std::vector<std::string> out;
    const wxListBox* l = list(tab);
    if (!l)
        return out;
    for (unsigned i = 0; i < l->GetCount(); ++i)
        out.push_back(toBytes(l->GetString(i)));
    return out;
}

wxListBox* StatusWindow::list(int tab) const {
    return tab == 0 ? activity_ : tab == 1 ? blocked_ : nullptr;
}

StatusWindowHost::~StatusWindowHost() {
    if (window_)
        window_->Destroy();
}

void StatusWindowHost::show() {
    if (window_ && !window_->IsBeingDeleted())
        return;
    window_ = new StatusWindow;
    window_->Show();
}

void StatusWindowHost::selectTab(int index) {
    if (window_ && !window_->IsBeingDeleted())
        window_->selectTab(index);
}

void StatusWindowHost::activityLog(std::string_view line) {
    if (window_ && !window_->IsBeingDeleted())
        window_->addLine(line);
}

} // namespace ruvgui
