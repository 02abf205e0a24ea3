// update_check - CAboutDlg, CCheckUpdateDlg and the silent update check (see update_check.h).
#include "dialogs/update_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialogs/lists/nyr_session.h"
#include "dialogs/logo.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"

namespace ruvgui {
namespace {

std::chrono::milliseconds g_connect{15000};
std::chrono::milliseconds g_total{60000};

// Errors of the fetch go to the log, never to a box of their own.
struct QuietSink : ListSink {
    void setStatus(std::string_view) override {}
    void showMessage(const platform::MessageBoxRequest&) override {}
};

int digitValue(std::string_view line, size_t at) {
    if (at >= line.size())
        return 0;
    const unsigned char c = static_cast<unsigned char>(line[at]);
    return c >= '0' && c <= '9' ? c - '0' : c;
}

void box(const char* text, platform::Icon icon) {
    platform::ui().messageBox({text, kCaption, platform::Buttons::Ok, icon, false});
}

constexpr const char* kFailed = "Check for updates was not successfull! Try again later.";

} // namespace

int leadingNumber(std::string_view text) {
    const std::string s(text);
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

std::string installedVersionText() {
    std::string v = ruvutils::settings::textOf(ruvutils::settings::kCurrentVersion);
    if (v.size() > 128)
        v.resize(128);
    return v;
}

std::string updateBase() {
    std::string base = ruvutils::settings::textOf(ruvutils::settings::kUpdateSite);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

void setUpdateTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    g_connect = connect;
    g_total = total;
}

VersionFetch fetchNewestVersion() {
    VersionFetch f;
    const std::string base = updateBase();
    if (base.empty() || !base.starts_with("https://")) {
        ruvutils::logWrite("update check: no https update base configured; nothing fetched\n");
        return f;
    }
    QuietSink sink;
    CNyrSession session(&sink);
    session.showErrors = false;
    session.connectTimeout = g_connect;
    session.transferTimeout = g_total;
    session.maxBytes = kVersionFileMax;
    const std::string address = base + kVersionFilePath;
    if (!session.sendRequest(address) || session.lastStatus() != 200) {
        const std::string why = session.lastError()
                                    ? nyrErrorText(session.lastError())
                                    : "status " + std::to_string(session.lastStatus());
        ruvutils::logWrite("update check: %s failed: %s\n", address.c_str(), why.c_str());
        return f;
    }
    const std::string& body = session.response;
    const size_t end = body.find_first_of("\r\n");
    f.line = body.substr(0, end);
    f.newest = leadingNumber(f.line);
    f.downloaded = true;
    return f;
}

int versionMajor(std::string_view line) {
    return digitValue(line, 0);
}
int versionMinor(std::string_view line) {
    return digitValue(line, 2);
}

// --- CAboutDlg --------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(wxWindow* parent)
    : RuvDialog(parent, 107, "About Veltrane Mailvane Tessary 2005") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* head = new wxBoxSizer(wxHORIZONTAL);
    head->Add(new CLogoStatic(this, wxID_ANY), 0, wxRIGHT, 12);
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(new wxStaticText(this, wxID_ANY, "Veltrane Mailvane Tessary 2005"), 0, wxBOTTOM, 8);
    auto* line = new wxBoxSizer(wxHORIZONTAL);
    line->Add(new wxStaticText(this, wxID_ANY, "Version:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
              6);
    line->Add(new wxTextCtrl(this, kIdAboutVersion, "", wxDefaultPosition, wxSize(90, -1),
                             wxTE_READONLY));
    right->Add(line);
    head->Add(right, 1);
    top->Add(head, 0, wxEXPAND | wxALL, 10);
    auto* about = new wxStaticText(
        this, wxID_ANY,
        "Veltrane Mailvane keeps unwanted mail out of your inbox: mail from senders you have "
        "not approved waits in the quarantine until the sender answers a challenge or you "
        "approve it.");
    about->Wrap(420);
    top->Add(about, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* legal = new wxStaticText(
        this, wxID_ANY,
        "Warning: this program is protected by copyright law. Copying or distributing it, or "
        "any part of it, without permission may result in civil and criminal penalties.");
    legal->Wrap(420);
    top->Add(legal, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_HELP, "Help"), 0, wxRIGHT, 6);
    auto* exit = new wxButton(this, wxID_OK, "Exit");
    exit->SetDefault();
    row->Add(exit);
    top->Add(row, 0, wxEXPAND | wxALL, 10);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp("Introduction.html"); }, wxID_HELP);
    finish(top);
}

void CAboutDlg::writeControls() {
    const std::string v = installedVersionText();
    version_.clear();
    if (!v.empty()) {
        version_ += v[0];
        version_ += '.';
        if (v.size() > 1)
            version_ += v[1];
    }
    setText(kIdAboutVersion, version_);
}

// --- CCheckUpdateDlg --------------------------------------------------------------------------

CCheckUpdateDlg::CCheckUpdateDlg(wxWindow* parent)
    : RuvDialog(parent, 176, "Veltrane Mailvane Tessary 2005") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* check = new wxStaticBoxSizer(wxHORIZONTAL, this, "Check For Updates");
    check->Add(new wxStaticText(check->GetStaticBox(), wxID_ANY, "Status:"), 0,
               wxALIGN_CENTER_VERTICAL | wxALL, 6);
    check->Add(new wxTextCtrl(check->GetStaticBox(), kIdUpdateStatus, "", wxDefaultPosition,
                              wxSize(400, -1), wxTE_READONLY),
               1, wxEXPAND | wxALL, 6);
    top->Add(check, 0, wxEXPAND | wxALL, 10);
    auto* progress = new wxStaticBoxSizer(wxVERTICAL, this, "Progress");
    bar_ = new wxGauge(progress->GetStaticBox(), kIdUpdateProgress, 10, wxDefaultPosition,
                       wxSize(400, -1));
    progress->Add(bar_, 0, wxEXPAND | wxALL, 6);
    top->Add(progress, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    auto* next = new wxButton(this, kIdUpdateNext, "Next >");
    next->SetDefault();
    row->Add(next, 0, wxRIGHT, 6);
    row->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    top->Add(row, 0, wxEXPAND | wxALL, 10);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnNext(); }, kIdUpdateNext);
    finish(top);
}

void CCheckUpdateDlg::writeControls() {
    updateAvailable_ = 0;
    checkDone_ = 0;
    setStatus("Press Next to continue...");
}

void CCheckUpdateDlg::setStatus(const std::string& text) {
    setText(kIdUpdateStatus, text);
}

void CCheckUpdateDlg::setPosition(int position) {
    bar_->SetValue(position);
}

void CCheckUpdateDlg::PumpMessages() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!loop)
        return;
    while (loop->Pending())
        loop->Dispatch();
    loop->YieldFor(wxEVT_CATEGORY_UI);
}

void CCheckUpdateDlg::OnNext() {
    readControls();
    if (checkDone_) {
        if (updateAvailable_)
            platform::ui().openUrl(page_);
        EndModal(wxID_CANCEL);
        return;
    }
    // No second check while this one runs (its messages are pumped).
    enable(kIdUpdateNext, false);
    enable(wxID_CANCEL, false);
    RunUpdateCheck();
    enable(kIdUpdateNext, true);
    enable(wxID_CANCEL, updateAvailable_ != 0);
}

int CCheckUpdateDlg::RunUpdateCheck() {
    setPosition(0);
    setStatus("Gathering local version information...");
    PumpMessages();
    const int local = leadingNumber(installedVersionText());
    setPosition(5);
    setStatus("Connecting to server...");
    PumpMessages();
    const VersionFetch f = fetchNewestVersion();
    if (!f.downloaded) {
        box("Could not retrieve update status - Please try again later.",
            platform::Icon::Information);
        setStatus(kFailed);
        setPosition(10);
    } else {
        setStatus("Retrieving latest version information...");
        setPosition(6);
        if (f.newest != 0) {
            const std::string shown = std::to_string(versionMajor(f.line)) + "." +
                                      std::to_string(versionMinor(f.line)) + ") ";
            if (local < f.newest) {
                page_ = updateBase() + kDownloadPagePath;
                updateAvailable_ = 1;
                setStatus("Update Available!  (Version " + shown);
            } else {
                setStatus("You have the latest version!  (Version " + shown);
            }
            setPosition(10);
        } else {
            setStatus(kFailed);
            setPosition(10);
            box("Cannot determine current version", platform::Icon::Error);
        }
    }
    if (auto* next = dynamic_cast<wxButton*>(FindWindow(kIdUpdateNext)))
        next->SetLabel(updateAvailable_ ? "Install" : "Exit");
    checkDone_ = 1;
    Layout();
    return updateAvailable_;
}

// --- Openers ----------------------------------------------------------------------------------

int showAboutDialog() {
    CAboutDlg dialog(nullptr);
    dialog.ShowModal();
    return 1;
}

int showCheckUpdateDialog() {
    CCheckUpdateDlg dialog(nullptr);
    dialog.ShowModal();
    return dialog.updateAvailable() ? 1 : 0;
}

int silentUpdateCheck(std::string& page) {
    const int local = leadingNumber(installedVersionText());
    const VersionFetch f = fetchNewestVersion();
    if (!f.downloaded || f.newest == 0)
        return kSilentFailed;
    if (local < f.newest) {
        page = updateBase() + kDownloadPagePath;
        platform::ui().openUrl(page);
        return kSilentUpdateOpened;
    }
    return kSilentCurrent;
}

} // namespace ruvgui
