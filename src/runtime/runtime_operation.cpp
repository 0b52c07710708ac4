/*
 * Runs the one VPN runtime operation allowed at a time in the process, over a RuntimePlatform, and
 * decides what a start or toggle does. Every entry without a platform argument resolves
 * App::runtime_platform and funnels into the guarded run_vpn_runtime_operation. That function
 * takes the guard flag and the platform's per-operation keep, then dispatches to the toggle, the
 * start decision or the platform's stop. start_steps first asks the platform what already runs and
 * only then prepares a fresh start, bumping the runtime generation before anything is launched.
 */
#include "runtime/runtime_operation.h"

#include "account/login_state.h"
#include "account/settings.h"
#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/tasks.h"
#include "runtime/control_api.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"

namespace tamri {

namespace {

// Holds the single-operation guard; released on every way out, a thrown exception included.
class OperationGuard {
public:
    // exchange(true) returns the flag's previous value, so the guard is acquired only when no
    // other operation had set it.
    explicit OperationGuard(std::atomic<bool>& flag) : m_flag(flag), m_acquired(!flag.exchange(true)) {}
    ~OperationGuard() {
        // Only the owner clears the flag: a refused second operation leaves the running one's flag
        // set.
        if (m_acquired) {
            m_flag.exchange(false);
        }
    }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    bool acquired() const { return m_acquired; }

private:
    std::atomic<bool>& m_flag;
    bool m_acquired;
};

AppError no_platform_error() {
    return app_error("INTERNAL_ERROR", "No VPN runtime platform is attached");
}

} // namespace

Result<json> run_vpn_runtime_operation(RuntimePlatform& platform, App& app,
                                       const std::shared_ptr<HttpClient>& http,
                                       const VpnRuntimeOperation& operation) {
    OperationGuard guard(app.state.operation_in_progress);
    if (!guard.acquired()) {
        return fail(app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress"));
    }
    // Declared after the guard, so it is destroyed first, after the chosen step has returned; the
    // platform's keep thus spans the whole operation.
    const std::unique_ptr<RuntimePlatform::OperationKeep> kept = platform.keep_for_operation();
    if (const auto* start = std::get_if<StartOperation>(&operation)) {
        core_logger()->info("[vpn] operation=start profile={}", start->profile_id);
        return start_vpn_runtime_inner(platform, app, http, start->profile_id);
    }
    if (const auto* toggle = std::get_if<ToggleOperation>(&operation)) {
        core_logger()->info("[vpn] operation=toggle profile={}", toggle->profile_id);
        return toggle_vpn_runtime_inner(platform, app, http, toggle->profile_id);
    }
    // Any operation that is neither a start nor a toggle is a stop.
    core_logger()->info("[vpn] operation=stop");
    return platform.stop_inner(app, http);
}

Result<json> run_vpn_runtime_operation(App& app, const std::shared_ptr<HttpClient>& http,
                                       const VpnRuntimeOperation& operation) {
    // Without a platform the operation fails before the guard is touched.
    if (app.runtime_platform == nullptr) {
        return fail(no_platform_error());
    }
    return run_vpn_runtime_operation(*app.runtime_platform, app, http, operation);
}

Result<json> start_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id) {
    return run_vpn_runtime_operation(app, http, StartOperation{profile_id});
}

Result<json> toggle_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                const std::string& profile_id) {
    return run_vpn_runtime_operation(app, http, ToggleOperation{profile_id});
}

Result<json> stop_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http) {
    return run_vpn_runtime_operation(app, http, StopOperation{});
}

Result<json> toggle_vpn_runtime_inner(RuntimePlatform& platform, App& app,
                                      const std::shared_ptr<HttpClient>& http,
                                      const std::string& profile_id) {
    // resolve_toggle may already have changed the shown status on its way to a stop.
    if (platform.resolve_toggle(app, http) == ToggleAction::stop) {
        return platform.stop_inner(app, http);
    }
    if (current_vpn_state(app.state) == VpnState::connected) {
        // The status says "connected" while nothing of this client runs: the press that means
        // "off" corrects the status and starts nothing.
        core_logger()->warn("[vpn] toggle found no runtime behind the connected status");
        // The corrected status is returned as a success, not as an error.
        set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
        return current_vpn_status_value(app.state);
    }
    return start_vpn_runtime_inner(platform, app, http, profile_id);
}

namespace {

Result<json> start_steps(RuntimePlatform& platform, App& app, const std::shared_ptr<HttpClient>& http,
                         const std::string& profile_id) {
    switch (platform.find_existing_runtime(app, http)) {
    case ExistingRuntime::own_ready:
        set_vpn_status_runtime_serving(app);
        return current_vpn_status_value(app.state);
    case ExistingRuntime::own_unusable:
        core_logger()->warn("[sing-box] Existing runtime is not usable; restarting");
        // A failed end returns its error before the status changes; on success the status becomes
        // disconnected and the switch falls through to a fresh start.
        TRY(platform.end_unusable_runtime(app));
        set_vpn_status_runtime_ended(app, VpnState::disconnected, std::nullopt);
        break;
    case ExistingRuntime::reachable: {
        // The adopted runtime may still serve the selector choices of an earlier session: they
        // are set and read back before it counts as connected.
        const std::uint64_t generation = begin_runtime_generation(app.state);
        VoidResult synced = platform.sync_adopted_runtime(app, http, generation);
        if (!synced) {
            set_vpn_status_runtime_ended(app, VpnState::error, synced.error().message);
            return fail(std::move(synced.error()));
        }
        set_vpn_status_runtime_serving(app);
        core_logger()->info("[sing-box] Adopted reachable runtime profile={}", profile_id);
        return current_vpn_status_value(app.state);
    }
    case ExistingRuntime::taken_over:
        // The platform stored the status itself; it is only returned.
        return current_vpn_status_value(app.state);
    case ExistingRuntime::port_taken:
        // Nothing was sent to that program, and a sing-box started now could not listen: the
        // status stays as it is.
        return fail(control_port_taken_error(app));
    case ExistingRuntime::none:
        break;
    }
    trace_phase("existing-checked");

    // A Result holding an optional: an error is passed on, while an empty value means no cached
    // login and asks for a new login.
    auto inputs = load_runtime_start_inputs(app, profile_id);
    trace_phase("inputs");
    if (!inputs) {
        return fail(std::move(inputs.error()));
    }
    if (!*inputs) {
        return fail(app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue"));
    }
    // The stop request flag is cleared and a new generation begun before the status shows
    // connecting and the platform starts.
    app.state.stop_requested.exchange(false);
    begin_runtime_generation(app.state);
    set_vpn_status_connecting(app);
    auto started = platform.start_inner(app, http, **inputs);
    if (started) {
        return current_vpn_status_value(app.state);
    }
    (void)platform.stop_inner(app, http);
    set_vpn_status_runtime_ended(app, VpnState::error, started.error().message);
    return fail(std::move(started.error()));
}

} // namespace

Result<json> start_vpn_runtime_inner(RuntimePlatform& platform, App& app,
                                     const std::shared_ptr<HttpClient>& http, const std::string& profile_id) {
    // The start's result is returned unchanged; only a failure is logged.
    auto started = start_steps(platform, app, http, profile_id);
    if (!started) {
        // The page shows a failed start only as its ring; the log says why.
        core_logger()->warn("[vpn] Start failed: {}", debug_form(started.error()));
    }
    return started;
}

Result<SelectorApply> apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                                 const std::string& reason) {
    // The lambda is the step that ends a runtime whose selectors serve nothing; with no platform
    // attached it does nothing.
    return apply_selectors_for_runtime(app, http, reason, [](App& ended, const std::string& detail) {
        if (ended.runtime_platform != nullptr) {
            ended.runtime_platform->end_runtime_not_serving(ended, detail);
        }
    });
}

Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>& http) {
    if (app.runtime_platform == nullptr) {
        // Without a platform nothing is reconciled; the stored status is returned as it is.
        return current_vpn_status_value(app.state);
    }
    return app.runtime_platform->sync_status(app, http);
}

void stop_runtime_before_exit(RuntimePlatform& platform, App& app) {
    // A copy of the shared client, held for as long as the blocking stop runs.
    const std::shared_ptr<HttpClient> http = app.state.http_client;
    // The stop runs as a task that this thread waits for; nothing on its way waits for the GUI
    // thread, which is the one blocked here.
    auto stopped = block_on([&] { return run_vpn_runtime_operation(platform, app, http, StopOperation{}); });
    if (!stopped) {
        core_logger()->warn("[app] Failed to stop VPN runtime before exit: {}", debug_form(stopped.error()));
        // Only a refusal by the guard leads to the forced end; any other failure is just logged.
        if (stopped.error().code == "VPN_OPERATION_IN_PROGRESS") {
            // The operation that holds the guard may have launched a sing-box already: it must
            // not outlive the client.
            platform.end_runtime_at_exit(app);
        }
    }
}

void stop_runtime_before_exit(App& app) {
    if (app.runtime_platform != nullptr) {
        stop_runtime_before_exit(*app.runtime_platform, app);
    }
}

} // namespace tamri
