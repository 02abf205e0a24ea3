// alert_mail_test - the engine's own mails (tokens, headers, MIME structure,
// the picture part, the template file) and the checks of the mails that come
// back.
#include "engine/challenge/alert_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/challenge/passcode_image.h"
#include "engine/session/status_window.h"
#include "mail/headers.h"
#include "mail/mail_text.h"
#include "platform/registry.h"
#include "ruvutils/log.h"
#include "ruvutils/settings_catalog.h"
#include "ruvutils/text.h"
#include "support/tempenv.h"

using namespace ruvutils;
using namespace ruvadb;

namespace {

using engine::AlertMail;
using engine::PasscodeMatch;

const std::string kRelated = "------=_NextPart_000_000A_01C304D4.BC543940";
const std::string kAlternative = "------=_NextPart_000_000B_01C304D4.BC543940";
const std::string kMimeHeader = "MIME-Version: 1.0\r\n"
                                "Content-Type: multipart/related;\r\n"
                                "\tboundary=\"----=_NextPart_000_000A_01C304D4.BC543940\"\r\n"
                                "Importance: High\r\n"
                                "X-MSMail-Priority: High\r\n"
                                "\r\n";
const std::string kAlternativeHeader =
    kRelated + "\r\nContent-Type: multipart/alternative;\r\n"
               "\tboundary=\"----=_NextPart_000_000B_01C304D4.BC543940\"\r\n";
const std::string kPlainHeader = kAlternative + "\r\nContent-Type: text/plain;\r\n"
                                                "\tcharset=\"iso-8859-1\"\r\n"
                                                "Content-Transfer-Encoding: 7bit\r\n\r\n";
const std::string kHtmlHeader = kAlternative + "\r\nContent-Type: text/html;\r\n\r\n";
const std::string kNoPictureEnd = kAlternative + "--\r\n\r\n\r\n\r\n" + kRelated + "--\r\n";

// Tue, 14 Nov 2023 22:13:20 UTC.
constexpr time_t kNow = 1700000000;
const std::string kNowText = "11/14/2023   10:13 PM";

std::string wire(const AlertMail& m) {
    return "Subject: " + m.subject + "\r\n" + m.headers + "\r\n" + m.body;
}

// The content of the part whose header block begins with header (up to the next delimiter).
std::string partAfter(const std::string& body, const std::string& header) {
    const size_t at = body.find(header);
    if (at == std::string::npos)
        return "<no part>";
    const size_t start = at + header.size();
    const size_t end = body.find("\r\n------=_NextPart_", start);
    return body.substr(start, end - start);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::vector<uint8_t> smallGif() {
    engine::PasscodeImage image;
    image.setColor(0, 255, 255, 255);
    image.setColor(1, 0, 0, 255);
    image.setSize(40, 12);
    for (unsigned x = 0; x < 40; ++x)
        image.setPixel(x, x % 12, 1);
    std::vector<uint8_t> gif;
    EXPECT_TRUE(image.encode(gif));
    return gif;
}

std::string b64(const std::vector<uint8_t>& bytes) {
    return base64Encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class AlertMailTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        engine::statusWindow().close();
        engine::statusWindow().show();
        ASSERT_EQ(loadAddressBook(adb, "acct"), 1);
        ASSERT_EQ(adb.setHoldTime(7), ADB_SUCCESS);
        account.displayName = "Ann Owner";
        account.emailAddress = "ann@example.com";
        record = MessageRecord("UID123", "bob@example.org", " Lunch on Friday");
    }
    void TearDown() override { engine::statusWindow().close(); }

    std::optional<AlertMail> compose(const engine::AlertTemplate& pair, int type,
                                     std::string_view picture = {}, bool combined = false,
                                     int count = 1) {
        return engine::composeAlertMessage(adb, account, record, picture, pair, combined, type,
                                           count, kNow);
    }
    std::string lastActivity() const {
        auto lines = engine::statusWindow().activityLines();
        return lines.empty() ? std::string() : lines.back();
    }
    bool inDatabase(const std::string& address) {
        ADB_IMPORT_TAG tag{};
        return adb.GetImportTag(address, tag) == ADB_SUCCESS;
    }
    std::string diagnosticLog() const { return testsupport::slurp(diagnosticLogPath()); }
    std::string mvaPath(const std::string& name) const { return env.program() + "/MVA/" + name; }

    testsupport::TempEnv env;
    CSentrelAdb adb;
    EmailAccount account;
    MessageRecord record;
};

// --- Tokens -----------------------------------------------------------------------------

TEST(ReplaceToken, ReplacesEveryOccurrenceWithoutCaseAndNeverItsOwnValue) {
    struct Case {
        const char* text;
        const char* token;
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"a %%X%% b %%x%%", "%%X%%", "v", "a v b v"}, {"%%X%%%%X%%", "%%X%%", "v", "vv"},
        {"%%X%%", "%%X%%", "[%%X%%]", "[%%X%%]"},     {"%%X%% %%Y%%", "%%X%%", "", " %%Y%%"},
        {"no token", "%%X%%", "v", "no token"},       {"keep", "", "v", "keep"},
    };
    for (const Case& c : cases) {
        cistring text = c.text;
        engine::replaceToken(text, c.token, c.value);
        EXPECT_EQ(toCs(text), c.want) << c.text;
    }
}

TEST_F(AlertMailTest, EveryTokenOfTheBodyAndOnlyThreeInTheSubject) {
    const std::string tokens = "A=%%RFACOUNT%%|B=%%USERNAME%%|C=%%USEREMAIL%%|D=%%DATETIME%%|"
                               "E=%%SENDEREMAIL%%|F=%%SENDERDATE%%|G=%%SUBJECT%%|"
                               "H=%%SENDERNAME%%|I=%%SENTRELTOKEN%%|J=%%DSNRTOKEN%%|"
                               "K=%%SENDERSUBJECT%%|L=%%QUARANTINEPERIOD%%|"
                               "M=%%PASSCODE_IMAGE_DATA%%|n=%%username%%";
    const engine::AlertTemplate pair{tokens, "X-Test: 1\r\n\r\n" + tokens};
    auto mail = compose(pair, engine::kAlertFailure, {}, false, 2);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "A=2|B=Ann Owner|C=ann@example.com|D=%%DATETIME%%|"
                             "E=%%SENDEREMAIL%%|F=%%SENDERDATE%%|G=%%SUBJECT%%|"
                             "H=%%SENDERNAME%%|I=%%SENTRELTOKEN%%|J=%%DSNRTOKEN%%|"
                             "K=%%SENDERSUBJECT%%|L=%%QUARANTINEPERIOD%%|"
                             "M=%%PASSCODE_IMAGE_DATA%%|n=Ann Owner");
    EXPECT_EQ(mail->body, "X-Test: 1\r\n\r\nA=2|B=Ann Owner|C=ann@example.com|D=" + kNowText +
                              "|E=bob@example.org|F=" + kNowText +
                              "|G=RFA Message for bob@example.org|H=bob@example.org|"
                              "I=X-Veltrane-MailvaneRFA|J=X-Veltrane-DSNR|K=Lunch on Friday|"
                              "L=7|M=%%PASSCODE_IMAGE_DATA%%|n=Ann Owner");
}

TEST_F(AlertMailTest, TokensAreReplacedInTableOrder) {
    // The own display name is searched by the tokens after %%USERNAME%%, not by
    // those before it nor by its own; text of the incoming mail is never searched.
    account.displayName = "%%RFACOUNT%% %%USERNAME%% %%USEREMAIL%% %%QUARANTINEPERIOD%%";
    record.subject(" %%SENDERSUBJECT%% %%QUARANTINEPERIOD%% %%USERNAME%%");
    const engine::AlertTemplate pair{"S %%USERNAME%%",
                                     "X-Test: 1\r\n\r\n[%%USERNAME%%] [%%SENDERSUBJECT%%]"};
    auto mail = compose(pair, engine::kAlertFailure, {}, false, 3);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, "S %%RFACOUNT%% %%USERNAME%% ann@example.com %%QUARANTINEPERIOD%%");
    EXPECT_EQ(mail->body, "X-Test: 1\r\n\r\n[%%RFACOUNT%% %%USERNAME%% ann@example.com 7] "
                          "[%%SENDERSUBJECT%% %%QUARANTINEPERIOD%% %%USERNAME%%]");
}

// --- The built-in mails -----------------------------------------------------------------

TEST_F(AlertMailTest, SingleChallengeWithoutPicture) {
    auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->type, 1);
    EXPECT_EQ(mail->subject, "Mailvane Alert from Ann Owner");
    EXPECT_EQ(mail->recipient, "bob@example.org");
    EXPECT_TRUE(std::regex_match(
        mail->headers,
        std::regex("X-Veltrane-MailvaneRFA:UID123\r\nFrom: ann@example.com\r\n"
                   "To: bob@example.org\r\nDate: Tue, 14 Nov 2023 22:13:20 \\+0000\r\n"
                   "Message-ID: <1700000000\\.[0-9a-f]{16}\\.mailvane@example\\.com>\r\n"
                   "Auto-Submitted: auto-replied")))
        << mail->headers;

    const std::string& body = mail->body;
    EXPECT_EQ(body.rfind(kMimeHeader + "\r\n" + kAlternativeHeader + "\r\n" + kPlainHeader, 0), 0u);
    EXPECT_NE(body.find(kHtmlHeader), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - kNoPictureEnd.size()), kNoPictureEnd);
    EXPECT_EQ(body.find("image/gif"), std::string::npos);

    const std::string plain = partAfter(body, kPlainHeader);
    EXPECT_NE(plain.find("1. Press Reply\r\n2. In the body of the reply, type in my Mailvane "
                         "Passcode contained in the graphical attachment.\r\n3. Press Send\r\n"),
              std::string::npos);
    EXPECT_NE(plain.find("To: Ann Owner (ann@example.com)\r\nSubject: Lunch on Friday\r\n"
                         "Received: " +
                         kNowText + "\r\n"),
              std::string::npos);
    EXPECT_NE(plain.find("Veltrane Mailvane 2005"), std::string::npos);
    EXPECT_NE(plain.find("Quellmark"), std::string::npos);
    EXPECT_EQ(plain.substr(plain.size() - 42), "X-Veltrane-MailvaneRFA (ann@example.com)\r\n");

    const std::string html = partAfter(body, kHtmlHeader);
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Type\" content=\"text/html; "
                        "charset=iso-8859-1\">"),
              std::string::npos);
    EXPECT_NE(html.find("<title>Mailvane Alert: Request For Authentication</title>"),
              std::string::npos);
    EXPECT_NE(html.find("2. In the body of the reply, type in my Mailvane Passcode<br>\r\n"
                        "<img alt=\"\" src=\"cid:passcodeID\">"),
              std::string::npos);
    EXPECT_NE(html.find("Subject: Lunch on Friday<br>"), std::string::npos);
    EXPECT_NE(html.find("by phone or other means"), std::string::npos);
    EXPECT_NE(html.find("<span><font color=\"#FFFFFF\" size=\"1\">X-Veltrane-MailvaneRFA "
                        "(ann@example.com)</font></span>"),
              std::string::npos);
    EXPECT_NE(html.find("Quellmark"), std::string::npos);
    EXPECT_EQ(html.find("%%"), std::string::npos) << "every token replaced";
    EXPECT_EQ(plain.find("%%"), std::string::npos);
}

TEST_F(AlertMailTest, PicturePartIsPresentExactlyWhenAPictureIsGiven) {
    const std::vector<uint8_t> gif = smallGif();
    const std::string text = b64(gif);
    ASSERT_GT(text.size(), 76u) << "the picture must need several lines";
    for (const auto* pair : {&engine::singleChallengeTemplate(), &engine::retryTemplate()}) {
        const int type =
            pair == &engine::retryTemplate() ? engine::kAlertRetry : engine::kAlertChallenge;
        auto mail = compose(*pair, type, text);
        ASSERT_TRUE(mail);
        const std::string head = kRelated + "\r\nContent-Type: image/gif;\r\n"
                                            "  name=\"passcode.gif\"\r\n"
                                            "Content-Transfer-Encoding: base64\r\n"
                                            "Content-ID: <passcodeID>\r\n\r\n";
        const std::string tail = "\r\n\r\n" + kRelated + "--\r\n";
        const std::string& body = mail->body;
        const size_t at = body.find(head);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(body.substr(at - kAlternative.size() - 6, kAlternative.size() + 6),
                  kAlternative + "--\r\n\r\n");
        ASSERT_EQ(body.substr(body.size() - tail.size()), tail);
        const std::string lines =
            body.substr(at + head.size(), body.size() - tail.size() - at - head.size());
        for (const std::string& line : linesOf(lines))
            EXPECT_LE(line.size(), 76u);
        auto decoded = base64Decode(lines);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, std::string(gif.begin(), gif.end()));
        EXPECT_EQ(count(body, "image/gif"), 1u);

        auto without = compose(*pair, type);
        ASSERT_TRUE(without);
        EXPECT_EQ(without->body.find("image/gif"), std::string::npos);
        EXPECT_EQ(without->body.substr(without->body.size() - kNoPictureEnd.size()), kNoPictureEnd);
    }
    // Failure and welcome notices never carry the picture.
    for (int type : {engine::kAlertFailure, engine::kAlertWelcome}) {
        auto mail = compose(type == engine::kAlertFailure ? engine::failureTemplate()
                                                          : engine::welcomeTemplate(),
                            type, text);
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->body.find("image/gif"), std::string::npos) << type;
    }
}

TEST_F(AlertMailTest, AnUnusablePictureIsLeftOutAndReported) {
    std::string zeroSize = "GIF89a";
    zeroSize += std::string(7, '\0');
    const std::string cases[] = {"!!!not base64!!!", base64Encode("not a gif at all"),
                                 base64Encode(zeroSize)};
    for (const std::string& text : cases) {
        auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge, text);
        ASSERT_TRUE(mail);
        EXPECT_EQ(mail->body.find("image/gif"), std::string::npos) << text;
        EXPECT_EQ(mail->body.substr(mail->body.size() - kNoPictureEnd.size()), kNoPictureEnd);
    }
    EXPECT_NE(diagnosticLog().find("Passcode picture is not a usable GIF"), std::string::npos);
}

TEST_F(AlertMailTest, RetryFailureAndWelcome) {
    auto retry = compose(engine::retryTemplate(), engine::kAlertRetry, {}, false, 2);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->subject, "Mailvane Alert 2 from Ann Owner");
    EXPECT_EQ(retry->body.rfind(kMimeHeader +
                                    "This is a multi-part message in MIME format.\r\n"
                                    "\r\n" +
                                    kAlternativeHeader,
                                0),
              0u);
    EXPECT_NE(retry->body.find("Your previous attempt to get added to Ann Owner's list of "
                               "trusted senders failed."),
              std::string::npos);
    EXPECT_NE(retry->body.find("<title>Mailvane Alert Retry</title>"), std::string::npos);
    EXPECT_NE(retry->body.find("3. Press Send"), std::string::npos);
    EXPECT_NE(partAfter(retry->body, kPlainHeader).find("X-Veltrane-MailvaneRFA (ann@example.com)"),
              std::string::npos);

    auto failure = compose(engine::failureTemplate(), engine::kAlertFailure, {}, false, 4);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->subject, "Mailvane Alert Failed for Ann Owner ");
    EXPECT_EQ(failure->body.rfind("Importance: High\r\nX-MSMail-Priority: High\r\n\r\n"
                                  "Your email message was not delivered to: Ann Owner "
                                  "(ann@example.com).\r\n",
                                  0),
              0u);
    EXPECT_NE(failure->body.find("PLEASE DO NOT REPLY TO THIS EMAIL, AS REPLIES WILL BE "
                                 "DISCARDED."),
              std::string::npos);
    EXPECT_NE(failure->body.find("by phone or other means"), std::string::npos);
    EXPECT_NE(failure->body.find("Veltrane Mailvane 2005"), std::string::npos);
    EXPECT_EQ(failure->body.find("Content-Type"), std::string::npos);
    const std::string end = "X-Veltrane-MailvaneRFA (ann@example.com)\r\n";
    EXPECT_EQ(failure->body.substr(failure->body.size() - end.size()), end);

    auto welcome = compose(engine::welcomeTemplate(), engine::kAlertWelcome);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->subject, "Mailvane Alert from Ann Owner");
    const std::string plain = partAfter(welcome->body, kPlainHeader);
    const std::string html = partAfter(welcome->body, kHtmlHeader);
    EXPECT_NE(plain.find("You have been automatically authorized to send email to Ann Owner "
                         "(ann@example.com)"),
              std::string::npos);
    EXPECT_EQ(plain.find("X-Veltrane-MailvaneRFA"), std::string::npos);
    EXPECT_NE(html.find("<title>Veltrane Authentication:</title>"), std::string::npos);
    EXPECT_NE(html.find("You will only receive this notice once from Ann Owner "
                        "(ann@example.com)"),
              std::string::npos);
    EXPECT_NE(html.find(">X-Veltrane-MailvaneRFA (bob@example.org)</font></span>"),
              std::string::npos);
    const std::string close = kAlternative + "--\r\n\r\n" + kRelated + "--\r\n";
    EXPECT_EQ(welcome->body.substr(welcome->body.size() - close.size()), close);
}

TEST_F(AlertMailTest, EveryMimeMailReadsBackAsText) {
    for (const auto& [pair, type] : std::vector<std::pair<const engine::AlertTemplate*, int>>{
             {&engine::singleChallengeTemplate(), 1},
             {&engine::combinedChallengeTemplate(), 1},
             {&engine::retryTemplate(), 2},
             {&engine::welcomeTemplate(), 6}}) {
        auto mail =
            compose(*pair, type, b64(smallGif()), pair == &engine::combinedChallengeTemplate());
        ASSERT_TRUE(mail);
        const std::string text = engine::replyText(wire(*mail));
        EXPECT_GE(count(text, "Veltrane Mailvane 2005"), 2u) << "plain and HTML part: " << text;
        EXPECT_EQ(text.find("<p>"), std::string::npos);
        EXPECT_EQ(text.find("R0lGOD"), std::string::npos) << "the picture is no text";
    }
}

TEST_F(AlertMailTest, CombinedChallengeForSeveralSenders) {
    RFARecipientSet set;
    MessageRecord carol("U2", "carol@example.net", " Hi");
    MessageRecord sent("U3", "dave@example.com", " Yo");
    sent.Resend(MessageRecord::Sent);
    EXPECT_EQ(engine::addRfaRecipients("bob@example.org", set, record), 1);
    EXPECT_EQ(engine::addRfaRecipients("Carol <carol@example.net>", set, carol), 1);
    EXPECT_EQ(engine::addRfaRecipients("BOB@example.org", set, record), 1) << "already queued";
    EXPECT_EQ(engine::addRfaRecipients("dave@example.com", set, sent), 1) << "resend state 1";
    EXPECT_EQ(engine::addRfaRecipients("not an address", set, carol), 0);
    EXPECT_EQ(engine::addRfaRecipients("bad@@example..com", set, carol), 0);
    EXPECT_EQ(engine::addRfaRecipients("erin@example.com, frank@example.com", set, carol), 1);
    ASSERT_EQ(set._size(), 4u);
    for (const char* a :
         {"bob@example.org", "carol@example.net", "erin@example.com", "frank@example.com"})
        EXPECT_NE(set.locate(a), nullptr) << a;
    EXPECT_EQ(set.locate("bob@example.org")->UID(), "UID123");

    MessageRecord combined("NYR_COMBINED_RFA");
    record = combined;
    auto mail = compose(engine::combinedChallengeTemplate(), engine::kAlertChallenge, {}, true);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->recipient, "");
    EXPECT_EQ(mail->subject, "Mailvane Alert from Ann Owner");
    EXPECT_EQ(mail->headers.rfind("X-Veltrane-MailvaneRFA:NYR_COMBINED_RFA\r\nFrom: "
                                  "ann@example.com\r\nTo: ann@example.com\r\nDate: ",
                                  0),
              0u);
    for (const char* a : {"bob@", "carol@", "erin@", "frank@"})
        EXPECT_EQ(wire(*mail).find(a), std::string::npos) << "no recipient sees another: " << a;
    EXPECT_EQ(mail->body.find("About your message"), std::string::npos);
    EXPECT_NE(mail->body.find("<meta http-equiv=\"Content-Type\" content=\"text/html\">"),
              std::string::npos);
    EXPECT_NE(mail->body.find("3. Press Send"), std::string::npos);
}

TEST_F(AlertMailTest, InvalidAddressesComposeNothing) {
    record.sender("bob@example.org\r\nBcc: eve@evil.example");
    EXPECT_FALSE(compose(engine::singleChallengeTemplate(), engine::kAlertChallenge));
    record.sender("");
    EXPECT_FALSE(compose(engine::retryTemplate(), engine::kAlertRetry));
    record.sender("bob@example.org");
    EXPECT_FALSE(compose(engine::singleChallengeTemplate(), 4));
    EXPECT_FALSE(compose(engine::singleChallengeTemplate(), engine::kAlertDsnr));
    account.emailAddress = "Ann <ann@example.com>";
    EXPECT_FALSE(compose(engine::combinedChallengeTemplate(), engine::kAlertChallenge, {}, true));
}

// --- Text from the incoming mail --------------------------------------------------------

TEST_F(AlertMailTest, HostileSubjectAndNamesMakeNoMarkupAndNoHeaders) {
    account.displayName = "Ann\r\nBcc: x@evil.example";
    record = MessageRecord("U1\r\nBcc: y@evil.example", "bob@example.org",
                           (" <script>alert(1)</script>\r\nBcc: victim@evil.example\r\n" +
                            kAlternative + "\r\nContent-Type: text/html")
                               .c_str());
    auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(mail);
    const std::string all = wire(*mail);
    for (const std::string& line : linesOf(all)) {
        EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
        EXPECT_NE(line.rfind("bcc:", 0), 0u) << line;
    }
    EXPECT_EQ(mail->subject, "Mailvane Alert from AnnBcc: x@evil.example");
    EXPECT_EQ(mail->headers.rfind("X-Veltrane-MailvaneRFA:U1Bcc:y@evil.example\r\n", 0), 0u);
    // The injected boundary stands inside a line, so the structure is unchanged.
    size_t delimiters = 0;
    for (const std::string& line : linesOf(mail->body))
        delimiters += line == kAlternative;
    EXPECT_EQ(delimiters, 2u);

    const std::string html = partAfter(mail->body, kHtmlHeader);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("Subject: &lt;script&gt;alert(1)&lt;/script&gt;Bcc: "
                        "victim@evil.example"),
              std::string::npos);
    EXPECT_NE(html.find("This is AnnBcc: x@evil.example."), std::string::npos);
    const std::string plain = partAfter(mail->body, kPlainHeader);
    EXPECT_NE(plain.find("Subject: <script>alert(1)</script>Bcc: victim@evil.example"),
              std::string::npos);
}

TEST_F(AlertMailTest, NonAsciiNamesAndLongSubjects) {
    account.displayName = "Zo\xC3\xAB \xC3\x9Cnal";
    record.subject(toCi(" " + std::string(1000, 's')));
    auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject,
              "Mailvane Alert from =?utf-8?B?" + base64Encode("Zo\xC3\xAB \xC3\x9Cnal") + "?=");
    const std::string html = partAfter(mail->body, kHtmlHeader);
    EXPECT_NE(html.find("This is Zo&#235; &#220;nal."), std::string::npos);
    const std::string plain = partAfter(mail->body, kPlainHeader);
    EXPECT_NE(plain.find("This is Zo\xEB \xDCnal."), std::string::npos);
    EXPECT_NE(plain.find("Subject: " + std::string(255, 's') + "\r\n"), std::string::npos);
    EXPECT_EQ(plain.find(std::string(256, 's')), std::string::npos);
}

// The sender reads his own subject as he wrote it: encoded words decoded, then written for
// the part they stand in (Latin-1 in the plain part, references in HTML) and cut as before.
TEST_F(AlertMailTest, EncodedSubjectIsShownDecoded) {
    struct Case {
        const char* what;
        std::string subject;
        std::string plain; // in the plain part (iso-8859-1)
        std::string html;
    };
    const std::string longWord = [] {
        std::string w = " =?utf-8?B?";
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += "\xC3\xA9";
        return w + base64Encode(text) + "?=";
    }();
    const Case cases[] = {
        {"B, UTF-8", " =?UTF-8?B?RGluZXIgw6AgUGFyaXM=?=", "Diner \xE0 Paris", "Diner &#224; Paris"},
        {"Q, Latin-1, with text around it", " Re: =?iso-8859-1?q?Caf=E9?= tomorrow",
         "Re: Caf\xE9 tomorrow", "Re: Caf&#233; tomorrow"},
        {"two words", " =?utf-8?q?Gr=C3=BC?=\t=?utf-8?q?=C3=9F?=", "Gr\xFC\xDF", "Gr&#252;&#223;"},
        {"unknown charset stays", " =?x-none?q?hi?=", "=?x-none?q?hi?=", "=?x-none?q?hi?="},
        {"markup and line breaks inside a word",
         " =?utf-8?q?<b>x</b>=0D=0ABcc:_victim@evil.example?=", "<b>x</b>Bcc: victim@evil.example",
         "&lt;b&gt;x&lt;/b&gt;Bcc: victim@evil.example"},
        {"cut after decoding", longWord, std::string(127, '\xE9') + "\r\n",
         std::string() + "&#233;&#233;<br>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        record.subject(toCi(c.subject));
        auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
        ASSERT_TRUE(mail);
        const std::string plain = partAfter(mail->body, kPlainHeader);
        EXPECT_NE(plain.find("Subject: " + c.plain), std::string::npos) << plain;
        const std::string html = partAfter(mail->body, kHtmlHeader);
        EXPECT_NE(html.find(c.html), std::string::npos) << html;
        for (const std::string& line : linesOf(wire(*mail)))
            EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
    }
    const std::string html = partAfter(
        compose(engine::singleChallengeTemplate(), engine::kAlertChallenge)->body, kHtmlHeader);
    EXPECT_EQ(count(html, "&#233;"), 127u) << "255 bytes of UTF-8 at most";
}

// --- The template file ------------------------------------------------------------------

const std::string kTemplateFile = "MIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/related;\r\n"
                                  "\tboundary=\"RR\"\r\n"
                                  "\r\n"
                                  "--RR\r\n"
                                  "Content-Type: text/html; charset=\"iso-8859-1\"\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n"
                                  "\r\n"
                                  "<p>TEMPLATE FILE from %%USERNAME%% to %%SENDEREMAIL%% about "
                                  "%%SENDERSUBJECT%% (%%RFACOUNT%%)</p>\r\n"
                                  "<img src=3D\"cid:pic\">\r\n"
                                  "--RR\r\n"
                                  "Content-Type: image/gif\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-ID: <pic>\r\n"
                                  "\r\n"
                                  "%%PASSCODE_IMAGE_DATA%%\r\n"
                                  "--RR--\r\n";

TEST_F(AlertMailTest, ChallengeFromTheTemplateFile) {
    writeFile(mvaPath("custom.mhtml"), kTemplateFile);
    ASSERT_EQ(adb.setMVAMessageFile("custom.mhtml"), ADB_SUCCESS);
    record.sender("a=b@example.org");
    record.subject(" <b>x</b>");
    account.displayName = "%%PASSCODE_IMAGE_DATA%% Ann";
    const std::vector<uint8_t> gif = smallGif();
    for (bool combined : {false, true}) {
        auto mail =
            compose(engine::singleChallengeTemplate(), engine::kAlertChallenge, b64(gif), combined);
        ASSERT_TRUE(mail);
        const std::string& body = mail->body;
        EXPECT_EQ(body.rfind("MIME-Version: 1.0\r\nContent-Type: multipart/related;\r\n"
                             "\tboundary=\"RR\"\r\n\r\n--RR\r\n",
                             0),
                  0u);
        // HTML escaped, then quoted-printable escaped; the picture token of the name stays.
        EXPECT_NE(body.find("<p>TEMPLATE FILE from %%PASSCODE_IMAGE_DATA%% Ann to "
                            "a=3Db@example.org about &lt;b&gt;x&lt;/b&gt; (1)</p>"),
                  std::string::npos)
            << body;
        EXPECT_EQ(count(body, "image/gif"), 1u) << "no picture part appended";
        const std::string head = "Content-ID: <pic>\r\n\r\n";
        const size_t at = body.find(head) + head.size();
        const size_t end = body.find("\r\n--RR--", at);
        auto decoded = base64Decode(body.substr(at, end - at));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, std::string(gif.begin(), gif.end()));
        EXPECT_EQ(body.substr(end), "\r\n--RR--\r\n");
    }
    // Only first challenges use the file.
    auto retry = compose(engine::retryTemplate(), engine::kAlertRetry, b64(gif));
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->body.find("TEMPLATE FILE"), std::string::npos);
    EXPECT_EQ(count(retry->body, "image/gif"), 1u);
}

TEST_F(AlertMailTest, ChallengeWithoutPictureFromTheTemplateFile) {
    writeFile(mvaPath("custom.mhtml"), kTemplateFile);
    ASSERT_EQ(adb.setMVAMessageFile("custom.mhtml"), ADB_SUCCESS);
    auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(mail);
    EXPECT_NE(mail->body.find("Content-ID: <pic>\r\n\r\n\r\n--RR--\r\n"), std::string::npos);
}

TEST_F(AlertMailTest, MissingOrRefusedTemplateFilesFallBackToTheBuiltInBody) {
    writeFile(env.program() + "/secret.mhtml", "SECRET OUTSIDE MVA");
    writeFile(env.program() + "/MVA/sub/x.mhtml", "SECRET IN A SUBFOLDER");
    std::filesystem::create_directories(mvaPath("folder.mhtml"));
    writeFile(mvaPath("huge.mhtml"), std::string(engine::kMaxAlertTemplateBytes + 1, 'h'));
    ::mkfifo(mvaPath("fifo.mhtml").c_str(), 0600);
    struct Case {
        std::string name;
        std::string logged;
    };
    const Case cases[] = {
        {"gone.mhtml", "Failed opening MVA Template file - [" + mvaPath("gone.mhtml") + "] [2]"},
        {"../secret.mhtml", "Refused MVA Template file name - [../secret.mhtml]"},
        {"sub/x.mhtml", "Refused MVA Template file name - [sub/x.mhtml]"},
        {"..", "Refused MVA Template file name - [..]"},
        {"..\\secret.mhtml", "Refused MVA Template file name"},
        {"folder.mhtml", "Failed reading MVA Template file - [" + mvaPath("folder.mhtml") + "]"},
        {"huge.mhtml", "Failed reading MVA Template file - [" + mvaPath("huge.mhtml") + "]"},
        {"fifo.mhtml", "Failed reading MVA Template file - [" + mvaPath("fifo.mhtml") + "]"},
    };
    const std::string gif = b64(smallGif());
    for (const Case& c : cases) {
        ASSERT_EQ(adb.setMVAMessageFile(c.name), ADB_SUCCESS) << c.name;
        auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge, gif);
        ASSERT_TRUE(mail) << c.name;
        EXPECT_EQ(mail->body.rfind(kMimeHeader, 0), 0u) << c.name;
        EXPECT_NE(mail->body.find("Request For Authentication"), std::string::npos) << c.name;
        EXPECT_EQ(count(mail->body, "Content-Type: image/gif;\r\n  name=\"passcode.gif\""), 1u)
            << c.name;
        EXPECT_EQ(mail->body.find("SECRET"), std::string::npos) << c.name;
        EXPECT_NE(diagnosticLog().find(c.logged), std::string::npos) << c.name;
    }
}

TEST(TemplateName, OnlyBareNamesInsideTheFolder) {
    const std::pair<std::string, bool> cases[] = {
        {"Standard.mhtml", true},       {"My Alert (2).mhtml", true}, {"", false},
        {"../x.mhtml", false},          {"a/b.mhtml", false},         {"/etc/passwd", false},
        {"a\\b.mhtml", false},          {"x..mhtml", false},          {"tab\t.mhtml", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(engine::isSafeTemplateName(name), ok) << name;
}

// --- Passcode replies -------------------------------------------------------------------

std::string plainReply(const std::string& body) {
    return "From: bob@example.org\r\nSubject: Re: Mailvane Alert from Ann Owner\r\n\r\n" + body;
}

std::string mimeReply(const std::string& type, const std::string& encoding,
                      const std::string& content, const std::string& extra = "") {
    return "From: bob@example.org\r\nSubject: Re: Mailvane Alert\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n--xx\r\n"
           "Content-Type: text/plain\r\n\r\nsee below\r\n--xx\r\nContent-Type: " +
           type + "\r\n" +
           (encoding.empty() ? "" : "Content-Transfer-Encoding: " + encoding + "\r\n") + extra +
           "\r\n" + content + "\r\n--xx--\r\n";
}

// Every three-letter word a..z, as many as fit the 4 KB the run keeps.
std::string everyThreeLetterWord() {
    std::string text;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'z'; ++c)
                text += std::string{a, b, c, ' '};
    return plainReply(text).substr(0, 4096);
}

std::string guesses(size_t n, size_t length) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        std::string word(length, 'q');
        for (size_t k = 0, v = i; k < length && v; ++k, v /= 26)
            word[length - 1 - k] = static_cast<char>('a' + v % 26);
        text += word + "\n";
    }
    return text;
}

TEST(PasscodeMatchTest, OnlyAWholeWordOfTheReplysText) {
    const std::string pc = "k7Qx2";
    struct Case {
        const char* what;
        std::string message;
        std::string passcode;
        PasscodeMatch want;
    };
    const Case cases[] = {
        {"alone", plainReply("k7Qx2\r\n"), pc, PasscodeMatch::Found},
        {"other case", plainReply("K7QX2\r\n"), pc, PasscodeMatch::Found},
        {"in a sentence", plainReply("Hi Ann, the code is k7Qx2. Bob\r\n"), pc,
         PasscodeMatch::Found},
        {"in brackets", plainReply("(k7Qx2)\r\n"), pc, PasscodeMatch::Found},
        {"inside a word", plainReply("xk7Qx2y\r\n"), pc, PasscodeMatch::NotFound},
        {"twice joined", plainReply("k7Qx2k7Qx2\r\n"), pc, PasscodeMatch::NotFound},
        {"after a colon", plainReply("code:k7Qx2\r\n"), pc, PasscodeMatch::NotFound},
        {"a prefix only", plainReply("k7Qx\r\n"), pc, PasscodeMatch::NotFound},
        {"in the subject only", "From: bob@example.org\r\nSubject: k7Qx2\r\n\r\nhello\r\n", pc,
         PasscodeMatch::NotFound},
        {"base64 text part", mimeReply("text/plain", "base64", base64Encode("it is k7Qx2\n")), pc,
         PasscodeMatch::Found},
        {"quoted-printable HTML",
         mimeReply("text/html; charset=3Dx", "quoted-printable",
                   "<p style=3D\"a\">k7Qx2&nbsp;</p>=\r\n<p>bye</p>"),
         pc, PasscodeMatch::Found},
        {"HTML comment", mimeReply("text/html", "", "<!-- k7Qx2 --><p>hi</p>"), pc,
         PasscodeMatch::NotFound},
        {"attachment", mimeReply("text/plain", "", "k7Qx2", "Content-Disposition: attachment\r\n"),
         pc, PasscodeMatch::NotFound},
        {"picture part", mimeReply("image/gif", "", "k7Qx2"), pc, PasscodeMatch::NotFound},
        {"raw base64 bytes", mimeReply("text/plain", "base64", "k7Qx2"), pc,
         PasscodeMatch::NotFound},
        {"30 guesses", plainReply(guesses(30, 5) + "k7Qx2\r\n"), pc, PasscodeMatch::Found},
        {"40 guesses", plainReply(guesses(40, 5) + "k7Qx2\r\n"), pc, PasscodeMatch::TooManyGuesses},
        {"guesses of another length", plainReply(guesses(500, 4) + "k7Qx2\r\n"), pc,
         PasscodeMatch::Found},
        {"every three-letter word", everyThreeLetterWord(), "abc", PasscodeMatch::TooManyGuesses},
        {"no passcode", plainReply("k7Qx2\r\n"), "", PasscodeMatch::NoPasscode},
        {"passcode of two", plainReply("k7\r\n"), "k7", PasscodeMatch::NoPasscode},
        {"empty reply", "", pc, PasscodeMatch::NotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(engine::matchPasscode(c.message, c.passcode)),
                  static_cast<int>(c.want))
            << c.what;
}

TEST_F(AlertMailTest, AReplyQuotingTheChallengeCountsOnlyForThePasscode) {
    auto challenge = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(challenge);
    std::string quoted;
    for (const std::string& line : linesOf(engine::replyText(wire(*challenge))))
        quoted += "> " + line + "\r\n";
    EXPECT_EQ(engine::matchPasscode(plainReply("k7Qx2\r\n\r\n" + quoted), "k7Qx2"),
              PasscodeMatch::Found);
    // The marker line alone approves nothing.
    EXPECT_NE(quoted.find("X-Veltrane-MailvaneRFA"), std::string::npos);
    EXPECT_EQ(engine::matchPasscode(plainReply("thanks\r\n\r\n" + quoted), "k7Qx2"),
              PasscodeMatch::NotFound);
    // A challenge quoted whole does not count as guesses, whatever the passcode's length.
    for (const char* word : {"Press", "Reply", "message"})
        EXPECT_EQ(engine::matchPasscode(plainReply(std::string(word) + "\r\n" + quoted), word),
                  PasscodeMatch::Found)
            << word;
}

TEST_F(AlertMailTest, CheckRfaReplyApprovesOnlyTheWholePasscode) {
    ASSERT_EQ(adb.SetPassword("k7Qx2"), ADB_SUCCESS);
    struct Case {
        const char* what;
        std::string message;
        bool approved;
    };
    const Case cases[] = {
        {"the passcode", plainReply("k7qx2\r\n"), true},
        {"inside a word", plainReply("ak7Qx2\r\n"), false},
        {"stuffed", plainReply(guesses(200, 5) + "k7Qx2\r\n"), false},
        {"wrong", plainReply("k7Qx3\r\n"), false},
    };
    for (const Case& c : cases) {
        MessageRecord reply("R1", c.approved ? "bob@example.org" : "eve@example.org", " Re");
        reply.disposition(MessageRecord::Pending);
        EXPECT_EQ(engine::checkRfaReply(adb, reply, c.message), c.approved) << c.what;
        EXPECT_EQ(reply.disposition(),
                  c.approved ? MessageRecord::Approved : MessageRecord::Blocked)
            << c.what;
        EXPECT_EQ(lastActivity(), c.approved ? "  RFAR Approved!" : "  RFAR Invalid!") << c.what;
    }
    EXPECT_TRUE(inDatabase("bob@example.org"));
    EXPECT_FALSE(inDatabase("eve@example.org"));
}

TEST_F(AlertMailTest, NoPasscodeApprovesNobody) {
    MessageRecord reply("R1", "bob@example.org", " Re");
    EXPECT_FALSE(engine::checkRfaReply(adb, reply, plainReply("\r\n")));
    EXPECT_FALSE(engine::checkRfaReply(adb, reply, plainReply("anything at all\r\n")));
    EXPECT_EQ(reply.disposition(), MessageRecord::Blocked);
    EXPECT_FALSE(inDatabase("bob@example.org"));
    EXPECT_EQ(adb.SetPassword("k7"), ADB_INVALID_ARGUMENT) << "a short passcode is never stored";
}

TEST_F(AlertMailTest, AQuotedTemplateFileChallengeIsNoListOfGuesses) {
    // A template with many words of the passcode's length, quoted whole in the reply.
    std::string words;
    for (size_t i = 0; i < 60; ++i)
        words += "wz" + std::string(1, static_cast<char>('a' + i % 26)) +
                 std::string(1, static_cast<char>('a' + i / 26)) + "z ";
    writeFile(mvaPath("wordy.mhtml"),
              "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>" + words + "</p>\r\n");
    ASSERT_EQ(adb.SetPassword("k7Qx2"), ADB_SUCCESS);
    const std::string message = plainReply("k7Qx2\r\n\r\n> " + words + "\r\n");
    MessageRecord reply("R1", "bob@example.org", " Re");
    EXPECT_FALSE(engine::checkRfaReply(adb, reply, message)) << "no template: a list of guesses";
    ASSERT_EQ(adb.setMVAMessageFile("wordy.mhtml"), ADB_SUCCESS);
    EXPECT_TRUE(engine::checkRfaReply(adb, reply, message));
    EXPECT_EQ(reply.disposition(), MessageRecord::Approved);
}

// --- MIME authentication replies --------------------------------------------------------

TEST_F(AlertMailTest, MimeAuthenticationTable) {
    ASSERT_EQ(adb.SetADBReceiptPassword("RCPT77"), ADB_SUCCESS);
    const std::string head = "From: bob@example.org\r\nX-RUV-Authentication: 1\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"no source", "ReceiptPasscode: RCPT77\r\n", 0,
         "  MIME Authentication Invalid! - No Source String"},
        {"not an address", "SourceAddress: bob\r\nReceiptPasscode: RCPT77\r\n", 0,
         "  MIME Authentication Invalid! - Email address is invalid"},
        {"two addresses", "SourceAddress: bob@example.org eve@example.org\r\n", 0,
         "  MIME Authentication Invalid! - Email address is invalid"},
        {"someone else", "SourceAddress: eve@example.org\r\nReceiptPasscode: RCPT77\r\n", 0,
         "  MIME Authentication Invalid! - Email address is wrong"},
        {"no passcode field", "SourceAddress: bob@example.org\r\n", 0,
         "  MIME Authentication Invalid! - Missing Passcode"},
        {"wrong passcode", "SourceAddress: bob@example.org\r\nReceiptPasscode: RCPT78\r\n", 0,
         "  MIME Authentication Invalid! - bad passcode"},
        {"passcode inside", "SourceAddress: bob@example.org\r\nReceiptPasscode: xRCPT77x\r\n", 0,
         "  MIME Authentication Invalid! - bad passcode"},
        {"passcode among others",
         "SourceAddress: bob@example.org\r\nReceiptPasscode: RCPT76 RCPT77 RCPT78\r\n", 0,
         "  MIME Authentication Invalid! - bad passcode"},
        {"passcode elsewhere",
         "SourceAddress: bob@example.org\r\nReceiptPasscode: none\r\nRCPT77\r\n", 0,
         "  MIME Authentication Invalid! - bad passcode"},
        {"right", "SourceAddress: BOB@example.org\r\nReceiptPasscode:  rcpt77 \r\n", 1,
         "  MIME Authentication Approved!"},
    };
    for (const Case& c : cases) {
        MessageRecord reply("R1", "bob@example.org", " Re");
        EXPECT_EQ(engine::checkMimeAuthentication(adb, reply, head + c.body), c.result) << c.what;
        EXPECT_EQ(lastActivity(), c.line) << c.what;
        EXPECT_EQ(reply.disposition(), c.result ? MessageRecord::Approved : MessageRecord::New)
            << c.what;
        EXPECT_EQ(inDatabase("bob@example.org"), c.result == 1) << c.what;
    }
}

TEST_F(AlertMailTest, MimeAuthenticationWithoutReceiptPasscodeApprovesNobody) {
    MessageRecord reply("R1", "bob@example.org", " Re");
    EXPECT_EQ(engine::checkMimeAuthentication(
                  adb, reply, "SourceAddress: bob@example.org\r\nReceiptPasscode: \r\n"),
              0);
    EXPECT_EQ(lastActivity(), "  MIME Authentication Invalid! - bad passcode");
}

// --- Delivery reports about challenges --------------------------------------------------

std::string dsn(const std::string& finalRecipient, const std::string& action, bool mime = true) {
    return "From: MAILER-DAEMON@mx.example.net\r\n"
           "Subject: Undelivered Mail Returned to Sender\r\n" +
           std::string(mime ? "MIME-Version: 1.0\r\n" : "") +
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\r\n"
           "\r\n--R\r\nContent-Type: text/plain\r\n\r\nThis is the mail system.\r\n"
           "--R\r\nContent-Type: message/delivery-status\r\n\r\n"
           "Reporting-MTA: dns; mx.example.net\r\n\r\n" +
           (finalRecipient.empty() ? "" : "Final-Recipient: " + finalRecipient + "\r\n") +
           "Action: " + action + "\r\nStatus: 5.1.1\r\n--R--\r\n";
}

TEST_F(AlertMailTest, ProcessDsnTable) {
    RFAMap challenges;
    challenges.add("Carol@Example.net", RFARecord(kNow, 1));
    struct Case {
        const char* what;
        std::string message;
        int result;
    };
    const Case cases[] = {
        {"failed", dsn("rfc822; carol@example.net", "failed"), 1},
        {"angle brackets", dsn("rfc822; <carol@example.net>", "failed"), 1},
        {"delayed", dsn("rfc822; carol@example.net", "delayed"), 0},
        {"not challenged", dsn("rfc822; dave@example.net", "failed"), 0},
        {"no MIME-Version", dsn("rfc822; carol@example.net", "failed", false), 0},
        {"no Final-Recipient", dsn("", "failed"), 0},
        {"no semicolon", dsn("carol@example.net", "failed"), 0},
        {"plain mail", plainReply("Action: failed\r\n"), 0},
    };
    for (const Case& c : cases) {
        engine::DsnOutcome out = engine::processDsn(account, challenges, record, c.message);
        EXPECT_EQ(out.result, c.result) << c.what;
        EXPECT_EQ(out.dsnr.has_value(), c.result == 1) << c.what;
        if (c.result) {
            EXPECT_EQ(out.dsnr->recipient, "postmaster@example.net") << c.what;
        }
    }
    EXPECT_EQ(lastActivity(), " RFA DSN, sending DSNR to postmaster@example.net");
}

TEST_F(AlertMailTest, DeliveryFailureReply) {
    RFAMap challenges;
    challenges.add("carol@example.net", RFARecord(kNow, 1));
    engine::DsnOutcome out =
        engine::processDsn(account, challenges, record, dsn("rfc822;carol@example.net", "failed"));
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.failedAddress, "carol@example.net");
    ASSERT_TRUE(out.dsnr);
    const AlertMail& m = *out.dsnr;
    EXPECT_EQ(m.type, engine::kAlertDsnr);
    EXPECT_EQ(m.subject, "Mailvane Alert DSN Reply");
    EXPECT_EQ(m.headers.rfind("From: ann@example.com\r\nTo: postmaster@example.net\r\nDate: ", 0),
              0u);
    EXPECT_NE(m.headers.find("\r\nAuto-Submitted: auto-replied"), std::string::npos);
    EXPECT_EQ(m.body.rfind("\r\nPostmaster,\r\n", 0), 0u);
    EXPECT_NE(m.body.find("sent to ann@example.com from the source address carol@example.net."),
              std::string::npos);
    EXPECT_NE(m.body.find("\r\nVeltrane\r\n"), std::string::npos);
    const std::string end = "\r\nX-Veltrane-DSNR\r\n";
    EXPECT_EQ(m.body.substr(m.body.size() - end.size()), end);
    EXPECT_EQ(m.body.find("%%"), std::string::npos);
}

// --- Mail that must not be answered ----------------------------------------------------

TEST(AutomaticMail, HeadersAndSendersThatMustNotBeAnswered) {
    struct Case {
        const char* header; // header block (the From line is added)
        const char* sender;
        const char* reason; // nullptr: a person's mail, to be answered
    };
    const Case cases[] = {
        {"Subject: hello\r\n", "bob@example.org", nullptr},
        {"Auto-Submitted: no\r\n", "bob@example.org", nullptr},
        {"Auto-Submitted:  No (written by a person)\r\n", "bob@example.org", nullptr},
        {"Auto-Submitted: auto-replied\r\n", "bob@example.org", "Auto-Submitted"},
        {"auto-submitted: Auto-Generated; owner-email=\"x@y.org\"\r\n", "bob@example.org",
         "Auto-Submitted"},
        {"Auto-Submitted: auto-notified\r\n", "bob@example.org", "Auto-Submitted"},
        {"Auto-Submitted: (no) auto-replied\r\n", "bob@example.org", "Auto-Submitted"},
        {"Auto-Submitted:\r\n", "bob@example.org", "Auto-Submitted"},
        {"Precedence: bulk\r\n", "bob@example.org", "Precedence"},
        {"Precedence: JUNK\r\n", "bob@example.org", "Precedence"},
        {"PRECEDENCE:  list\r\n", "bob@example.org", "Precedence"},
        {"Precedence: first-class\r\n", "bob@example.org", nullptr},
        {"Precedence: bulky\r\n", "bob@example.org", nullptr},
        {"List-Id: Friends <friends.lists.example.org>\r\n", "bob@example.org", "List-Id"},
        {"List-Unsubscribe: <mailto:u@example.org>\r\n", "bob@example.org", nullptr},
        {"Return-Path: <>\r\n", "bob@example.org", "null sender"},
        {"Return-Path: < >\r\n", "bob@example.org", "null sender"},
        {"Return-Path: <bob@example.org>\r\n", "bob@example.org", nullptr},
        {"Subject: no address\r\n", "", "null sender"},
        {"Subject: bounce\r\n", "MAILER-DAEMON@mx.example.org", "null sender"},
        {"Subject: bounce\r\n", "mailer-daemons@example.org", nullptr},
        {"X-Veltrane-MailvaneRFA:uid-9\r\n", "ann@example.net", "own alert marker"},
        {"x-veltrane-dsnr: 1\r\n", "ann@example.net", "own alert marker"},
        // The marker comes first, whatever else the header says.
        {"Auto-Submitted: no\r\nX-Veltrane-DSNR: 1\r\n", "ann@example.net", "own alert marker"},
    };
    for (const Case& c : cases) {
        HeaderMap headers;
        engine::parseHeaders(std::string("From: x\r\n") + c.header + "\r\n", headers);
        MessageRecord record("uid", c.sender, "subject");
        const char* reason = engine::automaticMailReason(headers, record);
        EXPECT_STREQ(reason, c.reason) << c.header << " / " << c.sender;
        EXPECT_EQ(engine::isAutomaticMail(headers, record), c.reason != nullptr) << c.header;
    }
}

// Every alert this system sends carries the fields once, and another
// installation that receives it never answers it.
TEST_F(AlertMailTest, EveryAlertIsMarkedAutomaticOnceAndIsNeverAnswered) {
    const std::string gif = b64(smallGif());
    std::vector<AlertMail> mails;
    struct Kind {
        const engine::AlertTemplate* pair;
        int type;
        bool combined;
    };
    for (const Kind& k : {Kind{&engine::singleChallengeTemplate(), engine::kAlertChallenge, false},
                          Kind{&engine::combinedChallengeTemplate(), engine::kAlertChallenge, true},
                          Kind{&engine::retryTemplate(), engine::kAlertRetry, false},
                          Kind{&engine::failureTemplate(), engine::kAlertFailure, false},
                          Kind{&engine::welcomeTemplate(), engine::kAlertWelcome, false}}) {
        auto mail = compose(*k.pair, k.type, gif, k.combined);
        ASSERT_TRUE(mail) << k.type;
        mails.push_back(*mail);
    }
    RFAMap challenges;
    challenges.add("carol@example.net", RFARecord(kNow, 1));
    const std::string report = "MIME-Version: 1.0\r\nContent-Type: multipart/report; "
                               "report-type=delivery-status\r\n\r\nmessage/delivery-status\r\n"
                               "Final-Recipient: rfc822;carol@example.net\r\nAction: failed\r\n";
    engine::DsnOutcome dsn = engine::processDsn(account, challenges, record, report);
    ASSERT_TRUE(dsn.dsnr);
    mails.push_back(*dsn.dsnr);
    for (const AlertMail& m : mails) {
        SCOPED_TRACE(m.type);
        const std::string text = wire(m);
        const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
        for (const char* field : {"\nDate: ", "\nMessage-ID: <", "\nFrom: ", "\nTo: "})
            EXPECT_EQ(count("\n" + head, field), 1u) << field << "\n" << head;
        EXPECT_EQ(count(head, "Subject: "), 1u);
        EXPECT_EQ(count(head, "Auto-Submitted: "), 1u);
        EXPECT_EQ(count(head, "\nAuto-Submitted: auto-replied\r\n"), 1u);
        HeaderMap headers;
        engine::parseHeaders(text, headers);
        MessageRecord incoming("uid-in", "ann@example.com", "x");
        EXPECT_TRUE(engine::isAutomaticMail(headers, incoming));
    }
}

TEST_F(AlertMailTest, TemplateFileFieldsTheAlertWritesItselfAreLeftOut) {
    writeFile(mvaPath("own.mhtml"), "Date: Mon, 1 Jan 2001 00:00:00 +0000\r\n"
                                    "message-id: <fixed@example.com>\r\n"
                                    "Auto-Submitted: no\r\n"
                                    "To: everyone@example.com,\r\n"
                                    "\tmore@example.com\r\n"
                                    "X-Veltrane-MailvaneRFA: forged\r\n"
                                    "MIME-Version: 1.0\r\n"
                                    "Content-Type: text/plain\r\n"
                                    "\r\n"
                                    "Date: this line of the text stays\r\n"
                                    "From %%USERNAME%%\r\n");
    ASSERT_EQ(adb.setMVAMessageFile("own.mhtml"), ADB_SUCCESS);
    auto mail = compose(engine::singleChallengeTemplate(), engine::kAlertChallenge);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->body, "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n"
                          "Date: this line of the text stays\r\nFrom Ann Owner\r\n");
    const std::string text = wire(*mail);
    EXPECT_EQ(count(text, "Message-ID: "), 1u);
    EXPECT_EQ(count(text, "\nAuto-Submitted: auto-replied\r\n"), 1u);
    EXPECT_EQ(count(text, "X-Veltrane-MailvaneRFA:UID123\r\n"), 1u);
    EXPECT_EQ(text.find("forged"), std::string::npos);
    EXPECT_NE(diagnosticLog().find("5 header field(s) the alert writes itself left out"),
              std::string::npos);
}

// --- Bounces from postmasters and mailer daemons ----------------------------------------

// A delivery report as the run keeps it: the server's status line, then the message.
std::string deliveryReport(const std::string& sender, const std::string& top,
                           const std::string& type, const std::string& fields) {
    return "+OK 900 octets\r\n" + top + "From: Mail Delivery System <" + sender +
           ">\r\nSubject: Undelivered Mail Returned to Sender\r\nMIME-Version: 1.0\r\n"
           "Content-Type: " +
           type +
           "\r\n\r\nThis is a MIME-encapsulated message.\r\n\r\n"
           "--R\r\nContent-Type: text/plain\r\n\r\n"
           "<dave@example.com>: host mx.example.com said: 550 unknown user\r\n"
           "--R\r\nContent-Type: message/delivery-status\r\n\r\n"
           "Reporting-MTA: dns; mx.example.net\r\n\r\n" +
           fields + "--R--\r\n";
}

// Only a server's real delivery report about an approved address is approved; a
// postmaster's name, a mention of the address, or a report about the own address is not.
TEST_F(AlertMailTest, PostmasterBounceTable) {
    AddressSet preRunIds;
    preRunIds.add("dave@example.com0");
    preRunIds.add("erin@example.com3");
    preRunIds.add("@partner.example1");
    preRunIds.add("ann@example.com0"); // the own address, as set-up approves it
    const std::string kReport = "multipart/report; report-type=delivery-status; boundary=R";
    const std::string kDave = "Final-Recipient: rfc822; dave@example.com\r\nAction: failed\r\n";
    struct Case {
        const char* what;
        std::string sender;
        std::string top; // header lines above From (the last server's Return-Path)
        std::string type;
        std::string fields;
        int result;
    };
    const Case cases[] = {
        {"a server's report", "MAILER-DAEMON@mx.example.net", "Return-Path: <>\r\n", kReport, kDave,
         1},
        {"a postmaster without a return path", "postmaster@mx.example.net", "", kReport, kDave, 1},
        {"any case, angle brackets", "Mailer-Daemon@mx.example.net", "Return-Path: < >\r\n",
         "Multipart/Report; Report-Type=Delivery-Status; boundary=\"R\"",
         "final-recipient: RFC822;<DAVE@example.com>\r\n", 1},
        {"the original recipient", "postmaster@mx.example.net", "", kReport,
         "Original-Recipient: rfc822;dave@example.com\r\n"
         "Final-Recipient: rfc822; dave@mail.example.com\r\n",
         1},
        {"the second recipient", "postmaster@mx.example.net", "", kReport,
         "Final-Recipient: rfc822; zed@example.com\r\n\r\n" + kDave, 1},
        {"postmaster-spam", "postmaster-spam@evil.example", "", kReport, kDave, 0},
        {"postmasters", "postmasters@evil.example", "", kReport, kDave, 0},
        {"a person", "bob@example.org", "Return-Path: <>\r\n", kReport, kDave, 0},
        {"a return path that is not null", "MAILER-DAEMON@evil.example",
         "Return-Path: <spam@evil.example>\r\n", kReport, kDave, 0},
        {"a null return path below the server's", "MAILER-DAEMON@evil.example",
         "Return-Path: <spam@evil.example>\r\nReturn-Path: <>\r\n", kReport, kDave, 0},
        {"plain text naming the address", "MAILER-DAEMON@evil.example", "", "text/plain", kDave, 0},
        {"another kind of report", "MAILER-DAEMON@evil.example", "",
         "multipart/report; report-type=disposition-notification; boundary=R", kDave, 0},
        {"the address in the readable part only", "MAILER-DAEMON@mx.example.net", "", kReport,
         "Final-Recipient: rfc822; zed@example.com\r\n", 0},
        {"a blocked address", "MAILER-DAEMON@mx.example.net", "", kReport,
         "Final-Recipient: rfc822; erin@example.com\r\n", 0},
        {"an approved domain only", "MAILER-DAEMON@mx.example.net", "", kReport,
         "Final-Recipient: rfc822; x@partner.example\r\n", 0},
        {"the own address", "MAILER-DAEMON@mx.example.net", "Return-Path: <>\r\n", kReport,
         "Final-Recipient: rfc822; Ann@Example.com\r\n", 0},
        {"another address type", "MAILER-DAEMON@mx.example.net", "", kReport,
         "Final-Recipient: x400; dave@example.com\r\n", 0},
        {"no recipient field", "MAILER-DAEMON@mx.example.net", "", kReport,
         "Action: failed\r\nX-Note: dave@example.com\r\n", 0},
    };
    for (const Case& c : cases) {
        const std::string text = deliveryReport(c.sender, c.top, c.type, c.fields);
        MessageRecord bounce("B1", c.sender.c_str(), " Undelivered Mail Returned to Sender");
        engine::parseHeaders(text, bounce.headers);
        EXPECT_EQ(engine::checkPostmasterDsn(preRunIds, account, bounce, text), c.result) << c.what;
        EXPECT_EQ(bounce.disposition(),
                  c.result == 1 ? MessageRecord::Approved : MessageRecord::New)
            << c.what;
    }
    for (const char* why :
         {"(its return path is not null)", "(not a multipart/report of delivery status)",
          "(it names no approved recipient)"})
        EXPECT_NE(diagnosticLog().find("is no delivery report about an approved address " +
                                       std::string(why) + ": it is decided as any other"),
                  std::string::npos)
            << why;

    // Without the server's status line the message is read the same.
    const std::string text = deliveryReport("postmaster@mx.example.net", "", kReport, kDave);
    MessageRecord bounce("B2", "postmaster@mx.example.net", " x");
    EXPECT_EQ(engine::checkPostmasterDsn(preRunIds, account, bounce, text.substr(16)), 1);
    EXPECT_EQ(lastActivity(), "Valid user DSN detected (to:dave@example.com), allowing message");
}

TEST(PostmasterAddress, LocalPartExactly) {
    for (const char* yes : {"postmaster@x.test", "PostMaster@x.test", "MAILER-DAEMON@x.test",
                            "mailer-daemon@mx.x.test"})
        EXPECT_TRUE(engine::isPostmasterAddress(yes)) << yes;
    for (const char* no : {"postmaster-spam@x.test", "postmasters@x.test", "mailer-daemon-x@x.test",
                           "bob.postmaster@x.test", "post@x.test", "", "mailer@daemon.test"})
        EXPECT_FALSE(engine::isPostmasterAddress(no)) << no;
}

// --- Street-address receipts ------------------------------------------------------------

TEST_F(AlertMailTest, StreetAddressTable) {
    platform::RegKey key;
    ASSERT_EQ(key.create(ruvutils::settings::kAddress1.hive, ruvutils::settings::kAddress1.key),
              platform::kRegSuccess);
    std::string address = "old";
    EXPECT_EQ(engine::getStreetAddress(address), 0) << "no value";
    const std::pair<std::string, std::string> cases[] = {
        {"123 Main Street", "123 Main"},
        {"123 Main St.", "123 Main St"},
        {"12 Elm", "12"},
        {"Nowhere", ""},
        {"", ""},
    };
    for (const auto& [value, want] : cases) {
        ASSERT_EQ(key.setString(ruvutils::settings::kAddress1.value, value), platform::kRegSuccess);
        EXPECT_EQ(engine::getStreetAddress(address), want.empty() ? 0 : 1) << value;
        EXPECT_EQ(address, want) << value;
    }
}

TEST_F(AlertMailTest, FindTextInMessageTable) {
    const std::string text = "line one\r\nline two\r\n123 MAIN suite\r\nlast 123 main";
    struct Case {
        std::string needle;
        int lines;
        int result;
    };
    const Case cases[] = {
        {"123 Main", 0, 1}, {"123 Main", 3, 1}, {"123 Main", 2, 0},    {"last 123", 80, 1},
        {"absent", 0, 0},   {"", 0, 0},         {"one\r\nline", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::findTextInMessage(c.needle, text, c.lines), c.result)
            << c.needle << " " << c.lines;
    EXPECT_EQ(engine::findTextInMessage("123 Main", text, 0), 1);
    EXPECT_EQ(lastActivity(), "Found 123 Main in message at line 3");
}

// --- User-log lines ---------------------------------------------------------------------

TEST_F(AlertMailTest, SendFailureLinesCannotBeForged) {
    record.sender("bob@example.org\r\nFailed to send RFA -- forged");
    engine::logAlertSendFailure(account, record);
    engine::logDsnrSendFailure("postmaster@example.net", record);
    const std::string log = testsupport::slurp(userLogPath());
    EXPECT_NE(log.find("Failed to send RFA -- RFA From: ann@example.com RFA To: "
                       "bob@example.orgFailed to send RFA -- forged\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to send DSNR -- Postmaster Address: postmaster@example.net RFA "
                       "Address: bob@example.org"),
              std::string::npos);
    EXPECT_EQ(count(log, "\n"), 2u);
}

TEST(AlertDate, ThreeBlanksBetweenDateAndTime) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(engine::alertDateText(kNow), kNowText);
    EXPECT_EQ(engine::alertDateText(0), "01/01/1970   12:00 AM");
}

} // namespace
