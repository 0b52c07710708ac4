#include "runtime/linux/linux_platform.h"

#include <fcntl.h>

#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"
#include "runtime/linux/local_runtime.h"
#include "runtime/linux/runtime_record.h"
#include "runtime/linux/tun_watch.h"
#include "runtime/selector_switch.h"
#include "runtime/vpn_status.h"
#include "singbox/start_preparation.h"
#include "singbox/tun_identity.h"

namespace tamri {

namespace {

struct RecordKeep : RuntimePlatform::OperationKeep {
    RuntimeRecordLook look;
};

} // namespace

std::unique_ptr<RuntimePlatform::OperationKeep> LinuxRuntimePlatform::keep_for_operation() {
    return std::make_unique<RecordKeep>();
}

ExistingRuntime LinuxRuntimePlatform::find_existing_runtime(App& app,
                                                            const std::shared_ptr<HttpClient>& http) {
    // Only a runtime of this client counts: its own child, or the one an earlier run left and
    // its record names. Another listener on the control port is never adopted.
    const bool adopted = adopt_recorded_local_runtime(app);
    if (!is_local_runtime_process_running(app.state)) {
        // Nothing of ours runs, so whatever answers on the control port is another program: it
        // gets no request, and a start must not launch a sing-box that cannot bind the port.
        return control_port_in_use(http) ? ExistingRuntime::port_taken : ExistingRuntime::none;
    }
    if (!wait_for_control_api_ready(app, http)) {
        return ExistingRuntime::own_unusable;
    }
    // A runtime whose TUN link is unknown or not up carries nothing through a tunnel: it is
    // ended and started afresh. So is an adopted one whose routing was damaged while no client
    // watched it (its table, its rules, or traffic the kernel sends elsewhere).
    const auto link = stored_runtime_tun_link(app.state);
    if (!link || !tun_link_is_up(*link)) {
        return ExistingRuntime::own_unusable;
    }
    if (!stored_runtime_serving(app.state)) {
        if (const TunnelFault fault = check_adopted_tunnel(*link, k_tun_route_table);
            fault.loss != TunnelLoss::none) {
            core_logger()->warn("[vpn] The adopted runtime does not serve the tunnel: {}",
                                tunnel_fault_detail(fault, *link));
            return ExistingRuntime::own_unusable;
        }
    }
    if (!adopted && !stored_runtime_serving(app.state)) {
        // Adopted at an earlier look (a status sync) and not read back since.
        return ExistingRuntime::reachable;
    }
    return adopted ? ExistingRuntime::reachable : ExistingRuntime::own_ready;
}

VoidResult LinuxRuntimePlatform::sync_adopted_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                                      std::uint64_t generation) {
    // Only a runtime that this client's record names runs the configuration written here.
    const std::optional<RuntimeRecord> record = read_runtime_record(app);
    VoidResult synced;
    const std::optional<OwnRuntimePaths> own = own_runtime_paths(app);
    if (record && own && runtime_record_matches_process(*record, *own)) {
        synced = sync_selectors_for_start(app, http, record->config_path, generation);
    } else {
        core_logger()->warn("[sing-box] The adopted runtime's configuration is unknown; its selectors are "
                            "left as they are");
    }
    if (synced) {
        mark_stored_runtime_serving(app.state);
    }
    return synced;
}

ToggleAction LinuxRuntimePlatform::resolve_toggle(App& app, const std::shared_ptr<HttpClient>& http) {
    if (!runtime_running(app, http)) {
        core_logger()->info("[vpn] toggle resolved action=start localRuntime=false");
        return ToggleAction::start;
    }
    core_logger()->info("[vpn] toggle resolved action=stop localRuntime=true");
    // "connected" only for a runtime that serves the tunnel; an adopted one that was never
    // read back is stopped without being shown as connected first.
    if (stored_runtime_serving(app.state)) {
        set_vpn_status_shown_before_stop(app);
    }
    return ToggleAction::stop;
}

VoidResult LinuxRuntimePlatform::end_unusable_runtime(App& app) {
    return force_stop_local_runtime(app);
}

bool LinuxRuntimePlatform::runtime_running(App& app, const std::shared_ptr<HttpClient>&) {
    (void)adopt_recorded_local_runtime(app);
    return is_local_runtime_process_running(app.state);
}

VoidResult LinuxRuntimePlatform::start_inner(App& app, const std::shared_ptr<HttpClient>& http,
                                             const RuntimeStartInputs& inputs) {
    auto prepared = TRY(prepare_runtime_start_files(app, *http, inputs.login_data, inputs.settings,
                                                    inputs.selection, m_options.download_limits));
    take_up_prepared_configuration(app, prepared.config, app.state.runtime_generation.load());
    // The executable is about to be given network administration rights: a damaged or
    // replaced download never gets them (the next start downloads it again). It is opened once
    // (a link followed there) and the file checked is the file started, whatever is renamed
    // over the path meanwhile.
    const std::filesystem::path& binary = prepared.binary_path;
    const UniqueFd file(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        const std::string reason = std::error_code(errno, std::generic_category()).message();
        return fail(app_error("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to read downloaded sing-box binary",
                              json{{"path", path_to_string(binary)}, {"reason", reason}}));
    }
    TRY(verify_runtime_binary_before_grant(app, binary, file.get()));
    trace_phase("digest-checked");
    TRY(ensure_linux_tun_capabilities_for_start(binary, m_options.capability_tools));
    trace_phase("capabilities");
    if (m_options.before_start) {
        m_options.before_start(binary);
    }
    // The grant names the path: a file put there since the check is refused, not started.
    TRY(verify_runtime_binary_before_grant(app, binary));
    return start_local_runtime(app, http, inputs.profile_id, binary, prepared.config.config_path, file.get(),
                               &inputs);
}

Result<json> LinuxRuntimePlatform::stop_inner(App& app, const std::shared_ptr<HttpClient>& http) {
    return stop_local_runtime(app, http);
}

Result<json> LinuxRuntimePlatform::sync_status(App& app, const std::shared_ptr<HttpClient>& http) {
    return sync_local_runtime_status(app, http);
}

void LinuxRuntimePlatform::end_runtime_at_exit(App& app) {
    (void)force_stop_local_runtime(app);
}

void LinuxRuntimePlatform::end_runtime_not_serving(App& app, const std::string& detail) {
    end_lost_local_runtime(app, detail);
}

} // namespace tamri
