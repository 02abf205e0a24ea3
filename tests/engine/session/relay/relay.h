// relay - a loopback mail proxy that drives the mail session the way the provider's
// blocking path does, so that real mail programs and servers can exercise it.
//
// For each connection of a client the relay connects to the real server, creates a
// session (POP3 or SMTP) and then plays the provider's part around the client's sends
// and receives:
//   - a send that begins with USER or AUTH NTLM turns the proxy mode on (POP3);
//   - in the proxy mode every send goes through processSendBuffer, what it returns for
//     the server is sent there, and the proxy mode ends once the session stepped aside;
//     before it, processPreSend; on SMTP every send goes through processSendBuffer;
//   - the client's receives are served by processPreRecv while it has a local reply
//     (optionally peeking first), otherwise from the server through processPostRecv;
//   - when the client closes a connection that was in the proxy mode, the server
//     connection is closed and startFilteringSession is called before the session goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace relay {

struct RelayOptions {
    uint16_t sessionType = 1;  // 1 POP3, 2 SMTP
    uint16_t listenPort = 0;   // 0: any free port
    uint16_t upstreamPort = 0; // the real server on 127.0.0.1
    size_t receiveSize = 4096; // the client's receive size the relay plays
    bool peekFirst = false;    // peek before each local receive, as some clients do
};

class MailRelay {
public:
    explicit MailRelay(RelayOptions options);
    ~MailRelay();
    MailRelay(const MailRelay&) = delete;
    MailRelay& operator=(const MailRelay&) = delete;

    // Listens on 127.0.0.1 and accepts in a thread of its own; false when it cannot listen.
    [[nodiscard]] bool start();
    uint16_t port() const { return port_; }
    // Stops accepting, ends every connection and waits for their threads.
    void stop();

private:
    void acceptLoop();
    void serve(platform::UniqueFd client);

    RelayOptions options_;
    platform::UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex lock_; // guards connections_
    std::list<std::thread> connections_;
};

} // namespace relay
