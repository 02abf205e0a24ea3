// main - Ruv32: the tray and configuration program.
#include <optional>

#include <wx/app.h>

#include "dialogs/wx_leak_suppressions.h"
#include "ruvutils/log.h"
#include "tray/ruv32_app.h"

int main(int argc, char** argv) {
    const bool quiet = tray::isQuietStart(argc, argv);
    std::optional<platform::EndpointReceiver> receiver;
    switch (tray::claimInstance(quiet, receiver)) {
    case tray::InstanceResult::Other:
        return 0;
    case tray::InstanceResult::Failed:
        return 1;
    case tray::InstanceResult::First:
        break;
    }
    wxApp::SetInstance(new tray::CRuv32App(std::move(*receiver), quiet));
    return wxEntry(argc, argv);
}
