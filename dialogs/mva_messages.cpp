// mva_messages - the alert-template chooser and its preview.
#include "dialogs/mva_messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "dialogs/help.h"
#include "dialogs/safe_viewer.h"
#include "dialogs/wx_ui.h"
#include "engine/challenge/alert_mail.h"
#include "engine/challenge/passcode_image.h"
#include "platform/unique_fd.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/account.h"
#include "ruvutils/log.h"
#include "ruvutils/text.h"

using namespace ruvutils;
using namespace ruvadb;

namespace ruvgui {

namespace {

constexpr std::string_view kTemplateSuffix = ".mhtml";

void exclamation(wxWindow* owner, const std::string& text) {
    messageBox(owner, {text, kCaption, platform::Buttons::Ok, platform::Icon::Warning, false});
}

// The template names of the folder: regular files whose names end in ".mhtml", cut at the
// first ".mhtml", safe as names, sorted.
std::vector<std::string> listTemplates(const std::string& folder) {
    std::vector<std::string> names;
    if (folder.empty())
        return names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string file = e->d_name;
        if (file.size() <= kTemplateSuffix.size() ||
            file.compare(file.size() - kTemplateSuffix.size(), kTemplateSuffix.size(),
                         kTemplateSuffix) != 0 ||
            !engine::isSafeTemplateName(file))
            continue;
        struct stat st {};
        if (::stat((folder + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::string name = file.substr(0, file.find(kTemplateSuffix));
        // The preview file an older installation wrote beside the templates is none.
        if (name.empty() || equalsNoCase(name, "mvadisplay"))
            continue;
        if (names.size() < 1000 && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return lowerCopy(a) < lowerCopy(b);
    });
    return names;
}

} // namespace

std::string fillPreviewTokens(std::string_view text, const PreviewValues& values) {
    const std::array<std::pair<std::string_view, std::string_view>, 4> tokens = {{
        {engine::kTokenUserName, values.userName},
        {engine::kTokenUserEmail, values.userEmail},
        {engine::kTokenSentrelToken, engine::kRfaMarker},
        {engine::kTokenPasscodeImage, values.passcodeImage},
    }};
    std::string out;
    out.reserve(text.size() + values.passcodeImage.size());
    size_t i = 0;
    while (i < text.size()) {
        for (const auto& [token, value] : tokens)
            if (text.size() - i > token.size() && text.substr(i, token.size()) == token) {
                out += value;
                i += token.size();
            }
        if (i < text.size())
            out += text[i++];
    }
    return out;
}

PreviewValues previewAccount() {
    PreviewValues values;
    EmailAccountSet set;
    if (!loadAccountSet(set) || set.accounts.empty())
        return values;
    std::string current;
    CSentrelAdb adb;
    if (adb.getCurrentAccount(current) != ADB_SUCCESS)
        current.clear();
    const EmailAccount* chosen = nullptr;
    for (const EmailAccount& a : set)
        if (toCs(a.accountName) == current) {
            chosen = &a;
            break;
        }
    if (!chosen || chosen->displayName.empty())
        chosen = &set.accounts.front();
    values.userName = toCs(chosen->displayName);
    values.userEmail = toCs(chosen->emailAddress);
    return values;
}

std::string previewPasscodeImage(std::string_view passcode) {
    if (passcode.empty())
        return std::string();
    engine::PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    std::vector<uint8_t> gif;
    if (!image.drawText(passcode) || !image.encode(gif))
        return std::string();
    return base64Encode(std::string_view(reinterpret_cast<const char*>(gif.data()), gif.size()));
}

MVAMessagesDialog::MVAMessagesDialog(wxWindow* parent) : RuvDialog(parent, 165, kMvaDialogTitle) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "Select Mailvane Alert Message:"), 0,
             wxLEFT | wxRIGHT | wxTOP, 10);
    list_ =
        new wxChoice(this, kIdMvaList, wxDefaultPosition, wxSize(320, -1), 0, nullptr, wxCB_SORT);
    top->Add(list_, 0, wxLEFT | wxRIGHT | wxTOP, 10);
    auto* contents = new wxStaticBoxSizer(wxVERTICAL, this, "Mailvane Alert Message Contents");
    viewer_ = new SafeViewer(contents->GetStaticBox(), kIdSafeViewer, wxDefaultPosition,
                             wxSize(560, 380));
    contents->Add(viewer_, 1, wxEXPAND | wxALL, 6);
    top->Add(contents, 1, wxEXPAND | wxALL, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxButton(this, kIdMvaHelp, "&Help"));
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0, wxRIGHT, 6);
    auto* ok = new wxButton(this, wxID_OK, "&OK");
    ok->SetDefault();
    row->Add(ok);
    top->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    finish(top);

    std::string program;
    if (CSentrelAdb::getProgramLocation(program) == ADB_SUCCESS && !program.empty())
        folder_ = program + "/MVA";

    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent&) { previewSelected(); }, kIdMvaList);
    Bind(
        wxEVT_BUTTON, [](wxCommandEvent&) { nyrHelp(kMvaHelpTopic); }, kIdMvaHelp);
    Bind(wxEVT_HELP, [](wxHelpEvent&) { nyrHelp(kMvaHelpTopic); });
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); }, wxID_OK);
}

std::vector<std::string> MVAMessagesDialog::names() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < list_->GetCount(); ++i)
        out.push_back(toBytes(list_->GetString(i)));
    return out;
}

std::string MVAMessagesDialog::selectedName() const {
    const int at = list_->GetSelection();
    return at == wxNOT_FOUND ? std::string() : toBytes(list_->GetString(static_cast<unsigned>(at)));
}

std::string MVAMessagesDialog::templatePath(const std::string& name) const {
    return folder_ + "/" + name + std::string(kTemplateSuffix);
}

void MVAMessagesDialog::writeControls() {
    loadList();
    std::string stored;
    CSentrelAdb adb;
    if (adb.getMVAMessageFile(stored) != ADB_SUCCESS)
        stored.clear();
    if (stored.empty()) {
        if (list_->GetCount() > 0) {
            list_->SetSelection(0);
            previewSelected();
        }
        return;
    }
    // A stored choice names a template only as a bare name of the listing.
    if (!engine::isSafeTemplateName(stored)) {
        logWrite("Stored MVA Message File name refused: not a file of MVA\n");
        return;
    }
    const std::string name = stored.substr(0, stored.find(kTemplateSuffix));
    int match = wxNOT_FOUND;
    for (unsigned i = 0; i < list_->GetCount() && match == wxNOT_FOUND; ++i)
        if (equalsNoCase(toBytes(list_->GetString(i)), name))
            match = static_cast<int>(i);
    for (unsigned i = 0; i < list_->GetCount() && match == wxNOT_FOUND && !name.empty(); ++i)
        if (startsWithNoCase(toBytes(list_->GetString(i)), name))
            match = static_cast<int>(i);
    if (match == wxNOT_FOUND)
        return; // the stored template is gone: nothing selected, nothing shown
    list_->SetSelection(match);
    previewSelected();
}

void MVAMessagesDialog::loadList() {
    list_->Clear();
    for (const std::string& name : listTemplates(folder_))
        list_->Append(fromBytes(name));
    if (list_->GetCount() == 0)
        exclamation(this, "Failed finding any MVA Messages to Display");
}

void MVAMessagesDialog::previewSelected() {
    const std::string name = selectedName();
    if (!name.empty())
        createDisplayMessage(templatePath(name));
}

int MVAMessagesDialog::createDisplayMessage(const std::string& path) {
    std::string passcode;
    CSentrelAdb adb;
    if (adb.GetPassword(passcode) != ADB_SUCCESS)
        passcode.clear();
    PreviewValues values;
    values.passcodeImage = previewPasscodeImage(passcode);

    // O_NONBLOCK: a FIFO in a template's place must not hold the window.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        char text[600];
        std::snprintf(text, sizeof text, "Failed opening %s MVA Message File - %d", path.c_str(),
                      errno);
        exclamation(this, text);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > engine::kMaxAlertTemplateBytes)
        return 0;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0; // cannot be read whole
        got += static_cast<size_t>(n);
    }
    const PreviewValues account = previewAccount();
    values.userName = account.userName;
    values.userEmail = account.userEmail;
    preview_ = fillPreviewTokens(text, values);
    viewer_->showMimeMessage(preview_, false);
    return 1;
}

void MVAMessagesDialog::onOk() {
    const std::string name = selectedName();
    if (!name.empty()) {
        CSentrelAdb adb;
        if (adb.setMVAMessageFile(name + std::string(kTemplateSuffix)) != ADB_SUCCESS)
            logWrite("The chosen MVA Message File could not be stored\n");
    }
    EndModal(wxID_OK);
}

int showMVAMessagesDialog() {
    MVAMessagesDialog dialog(nullptr);
    return dialog.ShowModal() == wxID_OK ? 1 : 0;
}

} // namespace ruvgui
