// ruv32_app - CRuv32App: the tray program's start-up.
//
// Single instance: binding the main window's endpoint (class "#32770", title "Veltrane
// Mailvane Tessary 2005 Main Configuration"; platform/endpoint.h) is the guard. When another
// process holds it, an ordinary start posts it the Configure command (WM_COMMAND 32771) and
// a quiet one posts nothing; both end with code 0. A first argument of exactly "-q" makes a
// quiet start; "-Q", "/q" or "-q" followed by more text in the same argument do not.
//
// The one that runs shows the main window, watches the endpoint from the GUI loop
// (modal loops included), and hosts the dialogs the engine's processes ask for (DialogHost).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <wx/app.h>

#include "platform/endpoint.h"

namespace ruvgui {
class DialogHost;
}

namespace tray {

class CMainConfigDlg;
class EndpointWatch;

// What the first argument asks for.
bool isQuietStart(int argc, char** argv);

enum class InstanceResult { First, Other, Failed };

// Binds the guard; Other after posting Configure (ordinary start) or nothing (quiet).
InstanceResult claimInstance(bool quiet, std::optional<platform::EndpointReceiver>& receiver);

class CRuv32App : public wxApp {
public:
    // The endpoint bound by main() before the toolkit starts.
    CRuv32App(platform::EndpointReceiver receiver, bool quiet);
    ~CRuv32App() override;
    bool OnInit() override;
    int OnExit() override;

private:
    platform::EndpointReceiver receiver_;
    bool quiet_;
    CMainConfigDlg* dialog_ = nullptr;
    std::unique_ptr<EndpointWatch> watch_;
    std::unique_ptr<ruvgui::DialogHost> host_;
};

} // namespace tray
