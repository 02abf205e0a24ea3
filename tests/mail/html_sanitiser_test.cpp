// html_sanitiser_test - what the whitelist keeps of HTML from incoming mail, and the reading
// of a message for the viewer (cache file, MIME walk, charsets, pictures, bounds).
#include "mail/html_sanitiser.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/mail_text.h"
#include "ruvutils/text.h"

namespace {

struct Case {
    const char* name;
    std::string html;
    std::string want;
};

std::string pictureUrl(std::string_view id) {
    return id == "pic1" ? std::string("memory:v/pic0") : std::string();
}

TEST(SanitiseHtml, KeepsOnlyTheWhitelist) {
    const Case cases[] = {
        {"text", "Hello <b>you</b> &amp; me", "Hello <b>you</b> &amp; me"},
        {"script", "a<script>fetch('http://x/')</script>b", "ab"},
        {"script unclosed", "a<script>alert(1)", "a"},
        {"script in caps", "a<SCRIPT type=x>alert(1)</ScRiPt >b", "ab"},
        {"style", "<style>p{background:url(http://x/)}</style>t", "t"},
        {"style attribute", "<p style=\"background:url(http://x/)\">t</p>", "<p>t</p>"},
        {"event handler", "<div onclick=\"x()\" onmouseover='y()' align=center>t</div>",
         "<div align=\"center\">t</div>"},
        {"javascript link", "<a href=\"javascript:alert(1)\">t</a>", "<a>t</a>"},
        {"encoded javascript link", "<a href=\"jav&#x61;script:alert(1)\">t</a>", "<a>t</a>"},
        {"javascript with a tab", "<a href=\"java\tscript:x\">t</a>", "<a>t</a>"},
        {"data link", "<a href=\"data:text/html,<script>x</script>\">t</a>", "<a>t</a>"},
        {"web link stays", "<a href=\"https://example.com/a?b=1&amp;c=2\">t</a>",
         "<a href=\"https://example.com/a?b=1&amp;c=2\">t</a>"},
        {"mailto stays", "<a href='mailto:bob@example.com'>t</a>",
         "<a href=\"mailto:bob@example.com\">t</a>"},
        {"remote picture", "<img src=\"http://127.0.0.1/x.gif\" alt=\"logo\">", "[logo]"},
        {"remote picture without alt", "a<img src=http://x/y.png>b", "ab"},
        {"data picture", "<img src=\"data:image/png;base64,AAAA\">", ""},
        {"own picture", "<img src=\"cid:pic1\" width=20>",
         "<img src=\"memory:v/pic0\" width=\"20\">"},
        {"unknown cid", "<img src=\"cid:other\">", ""},
        {"huge picture size", "<img src=\"cid:pic1\" width=\"99999\" height=10>",
         "<img src=\"memory:v/pic0\" height=\"10\">"},
        {"iframe", "<iframe src=\"http://x/\">inner</iframe>t", "t"},
        {"object and embed", "<object data=\"http://x/\"><embed src=\"http://x/\"></object>t", "t"},
        {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=http://x/\">t", "t"},
        {"base", "<base href=\"http://x/\"><a href=\"y\">t</a>", "<a>t</a>"},
        {"link stylesheet", "<link rel=stylesheet href=\"http://x/s.css\">t", "t"},
        {"form", "<form action=\"http://x/\"><input name=a value=b><button>go</button></form>t",
         "got"},
        {"background", "<table background=\"http://x/b.png\" bgcolor=\"#ffffff\"><tr><td>t",
         "<table bgcolor=\"#ffffff\"><tr><td>t</td></tr></table>"},
        {"url in a colour", "<font color=\"url(http://x/)\">t</font>", "<font>t</font>"},
        {"comment", "a<!-- <script>x</script> -->b", "ab"},
        {"declaration", "<!DOCTYPE html><?xml x?>t", "t"},
        {"svg", "<svg onload=x><image href=\"http://x/\"/></svg>t", "t"},
        {"head and body tags go", "<html><head><title>T</title></head><body>t</body></html>", "t"},
        {"stray less-than", "1 < 2 > 0", "1 &lt; 2 &gt; 0"},
        {"stray ampersand", "a & b &c d &#0; &#xD800;", "a &amp; b &amp;c d &amp;#0; &amp;#xD800;"},
        {"tag never closed", "t<a href=\"x", "t"},
        {"non-ASCII", "caf\xC3\xA9 \xFF", "caf&#233; &#65533;"},
        {"control characters", std::string("a\x01\0b", 4), "ab"},
        {"closing what is open", "<b><i>t</b>", "<b><i>t</i></b>"},
        {"closing nothing", "</td></table>t", "t"},
    };
    engine::SanitiseOptions options;
    options.pictureUrl = pictureUrl;
    for (const Case& c : cases)
        EXPECT_EQ(engine::sanitiseHtml(c.html, options), c.want) << c.name;
}

TEST(SanitiseHtml, NestingIsBounded) {
    std::string deep;
    for (int k = 0; k < 10000; ++k)
        deep += "<table><tr><td>";
    deep += "x";
    const std::string out = engine::sanitiseHtml(deep);
    size_t opened = 0;
    for (size_t at = out.find("<t"); at != std::string::npos; at = out.find("<t", at + 1))
        ++opened;
    EXPECT_LE(opened, 48u);
    EXPECT_NE(out.find('x'), std::string::npos);
}

TEST(CachedMessage, DropsStatusAndEndAndUndoesDotStuffing) {
    const Case cases[] = {
        {"whole", "+OK 12 octets\r\nA: b\r\n\r\n..x\r\ny\r\n.\r\n", "A: b\r\n\r\n.x\r\ny\r\n"},
        {"cut short", "+OK\r\nA: b\r\n\r\n..x", "A: b\r\n\r\n.x"},
        {"no status line", "A: b\r\n\r\ntext\r\n", "A: b\r\n\r\ntext\r\n"},
        {"bare line ends", "+OK\nA: b\n\nt\n.\n", "A: b\n\nt\n"},
        {"nothing after the end", "+OK\r\nt\r\n.\r\nmore\r\n", "t\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::cachedMessage(c.html), c.want) << c.name;
}

// A message with the given content type, transfer encoding and body.
std::string part(std::string_view type, std::string_view encoding, std::string_view body) {
    std::string m = "Content-Type: " + std::string(type) + "\r\n";
    if (!encoding.empty())
        m += "Content-Transfer-Encoding: " + std::string(encoding) + "\r\n";
    return m + "\r\n" + std::string(body);
}

std::string multipart(std::string_view subtype, std::string_view boundary,
                      std::initializer_list<std::string> parts) {
    std::string m = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" +
                    std::string(boundary) + "\"\r\n\r\n";
    for (const std::string& p : parts)
        m += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
    return m + "--" + std::string(boundary) + "--\r\n";
}

TEST(ViewMessage, WalksTheMessage) {
    const Case cases[] = {
        {"plain", "Subject: s\r\n\r\nline <1>\r\nline 2\r\n",
         "<p>line &lt;1&gt;<br>\nline 2<br>\n</p>\n"},
        {"no header block", "just text", "<p>just text</p>\n"},
        {"html sanitised", part("text/html", "", "<b onclick=x>t</b><script>y</script>"),
         "<b>t</b>"},
        {"base64", part("text/plain", "base64", "aGVsbG8="), "<p>hello</p>\n"},
        {"quoted-printable", part("text/html", "quoted-printable", "<i>a=3Db=\r\nc</i>"),
         "<i>a=bc</i>"},
        {"latin-1", part("text/plain; charset=iso-8859-1", "", "caf\xE9"), "<p>caf&#233;</p>\n"},
        {"unknown charset, UTF-8 bytes", part("text/plain; charset=x-nonesuch", "", "caf\xC3\xA9"),
         "<p>caf&#233;</p>\n"},
        {"no charset, windows-1252 bytes", part("text/plain", "", "\x93q\x94"),
         "<p>&#8220;q&#8221;</p>\n"},
        {"broken UTF-8",
         part("text/plain; charset=utf-8", "",
              "a\xFF"
              "b"),
         "<p>a&#65533;b</p>\n"},
        {"broken base64", part("text/plain", "base64", "aGVs!!bG8=garbage"), "<p>hello</p>\n"},
        {"alternative prefers HTML",
         multipart("alternative", "b1",
                   {part("text/plain", "", "plain"), part("text/html", "", "<p>html</p>")}),
         "<p>html</p>"},
        {"alternative with HTML first",
         multipart("alternative", "b1",
                   {part("text/html", "", "<p>html</p>"), part("text/plain", "", "plain")}),
         "<p>html</p>"},
        {"mixed shows every text",
         multipart("mixed", "b2", {part("text/plain", "", "one"), part("text/plain", "", "two")}),
         "<p>one</p>\n<p>two</p>\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::viewMessage(c.html, "memory:v/pic").html, c.want) << c.name;
}

TEST(ViewMessage, HeadersDecodedAndEightBitHeadersReadAsLatin1) {
    const engine::MessageView v =
        engine::viewMessage("From: =?utf-8?B?SsO2cmc=?= <j@example.com>\r\n"
                            "To: M\xFCller <m@example.com>\r\n"
                            "Subject: a\x01"
                            "b\r\nDate: today\r\n\r\nbody",
                            "p");
    EXPECT_EQ(v.from, "J\xC3\xB6rg <j@example.com>");
    EXPECT_EQ(v.to, "M\xC3\xBCller <m@example.com>");
    EXPECT_EQ(v.subject, "ab");
    EXPECT_EQ(v.date, "today");
}

// A GIF stream: a screen of width x height, a two-colour table, one frame at left, top of
// frameWidth x frameHeight with a little data, the trailer.
std::string gifStream(unsigned width, unsigned height, unsigned left, unsigned top,
                      unsigned frameWidth, unsigned frameHeight) {
    auto le = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    std::string g = "GIF89a" + le(width) + le(height) + std::string("\x80\x00\x00", 3) +
                    std::string("\xFF\xFF\xFF\x00\x00\xFF", 6);
    g += "\x2C" + le(left) + le(top) + le(frameWidth) + le(frameHeight) + std::string(1, '\0');
    g += std::string("\x02\x02\x44\x01\x00\x3B", 6);
    return g;
}

std::string picturePart(const std::string& id, const std::string& bytes) {
    return "Content-Type: image/gif\r\nContent-ID: <" + id +
           ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + ruvutils::base64Encode(bytes);
}

TEST(ViewMessage, PicturesOfTheMessageOnly) {
    const std::string pic = picturePart("pic1", gifStream(2, 1, 0, 0, 2, 1));
    const std::string huge = picturePart("pic2", gifStream(0xFFFF, 0xFFFF, 0, 0, 1, 1));
    const std::string frameOutside = picturePart("pic4", gifStream(1, 1, 0, 0, 0xFFFF, 0xFFFF));
    std::string fake = "Content-Type: image/png\r\nContent-ID: <pic3>\r\n\r\n<html>";
    const std::string m =
        multipart("related", "r",
                  {part("text/html", "",
                        "<img src=\"cid:pic1\"><img src=\"cid:pic2\"><img src=\"cid:pic3\" alt=f>"
                        "<img src=\"cid:pic4\">"),
                   pic, huge, fake, frameOutside,
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment; "
                   "filename=\"a.pdf\"\r\n\r\nPDF"});
    const engine::MessageView v = engine::viewMessage(m, "memory:v/pic");
    ASSERT_EQ(v.pictures.size(), 1u);
    EXPECT_EQ(v.pictures[0].contentId, "pic1");
    EXPECT_EQ(v.pictures[0].type, "image/gif");
    EXPECT_EQ(v.html, "<img src=\"memory:v/pic0\">[f]");
    EXPECT_EQ(v.attachments,
              (std::vector<std::string>{"image/gif", "image/png", "image/gif", "a.pdf"}));
}

TEST(ViewMessage, Bounds) {
    // Multiparts nested past the bound: the inner text is not shown, and the view says so.
    std::string deep = part("text/plain", "", "deep text");
    for (int k = 0; k < 12; ++k)
        deep = multipart("mixed", "d" + std::to_string(k), {deep});
    const engine::MessageView nested = engine::viewMessage(deep, "p");
    EXPECT_EQ(nested.html.find("deep text"), std::string::npos);
    EXPECT_TRUE(nested.cut);

    // A body of 50 MB: only the beginning is read, and the view says so.
    const std::string big = "Subject: big\r\n\r\n" + std::string(50u << 20, 'a');
    const engine::MessageView cut = engine::viewMessage(big, "p");
    EXPECT_TRUE(cut.cut);
    EXPECT_LE(cut.html.size(), (2u << 20));

    // Parts beyond the bound are not read.
    std::string many = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
    for (int k = 0; k < 1000; ++k)
        many += "--m\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    EXPECT_TRUE(engine::viewMessage(many, "p").cut);
}

} // namespace
