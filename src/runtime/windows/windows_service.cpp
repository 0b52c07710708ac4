/*
 * The client side of the privileged Windows VPN service. It sends HTTP requests for start, stop
 * and status, each behind a check that the listener belongs to the service's process, and it maps
 * the service's status reply onto the app's VPN status record. stop_via_windows_service drives a
 * stop: it raises stop_requested, shows the stopping detail, sends the stop, then polls the status
 * under an optional deadline until "disconnected" and stores the outcome. WindowsRuntimePlatform
 * routes the platform hooks (existing runtime, toggle, start, stop, sync) through these functions
 * and the injected port, so each decision comes from the service's reported state.
 */
#include "runtime/windows/windows_service.h"

#include <algorithm>
#include <chrono>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/selector_switch.h"
#include "runtime/traffic_snapshot.h"
#include "runtime/vpn_status.h"
#include "singbox/runtime_layout.h"

namespace tamri {

namespace {

// ensure_windows_service_ready checks the state, then pauses and re-queries up to eight times. A
// service reaches "running" within about four seconds of pauses or fails.
constexpr int k_ready_waits = 8;
constexpr std::uint64_t k_ready_pause_ms = 500;
// The stop loop makes at most ten reads with no pause after the last one. That is at most nine
// pauses, about 1.8 s of sleep plus the request times.
constexpr int k_stop_polls = 10;
constexpr std::uint64_t k_stop_poll_pause_ms = 200;

// Time left until a deadline, in whole milliseconds rounded up; no deadline leaves all of it.
class Budget {
public:
    // The deadline is fixed here, so anything done after construction and before the first request
    // already uses up the budget.
    explicit Budget(std::optional<std::chrono::milliseconds> budget) {
        if (budget) {
            m_deadline = std::chrono::steady_clock::now() + *budget;
        }
    }
    // Without a deadline the result is UINT64_MAX, so std::min with any other limit leaves that
    // limit unchanged.
    std::uint64_t left_ms() const {
        if (!m_deadline) {
            return UINT64_MAX;
        }
        const auto left = *m_deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        // Rounding up keeps a remainder of 0.3 ms reading as 1, so the result is 0 only once the
        // deadline has really passed.
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

// The failure detail carries both the request path and a readable reason.
AppError service_error(const char* code, const char* message, const std::string& path, std::string reason) {
    return app_error(code, message, json{{"path", path}, {"reason", std::move(reason)}});
}

} // namespace

// Every argument is ignored; nothing is sent.
Result<json> UnavailableWindowsService::request(const std::string&, const std::optional<json>&,
                                                std::uint64_t) {
    return fail(app_error("WINDOWS_VPN_SERVICE_UNAVAILABLE",
                          "Windows VPN privileged service is unavailable on this platform."));
}

bool windows_listener_is_service(WindowsServicePort& service, const ConnectionEnds& ends) {
    const auto listener = service.listener_process_id(ends);
    // Without this early return, a listener id of none and a service id of none would compare
    // equal below, and so would 0 and 0.
    if (!listener || *listener == 0) {
        return false;
    }
    return service.service_process_id(windows_service_name()) == listener;
}

HttpWindowsService::HttpWindowsService(std::shared_ptr<HttpClient> http, std::string base_url,
                                       WindowsServiceManager manager)
    : m_http(std::move(http)), m_base_url(std::move(base_url)), m_manager(std::move(manager)) {}

std::string HttpWindowsService::query_service_state(const std::string& service_name) {
    // A missing reader reads as "missing", which ensure_windows_service_ready reports as an
    // uninstalled service.
    return m_manager.state ? m_manager.state(service_name) : std::string("missing");
}

std::optional<unsigned> HttpWindowsService::service_process_id(const std::string& service_name) {
    return m_manager.process_id ? m_manager.process_id(service_name) : std::nullopt;
}

std::optional<unsigned> HttpWindowsService::listener_process_id(const ConnectionEnds& ends) {
    return m_manager.listener_process_id ? m_manager.listener_process_id(ends) : std::nullopt;
}

Result<json> HttpWindowsService::request(const std::string& path, const std::optional<json>& body,
                                         std::uint64_t timeout_ms) {
    HttpRequest request;
    request.url = m_base_url + path;
    // Clamped before it becomes a signed duration: a wrapped value would mean no limit.
    request.timeout =
        std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, k_windows_request_limit_max_ms));
    // Only the status path is a GET without a body. Any other path is a POST carrying the compact
    // JSON body, or an explicit Content-Length of 0 when there is none.
    if (path == k_windows_status_path) {
        request.method = "GET";
    } else {
        request.method = "POST";
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = dump_compact(*body);
        } else {
            request.headers.emplace_back("Content-Length", "0");
            request.body = std::string();
        }
    }
    // Each connection is checked against the service's own process, and a mismatch comes back from
    // send as peer_refused.
    request.connection_check = [this](const ConnectionEnds& ends) {
        return windows_listener_is_service(*this, ends);
    };
    auto reply = m_http->send(request);
    if (!reply) {
        // The failure kinds are checked in this order. A refused peer and any other transport
        // failure share one code and differ only in the reason, while a timeout reports the limit
        // that the caller asked for.
        if (reply.error().kind == HttpFailureKind::peer_refused) {
            return fail(
                service_error("WINDOWS_VPN_SERVICE_UNREACHABLE", "Cannot reach the VPN service", path,
                              "the program listening there is not the VPN service; nothing was sent"));
        }
        if (reply.error().kind == HttpFailureKind::timeout) {
            return fail(app_error("WINDOWS_VPN_SERVICE_TIMEOUT", "Timed out while talking to the VPN service",
                                  json{{"path", path}, {"timeoutMs", timeout_ms}}));
        }
        return fail(service_error("WINDOWS_VPN_SERVICE_UNREACHABLE", "Cannot reach the VPN service", path,
                                  reply.error().message));
    }
    // Any status outside 200–299 fails with the status alone; the reply body is not read.
    if (reply->status < 200 || reply->status > 299) {
        return fail(app_error("WINDOWS_VPN_SERVICE_RESPONSE_ERROR", "The VPN service refused the request",
                              json{{"path", path}, {"status", reply->status}}));
    }
    // A blank body is a success with a null value, so a start reply of whitespace is accepted.
    if (is_blank(reply->body)) {
        return json(nullptr);
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) {
        return fail(service_error("WINDOWS_VPN_SERVICE_RESPONSE_ERROR",
                                  "The VPN service sent an unreadable reply", path, "reply is not JSON"));
    }
    return std::move(*parsed);
}

std::string windows_service_name() {
    return env_non_empty(k_windows_service_name_env).value_or(k_default_windows_service_name);
}

std::uint64_t windows_request_timeout_ms(const char* env_name) {
    // An unset or unreadable variable gives 5000. A variable of 900000 is cut to 600000.
    return std::min(parse_env_timeout_ms(env_name), k_windows_request_limit_max_ms);
}

VpnStatusSnapshot windows_status_from_reply(const json& reply) {
    static const json no_fields = json::object();
    // A reply that is not an object is read against an empty object, so every member counts as
    // missing.
    const json& fields = reply.is_object() ? reply : no_fields;
    const json* running_value = json_member(fields, "running");
    const bool running =
        running_value != nullptr && running_value->is_boolean() && running_value->get<bool>();

    VpnStatusSnapshot snapshot;
    snapshot.detail = trimmed_string(json_member(fields, "detail"));
    const json* state_value = json_member(fields, "state");
    const std::string state = state_value != nullptr && state_value->is_string()
                                  ? trim_ws(state_value->get<std::string>())
                                  : std::string(running ? "running" : "stopped");
    // "startedAt" is read only for the states that count as connected; for every other state the
    // time stays none.
    const auto started_at = [&]() -> std::optional<std::uint64_t> {
        return to_non_negative_u64(json_member(fields, "startedAt"));
    };
    // A trimmed state text is matched exactly. {"state":"running","running":false} gives
    // disconnected, {"running":true} with no state gives connected with its "startedAt",
    // "stopping" gives connected whatever "running" says, and "Running" gives disconnected.
    if (state == "running") {
        snapshot.state = running ? VpnState::connected : VpnState::disconnected;
        if (running) {
            snapshot.connected_at_ms = started_at();
        }
    } else if (state == "stopping") {
        snapshot.state = VpnState::connected;
        snapshot.connected_at_ms = started_at();
    } else if (state == "starting") {
        snapshot.state = VpnState::connecting;
    } else if (state == "error") {
        snapshot.state = VpnState::error;
    } else {
        snapshot.state = VpnState::disconnected;
    }
    return snapshot;
}

json windows_start_request_body(const std::string& profile_id, const VerifiedStartFiles& files) {
    return json{{"profileId", profile_id},
                {"binaryPath", path_to_string(files.binary.source)},
                {"binarySha256", files.binary.sha256},
                {"configPath", path_to_string(files.config.source)},
                {"configSha256", files.config.sha256}};
}

Result<std::optional<VpnStatusSnapshot>> windows_runtime_status(WindowsServicePort& service,
                                                                std::uint64_t limit_ms) {
    // With no service available, the result is an empty status rather than an error, so callers
    // fall through as if nothing had been reported.
    if (!service.available()) {
        return std::optional<VpnStatusSnapshot>();
    }
    // The request waits for the smaller of the variable's limit and `limit_ms`. A failed request
    // is passed on to the caller as is.
    auto reply =
        TRY(service.request(k_windows_status_path, std::nullopt,
                            std::min(windows_request_timeout_ms(k_windows_request_timeout_env), limit_ms)));
    return std::optional<VpnStatusSnapshot>(windows_status_from_reply(reply));
}

VoidResult ensure_windows_service_ready(WindowsServicePort& service) {
    const std::string name = windows_service_name();
    std::string state = service.query_service_state(name);
    if (state == "missing") {
        return fail(
            app_error("WINDOWS_VPN_SERVICE_MISSING",
                      "The VPN privileged service is not installed. Please reinstall the application.",
                      json{{"serviceName", name}}));
    }
    // For example, with a service that reaches "running" 1.2 s in, the checks run at about 0, 0.5,
    // 1.0 and 1.5 s, and the fourth one returns.
    for (int wait = 0; wait < k_ready_waits; ++wait) {
        if (state == "running") {
            return {};
        }
        sleep_ms(k_ready_pause_ms);
        state = service.query_service_state(name);
    }
    if (state == "running") {
        return {};
    }
    // The failure detail's state comes from one more query, so it may differ from the last state
    // seen in the loop.
    return fail(app_error("WINDOWS_VPN_SERVICE_START_FAILED",
                          "The VPN service failed to start. Please retry or reinstall the application.",
                          json{{"serviceName", name}, {"state", service.query_service_state(name)}}));
}

Result<json> start_via_windows_service(WindowsServicePort& service, const std::string& profile_id,
                                       const VerifiedStartFiles& files) {
    // The reply is returned to the caller unread.
    return service.request(k_windows_start_path, windows_start_request_body(profile_id, files),
                           windows_request_timeout_ms(k_windows_request_timeout_env));
}

Result<json> stop_via_windows_service(App& app, WindowsServicePort& service,
                                      std::optional<std::chrono::milliseconds> budget) {
    const Budget time(budget);
    // stop_requested stays set for the whole stop and is cleared again on every return path below.
    app.state.stop_requested.exchange(true);
    set_vpn_status_stopping(app);
    // When the budget is already spent, the stop is still sent with a limit of 1 ms rather than
    // skipped.
    auto stopped = service.request(k_windows_stop_path, std::nullopt,
                                   std::min(windows_request_timeout_ms(k_windows_stop_timeout_env),
                                            std::max<std::uint64_t>(time.left_ms(), 1)));
    // A stop that could not be sent stores "error" with its message. `runtime_active` and the
    // traffic totals are left as they were.
    if (!stopped) {
        app.state.stop_requested.exchange(false);
        set_vpn_status_failed(app, stopped.error().message);
        return fail(std::move(stopped.error()));
    }
    // The last state the service named other than "disconnected": a read that fails after it
    // proves nothing, so the runtime still counts as running.
    std::optional<VpnStatusSnapshot> still_running;
    bool stopped_seen = false;
    int attempts = 0;
    // The loop ends after ten reads or once the budget is spent. With no budget, only the count
    // limits it. An unavailable service or a failed read leaves `still_running` as it was.
    for (int attempt = 1; attempt <= k_stop_polls && time.left_ms() > 0; ++attempt) {
        attempts = attempt;
        auto status = windows_runtime_status(service, time.left_ms());
        if (status && *status) {
            if ((*status)->state == VpnState::disconnected) {
                stopped_seen = true;
                break;
            }
            still_running = **status;
        }
        if (attempt < k_stop_polls) {
            // Each pause is capped at the time left, so the pauses never run past the deadline.
            sleep_ms(std::min(k_stop_poll_pause_ms, time.left_ms()));
        }
    }
    // For example, reads of "stopping" and then one failed read fail the stop, and the stored
    // status becomes connected with the service's start time.
    if (!stopped_seen && still_running) {
        app.state.stop_requested.exchange(false);
        set_vpn_status_from_snapshot(app, *still_running);
        return fail(app_error("VPN_STOP_FAILED",
                              "Windows VPN service reported the runtime is still running after stop.",
                              json{{"attempts", attempts}}));
    }
    if (!stopped_seen) {
        // Counted as stopped, as the service gave no answer to contradict it; say so.
        core_logger()->warn("[vpn] Windows service status unreadable after stop");
    }
    app.state.stop_requested.exchange(false);
    // A confirmed or unreadable stop ends the runtime, which also clears `runtime_active` and the
    // traffic totals, and the stored status object is returned.
    set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
    return current_vpn_status_value(app.state);
}

Result<json> stop_via_windows_service(App& app, WindowsServicePort& service) {
    // Only a quit bounds the stop by k_windows_quit_budget; any other stop has no overall
    // deadline.
    const bool quitting = app.state.quitting.load();
    return stop_via_windows_service(app, service,
                                    quitting ? std::optional(k_windows_quit_budget) : std::nullopt);
}

WindowsRuntimePlatform::WindowsRuntimePlatform(WindowsServicePort& service, RuntimeFilesPreparer prepare,
                                               StartFilesSource files)
    : m_service(service), m_prepare(std::move(prepare)), m_files(std::move(files)) {
    // An empty preparer or file source is replaced by the default one, so both are always
    // callable.
    if (!m_prepare) {
        m_prepare = default_runtime_files_preparer();
    }
    if (!m_files) {
        m_files = default_start_files_source();
    }
}

ExistingRuntime WindowsRuntimePlatform::find_existing_runtime(App& app, const std::shared_ptr<HttpClient>&) {
    // A failed read is ignored: the ordinary start follows.
    auto status = windows_runtime_status(m_service);
    // Only "connected" is adopted, with the service's time and detail; "connecting" or a failed
    // read leads to an ordinary start.
    if (status && *status && (*status)->state == VpnState::connected) {
        set_vpn_status_runtime_serving(app, (*status)->connected_at_ms, (*status)->detail);
        return ExistingRuntime::taken_over;
    }
    return ExistingRuntime::none;
}

VoidResult WindowsRuntimePlatform::sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                        std::uint64_t generation) {
    // The service's runtime is taken over, never found reachable; were it, it would count only
    // once its selectors read back against the configuration written here.
    const auto config = TRY(runtime_config_path(app));
    return sync_selectors_for_start(app, http, config, generation);
}

VoidResult WindowsRuntimePlatform::end_unusable_runtime(App&) {
    // Returns success without sending anything to the service.
    return {};
}

bool WindowsRuntimePlatform::runtime_running(App&, const std::shared_ptr<HttpClient>&) {
    auto status = windows_runtime_status(m_service);
    // Unlike find_existing_runtime, "connecting" counts as running here.
    return status && *status &&
           ((*status)->state == VpnState::connecting || (*status)->state == VpnState::connected);
}

ToggleAction WindowsRuntimePlatform::resolve_toggle(App& app, const std::shared_ptr<HttpClient>&) {
    auto status = windows_runtime_status(m_service);
    if (status && *status &&
        ((*status)->state == VpnState::connecting || (*status)->state == VpnState::connected)) {
        core_logger()->info("[vpn] toggle resolved action=stop serviceState={}", to_text((*status)->state));
        // The service's state is stored before the stop is chosen, so the status shown matches
        // what will be stopped.
        set_vpn_status_from_snapshot(app, **status);
        return ToggleAction::stop;
    }
    core_logger()->info("[vpn] toggle resolved action=start");
    return ToggleAction::start;
}

VoidResult WindowsRuntimePlatform::start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                               const RuntimeStartInputs& inputs) {
    // The order matters: the service must be ready before the files are prepared, and the prepared
    // configuration is taken up under the current generation before the start files are built from
    // it. Any failure returns before the status is touched.
    TRY(ensure_windows_service_ready(m_service));
    auto prepared = TRY(m_prepare(app, *http, inputs));
    take_up_prepared_configuration(app, prepared.config, app.state.runtime_generation.load());
    auto files = TRY(m_files(app, inputs, prepared));
    TRY(start_via_windows_service(m_service, inputs.profile_id, files));
    // Right after a start is accepted the runtime is marked serving, and the selectors are applied
    // in the background rather than awaited here.
    set_vpn_status_runtime_serving(app);
    spawn_apply_selectors_after_start(app, http);
    return {};
}

Result<json> WindowsRuntimePlatform::stop_inner(App& app, const std::shared_ptr<HttpClient>&) {
    return stop_via_windows_service(app, m_service);
}

Result<json> WindowsRuntimePlatform::sync_status(App& app, const std::shared_ptr<HttpClient>&) {
    auto status = windows_runtime_status(m_service);
    if (status && *status) {
        const VpnStatusSnapshot& snapshot = **status;
        const bool connected = snapshot.state == VpnState::connected;
        // The flag follows the service's state on every successful read, even when the setter
        // finds the status unchanged and changes no flag itself. An unreadable status changes
        // nothing and returns the stored value.
        app.state.runtime_active.exchange(connected);
        if (!connected) {
            reset_traffic_snapshot(app.state);
        }
        set_vpn_status_from_snapshot(app, snapshot);
    }
    return current_vpn_status_value(app.state);
}

// Sends no stop at exit; the runtime is left to the service.
void WindowsRuntimePlatform::end_runtime_at_exit(App&) {}

} // namespace tamri
