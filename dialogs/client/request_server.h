// request_server - the tray program's side of the dialog host's request socket: it takes
// the requests of the engine's processes (wire.h) and hands each to a RequestHandler, the
// object that draws (the dialog library's host), on the thread the handler wants them on.
//
// The server keeps no toolkit: it listens on its own thread, checks every connection's
// user and every message (request_socket.h), and passes on only what decodes. Bad input
// never reaches the handler:
//   - a connection from another user is refused; messages that are too long, cut short or
//     of an unknown kind are dropped; each with a line in the error log (sizes and kinds,
//     never the bytes: a request may carry a password);
//   - an account that does not decode is answered Cancel at once;
//   - texts longer than their bound are cut at a UTF-8 character boundary;
//   - a second request on a connection that waits for its answer is dropped.
// Notices (progress texts and steps, status lines and tabs) wait for the handler's thread in a
// bounded queue: while it is full (the thread lags), further notices are dropped.
// A connection that goes away while its dialog is open marks the request abandoned: the
// handler closes the dialog (RequestContext). An indicator whose connection goes away
// ends as if its run had ended it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "dialogs/client/wire.h"
#include "platform/request_socket.h"
#include "platform/ui.h"
#include "ruvutils/account.h"

namespace ruvgui::client {

// What a dialog request knows of its asker while it is open.
class RequestContext {
public:
    RequestContext();
    // Whether the asker has gone (gave up waiting, or ended): its answer goes nowhere.
    bool abandoned() const;
    // fn runs once when the asker goes, on the server's thread (at once when it has gone
    // already): the handler closes the dialog from it (posting to its own thread).
    void onAbandoned(std::function<void()> fn) const;

    // The server's side.
    void abandon() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One indicator's form, from its begin.
struct ProgressStart {
    bool dialogMode = false; // the window with a bar, else the tray icon
    bool balloons = false;   // tray form: status texts as balloons, else as the tooltip
};

// What the drawing side implements. Every call comes on the thread the server's dispatch
// puts it on (the GUI thread); the dialog calls may run modally and return when the
// dialog closes.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;

    // The account dialog on account (edited in place): 1 OK, 0 Cancel.
    virtual int emailConfigDialog(ruvutils::EmailAccount& account,
                                  const RequestContext& context) = 0;
    // The SMTP account dialog on account (edited in place): 1 OK, 0 Cancel.
    virtual int smtpConfigDialog(ruvutils::EmailAccount& account,
                                 const RequestContext& context) = 0;
    // The SMTP error dialog with its detail text: 1 OK, 2 Cancel.
    virtual int smtpErrorDialog(const std::string& detail, const RequestContext& context) = 0;
    // A message box (text at most 4096 bytes, caption at most 259).
    virtual platform::Answer messageBox(const platform::MessageBoxRequest& request,
                                        const RequestContext& context) = 0;

    // Progress indicators, one per run; id is unique for the server's life. Every begun
    // indicator gets exactly one progressEnd. Texts at most 259 bytes.
    virtual void progressBegin(uint64_t id, const ProgressStart& start) = 0;
    virtual void progressTitle(uint64_t id, const std::string& title) = 0;
    virtual void progressStatus(uint64_t id, const std::string& text) = 0;
    virtual void progressMax(uint64_t id, int max) = 0;
    virtual void progressStep(uint64_t id) = 0;
    virtual void progressEnd(uint64_t id) = 0;

    // The status window: opened (reopened after the user closed it) by a debug run, one
    // Activity line (at most 128 bytes), and the tab it shows (0 Activity, 1 Blocked: a
    // run that ends with blocked mail turns it to Blocked).
    virtual void statusOpen() = 0;
    virtual void statusLine(const std::string& line) = 0;
    virtual void statusTab(int tab) = 0;
};

class RequestServer {
public:
    // Runs a task on the handler's thread (the GUI toolkit's "call after"); tasks run in
    // the order given. Null: on the server's own thread.
    using Dispatch = std::function<void(std::function<void()> task)>;

    struct Options {
        std::string name = kDialogHostName;
        uid_t expectedUid = ::geteuid(); // connections from other users are refused
        size_t maxConnections = 64;      // more are refused (logged)
    };

    // Listens and starts the server's thread; null when the socket cannot be had (error
    // says why: InUse when another tray program serves).
    static std::unique_ptr<RequestServer> start(RequestHandler& handler, Dispatch dispatch,
                                                Options options,
                                                platform::RequestListener::Error* error = nullptr);
    static std::unique_ptr<RequestServer> start(RequestHandler& handler, Dispatch dispatch) {
        return start(handler, std::move(dispatch), Options());
    }

    // Stops listening and joins the thread. Tasks already dispatched and not yet run do
    // nothing; open askers see the connection end and take Cancel. Destroy the server
    // before the handler.
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    struct Impl;

private:
    explicit RequestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace ruvgui::client
