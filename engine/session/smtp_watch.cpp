// smtp_watch - the watch of outgoing SMTP: the recipients of mail the user sends from an
// account's own address become approved addresses of that account.
//
// Nothing here changes what reaches the server: every byte the mail program sends goes
// on as it was. Command lines are read whole (a line split over sends is put together);
// the message itself (between the server's 354 and its next reply) is only looked at
// in its first buffer, for the subject lines of the system's own mail.
#include "engine/session/session.h"

#include "engine/session/session_text.h"
#include "mail/addresses.h"
#include "platform/log.h"
#include "ruvadb/ruvadb.h"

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
    if (smtpDataMode) {
        // The message: never logged, never changed.
        if (recipientsPending) {
            learnRecipients(data);
            recipientsPending = 0;
        }
        return;
    }
    bool cut = false;
    forEachLine(
        data, clientPartial_, cut, [this](const std::string& line) { smtpCommand(line); },
        kMaxCommandLine);
}

void SENTRELCONTEXT::smtpCommand(const std::string& line) {
    noteSecrets(line);
    lastCommand = toCi(platform::redact(withoutLineEnd(line)));
    logCommand("processSendBuffer", line);
    // Every line the client sends gets one reply (pipelined lines get theirs in order).
    const bool isData = !authExchange_ && startsWithCi(line, "DATA");
    if (smtpAwaiting_.size() < kMaxHeldBytes)
        smtpAwaiting_.push_back(isData);
    if (authExchange_)
        return; // a line of an AUTH exchange
    if (startsWithCi(line, "MAIL")) {
        const size_t open = line.find('<');
        const size_t close = line.find('>');
        if (open != std::string::npos && close != std::string::npos && close > open)
            selectAccountBySender(toCi(std::string_view(line).substr(open + 1, close - open - 1)));
    } else if (startsWithCi(line, "RCPT")) {
        const std::string text = withoutLineEnd(line);
        recipients.add(toCi(text));
        recipientsPending = 1;
        logWrite("Adding reciptient %s\n", platform::printable(text).c_str());
    } else if (startsWithWord(line, "AUTH")) {
        authExchange_ = true;
    } else if (startsWithCi(line, "RSET")) {
        recipients.reset();
        recipientsPending = 0;
    }
}

void SENTRELCONTEXT::smtpReply(const std::string& line) {
    if (smtpDataMode) {
        // The reply to the end of the message.
        smtpDataMode = 0;
        logWrite("processPostRecv: Leaving Data Mode\n");
        return;
    }
    // Continuation lines ("250-...") of a multi-line reply say nothing yet.
    if (line.size() > 3 && line[3] == '-')
        return;
    if (authExchange_ && line.compare(0, 3, "334") != 0)
        authExchange_ = false;
    if (smtpAwaiting_.empty())
        return; // the greeting
    const bool wasData = smtpAwaiting_.front();
    smtpAwaiting_.pop_front();
    if (wasData && line.compare(0, 3, "354") == 0) {
        smtpDataMode = 1;
        logWrite("processPostRecv: Entering Data Mode\n");
    }
}

void SENTRELCONTEXT::learnRecipients(std::string_view firstData) {
    for (std::string_view marker : kOwnSubjects)
        if (firstData.find(marker) != std::string_view::npos) {
            recipients.reset(); // one of the system's own mails: nobody is learnt
            return;
        }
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
    recipients.reset();
}

} // namespace engine
