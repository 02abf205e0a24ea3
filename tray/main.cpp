// main - Ruv32: the tray and configuration program.
#include <optional>
#include <string>

#include <wx/app.h>

#include "dialogs/wx_leak_suppressions.h"
#include "ruvutils/log.h"
#include "tray/desktop.h"
#include "tray/ruv32_app.h"

int main(int argc, char** argv) {
    // Without a display the toolkit cannot start: say so before it tries.
    if (const std::string reason = tray::noDesktopReason(); !reason.empty())
        return tray::refuseWithoutDesktop(reason);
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
