// alert_templates - the built-in subject and body templates of the engine's
// own mails. Written here with LF line ends; handed out with CR LF.
#include "engine/challenge/alert_mail.h"

namespace engine {

namespace {

std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The header lines every MIME body begins with, ended by their empty line.
constexpr std::string_view kMimeHeader = R"(MIME-Version: 1.0
Content-Type: multipart/related;
	boundary="----=_NextPart_000_000A_01C304D4.BC543940"
Importance: High
X-MSMail-Priority: High

)";

constexpr std::string_view kPreamble = "This is a multi-part message in MIME format.\n\n";

// The related part's one part, multipart/alternative, up to the first line of
// the plain text.
constexpr std::string_view kAlternativeOpen = R"(------=_NextPart_000_000A_01C304D4.BC543940
Content-Type: multipart/alternative;
	boundary="----=_NextPart_000_000B_01C304D4.BC543940"

------=_NextPart_000_000B_01C304D4.BC543940
Content-Type: text/plain;
	charset="iso-8859-1"
Content-Transfer-Encoding: 7bit

)";

constexpr std::string_view kHtmlOpen = R"(
------=_NextPart_000_000B_01C304D4.BC543940
Content-Type: text/html;

)";

constexpr std::string_view kAlternativeClose = R"(------=_NextPart_000_000B_01C304D4.BC543940--

)";

constexpr std::string_view kRelatedClose = "------=_NextPart_000_000A_01C304D4.BC543940--\n";

constexpr std::string_view kProduct =
    "This message was sent by Veltrane Mailvane 2005. Its Quellmark sender check holds mail "
    "from unknown senders until they answer with the passcode, so that %%USERNAME%% receives "
    "mail from people and not from spam machines.";

constexpr std::string_view kHtmlHeadOpen =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n<head>\n";
constexpr std::string_view kMetaCharset =
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n";
constexpr std::string_view kMetaPlain =
    "<meta http-equiv=\"Content-Type\" content=\"text/html\">\n";

std::string htmlPage(std::string_view meta, std::string_view title, std::string_view body) {
    return std::string(kHtmlHeadOpen) + std::string(meta) + "<title>" + std::string(title) +
           "</title>\n</head>\n<body>\n" + std::string(body) + "</body>\n</html>\n";
}

std::string hiddenMarker(std::string_view address) {
    return "<p><span><font color=\"#FFFFFF\" size=\"1\">%%SENTRELTOKEN%% (" + std::string(address) +
           ")</font></span></p>\n";
}

std::string mimeBody(bool preamble, std::string_view plain, std::string_view html,
                     bool closeRelated) {
    std::string body(kMimeHeader);
    body += preamble ? kPreamble : "\n";
    body += kAlternativeOpen;
    body += plain;
    body += kHtmlOpen;
    body += html;
    body += kAlternativeClose;
    if (closeRelated)
        body += kRelatedClose;
    return crlf(body);
}

constexpr std::string_view kPlainSteps = R"(1. Press Reply
2. In the body of the reply, type in my Mailvane Passcode contained in the graphical attachment.
3. Press Send
)";

constexpr std::string_view kHtmlSteps = R"(<p>1. Press Reply<br>
2. In the body of the reply, type in my Mailvane Passcode<br>
<img alt="" src="cid:passcodeID"><br>
3. Press Send</p>
)";

constexpr std::string_view kPlainGreeting =
    "Hello,\n\nThis is %%USERNAME%%. Your message has been delivered to my mailbox, but you "
    "are not yet one of my trusted senders. To keep spam out of my inbox, I ask every sender I "
    "do not know yet to confirm once that a person sent the message.\n\nPlease reply to this "
    "message with my Mailvane Passcode:\n\n";

constexpr std::string_view kHtmlGreeting =
    "<p>Hello,</p>\n<p>This is %%USERNAME%%. Your message has been delivered to my mailbox, "
    "but you are not yet one of my trusted senders. To keep spam out of my inbox, I ask every "
    "sender I do not know yet to confirm once that a person sent the message.</p>\n<p>Please "
    "reply to this message with my Mailvane Passcode:</p>\n";

constexpr std::string_view kPlainSignature = "\nYou only need to do this once. Thank you,\n\n"
                                             "%%USERNAME%%\n\n";
constexpr std::string_view kHtmlSignature =
    "<p>You only need to do this once. Thank you,</p>\n<p>%%USERNAME%%</p>\n";

constexpr std::string_view kPlainSection = R"(About your message:
To: %%USERNAME%% (%%USEREMAIL%%)
Subject: %%SENDERSUBJECT%%
Received: %%SENDERDATE%%

)";

constexpr std::string_view kHtmlSection = R"(<p>About your message:<br>
To: %%USERNAME%% (%%USEREMAIL%%)<br>
Subject: %%SENDERSUBJECT%%<br>
Received: %%SENDERDATE%%</p>
)";

constexpr std::string_view kHtmlAdvice =
    "<p>If you cannot see my passcode above, please ask %%USERNAME%% for it by phone or other "
    "means.</p>\n";

std::string challengeBody(bool single) {
    std::string plain(kPlainGreeting);
    plain += kPlainSteps;
    plain += kPlainSignature;
    if (single)
        plain += kPlainSection;
    plain += std::string(kProduct) + "\n\n%%SENTRELTOKEN%% (%%USEREMAIL%%)\n";

    std::string html(kHtmlGreeting);
    html += kHtmlSteps;
    html += kHtmlSignature;
    if (single)
        html += kHtmlSection;
    html += kHtmlAdvice;
    html += "<p>" + std::string(kProduct) + "</p>\n";
    html += hiddenMarker("%%USEREMAIL%%");
    return mimeBody(false, plain,
                    htmlPage(single ? kMetaCharset : kMetaPlain,
                             "Mailvane Alert: Request For Authentication", html),
                    false);
}

std::string retryBody() {
    std::string plain = "Hello,\n\nYour previous attempt to get added to %%USERNAME%%'s list of "
                        "trusted senders failed.\n\nPlease try again:\n\n";
    plain += kPlainSteps;
    plain += "\n" + std::string(kProduct) + "\n\n%%SENTRELTOKEN%% (%%USEREMAIL%%)\n";

    std::string html = "<p>Hello,</p>\n<p>Your previous attempt to get added to "
                       "%%USERNAME%%'s list of trusted senders failed.</p>\n<p>Please try "
                       "again:</p>\n";
    html += kHtmlSteps;
    html += kHtmlAdvice;
    html += "<p>" + std::string(kProduct) + "</p>\n";
    html += hiddenMarker("%%USEREMAIL%%");
    return mimeBody(true, plain, htmlPage(kMetaCharset, "Mailvane Alert Retry", html), false);
}

std::string welcomeBody() {
    std::string plain = "Hello,\n\nYou have been automatically authorized to send email to "
                        "%%USERNAME%% (%%USEREMAIL%%)\n\n";
    plain += std::string(kProduct) + "\n";

    std::string html = "<p>Hello,</p>\n<p>You have been automatically authorized to send email "
                       "to %%USERNAME%% (%%USEREMAIL%%)</p>\n<p>You will only receive this "
                       "notice once from %%USERNAME%% (%%USEREMAIL%%)</p>\n";
    html += "<p>" + std::string(kProduct) + "</p>\n";
    html += hiddenMarker("%%SENDEREMAIL%%");
    // Nothing is appended to a welcome notice: it closes its related part itself.
    return mimeBody(true, plain, htmlPage(kMetaCharset, "Veltrane Authentication:", html), true);
}

std::string failureBody() {
    std::string text = "Importance: High\nX-MSMail-Priority: High\n\n"
                       "Your email message was not delivered to: %%USERNAME%% (%%USEREMAIL%%)."
                       "\n\nThe passcodes you supplied were invalid. If your message is "
                       "important, please reach %%USERNAME%% by phone or other means.\n\n"
                       "PLEASE DO NOT REPLY TO THIS EMAIL, AS REPLIES WILL BE DISCARDED.\n\n";
    text += std::string(kProduct) + "\n\n%%SENTRELTOKEN%% (%%USEREMAIL%%)\n";
    return crlf(text);
}

std::string dsnrBody() {
    return crlf("Postmaster,\n\n"
                "A message was sent to %%USEREMAIL%% from the source address %%SENDEREMAIL%%. "
                "It has been held back because its source address could not be authenticated: "
                "the request for authentication sent to that address could not be delivered."
                "\n\nMail of this kind is either spam or comes from a no-reply source, such as "
                "a newsletter or an automated system. A no-reply source can be "
                "pre-authenticated by the recipient, so that its mail is delivered at once.\n\n"
                "Veltrane\n\n"
                "%%DSNRTOKEN%%\n");
}

} // namespace

const AlertTemplate& singleChallengeTemplate() {
    static const AlertTemplate t{"Mailvane Alert from %%USERNAME%%", challengeBody(true)};
    return t;
}

const AlertTemplate& combinedChallengeTemplate() {
    static const AlertTemplate t{"Mailvane Alert from %%USERNAME%%", challengeBody(false)};
    return t;
}

const AlertTemplate& retryTemplate() {
    static const AlertTemplate t{"Mailvane Alert %%RFACOUNT%% from %%USERNAME%%", retryBody()};
    return t;
}

const AlertTemplate& failureTemplate() {
    static const AlertTemplate t{"Mailvane Alert Failed for %%USERNAME%% ", failureBody()};
    return t;
}

const AlertTemplate& welcomeTemplate() {
    static const AlertTemplate t{"Mailvane Alert from %%USERNAME%%", welcomeBody()};
    return t;
}

const std::string& dsnrBodyTemplate() {
    static const std::string t = dsnrBody();
    return t;
}

} // namespace engine
