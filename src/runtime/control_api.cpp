#include "runtime/control_api.h"

#include <chrono>
#include <thread>

#include "account/value_helpers.h"
#include "common/json_util.h"
#include "singbox/config_write.h"
#include "singbox/renderer.h"

namespace tamri {

namespace {

constexpr std::size_t k_control_reply_cap = 16 * 1024 * 1024;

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

Result<HttpResponse> fetch_control_endpoint(const App& app, const std::shared_ptr<HttpClient>& http,
                                            std::string_view method, std::string_view target,
                                            ControlTarget kind, const std::optional<json>& body,
                                            std::uint64_t timeout_ms) {
    HttpRequest request;
    request.method = std::string(method);
    request.url =
        kind == ControlTarget::absolute_url ? std::string(target) : control_endpoint() + std::string(target);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_compact(*body);
    } else if (method == "POST") {
        request.headers.emplace_back("Content-Length", "0");
        request.body = std::string();
    }
    auto secret = control_api_secret(app);
    if (secret && *secret) {
        request.headers.emplace_back("Authorization", "Bearer " + **secret);
    }
    request.timeout = std::chrono::milliseconds(timeout_ms);
    request.max_body_bytes = k_control_reply_cap;
    auto reply = http->send(request);
    if (reply) {
        return std::move(*reply);
    }
    if (reply.error().kind == HttpFailureKind::timeout && reply.error().status == 0) {
        return fail(
            app_error("SINGBOX_CONTROL_TIMEOUT", "Timed out while talking to sing-box control API",
                      json{{"method", request.method}, {"timeoutMs", timeout_ms}, {"url", request.url}}));
    }
    return fail(
        app_error("SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API",
                  json{{"method", request.method}, {"reason", reply.error().message}, {"url", request.url}}));
}

bool is_control_api_reachable(const App& app, const std::shared_ptr<HttpClient>& http) {
    auto reply = fetch_control_endpoint(app, http, "GET", "/version", ControlTarget::path, std::nullopt,
                                        k_control_probe_timeout_ms);
    return reply && reply->status >= 200 && reply->status <= 299;
}

VoidResult wait_for_control_api_ready(const App& app, const std::shared_ptr<HttpClient>& http) {
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (is_control_api_reachable(app, http)) {
            return {};
        }
        if (attempt < 10) {
            sleep_ms(300);
        }
    }
    return fail(app_error("SINGBOX_CONTROL_UNREACHABLE",
                          "Cannot reach sing-box control API after process start", json{{"attempts", 10}}));
}

void sleep_ms(std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace tamri
