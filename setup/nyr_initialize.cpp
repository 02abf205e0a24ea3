// nyr_initialize - the library's one export: the tray program calls NyrInitialize() on its
// GUI thread, inside its own wx application, while the stored passcode is empty.
#include "setup/nyr_initialize.h"

#include <memory>

#include <wx/app.h>
#include <wx/thread.h>

#include "dialogs/wx_ui.h"
#include "platform/ui.h"
#include "ruvutils/log.h"
#include "setup/setup.h"

extern "C" RUVINIT_EXPORT int NyrInitialize() noexcept {
    try {
        // No second application object: the caller's runs the pages' modal loops.
        if (!wxTheApp || !wxIsMainThread()) {
            ruvutils::logWrite("Setup: NyrInitialize needs the caller's wx application and its "
                               "GUI thread; nothing done\n");
            return 1;
        }
        // The services this library's own code asks for (the import's file chooser) are the
        // wx ones while the wizard runs.
        std::unique_ptr<platform::UiServices> before =
            platform::setUi(std::make_unique<ruvgui::WxUi>());
        ruvinit::RunSetupWizard(ruvinit::setupApp(), wxTheApp->GetTopWindow());
        platform::setUi(std::move(before));
    } catch (const std::exception& e) {
        ruvutils::logWrite("Setup: the wizard ended on an error: %s\n", e.what());
    } catch (...) {
        ruvutils::logWrite("Setup: the wizard ended on an error\n");
    }
    return 1;
}
