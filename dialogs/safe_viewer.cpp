// safe_viewer - the viewer of quarantined mail and the window that shows one message.
#include "dialogs/safe_viewer.h"

#include <atomic>

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/sizer.h>

#include "dialogs/dialog_base.h"
#include "engine/session/message_store.h"
#include "mail/html_sanitiser.h"
#include "mail/mail_text.h"
#include "platform/files.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvgui {

namespace {

constexpr std::string_view kMemoryScheme = "memory:";
// Bytes of a page of ours read at most.
constexpr size_t kMaxPageBytes = 1u << 20;

// The memory file system and the picture readers, set up once for the process.
void prepareToolkit() {
    static bool done = false;
    if (done)
        return;
    done = true;
    wxFileSystem::AddHandler(new wxMemoryFSHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF))
        wxImage::AddHandler(new wxGIFHandler);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG))
        wxImage::AddHandler(new wxJPEGHandler);
}

std::string page(std::string_view body) {
    return "<html><body>" + std::string(body) + "</body></html>";
}

std::string noticePage(std::string_view text) {
    return page("<p><i>" + engine::htmlEscape(text) + "</i></p>");
}

} // namespace

SafeViewer::SafeViewer(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxHtmlWindow(parent, id, pos, size, wxHW_SCROLLBAR_AUTO | wxBORDER_SUNKEN) {
    static std::atomic<unsigned> next{0};
    prefix_ = "ruvviewer" + std::to_string(++next) + "/";
    prepareToolkit();
}

SafeViewer::~SafeViewer() {
    dropPictures();
}

bool SafeViewer::showMessage(const cistring& accountName, const csstring& uniqueId) {
    const std::string path = cacheFilePath(accountName, uniqueId);
    if (path.empty()) {
        logWrite("Viewer: no cache file can be named for this message\n");
        setPage(noticePage("This message cannot be shown."));
        return false;
    }
    // Opened without following a link, as a regular file only, and read up to the cap.
    const std::optional<std::string> bytes = engine::readCacheFileHead(path, kViewerMaxFileBytes);
    if (!bytes) {
        setPage(noticePage("This message is not on this computer."));
        return false;
    }
    showMessageText(*bytes);
    return true;
}

void SafeViewer::showMessageText(std::string_view cacheFileBytes) {
    showMimeMessage(engine::cachedMessage(cacheFileBytes), true);
}

void SafeViewer::showMimeMessage(std::string_view message, bool withHeaders) {
    const std::string urlPrefix = std::string(kMemoryScheme) + prefix_ + "pic";
    const engine::MessageView view = engine::viewMessage(message, urlPrefix);
    std::string body;
    if (withHeaders) {
        const std::pair<const char*, const std::string*> rows[] = {{"From", &view.from},
                                                                   {"To", &view.to},
                                                                   {"Date", &view.date},
                                                                   {"Subject", &view.subject}};
        body += "<table cellspacing=\"0\" cellpadding=\"1\">";
        for (const auto& [label, value] : rows)
            body += std::string("<tr><td valign=\"top\"><b>") + label + ":</b>&nbsp;</td><td>" +
                    engine::htmlEscape(*value) + "</td></tr>";
        body += "</table><hr>\n";
    }
    body += view.html;
    if (!view.attachments.empty()) {
        std::string names;
        for (const std::string& name : view.attachments)
            names += (names.empty() ? "" : ", ") + engine::htmlEscape(name);
        body += "<hr><p><i>Not shown: " + names + "</i></p>";
    }
    if (view.cut)
        body += "<hr><p><i>Only the beginning of this message is shown.</i></p>";
    dropPictures();
    for (size_t k = 0; k < view.pictures.size(); ++k)
        addPicture(prefix_ + "pic" + std::to_string(k), view.pictures[k].type,
                   view.pictures[k].bytes);
    setPage(page(body));
}

void SafeViewer::showHtml(std::string_view trustedHtml) {
    setPage(std::string(trustedHtml));
}

void SafeViewer::showPlainText(std::string_view text) {
    std::string lines;
    for (char c : engine::htmlEscape(text)) {
        if (c == '\n')
            lines += "<br>\n";
        else if (c != '\r')
            lines += c;
    }
    setPage(page("<p>" + lines + "</p>"));
}

bool SafeViewer::showPageFile(const std::string& path) {
    const std::optional<std::string> bytes = platform::readFile(path, kMaxPageBytes);
    if (!bytes) {
        logWrite("Viewer: the page %s cannot be read\n", path.c_str());
        setPage(noticePage("This page cannot be shown."));
        return false;
    }
    dropPictures();
    setPage(page(engine::sanitiseHtml(*bytes)));
    return true;
}

void SafeViewer::clear() {
    dropPictures();
    setPage(page(""));
}

void SafeViewer::addPicture(const std::string& name, const std::string& type,
                            const std::string& bytes) {
    wxMemoryFSHandler::AddFileWithMimeType(wxString::FromUTF8(name), bytes.data(), bytes.size(),
                                           wxString::FromUTF8(type));
    pictures_.push_back(name);
}

void SafeViewer::dropPictures() {
    for (const std::string& name : pictures_)
        wxMemoryFSHandler::RemoveFile(wxString::FromUTF8(name));
    pictures_.clear();
}

void SafeViewer::setPage(std::string html) {
    shown_ = std::move(html);
    SetPage(wxString::FromUTF8(shown_.data(), shown_.size()));
}

wxHtmlOpeningStatus SafeViewer::OnOpeningURL(wxHtmlURLType type, const wxString& url,
                                             wxString* /*redirect*/) const {
    // Only a picture this viewer put into memory itself.
    const std::string u = url.utf8_string();
    if (type == wxHTML_URL_IMAGE && u.rfind(kMemoryScheme, 0) == 0) {
        const std::string name = u.substr(kMemoryScheme.size());
        for (const std::string& p : pictures_)
            if (p == name)
                return wxHTML_OPEN;
    }
    ++refused_;
    return wxHTML_BLOCK;
}

void SafeViewer::OnLinkClicked(const wxHtmlLinkInfo& /*link*/) {
    // Quarantined mail never navigates anywhere, nor starts a program.
}

MessageWindow::MessageWindow(wxWindow* parent, std::string_view title)
    : wxFrame(parent, wxID_ANY, fromBytes(title), wxDefaultPosition, wxSize(640, 480)) {
    viewer_ = new SafeViewer(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(viewer_, 1, wxEXPAND);
    SetSizer(sizer);
}

MessageWindow* openMessageWindow(wxWindow* parent, const cistring& accountName,
                                 const csstring& uniqueId, std::string_view title) {
    auto* window = new MessageWindow(parent, title);
    window->viewer()->showMessage(accountName, uniqueId);
    window->Show();
    return window;
}

void showMessageWindow(wxWindow* parent, const cistring& accountName, const csstring& uniqueId,
                       std::string_view title) {
    openMessageWindow(parent, accountName, uniqueId, title);
}

} // namespace ruvgui
