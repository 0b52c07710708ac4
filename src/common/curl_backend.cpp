// The one place that speaks to libcurl: the shared HTTP client and URL parsing. The library is
// loaded at the first request or URL parse, not with the program: a window that has not needed
// the network yet (and a client closed to its tray) carries neither it nor the dozen libraries
// it pulls in.
#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <mutex>

#include "common/file_read.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/url.h"

namespace tamri {

namespace {

// Read only when an extra CA file is given; its contents come before that file's in the combined
// blob.
constexpr const char* k_system_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

// The functions used here, looked up once in the loaded library.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// Stores the symbol's address, or null when the library lacks it; the result tells whether the
// name was found.
template <class Function> bool look_up(void* library, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(::dlsym(library, name));
    return slot != nullptr;
}

// The loaded and initialised library, or none when it cannot be loaded; the first caller
// loads it, later ones wait for that. The library stays loaded until the process ends.
const CurlLibrary* curl_library() {
    // The lambda runs once, so a failed load is also kept. Every later call gets null without
    // trying again, and send and parse_absolute_url then fail at once.
    static const CurlLibrary* loaded = []() -> const CurlLibrary* {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        // Static, so the returned pointer outlives the lambda. A lookup chain that stops part-way
        // leaves the remaining entries null, and such a table is never returned.
        static CurlLibrary table;
        const bool complete = look_up(library, "curl_global_init", table.global_init) &&
                              look_up(library, "curl_easy_init", table.easy_init) &&
                              look_up(library, "curl_easy_cleanup", table.easy_cleanup) &&
                              look_up(library, "curl_easy_setopt", table.easy_setopt) &&
                              look_up(library, "curl_easy_getinfo", table.easy_getinfo) &&
                              look_up(library, "curl_easy_perform", table.easy_perform) &&
                              look_up(library, "curl_easy_strerror", table.easy_strerror) &&
                              look_up(library, "curl_share_init", table.share_init) &&
                              look_up(library, "curl_share_setopt", table.share_setopt) &&
                              look_up(library, "curl_share_cleanup", table.share_cleanup) &&
                              look_up(library, "curl_slist_append", table.slist_append) &&
                              look_up(library, "curl_slist_free_all", table.slist_free_all) &&
                              look_up(library, "curl_url", table.url) &&
                              look_up(library, "curl_url_set", table.url_set) &&
                              look_up(library, "curl_url_get", table.url_get) &&
                              look_up(library, "curl_url_cleanup", table.url_cleanup) &&
                              look_up(library, "curl_free", table.free);
        // The library's global set-up runs once, here, before any of its other calls.
        if (!complete || table.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            return nullptr;
        }
        return &table;
    }();
    return loaded;
}

// These deleters run only on handles made through a loaded library, so curl_library() is not null
// when they call it.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_library()->easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_library()->slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_library()->url_cleanup(url); }
};

// The state of one send, reached by every callback through its user pointer. It lives on send's
// stack, which is sound because the callbacks run only inside easy_perform.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    CURL* handle = nullptr;
    // Counts body bytes as they are handed over, after decoding of any compressed encoding.
    std::size_t received = 0;
    long head_status = 0; // set once the final reply head is complete
    // Each flag records why a callback ended the transfer. send checks them in a fixed order to
    // choose the failure kind.
    bool too_large = false;
    bool sink_stopped = false;
    bool stopped_at_error_status = false;
    bool peer_refused = false;
    // The stall bound: the byte counts last seen and when they last moved.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
    bool stalled = false;
};

// Notes the end of the final reply head (the blank line after a status of 200 or more;
// interim 1xx heads are skipped), so that a failure while the body is read can be told
// apart from one before the reply arrived.
size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    // The header callback gets one line per call, so only an empty line marks the end of a head.
    if (line != "\r\n" && line != "\n") {
        return length;
    }
    long status = 0;
    curl_library()->easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // With "100 Continue" followed by "404", the first blank line reads status 100 and is skipped.
    // The second records 404.
    if (status < 200) {
        return length;
    }
    transfer->head_status = status;
    if (!transfer->request->read_error_body && status > 299) {
        transfer->stopped_at_error_status = true;
        // Returning fewer bytes than given makes the library abort the transfer; send then sees
        // stopped_at_error_status and returns the status without a body.
        return 0;
    }
    return length;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        transfer->received += length;
        // With a cap of 1000 and chunks of 600 and 600, the second chunk brings received to 1200
        // and is refused. The first 600 bytes have already reached the body or the sink.
        if (transfer->received > transfer->request->max_body_bytes) {
            transfer->too_large = true;
            return 0;
        }
        if (transfer->request->body_sink) {
            if (!transfer->request->body_sink(std::string_view(data, length))) {
                transfer->sink_stopped = true;
                return 0;
            }
        } else {
            transfer->response->body.append(data, length);
        }
        return length;
    } catch (...) {
        // No exception may cross the C callback.
        transfer->sink_stopped = true;
        return 0;
    }
}

// Runs the request's connection check between the connection set-up and the first byte of
// the request.
int check_connection(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        // ConnectionEnds takes the local end first and the remote end second. Missing addresses
        // become empty strings.
        const ConnectionEnds ends{local_ip != nullptr ? local_ip : "", local_port,
                                  remote_ip != nullptr ? remote_ip : "", remote_port};
        if (transfer->request->connection_check(ends)) {
            return CURL_PREREQFUNC_OK;
        }
    } catch (...) {
        // No exception may cross the C callback; a check that failed refuses.
    }
    // Reached on a false result and on a throw alike; the prerequest abort stops the transfer
    // before the request is sent.
    transfer->peer_refused = true;
    return CURL_PREREQFUNC_ABORT;
}

// Called about once a second even while nothing arrives: ends the transfer once no byte has
// moved either way for the request's stall bound.
int watch_for_stall(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Any change in either count restarts the stall clock. last_moved starts when the Transfer is
    // made, so connection set-up time counts too.
    if (down_now != transfer->seen_down || up_now != transfer->seen_up) {
        transfer->seen_down = down_now;
        transfer->seen_up = up_now;
        transfer->last_moved = now;
        return 0;
    }
    // With a 15000 ms bound and both counts unchanged since t = 0, the first call at or after t =
    // 15 s returns nonzero. The library then aborts the transfer.
    if (now - transfer->last_moved >= transfer->request->stall_timeout) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// Maps library result codes to the coarse kinds that callers branch on; any code not listed is
// other.
HttpFailureKind failure_kind(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailureKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpFailureKind::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return HttpFailureKind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return HttpFailureKind::invalid_request;
    default:
        return HttpFailureKind::other;
    }
}

} // namespace

// State shared by every send of one client. The share object lets transfers reuse DNS answers, TLS
// sessions and open connections. ca_blob is handed over without a copy, so it must live as long as
// the client.
struct HttpClient::Impl {
    // Made at the first request, so that making the client loads nothing.
    std::once_flag share_made;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by the library's lock-data value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::string ca_blob; // system bundle plus the extra CA; empty for the defaults

    ~Impl() {
        if (share != nullptr) {
            curl_library()->share_cleanup(share);
        }
    }

    // call_once makes concurrent first sends create a single share. If share_init fails, share
    // stays null, transfers run unshared and creation is not tried again.
    CURLSH* shared_state(const CurlLibrary& curl) {
        std::call_once(share_made, [&] {
            share = curl.share_init();
            if (share != nullptr) {
                curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
                curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
                curl.share_setopt(share, CURLSHOPT_USERDATA, this);
                curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
                curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            }
        });
        return share;
    }

    // The access kind is ignored, so shared and exclusive requests both take the mutex
    // exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// Loads the library ahead of the first request. A failure is not reported here; send reports it
// later.
void http_global_init() {
    (void)curl_library();
}

// The length 3 keeps the NUL in the set of characters searched for. A CR or LF could otherwise
// start a new header line.
bool header_value_is_unsafe(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(const HttpClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    // With no extra CA, ca_blob stays empty and transfers use the library's default trust store.
    if (!options.extra_ca_file.empty()) {
        auto extra = read_system_file(options.extra_ca_file, k_data_file_cap);
        if (!extra) {
            return std::unexpected("cannot read CA file " + options.extra_ca_file);
        }
        // The extra CA is appended to the system bundle because a CA blob is used in place of the
        // default store. If the bundle cannot be read, only the extra CA is trusted.
        impl->ca_blob = read_system_file(k_system_ca_bundle, k_data_file_cap).value_or("");
        // Keeps the last certificate of the bundle apart from the first one of the extra file when
        // the bundle lacks a final newline.
        impl->ca_blob += "\n";
        impl->ca_blob += *extra;
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpClient::~HttpClient() = default;

// Runs one blocking transfer. The steps are to check the URL and headers, build the header list,
// set up the handle and callbacks, and then perform. Afterwards the callback flags or the library
// code turn a failed transfer into an HttpFailure. An error status stopped by read_header still
// counts as a response.
std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    const auto invalid = [](std::string message) {
        return std::unexpected(HttpFailure{HttpFailureKind::invalid_request, std::move(message), 0});
    };
    const CurlLibrary* curl = curl_library();
    if (curl == nullptr) {
        return std::unexpected(
            HttpFailure{HttpFailureKind::other, "the HTTP library libcurl cannot be loaded", 0});
    }
    UrlParseError url_error{};
    // Checked here so that a malformed or non-http URL fails before any handle is made. The
    // protocol options below apply the same limit to redirects as well.
    if (!parse_absolute_url(request.url, &url_error, true)) {
        return invalid(url_error == UrlParseError::not_http ? "only http and https URLs are allowed"
                                                            : "invalid URL");
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    // slist_append returns the head of the list, or null on failure with the old list left intact
    // and still owned by header_list.
    const auto append_line = [&header_list, curl](const std::string& line) {
        curl_slist* appended = curl->slist_append(header_list.get(), line.c_str());
        if (appended == nullptr) {
            return false;
        }
        (void)header_list.release();
        header_list.reset(appended);
        return true;
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (header_value_is_unsafe(name) || header_value_is_unsafe(value) ||
            name.find(':') != std::string::npos || name.empty()) {
            return invalid("header " + single_line(name) + " holds a character that is not allowed");
        }
        has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
        // A header with an empty value is sent as "name;", which is the library's form for a
        // header with no value. Writing "name:" would instead remove the header.
        if (!append_line(value.empty() ? name + ";" : name + ": " + value)) {
            return std::unexpected(HttpFailure{HttpFailureKind::other, "out of memory", 0});
        }
    }
    // A POST without a body must not claim the form type that the library would add, and no
    // body waits for an interim "100 Continue" (a line without a value removes the header).
    const bool posts_fields = request.method != "GET" && request.method != "HEAD" &&
                              (request.body.has_value() || request.method == "POST");
    // Expect: is cleared for every request that sends fields. Content-Type: is cleared only for a
    // body-less POST whose caller did not set the type. A PUT without a body sends no fields and
    // adds neither line.
    if (posts_fields &&
        ((!request.body && !has_content_type && !append_line("Content-Type:")) || !append_line("Expect:"))) {
        return std::unexpected(HttpFailure{HttpFailureKind::other, "out of memory", 0});
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init());
    if (!easy) {
        return std::unexpected(HttpFailure{HttpFailureKind::other, "cannot create a transfer", 0});
    }
    CURL* h = easy.get();
    HttpResponse response;
    // The error buffer must stay alive until easy_perform returns, since the library writes into
    // it during the transfer.
    Transfer transfer{&request, &response, h};
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    curl->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps the library from using signals for its timeouts, as they are not usable from threads.
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Bounds the whole transfer; a timeout of 0 means the library sets no total limit.
    curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // An empty string offers every encoding the library can decode, and the body is decoded before
    // write_body sees it.
    curl->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl->easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header);
    curl->easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Proxies from the environment are not used: once the VPN runs, sing-box is the proxy.
    curl->easy_setopt(h, CURLOPT_PROXY, "");
    // The stall watch is set up only for a positive bound, and then the connect phase gets the
    // same limit.
    if (request.stall_timeout.count() > 0) {
        curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeout.count()));
        curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_for_stall);
        curl->easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (request.connection_check) {
        curl->easy_setopt(h, CURLOPT_PREREQFUNCTION, &check_connection);
        curl->easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    }
    if (CURLSH* share = m_impl->shared_state(*curl); share != nullptr) {
        curl->easy_setopt(h, CURLOPT_SHARE, share);
    }
    // CURL_BLOB_NOCOPY means the library reads m_impl->ca_blob in place.
    if (!m_impl->ca_blob.empty()) {
        curl_blob blob{m_impl->ca_blob.data(), m_impl->ca_blob.size(), CURL_BLOB_NOCOPY};
        curl->easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (header_list) {
        curl->easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    }
    if (request.method == "GET") {
        curl->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") {
            curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body || request.method == "POST") {
            // The library reads the body during the transfer, from the request itself (a copy
            // made here would be gone by then).
            static const char k_no_body[] = "";
            const char* data = request.body ? request.body->data() : k_no_body;
            const std::size_t size = request.body ? request.body->size() : 0;
            // The size is set explicitly, so the body may hold NUL bytes. A POST without a body
            // sends an empty body of size 0.
            curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl->easy_setopt(h, CURLOPT_POSTFIELDS, data);
        }
    }

    const CURLcode code = curl->easy_perform(h);
    // Checked first because stopping at the head also yields a failure code. Such a reply returns
    // with its status only, without body or content type.
    if (code != CURLE_OK && transfer.stopped_at_error_status) {
        response.status = transfer.head_status;
        return response;
    }
    if (code != CURLE_OK) {
        // The flags are checked in a fixed order, and the first flag set decides the failure kind.
        // The library's code is used only when no callback stopped the transfer.
        if (transfer.too_large) {
            return std::unexpected(HttpFailure{HttpFailureKind::too_large, "reply body is too large", code,
                                               transfer.head_status});
        }
        if (transfer.peer_refused) {
            return std::unexpected(HttpFailure{HttpFailureKind::peer_refused,
                                               "the other end of the connection was refused", code, 0});
        }
        if (transfer.stalled) {
            return std::unexpected(HttpFailure{
                HttpFailureKind::timeout,
                "no data received for " + std::to_string(request.stall_timeout.count()) + " milliseconds",
                code, transfer.head_status});
        }
        if (transfer.sink_stopped) {
            return std::unexpected(
                HttpFailure{HttpFailureKind::aborted, "transfer stopped", code, transfer.head_status});
        }
        // Prefers the detailed text the library wrote to the error buffer, and falls back to the
        // general text for the code. utf8_lossy makes the message valid UTF-8.
        std::string message =
            error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl->easy_strerror(code);
        return std::unexpected(HttpFailure{failure_kind(code), utf8_lossy(message), static_cast<int>(code),
                                           transfer.head_status});
    }
    curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* content_type = nullptr;
    // The content-type string belongs to the handle, so it is copied before the handle is freed at
    // return.
    if (curl->easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
        response.content_type = content_type;
    }
    return response;
}

// Parses with the library's URL parser and fills ParsedUrl from its parts. error, when not null,
// receives the reason for a failure. http_only rejects every scheme other than http and https.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text, UrlParseError* error, bool http_only) {
    const auto failed = [&](UrlParseError kind) -> std::optional<ParsedUrl> {
        if (error != nullptr) {
            *error = kind;
        }
        return std::nullopt;
    };
    const CurlLibrary* curl = curl_library();
    // A NUL would cut the text short at c_str, so any text holding one is refused.
    if (text.find('\0') != std::string_view::npos || curl == nullptr) {
        return failed(UrlParseError::invalid);
    }
    std::unique_ptr<CURLU, UrlDeleter> url(curl->url());
    if (!url) {
        return failed(UrlParseError::invalid);
    }
    const std::string input(text);
    // CURLU_NON_SUPPORT_SCHEME lets other schemes parse, so http_only decides below.
    // CURLU_URLENCODE percent-encodes characters such as spaces instead of rejecting them.
    const CURLUcode rc =
        curl->url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
    const auto get = [&](CURLUPart part, unsigned flags = 0) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl->url_get(url.get(), part, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string value(out);
        curl->free(out);
        return value;
    };
    if (rc != CURLUE_OK) {
        // An absolute URL of another scheme that the parser cannot read ("mailto:x",
        // "javascript:x") is still not http(s).
        const std::size_t colon = input.find(':');
        if (http_only && colon != std::string::npos && colon > 0) {
            const std::string scheme = ascii_lower(input.substr(0, colon));
            // A scheme must start with a letter. So "1ab:x" is reported as invalid, while
            // "mailto:x" is reported as not_http.
            bool scheme_like = (scheme[0] >= 'a' && scheme[0] <= 'z');
            for (char c : scheme) {
                scheme_like = scheme_like && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                                              c == '-' || c == '.');
            }
            if (scheme_like && scheme != "http" && scheme != "https") {
                return failed(UrlParseError::not_http);
            }
        }
        return failed(UrlParseError::invalid);
    }
    ParsedUrl parsed;
    parsed.scheme = ascii_lower(get(CURLUPART_SCHEME).value_or(""));
    parsed.host = get(CURLUPART_HOST).value_or("");
    // Host names compare without case; the serialisation carries them in lower case.
    if (const std::string lower = ascii_lower(parsed.host); lower != parsed.host) {
        curl->url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0);
        parsed.host = lower;
    }
    // Without flags, the parser returns a port only when the URL spells one out, so port stays
    // unset otherwise.
    if (auto port = get(CURLUPART_PORT)) {
        parsed.port = std::stoi(*port);
    }
    parsed.path = get(CURLUPART_PATH).value_or("/");
    parsed.query = get(CURLUPART_QUERY).value_or("");
    // Taken after the host is lowered, so the serialisation holds the lower-case host.
    parsed.serialization = get(CURLUPART_URL).value_or(input);
    if (http_only && parsed.scheme != "http" && parsed.scheme != "https") {
        return failed(UrlParseError::not_http);
    }
    if ((parsed.scheme == "http" || parsed.scheme == "https") && parsed.host.empty()) {
        return failed(UrlParseError::invalid);
    }
    return parsed;
}

// Encodes for a form body. Letters, digits and "*-._" stay as they are, a space becomes "+", and
// every other byte becomes %XX in upper-case hex. "a b~" gives "a+b%7E", and the UTF-8 bytes of
// "é" give "%C3%A9".
std::string form_urlencode(std::string_view value) {
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

// Encodes one path segment, keeping letters, digits and "-_~". A dot is kept unless the whole
// segment is "." or "..": "a.b" stays, while ".." becomes "%2E%2E" and cannot act as a parent
// step. A space becomes "%20".
std::string percent_encode_path_segment(std::string_view value) {
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '~' || (c == '.' && value != "." && value != "..")) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

} // namespace tamri
