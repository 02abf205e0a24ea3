// safe_viewer - the viewer of quarantined mail (control 1019 of the quarantine window and of
// the alert-template chooser) and the window of its own that shows one message.
//
// Quarantined mail is hostile. The viewer never loads anything from outside: the message is
// read from the account's cache file (its path rebuilt from the account and the unique id,
// never taken from a record, which may come from another computer), decoded by our own MIME
// walk, cleaned by a whitelist sanitiser (plain text escaped), and shown from memory. Every
// URL the HTML engine would open is refused but the pictures this viewer put into memory
// itself; a click on a link does nothing. GUI thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <wx/frame.h>
#include <wx/html/htmlwin.h>

#include "dialogs/ruvgui.h"
#include "ruvutils/cistring.h"

namespace ruvgui {

inline constexpr int kIdSafeViewer = 1019;
// The bytes of a cache file read at most; a longer message is shown up to there.
inline constexpr size_t kViewerMaxFileBytes = 8u << 20;

class RUVGUI_EXPORT SafeViewer : public wxHtmlWindow {
public:
    explicit SafeViewer(wxWindow* parent, wxWindowID id = kIdSafeViewer,
                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
    ~SafeViewer() override;

    // The cached message of this account and unique id: the path is rebuilt with
    // ruvutils::cacheFilePath, never taken from a record; regular file only, no symlink, read
    // up to kViewerMaxFileBytes. False (and a short notice page) when it cannot be shown.
    bool showMessage(const ruvutils::cistring& accountName, const ruvutils::csstring& uniqueId);
    // A whole message as the server sent it, or a cache file's bytes ("+OK" line, the
    // message, "."), shown the same way (what showMessage does after reading the file).
    void showMessageText(std::string_view cacheFileBytes);
    // A message as it stands (header block and body; no status line, no dot-stuffing), with
    // its From, To, Date and Subject above the body when withHeaders.
    void showMimeMessage(std::string_view message, bool withHeaders = true);
    // Our own pages (built in memory): shown as given, pictures only from memory.
    void showHtml(std::string_view trustedHtml);
    // Text shown escaped, line ends kept.
    void showPlainText(std::string_view text);
    // A page of ours in the program folder (QdbDisabled.htm): regular file only, no symlink,
    // cleaned like mail. False (and a notice) when it cannot be read.
    bool showPageFile(const std::string& path);
    void clear();

    // What the viewer shows (the page's HTML as handed to the engine), and how many URLs it
    // refused since it was made (tests).
    const std::string& shownHtml() const { return shown_; }
    size_t pictureCount() const { return pictures_.size(); }
    size_t refusedUrls() const { return refused_; }

protected:
    wxHtmlOpeningStatus OnOpeningURL(wxHtmlURLType type, const wxString& url,
                                     wxString* redirect) const override;
    void OnLinkClicked(const wxHtmlLinkInfo& link) override;

private:
    void setPage(std::string html);
    void dropPictures();
    void addPicture(const std::string& name, const std::string& type, const std::string& bytes);

    std::string shown_;
    std::string prefix_;                // this viewer's own names in the memory file system
    std::vector<std::string> pictures_; // names now registered
    mutable size_t refused_ = 0;
};

// The window of its own that shows one cached message (a double click in the quarantine
// list). Closing it destroys it.
class RUVGUI_EXPORT MessageWindow : public wxFrame {
public:
    MessageWindow(wxWindow* parent, std::string_view title);
    SafeViewer* viewer() const { return viewer_; }

private:
    SafeViewer* viewer_ = nullptr;
};

// A window of its own holding a SafeViewer (the quarantine list's double click).
RUVGUI_EXPORT void showMessageWindow(wxWindow* parent, const ruvutils::cistring& accountName,
                                     const ruvutils::csstring& uniqueId, std::string_view title);
// As above, the window returned (tests).
RUVGUI_EXPORT MessageWindow* openMessageWindow(wxWindow* parent,
                                               const ruvutils::cistring& accountName,
                                               const ruvutils::csstring& uniqueId,
                                               std::string_view title);

} // namespace ruvgui
