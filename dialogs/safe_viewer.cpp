// safe_viewer - the viewer of quarantined mail and the window that shows one message.
#include "dialogs/safe_viewer.h"

#include <atomic>

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/sizer.h>

#include "dialogs/dialog_base.h"
#include "engine/session/message_store.h"
#include "mail/mail_text.h"
#include "platform/log.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvgui {

namespace {

constexpr const char* kMemoryScheme = "memory:";

// The memory file system, registered once for the process.
void useMemoryFileSystem() {
    static bool added = false;
    if (!added) {
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
        added = true;
    }
}

std::string noticePage(std::string_view text) {
    return "<html><body><p><i>" + engine::htmlEscape(text) + "</i></p></body></html>";
}

} // namespace

SafeViewer::SafeViewer(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : wxHtmlWindow(parent, id, pos, size, wxHW_SCROLLBAR_AUTO | wxBORDER_SUNKEN) {
    static std::atomic<unsigned> next{0};
    prefix_ = "ruvviewer" + std::to_string(++next) + "/";
    useMemoryFileSystem();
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
    const std::optional<std::string> bytes = engine::readCacheFileHead(path, kViewerMaxFileBytes);
    if (!bytes) {
        setPage(noticePage("This message is no longer on this computer."));
        return false;
    }
    showMessageText(*bytes);
    return true;
}

void SafeViewer::showMessageText(std::string_view cacheFileBytes) {
    showPlainText(engine::replyText(engine::cachedMessage(cacheFileBytes)));
}

void SafeViewer::showHtml(std::string_view trustedHtml) {
    setPage(std::string(trustedHtml));
}

void SafeViewer::showPlainText(std::string_view text) {
    setPage("<html><body><pre>" + engine::htmlEscape(text) + "</pre></body></html>");
}

bool SafeViewer::showPageFile(const std::string& path) {
    const std::optional<std::string> bytes = engine::readCacheFileHead(path, 1u << 20);
    if (!bytes) {
        setPage(noticePage("This page cannot be shown."));
        return false;
    }
    showPlainText(engine::htmlToText(*bytes));
    return true;
}

void SafeViewer::clear() {
    setPage("<html><body></body></html>");
}

void SafeViewer::setPictures(std::vector<std::pair<std::string, std::string>> namedBytes) {
    dropPictures();
    for (const auto& [name, bytes] : namedBytes) {
        const std::string full = prefix_ + name;
        wxMemoryFSHandler::AddFile(wxString::FromUTF8(full), bytes.data(), bytes.size());
        pictures_.push_back(full);
    }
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
    const std::string u = url.utf8_string();
    if (type == wxHTML_URL_IMAGE && u.rfind(kMemoryScheme + prefix_, 0) == 0) {
        const std::string name = u.substr(std::string(kMemoryScheme).size());
        for (const std::string& p : pictures_)
            if (p == name)
                return wxHTML_OPEN;
    }
    ++refused_;
    return wxHTML_BLOCK;
}

void SafeViewer::OnLinkClicked(const wxHtmlLinkInfo& /*link*/) {}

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
