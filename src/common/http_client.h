#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client of the process. Requests share connections, DNS results and TLS
// sessions; each request sets its own time-out. TLS is always verified; only http and https
// are spoken. Thread-safe: any thread may send, several at once.
namespace tamri {

// The two ends of the connection a request is about to be sent on, as the transport sees them.
struct ConnectionEnds {
    std::string local_ip;
    int local_port = 0;
    std::string remote_ip;
    int remote_port = 0;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30'000};
    // When above zero, the request also fails (HttpFailureKind::timeout) once this long passes
    // without a byte going either way: the connection set-up, the wait for the reply and every
    // pause in its body. `timeout` then bounds the whole transfer.
    std::chrono::milliseconds stall_timeout{0};
    bool follow_redirects = false;
    // Replies larger than this fail with HttpFailureKind::too_large.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // When set, the body is handed here piece by piece instead of being kept; returning
    // false ends the transfer (HttpFailureKind::aborted).
    std::function<bool(std::string_view)> body_sink;
    // False: a reply whose status is outside 200-299 ends the transfer once its head is in,
    // and comes back with that status and no body.
    bool read_error_body = true;
    // When set, asked once the connection is up (TLS included) and before any byte of the
    // request is written, on the sending thread; false sends nothing and fails the request
    // with HttpFailureKind::peer_refused. Asked again for a reused connection.
    std::function<bool(const ConnectionEnds&)> connection_check;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;
};

enum class HttpFailureKind {
    timeout,         // the request's time limit passed
    connect,         // refused, unreachable or name not resolved
    tls,             // certificate or handshake failure
    too_large,       // the reply passed max_body_bytes
    invalid_request, // a bad URL, scheme or header value; nothing was sent
    aborted,         // the body sink stopped the transfer
    peer_refused,    // the connection check refused the other end; nothing was sent
    other,
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::other;
    std::string message;
    int transport_code = 0;
    // The status of the reply head when the whole head had arrived before the failure (so
    // the failure happened while the body was read); 0 when it had not.
    long status = 0;
};

struct HttpClientOptions {
    // A PEM file of extra trusted CAs, added to the system's; empty for none.
    std::string extra_ca_file;
};

class HttpClient {
public:
    // Fails when the extra CA file cannot be read.
    static std::expected<std::shared_ptr<HttpClient>, std::string>
    create(const HttpClientOptions& options = {});

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Loads and sets up the transport library now rather than at the first request or URL parse
// (which do it themselves). Any thread.
void http_global_init();

// True when a header value holds CR, LF or NUL (refused: it could add a header).
bool header_value_is_unsafe(std::string_view value);

} // namespace tamri
