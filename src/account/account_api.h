#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/build_settings.h"
#include "common/error.h"
#include "common/http_client.h"

// The client side of the provider's account service: one HTTPS endpoint, the action named in
// "X-User-Act", JSON replies with "result". Every way an exchange can fail becomes an
// `AppError` with a fixed code. The client keeps no state, retries nothing and logs nothing.
// Every function may be called from any thread, several at once.
namespace tamri {

inline constexpr const char* k_account_user_agent = "v2ezuzezev-client";

inline constexpr const char* k_action_login = "login";
inline constexpr const char* k_action_get_auto_auth = "getautoauth";
inline constexpr const char* k_action_get_products = "getproducts";
inline constexpr const char* k_action_upload_node_latency = "uploadnodelatency";

// Account replies larger than this are unreadable (a reply failure, never an unbounded read).
inline constexpr std::size_t k_max_account_reply_bytes = 16 * 1024 * 1024;

// One call of an action. The credentials and the redirect path are sent untrimmed; a blank
// one is not sent at all.
struct ApiCall {
    std::string action;
    std::optional<std::string> email;
    std::optional<std::string> password;
    std::optional<std::string> redirect_path;
    std::optional<json> body;
    // Tests pass a shorter limit; none takes the action's own.
    std::optional<std::chrono::milliseconds> time_limit;
};

// The time limit of an action, covering the whole exchange: 12 s for "login" and
// "getautoauth", 8 s for "uploadnodelatency", 10 s for every other action.
std::chrono::milliseconds api_time_limit(std::string_view action);

// The HTTP request of one call: POST to the endpoint, the headers in their fixed order, the
// compact JSON body, no redirects, the account reply cap and no body read for an error status.
HttpRequest build_api_http_request(const std::string& endpoint, const ApiCall& call);

// Checks a reply that arrived with its head (`status`) and whole body: gives the reply object
// when "result" is "success", else the reply failure. Pure; outside input of any shape.
Result<json> read_api_reply(std::string_view action, long status, std::string_view body);

// Turns a failure of the transfer into its error: no reply head (time-out, refused
// connection, TLS, an endpoint that cannot be used), an error status, or a body that could
// not be read.
AppError api_transport_error(std::string_view action, const std::string& endpoint,
                             const HttpFailure& failure);

// Sends one call to `settings.account_api_endpoint` over the shared client and waits for the
// reply. Only an https endpoint is used: any other (an empty one, the build's default,
// included) fails as "API_NETWORK_ERROR" before anything is sent, and so does a header value
// holding CR, LF or NUL.
Result<json> api_request(const HttpClient& http, const BuildSettings& settings, const ApiCall& call);

// The system's code for an error message of the service: the first phrase (fixed order) that
// the Unicode lower-cased message contains, else "AUTH_API_ERROR". Pure.
std::string map_api_error_code(std::string_view message);

} // namespace tamri
