// mail_text_test - escaping, RFC 2047 words, base64 lines, body regions and the
// bounded reading of replies.
#include "mail/mail_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ruvutils/text.h"

using namespace ruvutils;

namespace {

using engine::TextContext;

// Decodes the RFC 2047 words of a header value written by encodeHeaderWords
// (white space between two encoded words is dropped, as RFC 2047 6.2 says).
std::string decodeWords(const std::string& value) {
    std::string out;
    size_t pos = 0;
    bool lastWasWord = false;
    std::string pendingSpace;
    while (pos < value.size()) {
        if (value.compare(pos, 2, "=?") == 0) {
            const size_t q1 = value.find('?', pos + 2);
            const size_t q2 = value.find('?', q1 + 1);
            const size_t end = value.find("?=", q2 + 1);
            EXPECT_NE(end, std::string::npos) << value;
            if (end == std::string::npos)
                return out;
            EXPECT_EQ(value.substr(q1, 3), "?B?");
            auto bytes = base64Decode(value.substr(q2 + 1, end - q2 - 1));
            EXPECT_TRUE(bytes.has_value());
            if (!lastWasWord)
                out += pendingSpace;
            pendingSpace.clear();
            out += bytes.value_or("");
            lastWasWord = true;
            pos = end + 2;
            continue;
        }
        if (value[pos] == ' ') {
            pendingSpace += ' ';
            ++pos;
            continue;
        }
        out += pendingSpace;
        pendingSpace.clear();
        out += value[pos++];
        lastWasWord = false;
    }
    return out + pendingSpace;
}

TEST(MailText, HeaderWordsEncodeOnlyTheNonAsciiRuns) {
    struct Case {
        std::string in;
        std::string charset; // "" when nothing is encoded
    };
    const Case cases[] = {
        {"Mailvane Alert from Ann Owner", ""},
        {"Mailvane Alert from Zo\xC3\xAB \xC3\x9Cnal", "utf-8"},
        {"Mailvane Alert from Zo\xEB", "iso-8859-1"}, // not UTF-8: Latin-1
        {"x \xE2\x82\xAC y \xE2\x82\xAC", "utf-8"},
        {std::string("Mailvane Alert from ") + std::string(40, 'a') + "\xC3\xA9" +
             std::string(60, 'b'),
         "utf-8"},
    };
    for (const Case& c : cases) {
        const std::string out = engine::encodeHeaderWords(c.in);
        if (c.charset.empty()) {
            EXPECT_EQ(out, c.in);
            continue;
        }
        EXPECT_EQ(out.rfind("Mailvane Alert from ", 0) == 0, c.in.rfind("Mailvane", 0) == 0)
            << "ASCII words stay readable: " << out;
        EXPECT_NE(out.find("=?" + c.charset + "?B?"), std::string::npos) << out;
        for (char ch : out)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << out;
        // Every encoded word is at most 64 characters.
        for (size_t p = out.find("=?"); p != std::string::npos; p = out.find("=?", p + 2)) {
            const size_t e = out.find("?=", out.find('?', out.find('?', p + 2) + 1) + 1);
            EXPECT_LE(e + 2 - p, 64u) << out;
            p = e;
        }
        EXPECT_EQ(decodeWords(out), c.in);
    }
}

TEST(MailText, HeaderWordsDropLineBreaks) {
    EXPECT_EQ(engine::encodeHeaderWords("Ann\r\nBcc: x@y.example"), "AnnBcc: x@y.example");
    const std::string out = engine::encodeHeaderWords("Zo\xC3\xAB\r\nBcc: x@y.example");
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(MailText, EncodedWordsAreDecodedToUtf8) {
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain text", "Lunch on Friday", "Lunch on Friday"},
        {"B, UTF-8", "=?utf-8?B?w6lsw6h2ZQ==?=", "\xC3\xA9l\xC3\xA8ve"},
        {"Q, Latin-1, upper-case names",
         "=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", "Caf\xC3\xA9 cr\xC3\xA8me"},
        {"Q: '_' is a blank, an encoded one stays", "=?utf-8?q?a=5Fb_c?=", "a_b c"},
        {"text around a word stays", "Re: =?utf-8?Q?caf=C3=A9?= at noon",
         "Re: caf\xC3\xA9 at noon"},
        {"blanks between words go", "=?utf-8?q?a?= \t =?utf-8?q?b?=", "ab"},
        {"a folded line between words goes", "=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},
        {"text between words stays", "=?utf-8?q?a?= - =?utf-8?q?b?=", "a - b"},
        {"a character split between words", "=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9?=", "\xC3\xA9"},
        {"two charsets side by side",
         "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
        {"windows-1252", "=?windows-1252?q?=80_5?=", "\xE2\x82\xAC 5"},
        {"a charset with shift states", "=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=",
         "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
        {"a language after the charset", "=?utf-8*en?q?hi?=", "hi"},
        {"an empty word",
         "x=?utf-8?q?"
         "?=y",
         "xy"},
        {"a byte the charset does not map", "=?utf-8?q?a=FFz?=", "a\xEF\xBF\xBDz"},
        {"a sequence cut off at the end", "=?utf-8?q?a=E2=82?=", "a\xEF\xBF\xBD"},
        {"controls are left for cleanText", "=?utf-8?q?a=0D=0Ab?=", "a\r\nb"},
        {"an unknown charset stays",
         "=?x-no-such-charset?q?hi?= =?utf-8?q?=C3=A9?=", "=?x-no-such-charset?q?hi?= \xC3\xA9"},
        {"a charset with iconv options stays", "=?utf-8//IGNORE?q?hi?=", "=?utf-8//IGNORE?q?hi?="},
        {"an unknown encoding stays", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"a blank inside a word", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        {"no charset", "=??q?x?=", "=??q?x?="},
        {"no end", "=?utf-8?q?abc", "=?utf-8?q?abc"},
        {"a start inside a start", "=?=?utf-8?q?x?=", "=?x"},
        {"non-ASCII text outside words stays", "caf\xE9 =?utf-8?q?ok?=", "caf\xE9 ok"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::decodeHeaderWords(c.in, 1024), c.want) << c.what;
}

TEST(MailText, EncodedWordsKeepTheirBound) {
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "=?utf-8?q?=C3=A9?= ";
    EXPECT_EQ(engine::decodeHeaderWords(many, 5), "\xC3\xA9\xC3\xA9") << "whole characters only";
    EXPECT_EQ(engine::decodeHeaderWords(many, 4000).size(), 4000u);
    // Many starts that are never words, and one word longer than any sender writes.
    std::string opened;
    for (int i = 0; i < 30000; ++i)
        opened += "=?";
    EXPECT_EQ(engine::decodeHeaderWords(opened, 1u << 20), opened);
    const std::string longWord = "=?utf-8?q?" + std::string(2000, 'a') + "?=";
    EXPECT_EQ(engine::decodeHeaderWords(longWord, 1u << 20), longWord);
    EXPECT_EQ(engine::decodeHeaderWords(many, 0), "");
}

TEST(MailText, CleanTextStripsControlsAndCutsWholeCharacters) {
    EXPECT_EQ(engine::cleanText(std::string("a\r\nb\0c\x7F\td", 9), 100), "abc\td");
    // "é" is two bytes: a cut inside it leaves it out whole.
    EXPECT_EQ(engine::cleanText("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(engine::cleanText("ab\xC3\xA9", 4), "ab\xC3\xA9");
    EXPECT_EQ(engine::cleanText(std::string(300, 'x'), 255).size(), 255u);
}

TEST(MailText, HtmlEscapeCoversMarkupAndNonAscii) {
    EXPECT_EQ(engine::htmlEscape("<script>alert('x') & \"y\"</script>"),
              "&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;");
    EXPECT_EQ(engine::htmlEscape("Zo\xC3\xAB"), "Zo&#235;");
    EXPECT_EQ(engine::htmlEscape("Zo\xEB"), "Zo&#235;"); // a stray byte as Latin-1
    EXPECT_EQ(engine::htmlEscape("\xE2\x82\xAC"), "&#8364;");
}

TEST(MailText, Latin1TextForThePlainPart) {
    EXPECT_EQ(engine::latin1Text("Zo\xC3\xAB"), "Zo\xEB");
    EXPECT_EQ(engine::latin1Text("5 \xE2\x82\xAC"), "5 ?");
    EXPECT_EQ(engine::latin1Text("Zo\xEB"), "Zo\xEB");
    EXPECT_EQ(engine::latin1Text("plain"), "plain");
}

TEST(MailText, QuotedPrintableEscapeAndDecodeRoundTrip) {
    EXPECT_EQ(engine::qpEscape("a=b\xC3\xA9"), "a=3Db=C3=A9");
    EXPECT_EQ(engine::decodeQuotedPrintable("a=3Db=C3=A9 soft=\r\nbreak =zz", 100),
              "a=b\xC3\xA9 softbreak =zz");
    EXPECT_EQ(engine::decodeQuotedPrintable("abcdef", 3), "abc");
}

TEST(MailText, WrapBase64MakesLinesOf76) {
    const std::string data(200, 'x');
    const std::string b64 = base64Encode(data);
    const std::string wrapped = engine::wrapBase64(b64);
    size_t start = 0;
    std::string joined;
    for (;;) {
        const size_t end = wrapped.find("\r\n", start);
        const std::string line = wrapped.substr(start, end - start);
        EXPECT_LE(line.size(), 76u);
        joined += line;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    EXPECT_EQ(joined, b64);
    EXPECT_NE(wrapped.substr(wrapped.size() - 2), "\r\n");
    EXPECT_EQ(engine::wrapBase64(wrapped), wrapped) << "wrapping twice changes nothing";
    EXPECT_EQ(engine::decodeBase64Lenient(wrapped, 1000), data);
    EXPECT_EQ(engine::decodeBase64Lenient(wrapped, 10), data.substr(0, 10));
    // A cut-off last group gives what it holds.
    EXPECT_EQ(engine::decodeBase64Lenient(base64Encode("passcode").substr(0, 7), 100), "passc");
}

TEST(MailText, HtmlToTextDropsMarkupScriptAndComments) {
    EXPECT_EQ(engine::htmlToText("<p>abc</p><p>def</p>"), " abc  def ");
    EXPECT_EQ(engine::htmlToText("a<!-- hidden -->b"), "a b");
    EXPECT_EQ(engine::htmlToText("<STYLE>p{x}</style>t"), " t");
    EXPECT_EQ(engine::htmlToText("<script>var x='<b>';</SCRIPT >t"), " t");
    EXPECT_EQ(engine::htmlToText("a&amp;b&lt;&#65;&#x42;&nbsp;&bogus;"), "a&b<AB &bogus;");
    EXPECT_EQ(engine::htmlToText("cut <b"), "cut ");
}

TEST(MailText, RegionsFollowTheMimeStructure) {
    const std::string body = "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/alternative;\r\n"
                             "\tboundary=\"BB\"\r\n"
                             "\r\n"
                             "preamble\r\n"
                             "--BB\r\n"
                             "Content-Type: text/plain\r\n"
                             "\r\n"
                             "plainbody\r\n"
                             "--BB\r\n"
                             "Content-Type: text/html; charset=x\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n"
                             "\r\n"
                             "<p>html</p>\r\n"
                             "--BB\r\n"
                             "Content-Type: image/gif\r\n"
                             "\r\n"
                             "R0lGOD\r\n"
                             "--BB--\r\n"
                             "epilogue\r\n";
    struct Want {
        std::string text;
        TextContext context;
        bool qp;
    };
    const Want wants[] = {
        {"MIME-Version", TextContext::Header, false},
        {"boundary=", TextContext::Header, false},
        {"preamble", TextContext::Plain, false},
        {"--BB\r\nContent-Type: text/plain", TextContext::Structure, false},
        {"plainbody", TextContext::Plain, false},
        {"<p>html</p>", TextContext::Html, true},
        {"R0lGOD", TextContext::Opaque, false},
        {"--BB--", TextContext::Structure, false},
        {"epilogue", TextContext::Plain, false},
    };
    const auto regions = engine::mimeRegions(body, true);
    ASSERT_FALSE(regions.empty());
    EXPECT_EQ(regions.front().begin, 0u);
    EXPECT_EQ(regions.back().end, body.size());
    for (size_t i = 1; i < regions.size(); ++i)
        EXPECT_EQ(regions[i].begin, regions[i - 1].end);
    for (const Want& w : wants) {
        const size_t at = body.find(w.text);
        ASSERT_NE(at, std::string::npos);
        bool seen = false;
        for (const auto& r : regions) {
            if (at < r.begin || at >= r.end)
                continue;
            seen = true;
            EXPECT_EQ(static_cast<int>(r.context), static_cast<int>(w.context)) << w.text;
            EXPECT_EQ(r.quotedPrintable, w.qp) << w.text;
        }
        EXPECT_TRUE(seen) << w.text;
    }
    // A body that is no MIME body is plain text from its first byte.
    const auto plain = engine::mimeRegions("Postmaster,\r\n\r\ntext", false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(static_cast<int>(plain[0].context), static_cast<int>(TextContext::Plain));
}

TEST(MailText, ReplyTextReadsTextPartsOnly) {
    const std::string message = "From: bob@example.org\r\n"
                                "Subject: Re: Mailvane Alert from Ann SUBJECTWORD\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
                                "\r\n"
                                "--outer\r\n"
                                "Content-Type: multipart/alternative; boundary=inner\r\n"
                                "\r\n"
                                "--inner\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "\r\n" +
                                base64Encode("plain words here") +
                                "\r\n"
                                "--inner\r\n"
                                "Content-Type: text/html\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n"
                                "\r\n"
                                "<p style=3D\"x\">html=20words</p>\r\n"
                                "--inner--\r\n"
                                "--outer\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Disposition: attachment; filename=a.txt\r\n"
                                "\r\n"
                                "ATTACHEDWORD\r\n"
                                "--outer\r\n"
                                "Content-Type: message/rfc822\r\n"
                                "\r\n"
                                "Subject: x\r\n\r\nFORWARDEDWORD\r\n"
                                "--outer\r\n"
                                "Content-Type: application/octet-stream\r\n"
                                "\r\n"
                                "BINARYWORD\r\n"
                                "--outer--\r\n";
    const std::string text = engine::replyText(message);
    EXPECT_NE(text.find("plain words here"), std::string::npos) << text;
    EXPECT_NE(text.find("html words"), std::string::npos) << text;
    for (const char* absent : {"SUBJECTWORD", "ATTACHEDWORD", "FORWARDEDWORD", "BINARYWORD"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in " << text;
}

TEST(MailText, ReplyTextOfPlainMailAndOfBareText) {
    EXPECT_EQ(engine::replyText("From: a@b.example\r\nSubject: s\r\n\r\nbody line\r\n"),
              "body line\r\n\n");
    EXPECT_EQ(engine::replyText("just text\nno header"), "just text\nno header\n");
    EXPECT_EQ(engine::replyText("From: a@b.example\r\nSubject: cut off"), "");
}

// A message of depth nested multiparts with word in the innermost text part.
std::string nested(size_t depth, const std::string& word) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        const std::string b = "b" + std::to_string(i);
        open += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        close = "\r\n--" + b + "--" + close;
    }
    return open + "Content-Type: text/plain\r\n\r\n" + word + close;
}

TEST(MailText, ReplyTextKeepsItsBounds) {
    engine::ReplyLimits limits;
    EXPECT_NE(engine::replyText(nested(limits.maxDepth, "deepword"), limits).find("deepword"),
              std::string::npos);
    EXPECT_EQ(engine::replyText(nested(limits.maxDepth + 1, "deepword"), limits).find("deepword"),
              std::string::npos);

    // Parts beyond the count are not read.
    std::string many = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
    for (size_t i = 0; i < 100; ++i)
        many += "--m\r\nContent-Type: text/plain\r\n\r\nword" + std::to_string(i) + "\r\n";
    many += "--m--\r\n";
    const std::string text = engine::replyText(many, limits);
    EXPECT_NE(text.find("word10"), std::string::npos);
    EXPECT_EQ(text.find("word90"), std::string::npos);

    // Header blocks beyond the line count end the part; text beyond the caps is not read.
    std::string longHeader;
    for (size_t i = 0; i <= limits.maxHeaderLines; ++i)
        longHeader += "X-H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(engine::replyText(longHeader + "\r\nhidden\r\n", limits), "");
    engine::ReplyLimits small;
    small.maxTextBytes = 10;
    EXPECT_EQ(engine::replyText("Subject: x\r\n\r\n" + std::string(100, 'y'), small),
              std::string(10, 'y'));
    small = engine::ReplyLimits();
    small.maxInputBytes = 20;
    EXPECT_EQ(engine::replyText("Subject: x\r\n\r\nabcdefghijklmnop", small), "abcdef\n");
}

// A delivery report as a mail server writes it (RFC 3464), with the given top-level type
// and status part.
std::string report(const std::string& type, const std::string& statusPart) {
    return "From: MAILER-DAEMON@mx.example.net\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: " +
           type +
           "\r\n\r\n"
           "This is a MIME-encapsulated message.\r\n\r\n"
           "--B1\r\nContent-Type: text/plain\r\n\r\nThe mail system: <dave@example.com> said "
           "550\r\n"
           "--B1\r\n" +
           statusPart +
           "--B1\r\nContent-Type: message/rfc822\r\n\r\nFrom: ann@example.com\r\n\r\nhi\r\n"
           "--B1--\r\n";
}

TEST(MailText, DeliveryStatusOfAReportOnly) {
    const std::string kReport =
        "multipart/report; report-type=delivery-status;\r\n\tboundary=\"B1\"";
    const std::string kFields = "Reporting-MTA: dns; mx.example.net\r\n\r\n"
                                "Final-Recipient: rfc822; dave@example.com\r\nAction: failed\r\n";
    const std::string kStatus = "Content-Type: message/delivery-status\r\n\r\n" + kFields;
    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> want;
    };
    // The line end before a delimiter belongs to the delimiter.
    const std::string kContent = kFields.substr(0, kFields.size() - 2);
    const Case cases[] = {
        {"a report", report(kReport, kStatus), kContent},
        {"names in any case",
         report("Multipart/Report; Report-Type=\"Delivery-Status\"; boundary=B1",
                "Content-Type: Message/Delivery-Status\r\n\r\n" + kFields),
         kContent},
        {"base64 status part",
         report(kReport, "Content-Type: message/delivery-status\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                             base64Encode(kFields) + "\r\n"),
         kFields},
        {"another report type",
         report("multipart/report; report-type=disposition-notification; boundary=B1", kStatus),
         std::nullopt},
        {"no report type", report("multipart/report; boundary=B1", kStatus), std::nullopt},
        {"not a report", report("multipart/mixed; boundary=B1", kStatus), std::nullopt},
        {"no boundary", report("multipart/report; report-type=delivery-status", kStatus),
         std::nullopt},
        {"no status part", report(kReport, "Content-Type: text/plain\r\n\r\n" + kFields),
         std::nullopt},
        {"a status part nested deeper",
         report(kReport, "Content-Type: multipart/mixed; boundary=B2\r\n\r\n--B2\r\n" + kStatus +
                             "--B2--\r\n"),
         std::nullopt},
        {"a plain mail", "From: a@example.com\r\n\r\nFinal-Recipient: rfc822; dave@example.com\r\n",
         std::nullopt},
        {"no header block", "+OK 200 octets\r\n" + report(kReport, kStatus), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::deliveryStatusText(c.message), c.want) << c.what;

    // A report cut off inside its status part gives what stands.
    const std::string whole = report(kReport, kStatus);
    const std::string cut = whole.substr(0, whole.find("Action:"));
    EXPECT_EQ(
        engine::deliveryStatusText(cut),
        "Reporting-MTA: dns; mx.example.net\r\n\r\nFinal-Recipient: rfc822; dave@example.com\r\n");
    // Bounds: parts beyond the limit are not looked at, nor is text beyond the input limit.
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "Content-Type: text/plain\r\n\r\nx\r\n--B1\r\n";
    EXPECT_EQ(engine::deliveryStatusText(report(kReport, many + kStatus)), std::nullopt);
    engine::ReplyLimits small;
    small.maxInputBytes = whole.find("Final-Recipient");
    EXPECT_EQ(engine::deliveryStatusText(whole, small),
              "Reporting-MTA: dns; mx.example.net\r\n\r\n");
    small = engine::ReplyLimits();
    small.maxTextBytes = 10;
    EXPECT_EQ(engine::deliveryStatusText(whole, small), "Reporting-");
}

TEST(MailText, ReplyTextReadsAPartCutOffAtTheEnd) {
    // The run keeps the first 4 KB of a message: a part cut there is read as far as it goes.
    const std::string message = "Content-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
                                "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
                                "\r\n" +
                                base64Encode("the passcode k7Qx2 and more").substr(0, 27);
    EXPECT_NE(engine::replyText(message).find("k7Qx2"), std::string::npos);
}

} // namespace
