// smtp_watch - the watch of outgoing SMTP: the recipients of mail the user sends from an
// account's own address, where the server accepted them and the message, become approved
// addresses of that account.
//
// Nothing here changes what reaches the server: every byte the mail program sends goes
// on as it was. Command lines are read whole (a line split over sends is put together)
// and known by their whole first word; each gets one reply, and pipelined lines get
// theirs in the order of the lines (RFC 2920), so the server's replies, read as the mail
// program receives them, are paired with the lines in order. The message itself
// (from the server's 354 to CR LF "." CR LF) is only looked at in its first buffer, for
// the subject lines of the system's own mail, and for its end.
#include "engine/session/session.h"

#include "engine/session/session_text.h"
#include "mail/addresses.h"
#include "platform/log.h"
#include "ruvadb/ruvadb.h"

using namespace ruvutils;
using namespace ruvadb;

namespace engine {

namespace {

// The system's own mail (synchronisation, alerts, delivery-failure replies).
constexpr std::string_view kOwnSubjects[] = {"Subject: Mailvane Synchronization -",
                                             "Subject: Mailvane Alert",
                                             "Subject: Mailvane Alert DSN Reply"};

// The address of a RCPT command line: the path between "<" and ">" after the first
// ":", else the first word there; parameters (NOTIFY=, ORCPT=) never count.
std::string recipientPath(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string();
    std::string_view rest = line.substr(colon + 1);
    const size_t open = rest.find('<');
    if (open != std::string_view::npos) {
        const size_t close = rest.find('>', open + 1);
        if (close != std::string_view::npos)
            return std::string(rest.substr(open + 1, close - open - 1));
    }
    std::vector<std::string_view> words = splitWords(rest);
    return words.empty() ? std::string() : std::string(words[0]);
}

// The commands the watch follows, by their whole first word; EHLO and HELO reset the
// transaction as RSET does (RFC 5321, 4.1.4).
enum class SmtpCommand { Mail, Rcpt, Data, Rset, Hello, Auth, StartTls, Bdat, Other };
constexpr CommandName<SmtpCommand> kSmtpCommands[] = {
    {"MAIL", SmtpCommand::Mail}, {"RCPT", SmtpCommand::Rcpt},         {"DATA", SmtpCommand::Data},
    {"RSET", SmtpCommand::Rset}, {"EHLO", SmtpCommand::Hello},        {"HELO", SmtpCommand::Hello},
    {"AUTH", SmtpCommand::Auth}, {"STARTTLS", SmtpCommand::StartTls}, {"BDAT", SmtpCommand::Bdat},
};

// What one awaited reply costs the watch's bound beside its text.
constexpr size_t kAwaitedBytes = 64;

// The code of a reply line: its three digits, 0 when it does not begin with three digits
// followed by its end, a blank or "-".
int replyCode(std::string_view line) {
    if (line.size() < 3)
        return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r' && line[3] != '\n')
        return 0;
    return code >= 100 ? code : 0;
}

// Where the message ends in bytes sent in data mode: just past CR LF "." CR LF, of which
// the first bytes may have come in earlier sends (tail holds the last four bytes sent so
// far, and is kept up to date); npos while the message goes on.
size_t endOfData(std::string& tail, std::string_view data) {
    constexpr std::string_view kEnd = "\r\n.\r\n";
    std::string joint = tail;
    joint.append(data.substr(0, kEnd.size() - 1));
    size_t at = joint.find(kEnd);
    if (at != std::string::npos)
        return at + kEnd.size() - tail.size();
    at = data.find(kEnd);
    if (at != std::string_view::npos)
        return at + kEnd.size();
    joint = tail;
    joint.append(data.substr(data.size() > kEnd.size() ? data.size() - kEnd.size() + 1 : 0));
    tail = joint.substr(joint.size() > kEnd.size() - 1 ? joint.size() - (kEnd.size() - 1) : 0);
    return std::string_view::npos;
}

} // namespace

int SENTRELCONTEXT::selectAccountBySender(const cistring& sender) {
    senderAccounts.reset();
    accounts.reset();
    loadAccountSet(accounts);
    for (const EmailAccount& a : accounts) {
        if (toCs(a.emailAddress) != toCs(sender))
            continue;
        if (!a.isComplete())
            break;
        account = a;
        senderAccounts.add(a);
        logWrite("Using email account %s\n", platform::printable(view(a.accountName), 200).c_str());
    }
    return senderAccounts._size() > 0 ? 1 : 0;
}

void SENTRELCONTEXT::smtpSend(std::string_view data) {
    if (smtpStopped_)
        return;
    if (smtpDataMode && !smtpDataSent_) {
        // The message: never logged, never changed.
        const size_t end = endOfData(smtpDataTail_, data);
        if (recipientsPending) {
            smtpOwnMail_ = ownMail(data.substr(0, end));
            recipientsPending = 0;
        }
        if (end == std::string_view::npos)
            return;
        smtpDataSent_ = true;
        smtpDataTail_.clear();
        smtpAwait({SmtpAwaited::Kind::EndOfData, std::string(), smtpOwnMail_});
        data.remove_prefix(end); // commands may follow it in the same send
    }
    bool cut = false;
    forEachLine(
        data, clientPartial_, cut,
        [this](const std::string& line) {
            if (!smtpStopped_)
                smtpCommand(line);
        },
        kMaxCommandLine);
}

void SENTRELCONTEXT::smtpCommand(const std::string& line) {
    using Kind = SmtpAwaited::Kind;
    noteSecrets(line);
    lastCommand = toCi(platform::redact(withoutLineEnd(line)));
    logCommand("processSendBuffer", line);
    // Every line the client sends gets one reply (pipelined lines get theirs in order).
    if (authExchange_) {
        smtpAwait({Kind::Other, std::string()}); // a line of an AUTH exchange
        return;
    }
    switch (commandOf(line, kSmtpCommands, SmtpCommand::Other)) {
    case SmtpCommand::Mail: {
        const size_t open = line.find('<');
        const size_t close = line.find('>');
        std::string sender;
        if (open != std::string::npos && close != std::string::npos && close > open)
            sender = line.substr(open + 1, close - open - 1);
        smtpAwait({Kind::Mail, std::move(sender)});
        return;
    }
    case SmtpCommand::Rcpt: {
        const std::string text = withoutLineEnd(line);
        logWrite("Adding reciptient %s\n", platform::printable(text).c_str());
        // A line cut at the limit may have lost part of its address: it is never learnt.
        smtpAwait({Kind::Rcpt, line.size() < kMaxCommandLine ? text : std::string()});
        return;
    }
    case SmtpCommand::Data:
        smtpAwait({Kind::Data, std::string()});
        return;
    case SmtpCommand::Rset:
    case SmtpCommand::Hello:
        smtpAwait({Kind::Reset, std::string()});
        return;
    case SmtpCommand::Auth:
        authExchange_ = true;
        smtpAwait({Kind::Other, std::string()});
        return;
    case SmtpCommand::StartTls:
        smtpAwait({Kind::StartTls, std::string()});
        return;
    case SmtpCommand::Bdat:
        // The chunk's bytes follow the line unmarked: nothing after it can be read.
        smtpStopWatching("BDAT sends the message in chunks");
        return;
    case SmtpCommand::Other:
        smtpAwait({Kind::Other, std::string()});
        return;
    }
}

void SENTRELCONTEXT::smtpAwait(SmtpAwaited awaited) {
    if (smtpStopped_)
        return;
    const size_t bytes = kAwaitedBytes + awaited.text.size();
    if (smtpWatchBytes_ + bytes > kMaxWatchBytes) {
        smtpStopWatching("too many commands and recipients to follow");
        return;
    }
    smtpWatchBytes_ += bytes;
    smtpAwaiting_.push_back(std::move(awaited));
}

void SENTRELCONTEXT::smtpReply(const std::string& line) {
    if (smtpStopped_)
        return;
    const int code = replyCode(line);
    if (code == 0) {
        smtpStopWatching("a line from the server is no reply");
        return;
    }
    // Continuation lines ("250-...") of a multi-line reply say nothing yet.
    if (line.size() > 3 && line[3] == '-')
        return;
    if (authExchange_ && code != 334)
        authExchange_ = false;
    if (smtpDataMode && !smtpDataSent_) {
        // A reply before the message ended: the server gave up on it.
        smtpDataMode = 0;
        logWrite("processPostRecv: Leaving Data Mode\n");
        logWrite("The server answered %d before the message ended; nothing is learnt\n", code);
        smtpEndTransaction();
        return;
    }
    if (smtpAwaiting_.empty())
        return; // the greeting, or a reply nobody asked for
    SmtpAwaited awaited = std::move(smtpAwaiting_.front());
    smtpAwaiting_.pop_front();
    smtpWatchBytes_ -= kAwaitedBytes + awaited.text.size();
    smtpAnswered(awaited, code);
}

void SENTRELCONTEXT::smtpAnswered(const SmtpAwaited& awaited, int code) {
    using Kind = SmtpAwaited::Kind;
    const bool positive = code >= 200 && code < 300;
    switch (awaited.kind) {
    case Kind::Mail:
        // A new transaction, whatever became of the one before.
        smtpEndTransaction();
        if (positive && !awaited.text.empty())
            selectAccountBySender(toCi(awaited.text));
        return;
    case Kind::Rcpt:
        if (!positive) {
            logWrite("Recipient refused by the server (%d): %s\n", code,
                     platform::printable(awaited.text).c_str());
            return;
        }
        if (!awaited.text.empty() && recipients.add(toCi(awaited.text)))
            smtpWatchBytes_ += awaited.text.size();
        return;
    case Kind::Data:
        if (code == 354) {
            smtpDataMode = 1;
            smtpDataSent_ = false;
            smtpOwnMail_ = false;
            smtpDataTail_ = "\r\n"; // the DATA line's end: "." at once ends an empty message
            recipientsPending = 1;
            logWrite("processPostRecv: Entering Data Mode\n");
        }
        return;
    case Kind::EndOfData:
        smtpDataMode = 0;
        smtpDataSent_ = false;
        logWrite("processPostRecv: Leaving Data Mode\n");
        if (positive && !awaited.ownMail)
            learnRecipients();
        else if (!positive)
            logWrite("Message refused by the server (%d); no recipient is learnt\n", code);
        smtpEndTransaction();
        return;
    case Kind::Reset:
        smtpEndTransaction();
        return;
    case Kind::StartTls:
        if (positive)
            smtpStopWatching("the connection is encrypted from here");
        return;
    case Kind::Other:
        return;
    }
}

void SENTRELCONTEXT::smtpEndTransaction() {
    for (const cistring& r : recipients)
        smtpWatchBytes_ -= r.size();
    recipients.reset();
    senderAccounts.reset();
    recipientsPending = 0;
    smtpOwnMail_ = false;
}

void SENTRELCONTEXT::smtpStopWatching(const char* why) {
    if (smtpStopped_)
        return;
    logWrite("SMTP watch: %s; nothing more is learnt on this connection\n", why);
    smtpStopped_ = true;
    smtpEndTransaction();
    smtpAwaiting_.clear();
    smtpWatchBytes_ = 0;
    smtpDataMode = 0;
    smtpDataSent_ = false;
    smtpDataTail_.clear();
    authExchange_ = false;
}

bool SENTRELCONTEXT::ownMail(std::string_view firstData) const {
    for (std::string_view marker : kOwnSubjects)
        if (firstData.find(marker) != std::string_view::npos)
            return true;
    return false;
}

void SENTRELCONTEXT::learnRecipients() {
    for (const EmailAccount& a : senderAccounts) {
        CSentrelAdb db;
        if (!loadAddressBook(db, view(a.accountName)))
            continue;
        for (const cistring& rcpt : recipients) {
            AddressSet found;
            if (!extractAddresses(recipientPath(view(rcpt)), found) || found.empty())
                continue;
            const cistring& address = *found.begin();
            logWrite("Checking recipient to database %s\n",
                     platform::printable(view(address)).c_str());
            adbInsert(db, view(address), ADB_APPROVED_ADDRESS, ADB_TAG_MANUAL, 0);
        }
        db.Synchronize();
        db.Persist();
        CloseAdb(db);
    }
}

} // namespace engine
