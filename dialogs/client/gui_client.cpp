// gui_client - refresh notices and dialog requests to the tray program.
#include "dialogs/client/gui_client.h"

#include <atomic>

#include "dialogs/client/wire.h"
#include "platform/endpoint.h"
#include "platform/log.h"
#include "platform/request_socket.h"
#include "platform/secret.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace ruvgui::client {
namespace {

std::atomic<int64_t> gAnswerWaitMs{5 * 60 * 1000};

const char* kindName(RequestKind kind) {
    switch (kind) {
    case RequestKind::EmailConfig:
        return "account dialog";
    case RequestKind::SmtpConfig:
        return "SMTP account dialog";
    case RequestKind::SmtpError:
        return "SMTP error dialog";
    case RequestKind::MessageBox:
        return "message box";
    default:
        return "request";
    }
}

// Asks the tray program and waits for its answer: the answer's payload, or nullopt when
// there is none (logged).
std::optional<std::string> ask(RequestKind kind, const std::string& payload) {
    using platform::RequestConnection;
    RequestConnection::ConnectError error{};
    auto connection = RequestConnection::connect(kDialogHostName, &error);
    if (!connection) {
        logWrite("No dialog host for the %s: %s\n", kindName(kind),
                 error == RequestConnection::ConnectError::NoListener
                     ? "the tray program is not running"
                     : "the request socket cannot be used");
        return std::nullopt;
    }
    if (connection->send(static_cast<uint32_t>(kind), payload) !=
        RequestConnection::SendResult::Sent) {
        logWrite("The %s could not be asked of the tray program\n", kindName(kind));
        return std::nullopt;
    }
    logFlush(); // what the run logged so far is not held while the user answers
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + answerWait();
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        platform::RequestMessage answer;
        switch (connection->receive(answer, left > 0 ? static_cast<int>(left) : 0)) {
        case RequestConnection::ReceiveStatus::Message:
            if (answer.kind == static_cast<uint32_t>(RequestKind::Answer))
                return std::move(answer.payload);
            logWrite("Dialog host sent a message of kind %u in place of an answer: ignored\n",
                     answer.kind);
            continue;
        case RequestConnection::ReceiveStatus::TimedOut:
            logWrite("The tray program did not answer the %s within %lld ms: taken as Cancel\n",
                     kindName(kind), static_cast<long long>(answerWait().count()));
            return std::nullopt; // closing the connection tells the host to close the dialog
        case RequestConnection::ReceiveStatus::Closed:
            logWrite("The tray program went away before it answered the %s: taken as Cancel\n",
                     kindName(kind));
            return std::nullopt;
        }
    }
}

int accountDialog(RequestKind kind, EmailAccount& account) {
    std::string payload;
    if (!encodeAccount(account, payload)) {
        logWrite("The account is too large for the %s: taken as Cancel\n", kindName(kind));
        return 0;
    }
    auto answer = ask(kind, payload);
    platform::wipeString(payload); // it carries the passwords
    if (!answer)
        return 0;
    WireReader r(*answer);
    const int32_t code = r.i32();
    if (!r.ok() || code != 1) {
        platform::wipeString(*answer);
        return 0;
    }
    std::string why;
    auto edited = decodeAccount(r.rest(), why);
    platform::wipeString(*answer);
    if (!edited) {
        logWrite("The tray program's account from the %s does not parse (%s): taken as Cancel\n",
                 kindName(kind), platform::printable(why).c_str());
        return 0;
    }
    account = std::move(*edited);
    return 1;
}

} // namespace

void refreshADB() {
    platform::postMessage(kMainWindowClass, kMainWindowTitle, WM_REFRESH_ADB, 0, 0);
}

void refreshQDB(bool newEntries) {
    platform::postMessage(kMainWindowClass, kMainWindowTitle, WM_REFRESH_QDB, newEntries ? 1 : 0,
                          0);
}

int showEmailConfigDialog(EmailAccount& account) {
    return accountDialog(RequestKind::EmailConfig, account);
}

int showSMTPConfigDialog(EmailAccount& account) {
    return accountDialog(RequestKind::SmtpConfig, account);
}

int showSMTPErrorDialog(const char* detail) {
    WireWriter w;
    w.text(cutUtf8(detail ? detail : "", kMaxBoxText));
    auto answer = ask(RequestKind::SmtpError, w.bytes());
    if (!answer)
        return 2;
    WireReader r(*answer);
    const int32_t code = r.i32();
    return r.ok() && code == 1 ? 1 : 2;
}

platform::Answer messageBox(const platform::MessageBoxRequest& request) {
    WireWriter w;
    w.text(cutUtf8(request.text, kMaxBoxText));
    w.text(cutUtf8(request.caption, kMaxCaption));
    w.u8(static_cast<uint8_t>(request.buttons));
    w.u8(static_cast<uint8_t>(request.icon));
    w.u8(request.systemModal ? 1 : 0);
    const platform::Answer fallback = platform::headlessAnswer(request.buttons);
    auto answer = ask(RequestKind::MessageBox, w.bytes());
    if (!answer)
        return fallback;
    WireReader r(*answer);
    const int32_t code = r.i32();
    if (!r.ok() || code < static_cast<int32_t>(platform::Answer::Ok) ||
        code > static_cast<int32_t>(platform::Answer::Retry))
        return fallback;
    return static_cast<platform::Answer>(code);
}

std::chrono::milliseconds answerWait() {
    return std::chrono::milliseconds(gAnswerWaitMs.load());
}

std::chrono::milliseconds setAnswerWait(std::chrono::milliseconds wait) {
    return std::chrono::milliseconds(gAnswerWaitMs.exchange(wait.count()));
}

} // namespace ruvgui::client
