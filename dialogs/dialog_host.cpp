#include "dialogs/dialog_host.h"

#include <atomic>
#include <set>
#include <vector>

#include <wx/app.h>
#include <wx/dialog.h>

#include "dialogs/dialog_base.h"
#include "dialogs/wx_ui.h"
#include "ruvutils/log.h"

namespace ruvgui {

namespace {

// The windows a dialog request found open, and whether its dialog still runs.
struct OpenRequest {
    std::set<wxWindow*> before;
    std::atomic<bool> open{true};
};

// Ends, newest first, the modal dialogs that opened after the request began.
void endOpened(const OpenRequest& request) {
    if (!request.open)
        return;
    std::vector<wxDialog*> ours;
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = wxDynamicCast(w, wxDialog);
            d && d->IsModal() && request.before.count(w) == 0)
            ours.push_back(d);
    for (auto it = ours.rbegin(); it != ours.rend(); ++it)
        (*it)->EndModal(wxID_CANCEL);
}

// Runs open (which shows a dialog modally) so that the asker's going away closes what it
// opened; cancel is the answer when the asker has gone before anything opened.
template <class R, class F> R runRequest(const client::RequestContext& context, R cancel, F open) {
    if (context.abandoned())
        return cancel;
    auto request = std::make_shared<OpenRequest>();
    for (wxWindow* w : wxTopLevelWindows)
        request->before.insert(w);
    context.onAbandoned([request] {
        if (wxTheApp)
            wxTheApp->CallAfter([request] { endOpened(*request); });
    });
    R result = open();
    request->open = false;
    return result;
}

} // namespace

DialogHost::DialogHost() = default;

DialogHost::~DialogHost() {
    stop();
    for (auto& [id, window] : windows_)
        if (window)
            window->Destroy();
}

DialogHost::StartResult DialogHost::start(client::RequestServer::Options options) {
    if (server_)
        return StartResult::Serving;
    platform::RequestListener::Error error = platform::RequestListener::Error::None;
    server_ = client::RequestServer::start(
        *this,
        [](std::function<void()> task) {
            if (wxTheApp)
                wxTheApp->CallAfter(std::move(task));
        },
        std::move(options), &error);
    if (server_)
        return StartResult::Serving;
    if (error == platform::RequestListener::Error::InUse) {
        ruvutils::logWrite("Another dialog host already serves this user: not started\n");
        return StartResult::OtherHost;
    }
    ruvutils::logWrite("The dialog host could not open its request socket\n");
    return StartResult::Failed;
}

void DialogHost::stop() {
    server_.reset();
}

ProgressDialog* DialogHost::progressDialog(uint64_t id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

int DialogHost::emailConfigDialog(ruvutils::EmailAccount& account,
                                  const client::RequestContext& context) {
    return runRequest(context, 0, [&] { return showEmailConfigDialog(account); });
}

int DialogHost::smtpConfigDialog(ruvutils::EmailAccount& account,
                                 const client::RequestContext& context) {
    return runRequest(context, 0, [&] { return showSMTPConfigDialog(&account); });
}

int DialogHost::smtpErrorDialog(const std::string& detail, const client::RequestContext& context) {
    return runRequest(context, 2, [&] { return showSMTPErrorDialog(detail); });
}

platform::Answer DialogHost::messageBox(const platform::MessageBoxRequest& request,
                                        const client::RequestContext& context) {
    return runRequest(context, platform::headlessAnswer(request.buttons),
                      [&] { return ruvgui::messageBox(nullptr, request); });
}

void DialogHost::progressBegin(uint64_t id, const client::ProgressStart& start) {
    progressEnd(id); // an id begins once; a stale one goes
    if (start.dialogMode) {
        auto* window = new ProgressDialog();
        window->Show();
        windows_[id] = window;
    } else {
        indicators_.begin(id, "", start.balloons);
    }
}

void DialogHost::progressTitle(uint64_t id, const std::string& title) {
    // The title is the balloons'; the progress window keeps its own caption.
    if (TrayIcon* icon = indicators_.icon(id))
        icon->setBalloonTitle(title);
}

void DialogHost::progressStatus(uint64_t id, const std::string& text) {
    if (ProgressDialog* window = progressDialog(id))
        window->setStatus(text);
    else
        indicators_.status(id, text);
}

void DialogHost::progressMax(uint64_t id, int max) {
    if (ProgressDialog* window = progressDialog(id))
        window->setMax(max);
}

void DialogHost::progressStep(uint64_t id) {
    if (ProgressDialog* window = progressDialog(id))
        window->step();
    else
        indicators_.step(id);
}

void DialogHost::progressEnd(uint64_t id) {
    if (auto it = windows_.find(id); it != windows_.end()) {
        if (it->second)
            it->second->Destroy();
        windows_.erase(it);
    }
    indicators_.end(id);
}

void DialogHost::statusOpen() {
    status_.show();
}

void DialogHost::statusLine(const std::string& line) {
    status_.activityLog(line);
}

void DialogHost::statusTab(int tab) {
    status_.selectTab(tab);
}

} // namespace ruvgui
