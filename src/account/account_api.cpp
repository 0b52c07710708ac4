/*
 * Builds the account service's HTTP calls and turns their outcomes into results. api_request
 * refuses a blank or non-https endpoint, builds a POST with build_api_http_request (the action,
 * credentials and redirect path go in headers, with an optional compact JSON body), sends it, and
 * hands any transport failure to api_transport_error and any response to read_api_reply. A reply
 * succeeds only as a JSON object whose "result" is the string "success". An "error" result has its
 * message mapped to a code by map_api_error_code, and anything else is an invalid response.
 */
#include "account/account_api.h"

#include <array>
#include <utility>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "common/url.h"

namespace tamri {

namespace {

constexpr const char* k_parse_failure_message = "Failed to parse API JSON response";

// An absent value and a blank one both count as not given, so no header is sent for either.
bool given(const std::optional<std::string>& value) {
    return value.has_value() && !is_blank(*value);
}

AppError parse_failure(std::string reason) {
    return app_error("API_INVALID_RESPONSE", k_parse_failure_message, json{{"reason", std::move(reason)}});
}

AppError network_error(std::string_view action, const std::string& endpoint, std::string reason) {
    return app_error(
        "API_NETWORK_ERROR", "Failed to reach remote API",
        json{{"action", action}, {"endpoint", utf8_lossy(endpoint)}, {"reason", std::move(reason)}});
}

AppError http_error(long status) {
    return app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", status}});
}

// Inclusive 2xx range: 200 and 299 succeed, 199 and 300 fail.
bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

} // namespace

// Login and auto-auth get 12 s, latency uploads 8 s, and every other action 10 s.
std::chrono::milliseconds api_time_limit(std::string_view action) {
    using namespace std::chrono_literals;
    if (action == k_action_login || action == k_action_get_auto_auth) {
        return 12s;
    }
    if (action == k_action_upload_node_latency) {
        return 8s;
    }
    return 10s;
}

HttpRequest build_api_http_request(const std::string& endpoint, const ApiCall& call) {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    // A time limit set on the call wins over the per-action default.
    request.timeout = call.time_limit.value_or(api_time_limit(call.action));
    // The password travels in a header on every call: a redirect must never carry it to
    // another host.
    request.follow_redirects = false;
    request.max_body_bytes = k_max_account_reply_bytes;
    request.read_error_body = false;
    request.headers.emplace_back("User-Agent", k_account_user_agent);
    request.headers.emplace_back("X-User-Act", call.action);
    // A blank e-mail, password or redirect path leaves its header out rather than sending an empty
    // one.
    if (given(call.email)) {
        request.headers.emplace_back("X-User-Email", *call.email);
    }
    if (given(call.password)) {
        request.headers.emplace_back("X-User-Password", *call.password);
    }
    if (given(call.redirect_path)) {
        request.headers.emplace_back("X-Redirect-Path", *call.redirect_path);
    }
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_compact(*call.body);
    }
    return request;
}

// The status is checked first, so a non-2xx reply reports API_HTTP_ERROR even when its body is not
// JSON. The size limit is checked before parsing starts.
Result<json> read_api_reply(std::string_view action, long status, std::string_view body) {
    if (!is_success_status(status)) {
        return fail(http_error(status));
    }
    if (body.size() > k_max_account_reply_bytes) {
        return fail(parse_failure("reply body is too large"));
    }
    JsonParseOutcome parsed = parse_json_detailed(body);
    if (!parsed.value) {
        return fail(parse_failure(utf8_lossy(parsed.error)));
    }
    json reply = std::move(*parsed.value);
    if (!reply.is_object()) {
        return fail(app_error("API_INVALID_RESPONSE", "API returned non-object JSON"));
    }
    const json* result = json_member(reply, "result");
    // The match is exact: {"result": "Success"} or {"result": true} falls through to the
    // invalid-result error.
    if (result != nullptr && result->is_string() && result->get_ref<const std::string&>() == "success") {
        return reply;
    }
    if (result != nullptr && result->is_string() && result->get_ref<const std::string&>() == "error") {
        const json* message = json_member(reply, "message");
        // With a missing or non-string message, the text "Unknown API error" matches no phrase and
        // so maps to AUTH_API_ERROR.
        std::string text =
            message != nullptr && message->is_string() ? message->get<std::string>() : "Unknown API error";
        std::string code = map_api_error_code(text);
        return fail(
            app_error(std::move(code), std::move(text), json{{"action", action}, {"apiResponse", reply}}));
    }
    return fail(app_error("API_INVALID_RESPONSE", "API result field is invalid", json{{"action", action}}));
}

AppError api_transport_error(std::string_view action, const std::string& endpoint,
                             const HttpFailure& failure) {
    // A nonzero status means the response head arrived. For example, a 503 head gives
    // API_HTTP_ERROR, while a 200 head with a cut-off body is a parse failure.
    if (failure.status != 0) {
        // The head had arrived: the failure belongs to the body, unless the status already
        // said that the call failed.
        if (!is_success_status(failure.status)) {
            return http_error(failure.status);
        }
        return parse_failure(failure.message);
    }
    // With no head at all, only a timeout is told apart; every other kind is reported as a network
    // error with the failure's message.
    if (failure.kind == HttpFailureKind::timeout) {
        return app_error("API_REQUEST_TIMEOUT", "Remote API request timed out",
                         json{{"action", action}, {"endpoint", utf8_lossy(endpoint)}});
    }
    return network_error(action, endpoint, failure.message);
}

Result<json> api_request(const HttpClient& http, const BuildSettings& settings, const ApiCall& call) {
    const std::string& endpoint = settings.account_api_endpoint;
    // A build without the provider's settings can never sign in; the page shows only a network
    // error, so the log says why.
    const auto refuse = [&](const char* reason) {
        core_logger()->warn("[app] Account call {} not sent: {}", single_line(call.action), reason);
        return fail(network_error(call.action, endpoint, reason));
    };
    // Both refusals are logged and returned as network errors, without sending anything.
    if (is_blank(endpoint)) {
        return refuse("account service endpoint is not configured");
    }
    // The e-mail and password go only over verified TLS.
    const auto parsed = parse_absolute_url(endpoint, nullptr, true);
    // An endpoint that does not parse gets the same refusal as one whose scheme is not https.
    if (!parsed || parsed->scheme != "https") {
        return refuse("account service endpoint must be an https URL");
    }
    const HttpRequest request = build_api_http_request(endpoint, call);
    auto response = http.send(request);
    if (!response) {
        return fail(api_transport_error(call.action, endpoint, response.error()));
    }
    return read_api_reply(call.action, response->status, response->body);
}

// The message is lowercased and searched for each phrase as a substring, and the first phrase
// found in table order wins. For example, "Error: Invalid Email Format." gives AUTH_INVALID_EMAIL,
// and text with no known phrase gives AUTH_API_ERROR.
std::string map_api_error_code(std::string_view message) {
    static constexpr std::array<std::pair<const char*, const char*>, 7> k_phrases{{
        {"email or password invalid", "AUTH_INVALID_CREDENTIALS"},
        {"email address already exists", "AUTH_EMAIL_ALREADY_EXISTS"},
        {"invalid email format", "AUTH_INVALID_EMAIL"},
        {"missing required fields", "AUTH_MISSING_REQUIRED_FIELDS"},
        {"client id not found", "AUTH_CLIENT_NOT_FOUND"},
        {"failed to create auto auth token", "AUTH_AUTOAUTH_CREATE_FAILED"},
        {"invalid action", "AUTH_INVALID_ACTION"},
    }};
    const std::string lowered = unicode_lower(message);
    for (const auto& [phrase, code] : k_phrases) {
        if (lowered.find(phrase) != std::string::npos) {
            return code;
        }
    }
    return "AUTH_API_ERROR";
}

} // namespace tamri
