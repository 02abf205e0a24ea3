// dialog_host - the tray program's server of what the engine's processes ask of it
// (dialogs/client/request_server.h): DialogHost opens the account, SMTP and SMTP error
// dialogs and message boxes, keeps the progress indicators (tray icons, or the progress
// window) and writes status lines to the status window and turns its tab, every call on
// the GUI thread (the server posts its tasks with the application's CallAfter).
//
// A dialog whose asker gives up (its wait ran out, or it ended) is closed as if Cancel was
// pressed, together with any dialog it opened in turn.
//
// The tray program runs one host; tests run it in-process. Only one host serves a user at
// a time: start() says when another one already does. GUI thread only; wx must be up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <wx/weakref.h>

#include "dialogs/client/request_server.h"
#include "dialogs/progress.h"
#include "dialogs/ruvgui.h"
#include "dialogs/status_window.h"
#include "dialogs/tray_icon.h"

namespace ruvgui {

class RUVGUI_EXPORT DialogHost : public client::RequestHandler {
public:
    enum class StartResult {
        Serving,    // this host serves (also when it did already)
        OtherHost,  // another host serves this user: nothing started
        Failed,     // the socket could not be had (logged)
    };

    DialogHost();
    ~DialogHost() override; // stops serving, closes the progress windows

    StartResult start(client::RequestServer::Options options = client::RequestServer::Options());
    void stop();
    bool serving() const { return server_ != nullptr; }

    // What the host shows (tests, and the tray program's own menu).
    ProgressIndicators& indicators() { return indicators_; }
    StatusWindowHost& statusWindow() { return status_; }
    // The run's progress window (dialog form), or null.
    ProgressDialog* progressDialog(uint64_t id) const;

    // RequestHandler.
    int emailConfigDialog(ruvutils::EmailAccount& account,
                          const client::RequestContext& context) override;
    int smtpConfigDialog(ruvutils::EmailAccount& account,
                         const client::RequestContext& context) override;
    int smtpErrorDialog(const std::string& detail,
                        const client::RequestContext& context) override;
    platform::Answer messageBox(const platform::MessageBoxRequest& request,
                                const client::RequestContext& context) override;
    void progressBegin(uint64_t id, const client::ProgressStart& start) override;
    void progressTitle(uint64_t id, const std::string& title) override;
    void progressStatus(uint64_t id, const std::string& text) override;
    void progressMax(uint64_t id, int max) override;
    void progressStep(uint64_t id) override;
    void progressEnd(uint64_t id) override;
    void statusOpen() override;
    void statusLine(const std::string& line) override;
    void statusTab(int tab) override;

private:
    std::unique_ptr<client::RequestServer> server_;
    ProgressIndicators indicators_;
    std::map<uint64_t, wxWeakRef<ProgressDialog>> windows_; // the dialog-form indicators
    StatusWindowHost status_;
};

} // namespace ruvgui
