/*
 * Runs the title bar's window commands on the calling window through the app's window host. Each
 * outcome becomes either an {"ok": true} object or a mapped window error. A missing host is
 * answered with "window not found", so the page gets the same error whether the host or the window
 * is absent. A close also tells the page-close tracker that the page has answered, and only then
 * returns any close failure.
 */
#include "lib/channels/window_channels.h"

#include <expected>
#include <string>

#include "lib/kernel/main_window.h"
#include "lib/kernel/page_close.h"

namespace tamri {

namespace {

// Gives the not-found text when there is no window host, so minimize goes through the same
// window_step mapping as a real host error.
std::expected<void, std::string> no_window() {
    return std::unexpected("window not found");
}

// Turns the host's error text into the app's window error, and success into the shared ok object.
Result<json> window_step(std::expected<void, std::string> done) {
    if (!done) {
        return fail(map_window_error(done.error()));
    }
    return ok_object();
}

} // namespace

Result<json> window_minimize_channel(CallContext& call) {
    return window_step(call.app.windows != nullptr ? call.app.windows->minimize(call.window_label)
                                                   : no_window());
}

Result<json> window_toggle_maximize_channel(CallContext& call) {
    if (call.app.windows == nullptr) {
        return fail(map_window_error("window not found"));
    }
    // Reading the state can fail on its own, for example for an unknown label, and that failure
    // ends the toggle before anything changes.
    const auto maximized = call.app.windows->is_maximized(call.window_label);
    if (!maximized) {
        return fail(map_window_error(maximized.error()));
    }
    // The current state picks the opposite step: a maximized window is restored, any other window
    // is maximized.
    const auto changed = *maximized ? call.app.windows->unmaximize(call.window_label)
                                    : call.app.windows->maximize(call.window_label);
    if (!changed) {
        return fail(map_window_error(changed.error()));
    }
    // Sent only after the change succeeded, so the page hears of every toggle that took effect and
    // of no other.
    emit_window_maximize_change(call.app, call.window_label);
    return ok_object();
}

Result<json> window_is_maximized_channel(CallContext& call) {
    if (call.app.windows == nullptr) {
        return fail(map_window_error("window not found"));
    }
    const auto maximized = call.app.windows->is_maximized(call.window_label);
    if (!maximized) {
        return fail(map_window_error(maximized.error()));
    }
    return json{{"isMaximized", *maximized}};
}

Result<json> window_close_channel(CallContext& call) {
    auto closed = close_main_window_to_tray(call.app, call.window_label);
    // The page has finished what it held: a close or quit that waited for it goes on, behind
    // this close, whether or not the window could be closed.
    page_close_answered(call.app);
    TRY(std::move(closed));
    return ok_object();
}

} // namespace tamri
