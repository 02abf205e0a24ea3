// engine_connection - an engine connection that owns its socket and may carry TLS.
//
// A file of its own, apart from the socket functions (engine_socket.cpp): only what
// sends or receives over TLS (the challenge sender of a filtering run) draws it, and
// with it the TLS channel and OpenSSL. The layered provider links the socket functions
// for its own transport and so stays free of both.
#include "net/engine_socket.h"

#include <memory>
#include <string>

#include "net/tls_channel.h"

namespace engine {

EngineConnection::EngineConnection() = default;

EngineConnection::~EngineConnection() {
    close();
}

int EngineConnection::open(uint32_t ip, uint16_t port) {
    close();
    SocketHandle s = kInvalidSocket;
    int rc = openConnection(s, ip, port);
    if (rc == 0)
        s_ = s;
    return rc;
}

int EngineConnection::close() {
    if (tls_) {
        tls_->shutdown();
        tls_.reset();
    }
    tlsFailed_ = false;
    if (s_ == kInvalidSocket)
        return 0;
    SocketHandle s = s_;
    s_ = kInvalidSocket;
    return closeConnection(s);
}

int EngineConnection::startTls(std::string_view host, int tries, std::string& why) {
    if (!isOpen() || tls_ || tlsFailed_) {
        why = "the connection cannot take a TLS handshake now";
        return -1;
    }
    auto channel = std::make_unique<TlsChannel>();
    int rc = channel->handshake(s_, host, tries, why);
    if (rc != 0) {
        tlsFailed_ = true;
        return rc;
    }
    tls_ = std::move(channel);
    return 0;
}

std::string EngineConnection::tlsDescription() const {
    return tls_ ? tls_->description() : std::string();
}

int EngineConnection::send(const char* data, uint32_t length, int tries) {
    if (tlsFailed_)
        return -1;
    return tls_ ? tls_->send(data, length, tries) : dsocketSend(s_, data, length, tries);
}

int EngineConnection::receive(char* buffer, uint32_t capacity, uint32_t& received, int tries) {
    if (tlsFailed_)
        return -1;
    return tls_ ? tls_->receive(buffer, capacity, received, tries)
                : dsocketReceive(s_, buffer, capacity, received, tries);
}

} // namespace engine
