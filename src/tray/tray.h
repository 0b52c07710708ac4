#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"

// The tray icon "zuf-main-tray": its creation, its redraw from the stored state, its menu's
// actions and the quit that its "tray:quit" item starts. Each function says its threads.
namespace tamri {

inline constexpr const char* k_main_tray_id = "zuf-main-tray";

// Rebuilds the tray icon's menu, tooltip and icon from the stored state. Never waits for the
// GUI thread. Asked on the GUI thread, the redraw (which reads the password store) runs on a
// task that logs its failure, and this reports success.
VoidResult refresh_tray(App& app);

// Creates the tray icon "zuf-main-tray" (or refreshes it when it exists), and has every later
// status change redraw it (`App::redraw_tray`). Called once by the setup hook on the GUI
// thread, where the creation runs on a task that logs its failure.
VoidResult initialize_tray(App& app);

// A clicked tray menu item: the VPN toggle, a mode or node pick, "tray:open-window" and
// "tray:quit"; other identifiers are ignored. GUI thread.
void handle_tray_menu_event(App& app, const std::string& item_id);

// After a mode or node pick in the tray menu has been saved: a background task that applies
// the selectors once and logs a warning on failure. `reason` is "tray:mode" or "tray:node".
// Returns at once, so it may be called on the GUI thread.
void spawn_apply_selectors_after_tray_selection(App app, std::shared_ptr<HttpClient> http,
                                                std::string reason);

// Removes and hides the tray icon, then stops the VPN; blocks until the stop returns. GUI
// thread.
void run_quit_steps(App& app);

// The termination signals, and the tray's quit item once the page has finished: the quit steps
// once, then exit code 0. GUI thread.
void quit_application(App& app);

// The tray's quit item: quit_application once the page of an open window has saved what it
// holds (or the wait for it has run out). GUI thread.
void quit_once_page_finished(App& app);

} // namespace tamri
