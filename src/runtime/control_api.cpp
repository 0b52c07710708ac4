#include "runtime/control_api.h"

#include <chrono>
#include <thread>

#include "common/json_util.h"
#include "common/phase_trace.h"
#include "common/text.h"
#include "common/url.h"
#include "common/value_helpers.h"
#include "singbox/config_write.h"
#include "singbox/renderer.h"

namespace tamri {

namespace {

constexpr const char* k_timeout_code = "SINGBOX_CONTROL_TIMEOUT";
constexpr const char* k_timeout_message = "Timed out while talking to sing-box control API";
constexpr const char* k_unreachable_code = "SINGBOX_CONTROL_UNREACHABLE";
constexpr const char* k_unreachable_message = "Cannot reach sing-box control API";

// Only an explicit http or https URL is asked; an address without a scheme is never guessed
// into one.
bool has_http_scheme(std::string_view url) {
    const auto starts_with = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && ascii_iequals(url.substr(0, prefix.size()), prefix);
    };
    return starts_with("http://") || starts_with("https://");
}

// The secret of the runtime whose configuration is held in memory (its start rendered it, or
// its adoption read it); none while no configuration of the current runtime is known.
std::optional<std::optional<std::string>> running_control_secret(BridgeState& state) {
    auto guard = state.running_config.lock();
    if (guard.poisoned() || !*guard || (*guard)->generation != state.runtime_generation.load()) {
        return std::nullopt;
    }
    return (*guard)->control_secret;
}

// What a request carries: SINGBOX_CLASH_API_SECRET when set, else the running runtime's secret
// (the traffic poll and the latency test ask every second or more), else the stored one.
Result<std::optional<std::string>> request_secret(const App& app) {
    // A privileged runtime never takes the caller's override: its secret is the stored one.
    if (!app.settings.privileged_runtime) {
        if (auto override_secret = env_non_empty(k_control_api_secret_env)) {
            return override_secret;
        }
    }
    if (auto held = running_control_secret(app.state)) {
        return std::move(*held);
    }
    return control_api_secret(app);
}

AppError unreachable(const std::string& method, const std::string& url, const std::string& reason) {
    return app_error(k_unreachable_code, k_unreachable_message,
                     json{{"method", method}, {"reason", reason}, {"url", url}});
}

} // namespace

std::string control_endpoint() {
    std::string endpoint;
    if (auto url = env_non_empty(k_control_api_url_env)) {
        endpoint = *url;
    } else if (auto address = env_non_empty(k_control_api_address_env)) {
        endpoint = "http://" + *address;
    } else {
        endpoint = "http://" + std::string(k_default_control_api_address);
    }
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint;
}

std::string control_endpoint(const App& app) {
    return app.settings.privileged_runtime ? "http://" + privileged_control_api_address(app)
                                           : control_endpoint();
}

ControlHeaders control_headers(bool has_body, const std::optional<std::string>& secret) {
    ControlHeaders headers;
    if (has_body) {
        headers.emplace_back("Content-Type", "application/json");
    }
    if (secret && !secret->empty()) {
        headers.emplace_back("Authorization", "Bearer " + *secret);
    }
    return headers;
}

namespace {

// One control request; `foreign_listener` tells that the connection was refused by the
// listener check (nothing was sent).
struct ControlReply {
    Result<HttpResponse> reply;
    bool foreign_listener = false;
};

ControlReply send_control_request(const App& app, const std::shared_ptr<HttpClient>& http,
                                  std::string_view method, std::string_view target, ControlTarget kind,
                                  const std::optional<json>& body, std::uint64_t timeout_ms,
                                  std::size_t reply_cap = k_control_reply_cap_bytes,
                                  std::function<bool(std::string_view)> body_sink = {}) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = kind == ControlTarget::absolute_url ? std::string(target)
                                                      : control_endpoint(app) + std::string(target);
    if (!has_http_scheme(request.url)) {
        return {fail(unreachable(request.method, request.url,
                                 "the control API URL must begin with http:// or https://"))};
    }
    // Without the secret the request could only be refused; the store's error is the reason, and
    // no request is sent.
    auto secret = request_secret(app);
    if (!secret) {
        return {fail(unreachable(request.method, request.url,
                                 "cannot read the control API secret: " + secret.error().message))};
    }
    request.headers = control_headers(body.has_value(), *secret);
    // A POST without a body goes out with "Content-Length: 0" and no type (the client's rule for
    // an empty POST); other methods without a body send none.
    if (body) {
        request.body = dump_compact(*body);
    }
    request.timeout = std::chrono::milliseconds(timeout_ms);
    request.max_body_bytes = reply_cap;
    request.body_sink = std::move(body_sink);
    if (app.settings.privileged_runtime) {
        // sing-box runs as root or inside the VPN service: the secret goes only to a listener
        // that the platform shows to be that runtime's own.
        request.connection_check = [&app](const ConnectionEnds& ends) {
            return app.control_listener_check && app.control_listener_check(app, ends);
        };
    } else if (app.control_listener_check) {
        // sing-box runs as the user: the platform says who may receive the secret.
        request.connection_check = [&app](const ConnectionEnds& ends) {
            return app.control_listener_check(app, ends);
        };
    }
    const std::string traced = phase_tracing() ? request.method + " " + std::string(target) : std::string();
    trace_phase("control-request", traced);
    auto reply = http->send(request);
    if (phase_tracing()) {
        trace_phase("control-reply", traced + (reply ? " " + std::to_string(reply->status) : " failed"));
    }
    if (reply) {
        return {std::move(*reply)};
    }
    if (reply.error().kind == HttpFailureKind::timeout) {
        return {fail(
            app_error(k_timeout_code, k_timeout_message,
                      json{{"method", request.method}, {"timeoutMs", timeout_ms}, {"url", request.url}}))};
    }
    if (reply.error().kind == HttpFailureKind::peer_refused) {
        return {
            fail(unreachable(request.method, request.url,
                             "the program listening there is not this client's sing-box; nothing was sent")),
            true};
    }
    return {fail(unreachable(request.method, request.url, reply.error().message))};
}

} // namespace

Result<HttpResponse> fetch_control_endpoint(const App& app, const std::shared_ptr<HttpClient>& http,
                                            std::string_view method, std::string_view target,
                                            ControlTarget kind, const std::optional<json>& body,
                                            std::uint64_t timeout_ms, std::size_t reply_cap,
                                            std::function<bool(std::string_view)> body_sink) {
    return send_control_request(app, http, method, target, kind, body, timeout_ms, reply_cap,
                                std::move(body_sink))
        .reply;
}

ControlApiProbe probe_control_api(const App& app, const std::shared_ptr<HttpClient>& http) {
    auto sent = send_control_request(app, http, "GET", "/version", ControlTarget::path, std::nullopt,
                                     k_control_probe_timeout_ms);
    if (sent.foreign_listener) {
        return ControlApiProbe::foreign_listener;
    }
    return sent.reply && sent.reply->status >= 200 && sent.reply->status <= 299
               ? ControlApiProbe::reachable
               : ControlApiProbe::unreachable;
}

bool control_port_in_use(const std::shared_ptr<HttpClient>& http) {
    // Connects and hangs up before a byte is written: the check refuses every listener, so
    // nothing (least of all the secret) reaches whoever holds the port.
    HttpRequest request;
    request.method = "GET";
    request.url = control_endpoint() + "/version";
    if (!has_http_scheme(request.url)) {
        return false;
    }
    request.timeout = std::chrono::milliseconds(k_control_probe_timeout_ms);
    request.connection_check = [](const ConnectionEnds&) {
        return false;
    };
    auto reply = http->send(request);
    return !reply && reply.error().kind == HttpFailureKind::peer_refused;
}

bool is_control_api_reachable(const App& app, const std::shared_ptr<HttpClient>& http) {
    return probe_control_api(app, http) == ControlApiProbe::reachable;
}

AppError control_port_taken_error(const App& app) {
    const std::string endpoint = control_endpoint(app);
    std::string address = endpoint;
    json details = json::object();
    if (auto parsed = parse_absolute_url(endpoint, nullptr, true)) {
        const int port = parsed->port.value_or(parsed->scheme == "https" ? 443 : 80);
        // An IPv6 host is written in brackets, as in the URL.
        const std::string host = parsed->host.find(':') != std::string::npos && !parsed->host.starts_with('[')
                                     ? "[" + parsed->host + "]"
                                     : parsed->host;
        address = host + ":" + std::to_string(port);
        details["port"] = port;
    }
    details["address"] = address;
    return app_error("VPN_START_FAILED", "Another program holds the sing-box control port " + address,
                     std::move(details));
}

VoidResult wait_for_control_api_ready(const App& app, const std::shared_ptr<HttpClient>& http) {
    for (int attempt = 1; attempt <= k_control_ready_attempts; ++attempt) {
        if (is_control_api_reachable(app, http)) {
            return {};
        }
        if (attempt < k_control_ready_attempts) {
            sleep_ms(k_control_ready_pause_ms);
        }
    }
    return fail(app_error(k_unreachable_code, "Cannot reach sing-box control API after process start",
                          json{{"attempts", k_control_ready_attempts}}));
}

void sleep_ms(std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace tamri
