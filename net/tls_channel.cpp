// tls_channel - TLS, client side, over an engine connection, with OpenSSL memory buffers.
#include "net/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/log.h"
#include "ruvutils/log.h"

using namespace ruvutils;

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIoChunk = 16 * 1024; // one TLS record's worth of plain text
constexpr size_t kMaxHostBytes = 253;

struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

// The whole seconds left until deadline, at least 1.
int waitsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    return std::max(1, static_cast<int>(left.count()));
}

// The reason of the last OpenSSL error on this thread, printable, or fallback.
std::string lastSslError(const char* fallback) {
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return fallback;
    if (const char* reason = ERR_reason_error_string(e))
        return platform::printable(reason, 200);
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return platform::printable(text, sizeof text);
}

// A host name that may be handed to the certificate check: printable ASCII
// without blanks, 1 to 253 bytes.
bool usableHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostBytes)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

} // namespace

struct TlsChannel::State {
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    BIO* in = nullptr;  // bytes from the server, owned by ssl
    BIO* out = nullptr; // bytes for the server, owned by ssl
    SocketHandle s = kInvalidSocket;
    bool ready = false;  // the handshake succeeded
    bool broken = false; // a step failed: no TLS close is sent

    // Sends what OpenSSL has written for the server: 0 / -1.
    int flush(int tries) {
        char buffer[kIoChunk + 512];
        for (;;) {
            int n = BIO_read(out, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            QuietSocketDumps quiet; // encrypted bytes tell a reader nothing
            if (dsocketSend(s, buffer, static_cast<uint32_t>(n), tries) != 0)
                return -1;
        }
    }

    // Receives what the server sent next and hands it to OpenSSL: 0, -1, -2.
    int fill(Clock::time_point deadline) {
        char buffer[kIoChunk + 512];
        uint32_t got = 0;
        int r = 0;
        {
            QuietSocketDumps quiet;
            r = dsocketReceive(s, buffer, sizeof buffer, got, waitsUntil(deadline));
        }
        if (r != 0)
            return r;
        if (got == 0 || BIO_write(in, buffer, static_cast<int>(got)) != static_cast<int>(got))
            return -1;
        return 0;
    }
};

TlsChannel::TlsChannel() : st_(std::make_unique<State>()) {}

TlsChannel::~TlsChannel() = default;

bool TlsChannel::isIpLiteral(std::string_view host) {
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    host.copy(text, host.size());
    unsigned char addr[16];
    return inet_pton(AF_INET, text, addr) == 1 || inet_pton(AF_INET6, text, addr) == 1;
}

int TlsChannel::handshake(SocketHandle s, std::string_view host, int tries, std::string& why) {
    State& st = *st_;
    why.clear();
    st.s = s;
    st.broken = true; // until the handshake succeeds
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(tries, 1));
    if (!usableHost(host)) {
        why = "no usable server name to verify the certificate against";
        return -1;
    }
    const std::string hostText(host);
    ERR_clear_error();
    st.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!st.ctx) {
        why = lastSslError("TLS cannot be set up");
        return -1;
    }
    SSL_CTX* ctx = st.ctx.get();
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        logWrite("TLS: the system trust store could not be loaded\n");
    // secure_getenv: not for a process with raised privileges.
    if (const char* file = secure_getenv(kTlsTrustFileVariable); file && *file) {
        if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) {
            why =
                std::string("the trust file named by ") + kTlsTrustFileVariable + " cannot be read";
            return -1;
        }
        logWrite("TLS: trusting also the certificates of %s\n",
                 platform::printable(file, 256).c_str());
    }
    st.ssl.reset(SSL_new(ctx));
    st.in = BIO_new(BIO_s_mem());
    st.out = BIO_new(BIO_s_mem());
    if (!st.ssl || !st.in || !st.out) {
        BIO_free(st.in);
        BIO_free(st.out);
        st.in = st.out = nullptr;
        why = lastSslError("TLS cannot be set up");
        return -1;
    }
    SSL* ssl = st.ssl.get();
    SSL_set_bio(ssl, st.in, st.out); // ssl owns both from here
    SSL_set_connect_state(ssl);
    bool named = false;
    if (isIpLiteral(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostText.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl, hostText.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl, hostText.c_str()) == 1;
    }
    if (!named) {
        why = "the server name cannot be checked against a certificate";
        return -1;
    }

    for (;;) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        // Whatever OpenSSL wrote goes out, a fatal alert included, so that
        // the server learns why the handshake ends.
        if (st.flush(tries) != 0) {
            why = "sending to the server failed during the TLS handshake";
            return -1;
        }
        if (rc == 1)
            break;
        if (err == SSL_ERROR_WANT_READ) {
            int r = st.fill(deadline);
            if (r == -2) {
                why = "the server closed the connection during the TLS handshake";
                return -2;
            }
            if (r != 0) {
                why = "no answer from the server during the TLS handshake";
                return -1;
            }
            continue;
        }
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            why = std::string("the server's certificate is not accepted: ") +
                  X509_verify_cert_error_string(verify);
        else
            why = "the TLS handshake failed: " + lastSslError("no reason given");
        return -1;
    }
    st.ready = true;
    st.broken = false;
    return 0;
}

int TlsChannel::send(const char* data, uint32_t length, int tries) {
    State& st = *st_;
    if (!st.ready || st.broken || (!data && length > 0)) {
        logWrite("TLS send - the channel is not open\n");
        return -1;
    }
    const bool dump = socketDumpsAllowed();
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(tries, 1));
    uint32_t done = 0;
    while (done < length) {
        size_t piece = std::min<size_t>(kIoChunk, length - done);
        size_t written = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(st.ssl.get(), data + done, piece, &written);
        int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(st.ssl.get(), rc);
        if (st.flush(tries) != 0) {
            st.broken = true;
            return -1;
        }
        if (rc == 1) {
            done += static_cast<uint32_t>(written);
            continue;
        }
        if (err == SSL_ERROR_WANT_READ && st.fill(deadline) == 0)
            continue;
        logWrite("TLS send - failed: %s\n", lastSslError("connection lost").c_str());
        st.broken = true;
        return -1;
    }
    logWrite("dsocketSend - Wrote %u bytes through TLS\n", length);
    if (dump)
        logHexData("Sent data", data, length);
    return 0;
}

int TlsChannel::receive(char* buffer, uint32_t capacity, uint32_t& received, int tries) {
    State& st = *st_;
    if (!st.ready || st.broken || !buffer || capacity == 0) {
        logWrite("TLS receive - the channel is not open\n");
        return -1;
    }
    const bool dump = socketDumpsAllowed();
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(tries, 1));
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(st.ssl.get(), buffer, capacity, &got);
        int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(st.ssl.get(), rc);
        // Reading may make OpenSSL answer (a key update, a close).
        if (st.flush(tries) != 0) {
            st.broken = true;
            return -1;
        }
        if (rc == 1) {
            received = static_cast<uint32_t>(got);
            logWrite("Received %u bytes through TLS\n", received);
            if (dump)
                logHexData("Received data", buffer, got);
            return 0;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
            received = 0;
            logWrite("Received a TLS close - Closing socket\n");
            return -2;
        }
        if (err != SSL_ERROR_WANT_READ) {
            logWrite("TLS receive - failed: %s\n", lastSslError("connection lost").c_str());
            st.broken = true;
            return -1;
        }
        if (Clock::now() >= deadline) {
            logWrite("TLS receive - no data in time\n");
            return -1;
        }
        int r = st.fill(deadline);
        if (r == -2) {
            received = 0;
            st.broken = true;
            return -2;
        }
        if (r != 0) {
            return -1;
        }
    }
}

void TlsChannel::shutdown() {
    State& st = *st_;
    if (!st.ready || st.broken)
        return;
    ERR_clear_error();
    (void)SSL_shutdown(st.ssl.get());
    (void)st.flush(1);
    st.broken = true;
}

std::string TlsChannel::description() const {
    if (!st_->ready)
        return std::string();
    SSL* ssl = st_->ssl.get();
    const char* cipher = SSL_get_cipher_name(ssl);
    return std::string(SSL_get_version(ssl)) + " " + (cipher ? cipher : "");
}

} // namespace engine
