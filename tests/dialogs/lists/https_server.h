// https_server - a small HTTPS server on loopback for the download tests, in the test's own
// process: a test CA and a server certificate for 127.0.0.1 made at start, one connection at
// a time, each request answered by the test's handler and closed after the answer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httpstest {

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool stall = false;     // answer nothing, hold the connection until the client leaves
    bool withLength = true; // send Content-Length (else the end of the body is the close)
};

// A key and a certificate signed by issuer (itself when issuer is null).
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline void makeIdentity(Identity& id, const char* cn, const Identity* issuer, bool ca,
                         long serial) {
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (!id.key || !id.cert)
        throw std::runtime_error("test key");
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 2 * 24 * 3600);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* issuerCert = issuer ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuerCert));
    if (ca) {
        addExtension(id.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(id.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(id.cert, issuerCert, NID_basic_constraints, "CA:FALSE");
        addExtension(id.cert, issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(id.cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (!X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256()))
        throw std::runtime_error("test certificate signature");
}

inline void writeCertificate(const Identity& id, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, id.cert);
    std::fclose(f);
}

class Server {
public:
    using Handler = std::function<Response(const Request&)>;

    // A server whose certificate the CA ca signed.
    Server(const Identity& ca, Handler handler) : handler_(std::move(handler)) {
        // A client that leaves in the middle of an answer must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        makeIdentity(identity_, "localhost", &ca, false, 2);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate(ctx_, identity_.cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx_, identity_.key) != 1)
            throw std::runtime_error("test TLS context");
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("test listener");
        port_ = ntohs(a.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("test pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        char c = 1;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        SSL_CTX_free(ctx_);
    }

    uint16_t port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Waits for fd to be readable; false when the server stops first.
    bool waitFor(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0)
                return false;
            if (p[1].revents)
                return false;
            if (p[0].revents)
                return true;
        }
    }

    void run() {
        while (waitFor(listen_)) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections_;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (waitFor(fd) && SSL_accept(ssl) == 1) {
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            Request request;
            if (parse(head, request)) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                const Response response = handler_(request);
                if (response.stall) {
                    while (waitFor(fd) && SSL_read(ssl, buffer, sizeof buffer) > 0) {
                    }
                } else {
                    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
                    if (response.withLength)
                        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
                    for (const auto& [name, value] : response.headers)
                        out += name + ": " + value + "\r\n";
                    out += "Connection: close\r\n\r\n";
                    out += response.body;
                    size_t sent = 0;
                    while (sent < out.size()) {
                        const int n = SSL_write(
                            ssl, out.data() + sent,
                            static_cast<int>(std::min<size_t>(out.size() - sent, 1 << 16)));
                        if (n <= 0)
                            break;
                        sent += static_cast<size_t>(n);
                    }
                    SSL_shutdown(ssl);
                }
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    }

    static bool parse(const std::string& head, Request& request) {
        const size_t end = head.find("\r\n");
        if (end == std::string::npos)
            return false;
        const std::string line = head.substr(0, end);
        const size_t a = line.find(' ');
        const size_t b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            return false;
        request.method = line.substr(0, a);
        request.path = line.substr(a + 1, b - a - 1);
        size_t at = end + 2;
        for (size_t next = head.find("\r\n", at); next != std::string::npos && next > at;
             at = next + 2, next = head.find("\r\n", at)) {
            const std::string h = head.substr(at, next - at);
            const size_t colon = h.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = h.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ')
                ++v;
            request.headers[name] = h.substr(v);
        }
        return true;
    }

    Handler handler_;
    Identity identity_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace httpstest
