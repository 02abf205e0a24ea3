// help - the help book at a topic, found through HKLM "RUV Users Guide".
#include "dialogs/help.h"

#include <memory>
#include <mutex>

#include <wx/fileconf.h>
#include <wx/html/helpctrl.h>
#include <wx/sstream.h>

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

// The process's help viewer: made on first use, one book at a time. It is never destroyed
// (its window may outlive any owner of ours; the toolkit closes it at exit).
struct Viewer {
    wxHtmlHelpController* controller = nullptr;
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
        // The window's first size and the contents pane wide enough for the topics' titles
        // (kept in memory only: nothing of the viewer is written to disk).
        static wxFileConfig* layout = [] {
            wxStringInputStream in("[help]\nhcX=80\nhcY=60\nhcW=900\nhcH=560\nhcSashPos=300\n"
                                   "hcNavigPanel=1\n");
            return new wxFileConfig(in);
        }();
        c->UseConfig(layout, "/help");
        wxLogNull quiet; // a missing or broken book is not reported
        if (!c->AddBook(wxFileName(fromBytes(buffer)), false))
            return;
        if (v.controller)
            v.controller->Quit();
        v.controller = c.release();
        v.book = buffer;
    }
    wxLogNull quiet;
    v.controller->Display(fromBytes(std::string(topic)));
}

wxHtmlHelpController* helpViewer() {
    return viewer().controller;
}

} // namespace ruvgui
