/*
 * Implements the page's "app:" channel handlers, each taking the CallContext built by the
 * dispatcher and giving back a Result that becomes the reply. The URL opener passes the string on
 * unchanged and logs only the error's debug form. The start-up refresh flag lives in the bridge
 * state behind a lock, so only one caller sees it unset. The bootstrap handler marks start-up,
 * sends the new page its burst of states and then reveals the main window, in that order.
 */
#include "lib/channels/app_channels.h"

#include "account/avatar.h"
#include "common/logging.h"
#include "common/startup_marks.h"
#include "lib/kernel/external_url.h"
#include "lib/kernel/main_window.h"
#include "lib/kernel/payload.h"
#include "runtime/vpn_status.h"
#include "singbox/download_status.h"

namespace tamri {

namespace {

// The flag is read and set during one hold of the lock, so two concurrent first calls cannot both
// get true; a poisoned lock fails the call instead.
Result<json> consume_startup_auto_refresh(BridgeState& state) {
    auto guard = state.startup_auto_refresh_consumed.lock();
    if (guard.poisoned()) {
        return fail(bridge_state_lock_error(k_label_startup_auto_refresh_consumed));
    }
    const bool was_consumed = *guard;
    *guard = true;
    json reply{{"shouldRefresh", !was_consumed}};
    // exchange clears the sign-in flag in the same step that reads it, so "signInToConnect"
    // appears in at most one reply each time the flag is set.
    if (state.sign_in_to_connect.exchange(false)) {
        reply["signInToConnect"] = true;
    }
    return reply;
}

} // namespace

Result<json> open_external_channel(CallContext& call) {
    const json* url = payload_field(call.payload, "url");
    if (url == nullptr || !url->is_string()) {
        return fail(validation_error("url must be a string"));
    }
    if (auto opened = open_external_url(url->get<std::string>()); !opened) {
        // The page shows only that the page did not open; the log says why. The error never
        // holds the address (a signed-in link carries a token).
        core_logger()->warn("[app] Failed to open external URL: {}", debug_form(opened.error()));
        return fail(opened.error());
    }
    return ok_object();
}

Result<json> avatar_channel(CallContext& call) {
    return get_avatar(call.app, call.http.get(), call.payload);
}

Result<json> consume_startup_auto_refresh_channel(CallContext& call) {
    return consume_startup_auto_refresh(call.app.state);
}

Result<json> bootstrap_complete_channel(CallContext& call) {
    startup_mark("bootstrap-complete");
    // The states are sent before the window is revealed, so the page already has them when it
    // appears.
    emit_bootstrap_stub_events(call.app, call.window_label);
    reveal_main_window(call.app);
    return ok_object();
}

void emit_bootstrap_stub_events(App& app, const std::string& label) {
    emit_download_status(app, app.state.singbox_download, "singboxDownload:onStatus");
    emit_current_vpn_status(app);
    emit_window_maximize_change(app, label);
}

} // namespace tamri
