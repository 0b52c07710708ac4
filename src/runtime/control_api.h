#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"

// The one client of sing-box's control API. The base address is worked out again for every
// request; the secret is the running runtime's own once its configuration is known, else the
// stored one; every request carries the secret as a Bearer token, and a time-out is kept apart
// from other transport failures. No lock is held while a request is in flight (the lock order:
// runtime_operation.h), so probes, selector switches, traffic reads and delay tests may be in
// flight at once. Blocking calls: run them on a task thread, never on the GUI thread.
//
// The time limit of a request covers the whole reply, head and body together (the shared
// client has one limit per transfer); replies are capped (16 MiB unless the request says
// otherwise), so reading a body is bounded as well. A larger reply is a failed request.
namespace tamri {

inline constexpr const char* k_control_api_url_env = "SINGBOX_CLASH_API_URL";
inline constexpr std::uint64_t k_control_probe_timeout_ms = 1500;
inline constexpr std::uint64_t k_control_selector_timeout_ms = 2500;
inline constexpr std::uint64_t k_control_traffic_timeout_ms = 1500;
inline constexpr std::uint64_t k_control_delay_timeout_ms = 9500;
inline constexpr std::size_t k_control_reply_cap_bytes = 16 * 1024 * 1024;
// The traffic reply lists every open connection (about 375 bytes each) and is read without
// building that list, so only its bytes are held: its cap is set far past any connection count
// a desktop reaches (about 700,000), where the time limit ends the transfer first anyway.
inline constexpr std::size_t k_control_traffic_reply_cap_bytes = 256 * 1024 * 1024;
inline constexpr int k_control_ready_attempts = 10;
inline constexpr std::uint64_t k_control_ready_pause_ms = 300;

// Whether a request target is a path after the control endpoint or a whole URL.
enum class ControlTarget { path, absolute_url };

using ControlHeaders = std::vector<std::pair<std::string, std::string>>;

// The base address without any trailing "/": SINGBOX_CLASH_API_URL as given (no scheme is
// added), else "http://" + SINGBOX_CLASH_API_EXTERNAL_CONTROLLER, else
// "http://127.0.0.1:16756".
std::string control_endpoint();

// The base address this client's runtime answers on: control_endpoint() for a runtime of the
// user's; for a privileged one "http://127.0.0.1:" and the client's own port, whatever the
// environment says.
std::string control_endpoint(const App& app);

// ("Content-Type", "application/json") when a JSON body goes with the request, then
// ("Authorization", "Bearer " + secret) when there is a secret. Pure.
ControlHeaders control_headers(bool has_body, const std::optional<std::string>& secret);

// One control request. The secret is SINGBOX_CLASH_API_SECRET, else the one held with the
// current runtime's configuration, else the installation's stored one (none sends no
// Authorization). Any HTTP status is a reply; only the transport fails:
// "SINGBOX_CONTROL_TIMEOUT" {"method","timeoutMs","url"} when the time limit runs out, else
// "SINGBOX_CONTROL_UNREACHABLE" {"method","reason","url"} (refused, a URL that is not http or
// https, an unsendable header, a stored secret that cannot be read, a reply over `reply_cap`).
// With `body_sink`, the reply's body is handed there as it arrives and not kept.
Result<HttpResponse> fetch_control_endpoint(const App& app, const std::shared_ptr<HttpClient>& http,
                                            std::string_view method, std::string_view target,
                                            ControlTarget kind, const std::optional<json>& body,
                                            std::uint64_t timeout_ms,
                                            std::size_t reply_cap = k_control_reply_cap_bytes,
                                            std::function<bool(std::string_view)> body_sink = {});

// What a probe of the control address found.
enum class ControlApiProbe {
    reachable,        // GET "/version" answered 200-299 within 1500 ms
    unreachable,      // nothing listens, no answer in time, or another status
    foreign_listener, // the listener is not this client's sing-box: nothing was sent to it
};

// Every control request first checks the listener on the other end of its connection with the
// application's control_listener_check (app.h). A refused listener gets no byte of the request
// and the request fails as "SINGBOX_CONTROL_UNREACHABLE".
ControlApiProbe probe_control_api(const App& app, const std::shared_ptr<HttpClient>& http);

// Whether anything listens on the control port, found without sending it a request. Any thread.
bool control_port_in_use(const std::shared_ptr<HttpClient>& http);

// The probe found the control API reachable. Never fails, logs nothing.
bool is_control_api_reachable(const App& app, const std::shared_ptr<HttpClient>& http);

// "VPN_START_FAILED" for a start that finds the control port held by another program; the
// message and {"address", "port"} name the control address.
AppError control_port_taken_error(const App& app);

// Ten probes 300 ms apart; "SINGBOX_CONTROL_UNREACHABLE" "Cannot reach sing-box control API
// after process start" with {"attempts": 10} after the tenth failed one. Logs nothing.
VoidResult wait_for_control_api_ready(const App& app, const std::shared_ptr<HttpClient>& http);

// Pauses the calling task thread.
void sleep_ms(std::uint64_t ms);

} // namespace tamri
