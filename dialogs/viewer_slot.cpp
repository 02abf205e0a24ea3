// viewer_slot - the message viewer of the quarantine window and the review popup.
#include "dialogs/viewer_slot.h"

#include <sys/stat.h>

#include <wx/html/htmlwin.h>

#include "dialogs/dialog_base.h"
#include "engine/session/message_store.h"
#include "platform/paths.h"
#include "ruvadb/ruvadb.h"
#include "ruvutils/datapaths.h"

namespace ruvgui {
namespace {

// Shows what it is given and goes nowhere: no link is followed, nothing is loaded.
class PlainViewer : public wxHtmlWindow {
public:
    PlainViewer(wxWindow* parent, int id, const wxSize& size)
        : wxHtmlWindow(parent, id, wxDefaultPosition, size) {}
    void OnLinkClicked(const wxHtmlLinkInfo&) override {}
    wxHtmlOpeningStatus OnOpeningURL(wxHtmlURLType, const wxString&, wxString*) const override {
        return wxHTML_BLOCK;
    }
};

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text)
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\r':
            break;
        default:
            out += c;
        }
    return out;
}

bool regularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

wxWindow* makeMessageViewer(wxWindow* parent, int id, const wxSize& size) {
    return new PlainViewer(parent, id, size);
}

void viewerShowMessage(wxWindow* viewer, const std::string& accountName, const std::string& uid) {
    auto* html = dynamic_cast<wxHtmlWindow*>(viewer);
    if (!html)
        return;
    const std::string path = ruvutils::cacheFilePath(ruvutils::toCi(accountName), uid);
    auto head = path.empty() ? std::nullopt : engine::readCacheFileHead(path, 256 * 1024);
    if (!head) {
        html->SetPage("<html><body></body></html>");
        return;
    }
    html->SetPage("<html><body><pre>" + fromBytes(escaped(*head)) + "</pre></body></html>");
}

void viewerShowPageFile(wxWindow* viewer, const std::string& path) {
    auto* html = dynamic_cast<wxHtmlWindow*>(viewer);
    if (!html)
        return;
    std::string page;
    if (regularFile(path)) {
        auto head = engine::readCacheFileHead(path, 64 * 1024);
        if (head)
            page = *head;
    }
    html->SetPage(fromBytes(page));
}

void viewerClear(wxWindow* viewer) {
    if (auto* html = dynamic_cast<wxHtmlWindow*>(viewer))
        html->SetPage("<html><body></body></html>");
}

void openMessageWindow(wxWindow*, const std::string&, const std::string&, const std::string&) {}

std::string disabledViewerPage() {
    std::string folder;
    if (ruvadb::getProgramLocation(folder) == ruvadb::ADB_SUCCESS &&
        regularFile(folder + "/" + "QdbDisabled.htm"))
        return folder + "/QdbDisabled.htm";
    return std::string(RUVGUI_HELP_SOURCE) + "/QdbDisabled.htm";
}

} // namespace ruvgui
