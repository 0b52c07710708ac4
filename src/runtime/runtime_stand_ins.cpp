// The VPN runtime and the tray are not part of this build yet. These stand-ins behave like
// the real services in a process where sing-box never runs and no tray icon exists.
#include "common/clock.h"
#include "lib/shell.h"
#include "lib/tray_port.h"
#include "lib/vpn_services.h"

namespace tamri {

Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>&) {
    // No child runs and the control API is never asked: a runtime believed up is corrected.
    if (app.state.runtime_active.load()) {
        app.state.runtime_active.store(false);
        {
            auto guard = app.state.last_traffic.lock();
            if (!guard.poisoned()) {
                *guard = TrafficSnapshot{0, 0, now_ms()};
            }
        }
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt, std::nullopt);
    }
    return current_vpn_status_value(app.state);
}

Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>&) {
    const std::uint64_t ts = now_ms();
    if (!app.state.runtime_active.load()) {
        return json{{"uploadTotalBytes", 0}, {"downloadTotalBytes", 0}, {"ts", ts}};
    }
    TrafficSnapshot cached;
    {
        auto guard = app.state.last_traffic.lock();
        if (!guard.poisoned()) {
            cached = *guard;
        }
    }
    return json{{"uploadTotalBytes", cached.upload_total_bytes},
                {"downloadTotalBytes", cached.download_total_bytes},
                {"ts", ts}};
}

VoidResult apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>&, const std::string&) {
    (void)app;
    return {};
}

Result<json> run_vpn_runtime_operation(App&, const std::shared_ptr<HttpClient>&, const VpnRuntimeOperation&) {
    return fail(app_error("VIEWHOST_COMMAND_STUB", "This ViewHost command is not implemented yet"));
}

void stop_runtime_before_exit(App&) {}

} // namespace tamri
