// wx_ui - message boxes, file choosers, URLs, help, sound and progress drawn with wx.
#include "dialogs/wx_ui.h"

#include <cstdlib>
#include <unistd.h>

#include <wx/filedlg.h>
#include <wx/msgdlg.h> // before the generic box, which it declares the base of

#include <wx/generic/msgdlgg.h>

#include "dialogs/dialog_base.h"
#include "dialogs/progress.h"
#include "platform/log.h"
#include "platform/process.h"

namespace ruvgui {
namespace {

long styleOf(const platform::MessageBoxRequest& r) {
    long style = wxCENTRE;
    switch (r.buttons) {
    case platform::Buttons::Ok:
        style |= wxOK;
        break;
    case platform::Buttons::OkCancel:
        style |= wxOK | wxCANCEL;
        break;
    case platform::Buttons::YesNo:
        style |= wxYES_NO;
        break;
    case platform::Buttons::YesNoCancel:
        style |= wxYES_NO | wxCANCEL;
        break;
    case platform::Buttons::RetryCancel:
        style |= wxOK | wxCANCEL; // labelled Retry below
        break;
    }
    switch (r.icon) {
    case platform::Icon::None:
        // No icon flag at all: the generic box shows none. (wxICON_NONE would make it ask
        // the art provider for a "none" icon, which asserts.)
        break;
    case platform::Icon::Information:
        style |= wxICON_INFORMATION;
        break;
    case platform::Icon::Warning:
        style |= wxICON_EXCLAMATION;
        break;
    case platform::Icon::Error:
        style |= wxICON_ERROR;
        break;
    case platform::Icon::Question:
        style |= wxICON_QUESTION;
        break;
    }
    if (r.systemModal)
        style |= wxSTAY_ON_TOP;
    return style;
}

platform::Answer answerOf(const platform::MessageBoxRequest& r, int code) {
    switch (code) {
    case wxID_OK:
        return r.buttons == platform::Buttons::RetryCancel ? platform::Answer::Retry
                                                           : platform::Answer::Ok;
    case wxID_YES:
        return platform::Answer::Yes;
    case wxID_NO:
        return platform::Answer::No;
    default:
        // Closing the box: what its escape button means.
        if (r.buttons == platform::Buttons::Ok)
            return platform::Answer::Ok;
        if (r.buttons == platform::Buttons::YesNo)
            return platform::Answer::No;
        return platform::Answer::Cancel;
    }
}

} // namespace

platform::Answer messageBox(wxWindow* parent, const platform::MessageBoxRequest& r) {
    const wxString caption = r.caption.empty() ? wxString(kCaption) : fromBytes(r.caption);
    wxGenericMessageDialog box(parent, fromBytes(r.text), caption, styleOf(r));
    if (r.buttons == platform::Buttons::RetryCancel)
        box.SetOKCancelLabels("&Retry", wxID_CANCEL);
    // Wide enough for the whole caption beside the frame's buttons (the box is laid out
    // for its text only, when it is shown).
    box.Bind(wxEVT_INIT_DIALOG, [&box](wxInitDialogEvent& e) {
        e.Skip();
        wxFont bold = box.GetFont();
        bold.MakeBold();
        int titleWidth = 0;
        box.GetTextExtent(box.GetTitle(), &titleWidth, nullptr, nullptr, nullptr, &bold);
        if (box.GetSize().x < titleWidth + 120) {
            box.SetSize(titleWidth + 120, box.GetSize().y);
            box.CentreOnParent();
        }
    });
    return answerOf(r, box.ShowModal());
}

std::string urlOpenerPath() {
    const char* o = std::getenv("RUV_XDG_OPEN");
    if (o && o[0] == '/')
        return o;
    return "/usr/bin/xdg-open";
}

void WxUi::Closer::operator()(ProgressDialog* d) const {
    d->Destroy();
}

WxUi::WxUi() = default;
WxUi::~WxUi() = default;

platform::Answer WxUi::messageBox(const platform::MessageBoxRequest& request) {
    return ruvgui::messageBox(nullptr, request);
}

void installWxUi() {
    platform::setUi(std::make_unique<WxUi>());
}

std::optional<std::string> WxUi::chooseFile(const platform::FileChooserRequest& r) {
    long style = r.save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    wxFileDialog d(
        nullptr, fromBytes(r.title), fromBytes(r.folder), fromBytes(r.defaultName),
        r.filter.empty() ? wxString(wxFileSelectorDefaultWildcardStr) : fromBytes(r.filter), style);
    if (d.ShowModal() != wxID_OK)
        return std::nullopt;
    return toBytes(d.GetPath());
}

bool WxUi::openUrl(const std::string& url) {
    // Only web and mail addresses: a path or an option would make the opener start a program.
    const bool known = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
                       url.rfind("mailto:", 0) == 0;
    if (!known) {
        platform::reportError("openUrl: not a web or mail address: " + platform::shown(url));
        return false;
    }
    platform::SpawnOptions o;
    o.program = urlOpenerPath();
    o.args = {o.program, url};
    o.newSession = true;
    auto child = platform::spawnProcess(o);
    if (!child) {
        platform::reportError("openUrl: cannot start " + o.program);
        return false;
    }
    child->detach();
    return true;
}

void WxUi::showHelp(const std::string& topic) {
    nyrHelp(topic);
}

void WxUi::playSound(const std::string& path) {
    for (const char* player : {"/usr/bin/paplay", "/usr/bin/aplay"}) {
        if (::access(player, X_OK) != 0)
            continue;
        platform::SpawnOptions o;
        o.program = player;
        o.args = {player, path};
        o.newSession = true;
        if (auto child = platform::spawnProcess(o)) {
            child->detach();
            return;
        }
    }
    wxBell();
}

void WxUi::progress(const platform::ProgressUpdate& u) {
    using Kind = platform::ProgressUpdate::Kind;
    switch (u.kind) {
    case Kind::Begin:
        progress_.reset(new ProgressDialog);
        progress_->setMax(u.maximum > 0 ? u.maximum : 100);
        progress_->Show();
        break;
    case Kind::Step:
        if (progress_)
            progress_->step();
        break;
    case Kind::Status:
        if (progress_)
            progress_->setStatus(u.status);
        break;
    case Kind::End:
        progress_.reset();
        break;
    }
}

} // namespace ruvgui
