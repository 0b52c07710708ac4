// The VPN runtime and the tray are not part of this build yet. These stand-ins behave like
// the real services in a process where sing-box never runs and no tray icon exists.
#include "common/clock.h"
#include "lib/shell.h"
#include "lib/tray_port.h"
#include "lib/vpn_services.h"

namespace tamri {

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

VoidResult refresh_tray(App& app) {
    auto guard = app.state.tray_refresh.lock();
    if (guard.poisoned()) {
        return fail(bridge_state_lock_error(k_label_tray_refresh, "Failed to access tray refresh state"));
    }
    // The tray's menu holds only "Open window" and "Quit App" so far: nothing in it follows
    // the stored state, so an existing icon needs no rebuild.
    if (app.tray != nullptr && app.tray->exists(k_main_tray_id)) {
        return {};
    }
    return fail(app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized"));
}

} // namespace tamri
