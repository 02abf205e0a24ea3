// help - the help book at a topic, found through HKLM "RUV Users Guide".
#include "dialogs/help.h"

#include <memory>
#include <mutex>

#include <wx/html/helpctrl.h>

#include "dialogs/dialog_base.h"
#include "dialogs/wx_ui.h"
#include "platform/registry.h"
#include "ruvutils/settings_catalog.h"

namespace ruvgui {
namespace {

namespace rs = ruvutils::settings;

std::mutex& pathLock() {
    static std::mutex m;
    return m;
}

std::string& storedPath() {
    static std::string p;
    return p;
}

void stopBox(const char* text) {
    messageBox(nullptr, {text, kCaption, platform::Buttons::Ok, platform::Icon::Error, false});
}

// The help viewer of the process: made on first use, one book at a time.
struct Viewer {
    std::unique_ptr<wxHtmlHelpController> controller;
    std::string book;
};

Viewer& viewer() {
    static Viewer v;
    return v;
}

} // namespace

void setHelpPath(std::string_view path) {
    std::lock_guard<std::mutex> g(pathLock());
    storedPath().assign(path);
}

std::string helpPath() {
    std::lock_guard<std::mutex> g(pathLock());
    return storedPath();
}

void nyrHelp(std::string_view topic) {
    platform::RegKey key;
    if (key.open(rs::kUsersGuide.hive, rs::kUsersGuide.key, platform::RegAccess::All) !=
            platform::kRegSuccess &&
        key.open(rs::kUsersGuide.hive, rs::kUsersGuide.key, platform::RegAccess::Read) !=
            platform::kRegSuccess) {
        stopBox("Cannot Find location of Help File!");
        return;
    }
    char buffer[260];
    if (key.getStringInto(rs::kUsersGuide.value, buffer, sizeof buffer) != platform::kRegSuccess) {
        stopBox("Cannot Read location of Help File!");
        return;
    }
    key.close();

    // Whatever goes wrong from here shows nothing, as a help engine that cannot load.
    Viewer& v = viewer();
    if (!v.controller || v.book != buffer) {
        auto c = std::make_unique<wxHtmlHelpController>(wxHF_DEFAULT_STYLE);
        wxLogNull quiet; // a missing or broken book is not reported
        if (!c->AddBook(wxFileName(fromBytes(buffer)), false))
            return;
        v.controller = std::move(c);
        v.book = buffer;
    }
    wxLogNull quiet;
    v.controller->Display(fromBytes(std::string(topic)));
}

wxHtmlHelpController* helpViewer() { return viewer().controller.get(); }

} // namespace ruvgui
