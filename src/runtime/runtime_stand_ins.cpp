// The VPN runtime and the tray are not part of this build yet. These stand-ins behave like
// the real services in a process where sing-box never runs and no tray icon exists.
#include "common/clock.h"
#include "lib/shell.h"
#include "lib/tray_port.h"
#include "lib/vpn_services.h"

namespace tamri {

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
