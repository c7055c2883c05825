#include "client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/interrupt.hpp"
#include "proto/url.hpp"
#include "zv_assets/web_roots.hpp"

namespace zv::client {

std::uint64_t now() noexcept { return platform::clock::system().unix_seconds_clamped(); }

}  // namespace zv::client

namespace zv::client::http {

namespace {

constexpr std::string_view k_redirect_head = "the server answered ";
constexpr std::string_view k_redirect_tail = " with a redirect, which is never followed";
constexpr std::string_view k_too_large = "the response body is larger than 16777216 bytes";
constexpr std::string_view k_no_handle = "the HTTP client could not be initialised";
constexpr std::string_view k_unsupported_proxy = "unsupported proxy scheme";
constexpr std::string_view k_interrupted = "interrupted";
constexpr std::string_view k_silent =
    "timed out: no answer for {}, so the call was given up; check that the server is up and not overloaded, then "
    "try again";
constexpr std::string_view k_late =
    "timed out: the answer did not arrive within {}, so the call was given up; the server or the network is slow: "
    "try again later";

// "20 s", or "400 ms" for a time that is no whole number of seconds.
std::string with_duration(std::string_view pattern, std::chrono::milliseconds time) {
    const auto ms = time.count();
    std::string out(pattern);
    out.replace(out.find("{}"), 2, ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    return out;
}

class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override {
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DER certificates as one PEM text, the form the TLS library loads from memory.
std::string to_pem(const std::vector<crypto::Bytes>& certs) {
    static constexpr char k_alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pem;
    for (const auto& der : certs) {
        pem += "-----BEGIN CERTIFICATE-----\n";
        std::string b64;
        for (std::size_t i = 0; i < der.size(); i += 3) {
            std::uint32_t n = static_cast<std::uint32_t>(der[i]) << 16;
            if (i + 1 < der.size()) n |= static_cast<std::uint32_t>(der[i + 1]) << 8;
            if (i + 2 < der.size()) n |= der[i + 2];
            b64 += k_alphabet[(n >> 18) & 63];
            b64 += k_alphabet[(n >> 12) & 63];
            b64 += i + 1 < der.size() ? k_alphabet[(n >> 6) & 63] : '=';
            b64 += i + 2 < der.size() ? k_alphabet[n & 63] : '=';
        }
        for (std::size_t i = 0; i < b64.size(); i += 64) {
            pem.append(b64, i, 64);
            pem += '\n';
        }
        pem += "-----END CERTIFICATE-----\n";
    }
    return pem;
}

// A header value counts only when every byte is visible ASCII, a space or a tab.
bool plain_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What one transfer collects through the callbacks.
struct Exchange {
    CURL* handle = nullptr;
    crypto::Bytes body;
    bool too_large = false;
    std::optional<long> redirect;
    // The first occurrence decides, even when it is not plain text.
    bool etag_seen = false;
    bool expires_seen = false;
    bool retry_seen = false;
    // Trailers of a chunked body also pass through the header callback; they do not count.
    bool headers_done = false;
    std::optional<std::string> etag;
    std::optional<std::string> expires_at;
    std::optional<std::string> retry_after;

    void keep_first(std::string_view value, bool& seen, std::optional<std::string>& slot) {
        if (seen) return;
        seen = true;
        if (plain_text(value)) slot.emplace(value);
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply's headers do not count.
        ex->etag_seen = ex->expires_seen = ex->retry_seen = ex->headers_done = false;
        ex->etag.reset();
        ex->expires_at.reset();
        ex->retry_after.reset();
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (ex->headers_done) return len;
        ex->headers_done = true;
        long status = 0;
        curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status <= 399) {
            // Stop before the body: a redirect is never followed and its body never read.
            ex->redirect = status;
            return 0;
        }
        return len;
    }
    auto colon = line.find(':');
    if (ex->headers_done || colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (same_name(name, "etag")) ex->keep_first(value, ex->etag_seen, ex->etag);
    else if (same_name(name, "x-zv-expires-at")) ex->keep_first(value, ex->expires_seen, ex->expires_at);
    else if (same_name(name, "retry-after")) ex->keep_first(value, ex->retry_seen, ex->retry_after);
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t len = size * count;
    // The cap holds for chunked replies too, which announce no length.
    if (ex->body.size() + len > k_max_body) {
        ex->too_large = true;
        return 0;
    }
    ex->body.insert(ex->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + len);
    return len;
}

// Ends the transfer once Ctrl-C was pressed or the caller gave up on it; libcurl calls this at
// least once a second, and at once when the signal cuts its wait short.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (platform::interrupt::requested()) return 1;
    const auto* abandoned = static_cast<const std::function<bool()>*>(user);
    return *abandoned && (*abandoned)() ? 1 : 0;
}

// Frees a header list after zeroing its texts: one of them is the request signature.
void free_headers(curl_slist* list) {
    for (curl_slist* p = list; p != nullptr; p = p->next) {
        if (p->data != nullptr) crypto::wipe(p->data, std::strlen(p->data));
    }
    curl_slist_free_all(list);
}

curl_slist* append_header(curl_slist* list, std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    curl_slist* grown = curl_slist_append(list, line.c_str());
    crypto::wipe(line.data(), line.size());
    if (grown == nullptr) {
        free_headers(list);
        return nullptr;
    }
    return grown;
}

}  // namespace

const std::error_category& curl_category() {
    static const CurlCategory category;
    return category;
}

bool connection_dropped(const error::Cause& cause) {
    const auto* failure = dynamic_cast<const transport::Failure*>(&cause);
    if (failure == nullptr) return false;
    const std::error_code code = failure->code();
    if (code.category() == std::system_category()) return code.value() == ECONNRESET || code.value() == EPIPE;
    if (code.category() == curl_category()) {
        const auto rc = static_cast<CURLcode>(code.value());
        return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
    }
    return false;
}

// The configured HTTP client: settings shared by every call and a pool of idle handles, each of
// which keeps its own connections open for reuse.
class HttpTransport::Agent {
public:
    enum class Roots { BuiltIn, Given, Platform };

    Agent(std::string user_agent, std::optional<std::string> proxy, Roots roots, std::string given_pem,
          std::chrono::milliseconds timeout, std::optional<std::chrono::seconds> silence, bool tls,
          std::function<bool()> abandoned)
        : user_agent_(std::move(user_agent)),
          proxy_(std::move(proxy)),
          roots_(roots),
          tls_(tls),
          given_pem_(std::move(given_pem)),
          timeout_(timeout),
          silence_(silence),
          abandoned_(std::move(abandoned)) {}

    ~Agent() {
        for (CURL* h : idle_) curl_easy_cleanup(h);
    }

    CURL* acquire() const {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    // A new handle, with no connection to reuse, after closing the idle ones: a server that keeps
    // few connections per address then has room for the one it opens.
    CURL* acquire_fresh() const {
        std::vector<CURL*> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
        }
        for (CURL* h : closing) curl_easy_cleanup(h);
        return curl_easy_init();
    }

    // A handle whose connection is still open is taken first: one the server closed would open a
    // new connection, which a server that keeps few per address may turn away while the open ones
    // sit idle.
    void release(CURL* h) const {
        curl_socket_t open = CURL_SOCKET_BAD;
        curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &open);
        std::lock_guard lock(mutex_);
        if (open == CURL_SOCKET_BAD) idle_.insert(idle_.begin(), h);
        else idle_.push_back(h);
    }

    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    std::optional<std::chrono::seconds> silence() const noexcept { return silence_; }

    // Resets a handle to the shared settings. Open connections survive the reset.
    void configure(CURL* h) const {
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
        // One limit for the whole call; the connect phase gets no shorter one of its own.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
        if (silence_ && *silence_ < timeout_) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(silence_->count()));
        }
        // An explicit proxy setting keeps the environment's proxy variables out.
        if (proxy_) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy_->c_str());
            curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        } else {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        if (!user_agent_.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // curl copies a root store given as a blob into every request it makes, reused connection
        // or not; a plain HTTP server (loopback only, never redirected) has no use for one.
        if (roots_ != Roots::Platform && tls_) {
            curl_blob blob{};
            if (roots_ == Roots::BuiltIn) {
                auto roots = assets::web_roots();
                blob.data = const_cast<std::uint8_t*>(roots.data());
                blob.len = roots.size();
            } else {
                blob.data = const_cast<char*>(given_pem_.data());
                blob.len = given_pem_.size();
            }
            blob.flags = CURL_BLOB_NOCOPY;
            curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (roots_ != Roots::Platform) {
            // Never the system store or SSL_CERT_FILE: only the roots chosen above.
            curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(k_max_body));
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandoned_);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

private:
    std::string user_agent_;
    std::optional<std::string> proxy_;
    Roots roots_;
    bool tls_;  // the server is reached over https
    std::string given_pem_;
    std::chrono::milliseconds timeout_;
    std::optional<std::chrono::seconds> silence_;
    std::function<bool()> abandoned_;
    mutable std::mutex mutex_;
    mutable std::vector<CURL*> idle_;
};

std::string BuildError::to_string() const {
    if (const auto* e = get_if<InvalidProxy>()) return "the proxy URL is not valid: " + e->message;
    return std::get<InvalidServer>(variant()).message;
}

ClientBuilder::ClientBuilder(std::string_view server_url)
    : server(server_url), events(events::no_events()) {}

namespace {

std::optional<std::string> check_proxy(const std::string& proxy) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::string(k_no_handle);
    std::optional<std::string> refusal;
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, proxy.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        refusal = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
            refusal = std::string(k_unsupported_proxy);
        } else {
            std::string_view s(scheme);
            constexpr std::array<std::string_view, 6> known{"http", "https", "socks4", "socks4a", "socks5",
                                                            "socks5h"};
            if (std::find(known.begin(), known.end(), s) == known.end())
                refusal = std::string(k_unsupported_proxy) + " " + std::string(s);
            curl_free(scheme);
        }
    }
    curl_url_cleanup(url);
    return refusal;
}

}  // namespace

std::expected<HttpTransport, BuildError> ClientBuilder::build_transport() const {
    global_init();
    auto base = proto::url::validate_server_url(server);
    if (!base) return std::unexpected(BuildError{BuildError::InvalidServer{std::string(proto::url::message(base.error()))}});
    if (proxy) {
        if (auto refusal = check_proxy(*proxy))
            return std::unexpected(BuildError{BuildError::InvalidProxy{*refusal}});
    }
    using Agent = HttpTransport::Agent;
    auto roots = Agent::Roots::BuiltIn;
    std::string pem;
    if (platform_roots) {
        roots = Agent::Roots::Platform;
    } else if (extra_roots) {
        roots = Agent::Roots::Given;
        pem = to_pem(*extra_roots);
    }
    auto agent = std::make_unique<HttpTransport::Agent>(user_agent, proxy, roots, std::move(pem), timeout, silence,
                                                         base->starts_with("https://"), abandoned);
    return HttpTransport(std::move(*base), std::move(agent));
}

HttpTransport::HttpTransport(std::string server, std::unique_ptr<Agent> agent)
    : server_(std::move(server)), agent_(std::move(agent)) {}
HttpTransport::HttpTransport(HttpTransport&&) noexcept = default;
HttpTransport& HttpTransport::operator=(HttpTransport&&) noexcept = default;
HttpTransport::~HttpTransport() = default;

curl_slist* with_headers(curl_slist* headers, const transport::Request& request) {
    if (request.authorization) headers = append_header(headers, "authorization", *request.authorization);
    if (headers && request.if_match) headers = append_header(headers, "if-match", *request.if_match);
    if (headers && request.if_none_match)
        headers = append_header(headers, "if-none-match", *request.if_none_match);
    if (headers && request.body) headers = append_header(headers, "content-type", "application/json");
    return headers;
}

std::expected<transport::Response, transport::TransportError> HttpTransport::send(
    const transport::Request& request) const {
    using transport::Method;
    auto fail = [&](std::string message, std::optional<std::error_code> code) {
        std::shared_ptr<const error::Cause> source;
        if (code) source = std::make_shared<transport::Failure>(*code, message);
        return std::unexpected(transport::TransportError{server_, std::move(message), std::move(source)});
    };

    // After Ctrl-C nothing more goes out.
    if (platform::interrupt::requested()) return fail(std::string(k_interrupted), std::nullopt);

    // libcurl sends a request again by itself when a reused connection closes before any reply;
    // a signed change sent twice unchanged is refused as a replay after the first one may have
    // applied. On a connection of its own it goes out once, and a cut is reported as one.
    const bool once = request.authorization && request.method != Method::Get;
    CURL* h = once ? agent_->acquire_fresh() : agent_->acquire();
    if (h == nullptr) return fail(std::string(k_no_handle), std::nullopt);
    agent_->configure(h);

    std::string url = server_;
    url.append(request.path);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, once ? 1L : 0L);

    // curl would otherwise add "Expect: 100-continue" to larger bodies and a form content type
    // to every POST; an empty body must go without a content type.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (headers != nullptr && !request.body) headers = curl_slist_append(headers, "Content-Type:");
    if (headers != nullptr) headers = with_headers(headers, request);
    if (headers == nullptr) {
        agent_->release(h);
        return fail(std::string(k_no_handle), std::nullopt);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    static const char k_empty[] = "";
    auto set_body = [&](crypto::ByteView body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         body.empty() ? k_empty : reinterpret_cast<const char*>(body.data()));
    };
    switch (request.method) {
        case Method::Get: curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); break;
        case Method::Put:
        case Method::Post:
            set_body(request.body.value_or(crypto::ByteView{}));
            if (request.method == Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Method::Delete:
            if (request.body) set_body(*request.body);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    Exchange ex;
    ex.handle = h;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    long request_size = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_off_t took = 0;  // microseconds
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &took);
    // Leave no pointer to this call's buffers behind in the pooled handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    agent_->release(h);
    free_headers(headers);

    if (ex.redirect || (rc == CURLE_OK && status >= 300 && status <= 399)) {
        long code = ex.redirect.value_or(status);
        return fail(std::string(k_redirect_head) + std::to_string(code) + std::string(k_redirect_tail),
                    std::nullopt);
    }
    // A change that left in full or in part may have been applied; a challenge changes nothing.
    const bool change = request.method != Method::Get && !request.path.starts_with("/v1/challenges");
    if (change && request_size > 0) platform::interrupt::note_write_sent();
    if (rc == CURLE_ABORTED_BY_CALLBACK && platform::interrupt::requested()) {
        if (change && request_size > 0) platform::interrupt::note_unsettled_write();
        return fail(std::string(k_interrupted), std::nullopt);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // The client's own wording, with what to try: curl's names only milliseconds and bytes.
        const auto limit = agent_->timeout();
        const auto silence = agent_->silence();
        if (!silence || std::chrono::microseconds(took) + std::chrono::milliseconds(500) >= limit)
            return fail(with_duration(k_late, limit), std::error_code(rc, curl_category()));
        return fail(with_duration(k_silent, *silence), std::error_code(rc, curl_category()));
    }
    if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return fail(std::string(k_too_large), std::error_code(rc, curl_category()));
    }
    if (rc != CURLE_OK) {
        bool io = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
        if (io && os_errno != 0) {
            std::error_code source(static_cast<int>(os_errno), std::system_category());
            return fail(source.message(), source);
        }
        std::string message = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
        return fail(std::move(message), std::error_code(rc, curl_category()));
    }
    return transport::Response{std::move(ex.body), std::move(ex.etag), std::move(ex.expires_at),
                               static_cast<std::uint16_t>(status), std::move(ex.retry_after)};
}

}  // namespace zv::client::http
