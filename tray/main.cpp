// main - Ruv32: the tray and configuration program.
#include <optional>

#include <wx/app.h>

#include "ruvutils/log.h"
#include "tray/ruv32_app.h"

// In the sanitizer build: what the toolkit's libraries leave allocated at exit is theirs.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libdbus-1.so\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libgio-2.0.so\n"
           "leak:libatk\n"
           "leak:libX11.so\n"
           "leak:libxkbcommon\n"
           "leak:libepoxy\n"
           "leak:libgdk_pixbuf\n";
}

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
