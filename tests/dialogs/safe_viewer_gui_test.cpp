// The viewer of quarantined mail under the private X server: a cached message shown from its
// account and unique id, and a hostile corpus that must never reach a loopback web server,
// even with a file system that can fetch from the web registered in the toolkit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <wx/filesys.h>
#include <wx/fs_inet.h>
#include <wx/html/htmlwin.h>
#include <wx/log.h>

#include "dialogs/safe_viewer.h"
#include "engine/challenge/passcode_image.h"
#include "ruvutils/datapaths.h"
#include "ruvutils/text.h"
#include "support/gui/gui_harness.h"
#include "support/tempenv.h"

namespace {

using ruvutils::toCi;

// A web server on loopback that counts the connections made to it and answers each with a
// small picture.
class CountingServer {
public:
    CountingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback server");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CountingServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int requests() const { return requests_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++requests_;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) {
                static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\n"
                                              "Content-Length: 0\r\n\r\n";
                [[maybe_unused]] ssize_t n = ::write(c, kAnswer, sizeof kAnswer - 1);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The cache file of a message as the server sent it ("+OK", the lines dot-stuffed, ".").
std::string cacheText(const std::string& message) {
    std::string out = "+OK message follows\r\n";
    size_t pos = 0;
    while (pos < message.size()) {
        size_t end = message.find("\r\n", pos);
        end = end == std::string::npos ? message.size() : end + 2;
        if (message[pos] == '.')
            out += '.';
        out.append(message, pos, end - pos);
        pos = end;
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out + ".\r\n";
}

std::string htmlMail(const std::string& html, const std::string& extraHeaders = "") {
    return "From: Mallory <mallory@example.net>\r\nTo: alice@example.com\r\n"
           "Subject: hello\r\n" +
           extraHeaders + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
}

class Viewer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A file system that fetches from the web: only the viewer's guards stand between
        // a message and the server.
        wxFileSystem::AddHandler(new wxInternetFSHandler);
        // Straight to the loopback server, never through a proxy of the machine.
        for (const char* name : {"HTTP_PROXY", "http_proxy"})
            ::unsetenv(name);
    }

    std::string writeCache(const std::string& account, const std::string& uid,
                           const std::string& text) {
        const std::string path = ruvutils::cacheFilePath(toCi(account), uid);
        EXPECT_FALSE(path.empty());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testsupport::TempEnv env;
};

TEST_F(Viewer, ShowsTheCachedMessageOfAccountAndUid) {
    writeCache("alice", "UID1",
               "+OK 60 octets\r\nFrom: bob@example.com\r\nSubject: hi\r\n\r\nHello <there>\r\n"
               "..dotted\r\n.\r\n");
    ruvgui::MessageWindow* window = ruvgui::openMessageWindow(nullptr, toCi("alice"), "UID1", "hi");
    guitest::settle();
    const std::string& html = window->viewer()->shownHtml();
    EXPECT_NE(html.find("Hello &lt;there&gt;"), std::string::npos) << html;
    EXPECT_NE(html.find("\n.dotted"), std::string::npos) << html;
    EXPECT_NE(html.find("bob@example.com"), std::string::npos) << html;
    window->Destroy();
    guitest::settle();
}

TEST_F(Viewer, HtmlMailWithItsOwnPictureInItsWindow) {
    engine::PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    ASSERT_TRUE(image.drawText("Quellmark"));
    std::vector<uint8_t> gif;
    ASSERT_TRUE(image.encode(gif));
    const std::string mail =
        "From: Bob Sender <bob@example.org>\r\nTo: Alice <alice@example.com>\r\n"
        "Subject: =?utf-8?Q?Caf=C3=A9_menu?=\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nplain version\r\n"
        "--a\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
        "--r\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        "<html><body><h2>Caf=E9 menu</h2><p>Today: <b>soup</b> and <i>bread</i>.</p>\r\n"
        "<table border=3D1><tr><td>Soup</td><td>3.50</td></tr><tr><td>Bread</td><td>1.20</td>"
        "</tr></table><p><img src=3D\"cid:logo@x\" alt=3D\"logo\"></p>\r\n"
        "<p><a href=3D\"https://example.org/menu\">the whole menu</a></p></body></html>\r\n"
        "--r\r\nContent-Type: image/gif\r\nContent-ID: <logo@x>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        ruvutils::base64Encode(std::string(gif.begin(), gif.end())) + "\r\n--r--\r\n\r\n--a--\r\n";
    writeCache("alice", "HTML1", cacheText(mail));
    ruvgui::MessageWindow* window =
        ruvgui::openMessageWindow(nullptr, toCi("alice"), "HTML1", "Caf\xC3\xA9 menu");
    guitest::settle(30);
    ruvgui::SafeViewer* v = window->viewer();
    EXPECT_EQ(v->pictureCount(), 1u);
    EXPECT_EQ(v->refusedUrls(), 0u) << "its own picture is opened";
    EXPECT_NE(v->shownHtml().find("Caf&#233; menu"), std::string::npos) << v->shownHtml();
    EXPECT_EQ(v->shownHtml().find("plain version"), std::string::npos);
    EXPECT_TRUE(guitest::shot(*window, "viewer-window-html-mail"));
    window->Destroy();
    guitest::settle();
}

TEST_F(Viewer, HostileCorpusMakesNoRequest) {
    CountingServer server;
    const std::string h = server.base();

    // The counter counts: a plain HTML window asked for the same server's picture goes there.
    {
        wxLogNull quiet; // the empty picture it gets is no picture
        wxFrame frame(nullptr, wxID_ANY, "control");
        auto* plain = new wxHtmlWindow(&frame);
        frame.Show();
        plain->SetPage(wxString::FromUTF8("<img src=\"" + h + "/control.gif\">"));
        guitest::settle(20);
        ASSERT_GT(server.requests(), 0) << "the loopback server would see a request";
    }
    const int before = server.requests();

    std::string deep = "Content-Type: text/html\r\n\r\n<img src=\"" + h + "/deep.gif\">";
    for (int k = 0; k < 12; ++k)
        deep = "Content-Type: multipart/mixed; boundary=\"d" + std::to_string(k) + "\"\r\n\r\n--d" +
               std::to_string(k) + "\r\n" + deep + "\r\n--d" + std::to_string(k) + "--\r\n";
    const struct {
        const char* name;
        std::string message;
    } corpus[] = {
        {"script", htmlMail("<script src=\"" + h + "/s.js\"></script><script>new Image().src='" +
                            h + "/x';</script>text")},
        {"on attributes", htmlMail("<body onload=\"location='" + h +
                                   "/onload'\"><img src=\"cid:none\" onerror=\"x()\">"
                                   "<div onmouseover=\"y()\">t</div></body>")},
        {"javascript and data links",
         htmlMail("<a href=\"javascript:location='" + h +
                  "/js'\">a</a><a href=\"data:text/html,"
                  "<img src=" +
                  h + "/data>\">b</a><a href=\"" + h + "/click\">c</a>")},
        {"remote picture",
         htmlMail("<img src=\"" + h + "/i.gif\"><img src='" + h + "/j.png' width=1 height=1>")},
        {"remote style sheet", htmlMail("<link rel=\"stylesheet\" href=\"" + h +
                                        "/c.css\"><style>@import url(" + h + "/d.css);</style>")},
        {"iframe, object, embed, applet",
         htmlMail("<iframe src=\"" + h + "/f\"></iframe><object data=\"" + h +
                  "/o\"></object><embed src=\"" + h + "/e\"><applet code=\"" + h +
                  "/a\"></applet><frameset><frame src=\"" + h + "/fr\"></frameset>")},
        {"meta refresh",
         htmlMail("<meta http-equiv=\"refresh\" content=\"0; url=" + h + "/r\">text")},
        {"base", htmlMail("<base href=\"" + h + "/\"><img src=\"rel.gif\"><a href=\"rel\">x</a>")},
        {"form", htmlMail("<form action=\"" + h +
                          "/f\" method=\"post\"><input type=\"image\" "
                          "src=\"" +
                          h + "/in.gif\"><input type=\"submit\"></form>")},
        {"url()", htmlMail("<div style=\"background:url(" + h + "/u.png)\">t</div><p style='" +
                           "background-image: url(&quot;" + h + "/v.png&quot;)'>u</p>")},
        {"backgrounds",
         htmlMail("<body background=\"" + h + "/bg.png\"><table background=\"" + h +
                  "/tb.png\"><tr><td background=\"" + h + "/td.png\">t</td></tr></table>")},
        {"svg", htmlMail("<svg><image href=\"" + h + "/svg.png\"/></svg>")},
        {"multipart past the depth bound", deep},
        {"50 MB body", htmlMail(std::string(50u << 20, 'a') + "<img src=\"" + h + "/big.gif\">")},
        {"broken base64", "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              ruvutils::base64Encode("<img src=\"" + h + "/b64.gif\">") +
                              "!!!===garbage\r\n"},
        {"broken quoted-printable",
         "Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "=3Cimg src=3D\"" +
             h + "/qp.gif\"=3E=ZZ=\r\n=4"},
        {"charset that hides tags",
         "Content-Type: text/html; charset=utf-7\r\n\r\n+ADw-img src=+ACI-" + h +
             "/utf7.gif+ACI-+AD4-"},
        {"broken charset",
         "Content-Type: text/html; charset=\"\xFF\xFE\"\r\n\r\n\xFF<img src=\"" + h + "/cs.gif\">"},
        {"eight-bit headers", "From: M\xFC\xFF <m@example.net>\r\nSubject: \xE9\xE8<img src=\"" +
                                  h + "/hdr.gif\">\r\n\r\nbody"},
    };
    ruvgui::MessageWindow* window = ruvgui::openMessageWindow(nullptr, toCi("alice"), "none", "x");
    ruvgui::SafeViewer* v = window->viewer();
    int n = 0;
    for (const auto& c : corpus) {
        const std::string uid = "H" + std::to_string(++n);
        writeCache("alice", uid, cacheText(c.message));
        EXPECT_TRUE(v->showMessage(toCi("alice"), uid)) << c.name;
        guitest::settle(5);
        // A click on any link does nothing.
        static_cast<wxHtmlWindow*>(v)->OnLinkClicked(
            wxHtmlLinkInfo(wxString::FromUTF8(h + "/click")));
        static_cast<wxHtmlWindow*>(v)->OnLinkClicked(wxHtmlLinkInfo("javascript:x()"));
        guitest::settle(5);
        EXPECT_EQ(server.requests(), before) << c.name;
        const std::string& shown = v->shownHtml();
        for (const char* bad : {"<script", "onload", "onerror", "javascript:", "data:", "<iframe",
                                "<object", "<embed", "<meta", "<base", "<form", "<input", "url(",
                                "background=", "<link", "<svg", "<frame"})
            EXPECT_EQ(shown.find(bad), std::string::npos) << c.name << ": " << bad;
        EXPECT_LE(shown.size(), 3u << 20) << c.name;
    }
    // The whole page the big body gave says it is cut.
    writeCache("alice", "BIG", cacheText(htmlMail(std::string(50u << 20, 'b'))));
    EXPECT_TRUE(v->showMessage(toCi("alice"), "BIG"));
    EXPECT_NE(v->shownHtml().find("Only the beginning"), std::string::npos);

    // A record naming a file outside the data folder: the unique id is escaped into a name
    // inside it, so nothing outside is read.
    std::ofstream(env.root() + "/outside.mhtml")
        << cacheText(htmlMail("SECRET <img src=\"" + h + "/out.gif\">"));
    for (const char* uid : {"../outside", "../../outside.mhtml", "/etc/passwd"}) {
        EXPECT_FALSE(v->showMessage(toCi("alice"), uid)) << uid;
        EXPECT_EQ(v->shownHtml().find("SECRET"), std::string::npos) << uid;
    }
    // A cache file that is a link to a file elsewhere is not followed, nor is a folder read.
    const std::string link = ruvutils::cacheFilePath(toCi("alice"), "LINK");
    ASSERT_EQ(::symlink((env.root() + "/outside.mhtml").c_str(), link.c_str()), 0);
    EXPECT_FALSE(v->showMessage(toCi("alice"), "LINK"));
    EXPECT_EQ(v->shownHtml().find("SECRET"), std::string::npos);
    ASSERT_EQ(::mkdir(ruvutils::cacheFilePath(toCi("alice"), "DIR").c_str(), 0700), 0);
    EXPECT_FALSE(v->showMessage(toCi("alice"), "DIR"));
    // Another account's message is not this account's.
    writeCache("alice2", "OTHER", cacheText(htmlMail("SECRET")));
    EXPECT_FALSE(v->showMessage(toCi("alice"), "OTHER"));
    EXPECT_FALSE(v->showMessage(toCi(""), "OTHER"));

    guitest::settle(5);
    EXPECT_EQ(server.requests(), before);
    window->Destroy();
    guitest::settle();
}

TEST_F(Viewer, OwnPagesAndText) {
    ruvgui::MessageWindow* window = ruvgui::openMessageWindow(nullptr, toCi("alice"), "none", "x");
    ruvgui::SafeViewer* v = window->viewer();
    EXPECT_EQ(v->shownHtml().find("<script"), std::string::npos);

    // A page of ours in the program folder, cleaned like mail.
    const std::string page = env.program() + "/QdbDisabled.htm";
    std::ofstream(page) << "<html><head><title>T</title><script>x()</script></head><body>"
                           "<h2>Quarantine not available</h2></body></html>";
    EXPECT_TRUE(v->showPageFile(page));
    EXPECT_NE(v->shownHtml().find("<h2>Quarantine not available</h2>"), std::string::npos);
    EXPECT_EQ(v->shownHtml().find("x()"), std::string::npos);
    EXPECT_FALSE(v->showPageFile(env.program() + "/missing.htm"));
    EXPECT_FALSE(v->showPageFile(env.program()));

    v->showPlainText("a <b>\r\nc & d");
    EXPECT_EQ(v->shownHtml(), "<html><body><p>a &lt;b&gt;<br>\nc &amp; d</p></body></html>");
    v->showHtml("<html><body><p>ours</p></body></html>");
    EXPECT_EQ(v->shownHtml(), "<html><body><p>ours</p></body></html>");
    v->clear();
    EXPECT_EQ(v->shownHtml(), "<html><body></body></html>");
    window->Destroy();
    guitest::settle();
}

} // namespace
