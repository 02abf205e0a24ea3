// ruvinit_host - a small program that does what the tray program does with the set-up: it
// runs a wx application, loads libRuvInit.so by path and calls NyrInitialize on its GUI
// thread. The tests start it as a child process.
//
//   ruvinit_host LIBRARY      exit code 0 after NyrInitialize returned 1, 2 when the
//                             library or its export cannot be had, 3 for another result
#include <cstdio>
#include <dlfcn.h>

#include <wx/app.h>
#include <wx/init.h>

namespace {

class HostApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ruvinit_host LIBRARY\n");
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "ruvinit_host: %s\n", ::dlerror());
        return 2;
    }
    using Initialize = int (*)();
    auto initialize = reinterpret_cast<Initialize>(::dlsym(library, "NyrInitialize"));
    if (!initialize) {
        std::fprintf(stderr, "ruvinit_host: no NyrInitialize\n");
        return 2;
    }
    wxApp::SetInstance(new HostApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "ruvinit_host: wx cannot start\n");
        return 2;
    }
    const int result = initialize();
    std::printf("NyrInitialize returned %d\n", result);
    std::fflush(stdout);
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result == 1 ? 0 : 3;
}
