// nyr_session - CNyrSession, the HTTPS client session that downloads the server lists, and
// CNyrException, its error.
//
// What comes down decides approvals, so the session takes only what it can trust:
//   - https only: an address of any other scheme (http, file, ...) is refused before any
//     connection with code 3 ("Error: (Invalid URL Specified)"); a redirect is followed only
//     to https, at most kNyrMaxRedirects times;
//   - the server's certificate is verified against the system's trust store and the host
//     name; a process may add one trust file (PEM) in RUV_TLS_CAFILE, as for the engine's
//     STARTTLS (read with secure_getenv); nothing is ever accepted unverified;
//   - bounded: the connection must stand within connectTimeout (15 s), the whole exchange
//     ends within transferTimeout (60 s), and a body larger than maxBytes is refused
//     (code 8) without keeping any of it;
//   - no proxy.
// The exchange itself: one GET with the agent "Veltrane Mailvane"; 200 with a body: the body;
// 200 without one: code 5; 401: once more with the user name and password when a user name
// is set (then 200 is required), else code 5; any other status: the response keeps what it
// held. Errors are thrown inside sendRequest and caught there (sendRequest returns 0).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dialogs/lists/list_sink.h"

namespace ruvgui {

inline constexpr const char* kNyrAgent = "Veltrane Mailvane";
inline constexpr int kNyrMaxRedirects = 3;
inline constexpr size_t kNyrMaxCookies = 32;
inline constexpr size_t kNyrMaxCookieText = 259;
// The bounds of the downloads: the index of the lists and one list.
inline constexpr size_t kIndexMaxBytes = 1u << 20;
inline constexpr size_t kListMaxBytes = 8u << 20;

// The codes of CNyrException.
enum NyrError : int {
    kNyrMalformedUrl = 1, // the address does not parse
    kNyrInvalidHost = 2,  // the host is not found or cannot be reached
    kNyrInvalidUrl = 3,   // not https (also a redirect elsewhere), or the request cannot be made
    kNyrCanceled = 4,
    kNyrNoReply = 5, // no body, no answer in time, or refused credentials
    kNyrDenied = 6,  // the certificate does not verify, or too many redirects
    kNyrOutOfMemory = 7,
    kNyrBadRead = 8, // the body broke off or is larger than allowed
    kNyrNoData = 9,
    // Other failures of the transfer: kNyrOtherBase + libcurl's code.
    kNyrOtherBase = 100,
};

// The text of a code: "Error: (Malformed URL Specified)" ... "Error: (No Data)", else
// "Error: (<code>)".
std::string nyrErrorText(int code);

class CNyrException {
public:
    explicit CNyrException(int code) : code_(code) {}
    int code() const { return code_; }
    // Copies the code's text into buffer (cut to size - 1 bytes and a NUL); returns 1.
    int GetErrorMessage(char* buffer, size_t size) const;
    std::string message() const { return nyrErrorText(code_); }

private:
    int code_;
};

class CNyrSession {
public:
    // Caught errors are shown through sink (null: platform::ui()) while showErrors is set.
    explicit CNyrSession(ListSink* sink = nullptr);
    ~CNyrSession();
    CNyrSession(const CNyrSession&) = delete;
    CNyrSession& operator=(const CNyrSession&) = delete;

    // One GET of address with the extra header lines (CR LF separated) and body; flags and
    // secure are accepted for the callers' form (every exchange is https). 1 when the exchange
    // ended (see the top for the statuses), 0 when an error was caught (lastError() tells it).
    int sendRequest(std::string_view address, const char* headers = nullptr,
                    size_t headersLength = 0, const char* body = nullptr, size_t bodyLength = 0,
                    unsigned flags = 0, bool secure = false);
    // A copy of the response body.
    std::string getResponse() const { return response; }
    // Ends the session's connections.
    void Close();

    // The code of the error caught last (0: none), the HTTP status of the last exchange.
    int lastError() const { return lastError_; }
    long lastStatus() const { return lastStatus_; }

    // Cookies (used only with the cookies flag set). The header "Cookie: n=v; n2=v2\r\n";
    // false with no cookie stored.
    bool cookieHeader(std::string& header) const;
    // Takes one Set-Cookie value: pairs separated by ";" (one blank after it skipped), name
    // and value by "="; "expires", "domain" and "path" skipped; a new name (case ignored)
    // stored with its value, each cut at 259 characters; a stored name keeps its first
    // value; a value without "=" ignored. 0 once 32 cookies are stored (nothing more taken).
    int parseCookie(std::string_view value);

    // State.
    bool showErrors = true;
    bool cookies = false;
    int cookieCount = 0;
    std::string server;
    std::string object;
    std::string referrer;
    std::string userName;
    std::string password;
    std::string version = "HTTP/1.1";
    uint16_t port = 0;
    std::string response;
    std::array<std::string, kNyrMaxCookies> cookieNames{};
    std::array<std::string, kNyrMaxCookies> cookieValues{};

    // Bounds (see the top); tests shorten the times.
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds transferTimeout{60000};
    size_t maxBytes = kListMaxBytes;

private:
    struct Exchange;
    void exchange(std::string_view address, const std::string& headers, std::string_view body);
    // Runs one transfer; the HTTP status. withCredentials: user name and password are sent.
    long perform(Exchange& x, bool withCredentials);

    ListSink* sink_;
    int lastError_ = 0;
    long lastStatus_ = 0;
};

} // namespace ruvgui
