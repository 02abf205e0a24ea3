// tls_channel - TLS, client side, over an engine connection (STARTTLS, RFC 3207).
//
// OpenSSL runs over two memory buffers; the encrypted bytes travel through
// dsocketSend and dsocketReceive, so the channel works over whatever carries
// the engine's sockets. TLS 1.2 or later.
//
// Trust: the server's certificate chain must verify against the system's
// trust store (OpenSSL's default paths, on Debian /etc/ssl/certs), and the
// certificate must name the server as the account names it: a DNS name
// (subjectAltName, no partial wildcards) or an IP literal (an IP address
// entry). A process may name one more trust file (PEM) in RUV_TLS_CAFILE, for
// a private server or a test server with a certificate of its own; it is read
// only when the process does not run with raised privileges (secure_getenv).
// No certificate is ever accepted unverified.
//
// Data dumps: the encrypted bytes are never dumped; the plain text is dumped
// by the same rule as the plain socket functions (QuietSocketDumps).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/engine_socket.h"

namespace engine {

// The environment variable that names an additional trust file.
inline constexpr const char* kTlsTrustFileVariable = "RUV_TLS_CAFILE";

class TlsChannel {
public:
    TlsChannel();
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The handshake on s (the server has just agreed to STARTTLS), verifying
    // the server as host. 0 when the channel stands; otherwise -1 (-2 when
    // the server closed the connection) with a printable reason in why. tries
    // is the number of one-second waits the whole handshake may take.
    [[nodiscard]] int handshake(SocketHandle s, std::string_view host, int tries, std::string& why);

    // As dsocketSend and dsocketReceive, through the channel: send 0 / -1;
    // receive 0 (at least one byte), -2 (the server closed, with or without
    // a TLS close), -1 (failure or time-out).
    [[nodiscard]] int send(const char* data, uint32_t length, int tries);
    [[nodiscard]] int receive(char* buffer, uint32_t capacity, uint32_t& received, int tries);

    // Sends the TLS close (one wait at most) unless the channel failed.
    void shutdown();

    // "TLSv1.3 TLS_AES_256_GCM_SHA384", for the log; "" before the handshake.
    std::string description() const;

    // True for an IPv4 or IPv6 address literal (then matched against the
    // certificate's IP address entries instead of its DNS names).
    static bool isIpLiteral(std::string_view host);

private:
    struct State;
    std::unique_ptr<State> st_;
};

} // namespace engine
