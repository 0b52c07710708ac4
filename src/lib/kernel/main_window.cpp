/*
 * Creates, reveals and closes the main window through the App's WindowHost, and coordinates
 * callers on different threads through BridgeState flags. reveal_main_window first tries to show
 * an existing window. If it cannot, window_create_pending lets exactly one background re-creation
 * task start, and a guard in that task clears the flag when it ends. close_main_window_to_tray
 * sets close_to_tray_pending before it asks for the close and clears it again if the close fails.
 */
#include "lib/kernel/main_window.h"

#include "common/logging.h"
#include "common/tasks.h"

namespace tamri {

namespace {

// Clears `windowCreatePending` however the re-creation ends.
class CreatePendingReset {
public:
    explicit CreatePendingReset(BridgeState& state) : m_state(state) {}
    CreatePendingReset(const CreatePendingReset&) = delete;
    CreatePendingReset& operator=(const CreatePendingReset&) = delete;
    // The destructor runs on every exit from the task body, including a thrown exception. Without
    // it a stuck flag would make every later reveal return early.
    ~CreatePendingReset() { m_state.window_create_pending.exchange(false); }

private:
    BridgeState& m_state;
};

std::expected<void, std::string> no_window() {
    return std::unexpected("window not found");
}

} // namespace

VoidResult create_main_window(App& app) {
    // An existing window counts as success, so calling this again after the window is created does
    // nothing.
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
    if (app.windows != nullptr && app.windows->reveal(k_main_window_label)) {
        return;
    }
    // The exchange sets the flag and tests it in one step. True means another reveal already
    // started the re-creation, so this one adds nothing.
    if (app.state.window_create_pending.exchange(true)) {
        return;
    }
    spawn_create_main_window(app);
}

void reveal_main_window_to_sign_in(App& app) {
    // Only a window that is about to be built anew gets the sign-in flag. An existing window is
    // simply shown.
    if (app.windows == nullptr || !app.windows->exists(k_main_window_label)) {
        app.state.sign_in_to_connect.store(true);
    }
    reveal_main_window(app);
}

void spawn_create_main_window(App& app) {
    const bool started = spawn_task("create_main_window", [&app] {
        CreatePendingReset reset(app.state);
        if (auto created = create_main_window(app); !created) {
            core_logger()->warn("[window] Failed to recreate main window: {}", debug_form(created.error()));
        }
    });
    if (!started) {
        // Else the window could never be shown again in this process.
        app.state.window_create_pending.exchange(false);
    }
}

VoidResult close_main_window_to_tray(App& app, const std::string& label) {
    // The flag is set before the close is requested and is reset only on failure.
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
    if (!maximized) {
        return;
    }
    app.emit("window:onMaximizeChange", json{{"isMaximized", *maximized}});
}

AppError map_window_error(const std::string& framework_error) {
    return app_error("WINDOW_CONTROL_FAILED", framework_error);
}

} // namespace tamri
