#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "lib/kernel/app.h"

// Start-up and exit of the desktop application, without GTK: the setup hook, the listeners
// for window and menu events, the second-start callback and the exit policy. The desktop host
// calls these from the framework's callbacks on the GUI thread.
namespace tamri {

// The start-up work that belongs to the sing-box resources. Empty hooks are skipped.
struct StartupHooks {
    // Deletes sing-box resource versions other than the current one.
    std::function<VoidResult(App&)> cleanup_stale_resource_versions;
    // Downloads the region templates when one is missing or they are due; logs its own
    // failure. Runs on a task of its own.
    std::function<void(App&, std::shared_ptr<HttpClient>)> refresh_templates_on_startup;
    // Creates the tray icon.
    std::function<VoidResult(App&)> initialize_tray;
};

// The hooks of this build (startup_hooks.cpp).
StartupHooks default_startup_hooks();

// Once, on the GUI thread: the clean-up, then the template refresh as a task (not awaited),
// then the tray; each failure is a warning and start-up goes on.
void setup_application(App& app, const StartupHooks& hooks);

enum class WindowEventKind { resized, close_requested, other };

// Resizes report the maximized state; a close of "main" while not quitting is a close to
// the tray (where no tray shows the icon, the exit request that follows quits). The close
// itself is never prevented.
void handle_window_event(App& app, const std::string& label, WindowEventKind event);

// The window manager asks to close a window (its close button, a keyboard shortcut). GUI
// thread. Gives true to keep the window for now: the main window's page first saves what it
// shows and then closes the window itself, or the wait for it runs out and the close goes ahead.
bool handle_close_request(App& app, const std::string& label);

// Passes a menu item's identifier to the tray.
void handle_menu_event(App& app, const std::string& item_id);

// Another start of the program: show the window.
void on_second_instance(App& app);

// What an exit request leads to.
enum class ExitDecision {
    prevent,                  // the window was closed to the tray
    run_quit_steps_then_exit, // the first real exit
    exit,                     // the quit steps have run (or are running) already
};

// Where a closed window leaves the application: in a tray the user can reach, or nowhere.
enum class CloseTarget { tray, nowhere };

// The flag exchanges of the exit policy: consumes `closeToTrayPending`, sets `quitting`. A close
// to the tray is kept only when `target` is the tray; otherwise it quits like any window
// without one.
ExitDecision decide_exit_request(BridgeState& state, CloseTarget target);

// The run-event handler for an exit request; gives true to prevent the exit. GUI thread.
bool handle_exit_request(App& app);

// The display went away and the tray and windows with it: marks quitting and stops the VPN,
// whatever the quit steps did so far; blocks until the stop returns. The caller then ends the
// process. GUI thread.
void stop_after_display_lost(App& app);

} // namespace tamri
