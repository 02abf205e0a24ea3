// ruv32_app - start-up, the single-instance guard and the application object.
#include "tray/ruv32_app.h"

#include <cstring>

#include "dialogs/dialog_host.h"
#include "dialogs/ruvgui.h"
#include "dialogs/wx_ui.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "ruvutils/log.h"
#include "tray/commands.h"
#include "tray/endpoint_watch.h"
#include "tray/main_config_dlg.h"

using ruvutils::logWrite;

namespace tray {

bool isQuietStart(int argc, char** argv) {
    return argc > 1 && argv[1] && std::strcmp(argv[1], "-q") == 0;
}

InstanceResult claimInstance(bool quiet, std::optional<platform::EndpointReceiver>& receiver) {
    platform::EndpointReceiver::Error error = platform::EndpointReceiver::Error::None;
    receiver = platform::EndpointReceiver::bind(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle,
                                                &error);
    if (receiver)
        return InstanceResult::First;
    if (error == platform::EndpointReceiver::Error::InUse) {
        if (!quiet && !platform::postMessage(ruvgui::kMainWindowClass, ruvgui::kMainWindowTitle,
                                             kWmCommand, kCmdConfigure, 0))
            logWrite("The running tray program did not take the Configure command\n");
        return InstanceResult::Other;
    }
    logWrite("The main window's endpoint cannot be had: not started\n");
    return InstanceResult::Failed;
}

CRuv32App::CRuv32App(platform::EndpointReceiver receiver, bool quiet)
    : receiver_(std::move(receiver)), quiet_(quiet) {}

CRuv32App::~CRuv32App() = default;

bool CRuv32App::OnInit() {
    SetAppName(kAppName);
    SetAppDisplayName(kAppName);
    wxInitAllImageHandlers();
    platform::setUi(std::make_unique<ruvgui::WxUi>());
    ruvgui::installWxUi(); // the dialogs' own (in libRuvGUI.so)
    ruvgui::setHelpPath(platform::joinPath(platform::programDir(), "help"));

    dialog_ = new CMainConfigDlg(TrayServices::product());
    dialog_->setQuietStart(quiet_);
    watch_ = std::make_unique<EndpointWatch>(receiver_, [this](const platform::EndpointMessage& m) {
        if (dialog_)
            dialog_->onWindowMessage(m.message, m.wParam, m.lParam);
    });
    host_ = std::make_unique<ruvgui::DialogHost>();
    host_->start();
    dialog_->OnInitDialog();
    // An ordinary start shows the window; a quiet one (the session's autostart) keeps it in
    // the tray.
    if (!quiet_)
        dialog_->Show();
    return true;
}

int CRuv32App::OnExit() {
    watch_.reset();
    if (host_)
        host_->stop();
    host_.reset();
    if (dialog_) {
        dialog_->Destroy();
        dialog_ = nullptr;
    }
    return wxApp::OnExit();
}

} // namespace tray
