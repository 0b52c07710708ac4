/*
 * Creates, reveals and closes the main window through the window port, and registers the bridge
 * channels the page uses for window control. A null port, a missing window or missing
 * configuration each become an AppError, because app.windows may be null. Revealing a window that
 * is gone re-creates it on a task, and window_create_pending lets reveal_main_window start at most
 * one such task at a time. Closing sets close_to_tray_pending before asking the port, so the exit
 * request that follows the close can tell a close to the tray from a quit.
 */
#include "lib/main_window.h"

#include "common/logging.h"
#include "common/tasks.h"
#include "lib/dispatch.h"
#include "lib/vpn_services.h"
#include "singbox/download_status.h"

namespace tamri {

namespace {

// The reply body of every channel here that has no value of its own to give.
json ok_object() {
    return json{{"ok", true}};
}

// Clears `windowCreatePending` however the re-creation ends.
class CreatePendingReset {
public:
    explicit CreatePendingReset(BridgeState& state) : m_state(state) {}
    CreatePendingReset(const CreatePendingReset&) = delete;
    CreatePendingReset& operator=(const CreatePendingReset&) = delete;
    // Running in the destructor clears the flag on every way out of the task body, so a later
    // reveal can try again.
    ~CreatePendingReset() { m_state.window_create_pending.exchange(false); }

private:
    BridgeState& m_state;
};

// The failure used when app.windows is null, so callers map it like any framework error.
std::expected<void, std::string> no_window() {
    return std::unexpected("window not found");
}

// Turns a port step's outcome into a channel reply: {"ok":true}, or WINDOW_CONTROL_FAILED carrying
// the framework's text.
Result<json> window_step(std::expected<void, std::string> done) {
    if (!done) {
        return fail(map_window_error(done.error()));
    }
    return ok_object();
}

} // namespace

// An existing window counts as success, so a second call creates no second window; a null port is
// reported as a missing configuration.
VoidResult create_main_window(App& app) {
    if (app.windows != nullptr && app.windows->exists(k_main_window_label)) {
        return {};
    }
    if (app.windows == nullptr || !app.windows->has_window_config(k_main_window_label)) {
        return fail(app_error("MAIN_WINDOW_CONFIG_NOT_FOUND", "Failed to find main window configuration",
                              json{{"label", k_main_window_label}}));
    }
    if (auto created = app.windows->create_main_window(); !created) {
        return fail(app_error("MAIN_WINDOW_CREATE_FAILED", "Failed to create main window",
                              json{{"reason", created.error()}}));
    }
    return {};
}

void reveal_main_window(App& app) {
    if (app.windows != nullptr && app.windows->exists(k_main_window_label)) {
        // Each step is tried even when the one before it failed.
        const auto minimized = app.windows->is_minimized(k_main_window_label);
        if (minimized && *minimized) {
            (void)app.windows->unminimize(k_main_window_label);
        }
        (void)app.windows->show(k_main_window_label);
        (void)app.windows->focus(k_main_window_label);
        return;
    }
    // exchange(true) both tests and claims the flag: a second reveal while a re-creation runs
    // returns here, and the task's CreatePendingReset releases the flag.
    if (app.state.window_create_pending.exchange(true)) {
        return;
    }
    spawn_create_main_window(app);
}

void spawn_create_main_window(App& app) {
    // The task captures app by reference, so App must outlive it.
    spawn_task("create_main_window", [&app] {
        CreatePendingReset reset(app.state);
        if (auto created = create_main_window(app); !created) {
            core_logger()->warn("[window] Failed to recreate main window: {}", debug_form(created.error()));
        }
    });
}

VoidResult close_main_window_to_tray(App& app, const std::string& label) {
    // The flag goes up before the close so that the exit request the close leads to finds it; on
    // failure it comes down again so that a later exit is not taken for a close to the tray.
    app.state.close_to_tray_pending.exchange(true);
    const auto closed = app.windows != nullptr ? app.windows->close(label) : no_window();
    if (!closed) {
        app.state.close_to_tray_pending.exchange(false);
        return fail(app_error("WINDOW_CONTROL_FAILED", "Failed to close main window",
                              json{{"reason", closed.error()}}));
    }
    return {};
}

void emit_window_maximize_change(App& app, const std::string& label) {
    if (app.windows == nullptr) {
        return;
    }
    const auto maximized = app.windows->is_maximized(label);
    // When the state cannot be read, no event is sent rather than a guessed value.
    if (!maximized) {
        return;
    }
    app.emit("window:onMaximizeChange", json{{"isMaximized", *maximized}});
}

AppError map_window_error(const std::string& framework_error) {
    return app_error("WINDOW_CONTROL_FAILED", framework_error);
}

// Re-sends the download status, the VPN status and the maximized state, so a page that has just
// loaded shows current values without asking for them.
void emit_bootstrap_stub_events(App& app, const std::string& label) {
    emit_download_status(app, app.state.singbox_download, "singboxDownload:onStatus");
    emit_current_vpn_status(app);
    emit_window_maximize_change(app, label);
}

void register_window_channels(ChannelTable& table) {
    // Bootstrap completion also reveals the window, so it appears only once the page has loaded; a
    // window that is gone is re-created.
    table.add("app:notifyBootstrapComplete", [](CallContext& call) -> Result<json> {
        emit_bootstrap_stub_events(call.app, call.window_label);
        reveal_main_window(call.app);
        return ok_object();
    });
    table.add("window:minimize", [](CallContext& call) -> Result<json> {
        return window_step(call.app.windows != nullptr ? call.app.windows->minimize(call.window_label)
                                                       : no_window());
    });
    // Reads the state, flips it, then emits the new state so the page's button follows; each
    // failing step returns its framework text.
    table.add("window:toggleMaximize", [](CallContext& call) -> Result<json> {
        if (call.app.windows == nullptr) {
            return fail(map_window_error("window not found"));
        }
        const auto maximized = call.app.windows->is_maximized(call.window_label);
        if (!maximized) {
            return fail(map_window_error(maximized.error()));
        }
        const auto changed = *maximized ? call.app.windows->unmaximize(call.window_label)
                                        : call.app.windows->maximize(call.window_label);
        if (!changed) {
            return fail(map_window_error(changed.error()));
        }
        emit_window_maximize_change(call.app, call.window_label);
        return ok_object();
    });
    table.add("window:isMaximized", [](CallContext& call) -> Result<json> {
        if (call.app.windows == nullptr) {
            return fail(map_window_error("window not found"));
        }
        const auto maximized = call.app.windows->is_maximized(call.window_label);
        if (!maximized) {
            return fail(map_window_error(maximized.error()));
        }
        return json{{"isMaximized", *maximized}};
    });
    // The page's own close takes the same path as a close to the tray: it sets
    // close_to_tray_pending and closes the calling window.
    table.add("window:close", [](CallContext& call) -> Result<json> {
        if (auto closed = close_main_window_to_tray(call.app, call.window_label); !closed) {
            return fail(closed.error());
        }
        return ok_object();
    });
}

} // namespace tamri
