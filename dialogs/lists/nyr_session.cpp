// nyr_session - the HTTPS client session of the server lists, on libcurl (see nyr_session.h).
#include "dialogs/lists/nyr_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ruvutils/log.h"
#include "ruvutils/text.h"

namespace ruvgui {

namespace {

// The same variable as the engine's STARTTLS trust file.
constexpr const char* kTrustFileVariable = "RUV_TLS_CAFILE";

const char* const kErrorTexts[] = {
    nullptr,
    "Error: (Malformed URL Specified)",
    "Error: (Invalid Host)",
    "Error: (Invalid URL Specified)",
    "Error: (User Canceled)",
    "Error: (No Reply on URL)",
    "Error: (URL Denied)",
    "Error: (Out of Memory)",
    "Error: (Invalid URL Read)",
    "Error: (No Data)",
};

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCloser {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Adds the process's extra trust file to the verification store of the connection.
CURLcode addTrustFile(CURL*, void* sslContext, void*) {
    const char* file = secure_getenv(kTrustFileVariable);
    if (!file || !*file)
        return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    if (!store || X509_STORE_load_file(store, file) != 1) {
        ruvutils::logWrite("list download: the trust file named by %s cannot be read",
                           kTrustFileVariable);
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

int codeOf(CURLcode r, bool tooLarge) {
    if (tooLarge)
        return kNyrBadRead;
    switch (r) {
    case CURLE_URL_MALFORMAT:
        return kNyrMalformedUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kNyrInvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return kNyrInvalidHost;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
        return kNyrNoReply;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
        return kNyrDenied;
    case CURLE_OUT_OF_MEMORY:
        return kNyrOutOfMemory;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_WRITE_ERROR:
        return kNyrBadRead;
    default:
        return kNyrOtherBase + static_cast<int>(r);
    }
}

} // namespace

std::string nyrErrorText(int code) {
    if (code >= 1 && code <= 9)
        return kErrorTexts[code];
    char text[32];
    std::snprintf(text, sizeof text, "Error: (%d)", code);
    return text;
}

int CNyrException::GetErrorMessage(char* buffer, size_t size) const {
    if (!buffer || size == 0)
        return 1;
    const std::string text = message();
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 1;
}

// One exchange's handle and what it gathered.
struct CNyrSession::Exchange {
    std::unique_ptr<CURL, CurlCloser> curl;
    std::unique_ptr<curl_slist, ListCloser> headers;
    std::string url;
    std::string body;
    std::vector<std::string> setCookies; // of the last response
    size_t maxBytes = 0;
    bool tooLarge = false;
    char error[CURL_ERROR_SIZE] = {};
};

CNyrSession::CNyrSession(ListSink* sink) : sink_(sink) {
    globalInit();
}

CNyrSession::~CNyrSession() {
    Close();
}

void CNyrSession::Close() {}

bool CNyrSession::cookieHeader(std::string& header) const {
    header.clear();
    if (cookieCount <= 0)
        return false;
    header = "Cookie: ";
    for (int i = 0; i < cookieCount && i < static_cast<int>(kNyrMaxCookies); ++i) {
        if (i)
            header += "; ";
        header += cookieNames[i] + "=" + cookieValues[i];
    }
    header += "\r\n";
    return true;
}

int CNyrSession::parseCookie(std::string_view value) {
    if (value.find('=') == std::string_view::npos)
        return 1;
    while (!value.empty()) {
        if (cookieCount >= static_cast<int>(kNyrMaxCookies))
            return 0;
        size_t end = value.find(';');
        std::string_view pair = value.substr(0, end);
        value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = pair.substr(0, eq);
        const std::string_view text = pair.substr(eq + 1);
        if (ruvutils::equalsNoCase(name, "expires") || ruvutils::equalsNoCase(name, "domain") ||
            ruvutils::equalsNoCase(name, "path"))
            continue;
        bool known = false;
        for (int i = 0; i < cookieCount; ++i)
            known = known || ruvutils::equalsNoCase(cookieNames[i], name);
        if (known)
            continue;
        cookieNames[cookieCount] = std::string(name.substr(0, kNyrMaxCookieText));
        cookieValues[cookieCount] = std::string(text.substr(0, kNyrMaxCookieText));
        ++cookieCount;
    }
    return cookieCount < static_cast<int>(kNyrMaxCookies) ? 1 : 0;
}

namespace {

struct Gathered {
    std::string* body;
    size_t maxBytes;
    bool* tooLarge;
};

size_t onCappedBody(char* data, size_t size, size_t count, void* user) {
    auto* g = static_cast<Gathered*>(user);
    const size_t n = size * count;
    if (g->body->size() + n > g->maxBytes) {
        *g->tooLarge = true;
        g->body->clear();
        return 0; // ends the transfer
    }
    g->body->append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* cookies = static_cast<std::vector<std::string>*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        cookies->clear(); // a new response (after a redirect or a 401)
    } else if (ruvutils::startsWithNoCase(line, "Set-Cookie:") && cookies->size() < 64) {
        std::string_view v = ruvutils::trimView(line.substr(11));
        cookies->emplace_back(v);
    }
    return n;
}

} // namespace

long CNyrSession::perform(Exchange& x, bool withCredentials) {
    CURL* c = x.curl.get();
    x.body.clear();
    x.setCookies.clear();
    x.tooLarge = false;
    Gathered gathered{&x.body, x.maxBytes, &x.tooLarge};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onCappedBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &gathered);
    if (withCredentials) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, userName.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    const CURLcode r = curl_easy_perform(c);
    if (r != CURLE_OK) {
        const int code = codeOf(r, x.tooLarge);
        // Named by host, port and path: the address may carry a password.
        ruvutils::logWrite("list download: https://%s:%u%s failed: %s (%s)", server.c_str(),
                           static_cast<unsigned>(port), object.c_str(),
                           x.error[0] ? x.error : curl_easy_strerror(r),
                           nyrErrorText(code).c_str());
        throw CNyrException(code);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void CNyrSession::exchange(std::string_view address, const std::string& headers,
                           std::string_view body) {
    // 1. The address: https only.
    std::unique_ptr<CURLU, UrlCloser> url(curl_url());
    if (!url)
        throw CNyrException(kNyrOutOfMemory);
    const std::string text(address);
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw CNyrException(kNyrMalformedUrl);
    CurlText scheme, host, path, portText, full;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK)
        throw CNyrException(kNyrMalformedUrl);
    if (!ruvutils::equalsNoCase(scheme.text, "https")) {
        ruvutils::logWrite("list download: an address of scheme %s refused: only https is used",
                           scheme.text);
        throw CNyrException(kNyrInvalidUrl);
    }
    if (curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text)
        throw CNyrException(kNyrInvalidHost);
    server = host.text;
    object = curl_url_get(url.get(), CURLUPART_PATH, &path.text, 0) == CURLUE_OK ? path.text : "/";
    port = 443;
    if (curl_url_get(url.get(), CURLUPART_PORT, &portText.text, CURLU_DEFAULT_PORT) == CURLUE_OK)
        port = static_cast<uint16_t>(std::atoi(portText.text));
    if (curl_url_get(url.get(), CURLUPART_URL, &full.text, 0) != CURLUE_OK)
        throw CNyrException(kNyrMalformedUrl);

    // 2. The request.
    Exchange x;
    x.url = full.text;
    x.maxBytes = maxBytes;
    x.curl.reset(curl_easy_init());
    if (!x.curl)
        throw CNyrException(kNyrOutOfMemory);
    CURL* c = x.curl.get();
    curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kNyrAgent);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kNyrMaxRedirects));
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addTrustFile);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(transferTimeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x.setCookies);
    if (!referrer.empty())
        curl_easy_setopt(c, CURLOPT_REFERER, referrer.c_str());
    bool hasCookieHeader = false;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos)
            end = headers.size();
        const std::string line = headers.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            continue;
        hasCookieHeader = hasCookieHeader || ruvutils::startsWithNoCase(line, "Cookie:");
        curl_slist* more = curl_slist_append(x.headers.get(), line.c_str());
        if (!more)
            throw CNyrException(kNyrInvalidUrl);
        x.headers.release();
        x.headers.reset(more);
    }
    if (cookies && cookieCount > 0 && !hasCookieHeader) {
        std::string cookie;
        cookieHeader(cookie);
        cookie.resize(cookie.size() - 2); // without its CR LF
        curl_slist* more = curl_slist_append(x.headers.get(), cookie.c_str());
        if (!more)
            throw CNyrException(kNyrInvalidUrl);
        x.headers.release();
        x.headers.reset(more);
    }
    if (x.headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, x.headers.get());
    if (!body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // 3. The exchange.
    long status = perform(x, false);
    lastStatus_ = status;
    bool retried = false;
    if (status == 401) {
        if (userName.empty())
            throw CNyrException(kNyrNoReply);
        status = perform(x, true);
        lastStatus_ = status;
        retried = true;
        if (status != 200)
            throw CNyrException(kNyrNoReply);
    }
    if (status != 200)
        return; // the response keeps what it held
    if (x.body.empty())
        throw CNyrException(kNyrNoReply);
    response = std::move(x.body);
    if (cookies && !retried)
        for (const std::string& value : x.setCookies)
            if (!parseCookie(value))
                break;
}

int CNyrSession::sendRequest(std::string_view address, const char* headers, size_t headersLength,
                             const char* body, size_t bodyLength, unsigned, bool) {
    lastError_ = 0;
    lastStatus_ = 0;
    try {
        exchange(address, headers ? std::string(headers, headersLength) : std::string(),
                 body ? std::string_view(body, bodyLength) : std::string_view());
        return 1;
    } catch (const CNyrException& e) {
        lastError_ = e.code();
        if (showErrors) {
            platform::MessageBoxRequest request;
            request.text = e.message();
            request.caption = kListCaption;
            request.icon = platform::Icon::Error;
            if (sink_)
                sink_->showMessage(request);
            else
                platform::ui().messageBox(request);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        lastError_ = kNyrOutOfMemory;
        return 0;
    }
}

} // namespace ruvgui
