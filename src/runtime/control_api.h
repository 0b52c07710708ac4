#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/app.h"

// The one client of sing-box's control API. The base address and the secret are worked out
// again for every request (nothing is cached), every request carries the secret as a Bearer
// token, and a time-out is kept apart from other transport failures. Nothing here takes a
// lock of the bridge state, so probes, selector switches, traffic reads and delay tests may be
// in flight at once. Blocking calls: run them on a task thread, never on the GUI thread.
namespace tamri {

inline constexpr const char* k_control_api_url_env = "SINGBOX_CLASH_API_URL";
inline constexpr std::uint64_t k_control_probe_timeout_ms = 1500;
inline constexpr std::uint64_t k_control_selector_timeout_ms = 2500;
inline constexpr std::uint64_t k_control_traffic_timeout_ms = 1500;
inline constexpr std::uint64_t k_control_delay_timeout_ms = 9500;

// Whether a request target is a path after the control endpoint or a whole URL.
enum class ControlTarget { path, absolute_url };

// The base address without any trailing "/": SINGBOX_CLASH_API_URL as given (no scheme is
// added), else "http://" + SINGBOX_CLASH_API_EXTERNAL_CONTROLLER, else
// "http://127.0.0.1:16756".
std::string control_endpoint();

// One control request. Any HTTP status is a reply; only the transport fails, with
// "SINGBOX_CONTROL_TIMEOUT" or "SINGBOX_CONTROL_UNREACHABLE".
Result<HttpResponse> fetch_control_endpoint(const App& app, const std::shared_ptr<HttpClient>& http,
                                            std::string_view method, std::string_view target,
                                            ControlTarget kind, const std::optional<json>& body,
                                            std::uint64_t timeout_ms);

// GET "/version" answers 200-299 within 1500 ms. Never fails.
bool is_control_api_reachable(const App& app, const std::shared_ptr<HttpClient>& http);

// Ten probes 300 ms apart; "SINGBOX_CONTROL_UNREACHABLE" with {"attempts": 10} after the
// tenth failed one.
VoidResult wait_for_control_api_ready(const App& app, const std::shared_ptr<HttpClient>& http);

// Pauses the calling task thread.
void sleep_ms(std::uint64_t ms);

} // namespace tamri
