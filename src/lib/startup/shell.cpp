/*
 * Connects the desktop host's callbacks to the application: start-up runs the hooks in order,
 * window and close events feed the close-to-tray flag, and exit requests are decided from that
 * flag and the quitting flag. close_to_tray_pending is set by a close of the main window and
 * consumed by decide_exit_request, which also sets quitting, so the quit steps run only on the
 * first real exit. A close request for the main window first asks the page, and the window is
 * closed to the tray from here only when the page's answer timed out.
 */
#include "lib/startup/shell.h"

#include "common/logging.h"
#include "common/tasks.h"
#include "lib/kernel/main_window.h"
#include "lib/kernel/page_close.h"
#include "lib/kernel/tray_port.h"
#include "runtime/runtime_operation.h"
#include "tray/tray.h"

namespace tamri {

void setup_application(App& app, const StartupHooks& hooks) {
    if (hooks.cleanup_stale_resource_versions) {
        if (auto cleaned = hooks.cleanup_stale_resource_versions(app); !cleaned) {
            core_logger()->warn("[app] Failed to cleanup stale sing-box resources on startup: {}",
                                debug_form(cleaned.error()));
        }
    }
    if (hooks.refresh_templates_on_startup) {
        // The HTTP client's shared pointer is copied into the task's capture, so the task holds
        // its own reference to it, while app is captured by reference.
        spawn_task("refresh_templates_on_startup", [&app, refresh = hooks.refresh_templates_on_startup,
                                                    http = app.state.http_client] { refresh(app, http); });
    }
    if (hooks.initialize_tray) {
        if (auto tray = hooks.initialize_tray(app); !tray) {
            core_logger()->warn("[tray] Failed to initialize tray: {}", debug_form(tray.error()));
        }
    }
}

void handle_window_event(App& app, const std::string& label, WindowEventKind event) {
    switch (event) {
    case WindowEventKind::resized:
        emit_window_maximize_change(app, label);
        break;
    case WindowEventKind::close_requested:
        // While quitting, a close of main is a plain close: the flag is left alone and the exit
        // goes ahead.
        if (label == k_main_window_label && !app.state.quitting.load()) {
            app.state.close_to_tray_pending.exchange(true);
        }
        break;
    case WindowEventKind::other:
        break;
    }
}

bool handle_close_request(App& app, const std::string& label) {
    if (label != k_main_window_label || app.state.quitting.load()) {
        return false;
    }
    // True means the page was asked and the window stays for now; false (not main, quitting, or no
    // window or timer task) lets the close go ahead at once.
    return ask_page_to_close(
        app,
        [&app](PageCloseAnswer answer) {
            // Only a timed-out wait closes from here; with `keep`, pressing close again leaves the
            // earlier waiting follow-up in place.
            if (answer != PageCloseAnswer::timed_out) {
                return; // the page's own "window:close" closed it
            }
            if (auto closed = close_main_window_to_tray(app, k_main_window_label); !closed) {
                core_logger()->warn("[window] Failed to close the main window: {}",
                                    debug_form(closed.error()));
            }
        },
        WaitingFollowUp::keep);
}

void handle_menu_event(App& app, const std::string& item_id) {
    handle_tray_menu_event(app, item_id);
}

void on_second_instance(App& app) {
    reveal_main_window(app);
}

// Examples: pending with target tray and not quitting gives prevent; pending with target nowhere
// clears the flag, sets quitting and gives run_quit_steps_then_exit; any later request gives exit.
ExitDecision decide_exit_request(BridgeState& state, CloseTarget target) {
    if (state.close_to_tray_pending.exchange(false) && !state.quitting.load() &&
        target == CloseTarget::tray) {
        return ExitDecision::prevent;
    }
    // exchange lets only the first caller see false, so the quit steps run once even when exit
    // requests overlap.
    if (state.quitting.exchange(true)) {
        return ExitDecision::exit;
    }
    return ExitDecision::run_quit_steps_then_exit;
}

bool handle_exit_request(App& app) {
    CloseTarget target = CloseTarget::nowhere;
    // The desktop is asked only for a close to the tray: it may take a bus round trip.
    if (app.state.close_to_tray_pending.load() && !app.state.quitting.load()) {
        if (app.tray != nullptr && app.tray->is_reachable(k_main_tray_id)) {
            target = CloseTarget::tray;
        } else {
            core_logger()->info("[app] No tray shows the icon: closing the window quits");
        }
    }
    switch (decide_exit_request(app.state, target)) {
    case ExitDecision::prevent:
        return true;
    case ExitDecision::run_quit_steps_then_exit:
        // Returning false lets the exit go ahead once run_quit_steps has returned.
        run_quit_steps(app);
        return false;
    case ExitDecision::exit:
        return false;
    }
    return false;
}

void stop_after_display_lost(App& app) {
    // Also when the quit steps have begun: the display may have gone while they hid the tray,
    // before their own stop. A stop after theirs finds nothing running.
    app.state.quitting.exchange(true);
    stop_runtime_before_exit(app);
}

} // namespace tamri
