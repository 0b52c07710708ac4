#pragma once

#include <string>

#include "common/error.h"
#include "lib/kernel/app.h"

// The main window's life: built hidden from the manifest entry "main", shown only once its
// page reports the end of its start-up (or by the tray and a second start), closed to the
// tray and built again on the next reveal. Everything goes through the App's WindowHost, so
// it runs without a display in tests. Callable from any thread unless a function says so.
namespace tamri {

inline constexpr const char* k_main_window_label = "main";

// Builds "main" when it does not exist (hidden; its page's start-up reveals it).
// "MAIN_WINDOW_CONFIG_NOT_FOUND" {"label"} without a manifest entry,
// "MAIN_WINDOW_CREATE_FAILED" {"reason"} when the framework refuses.
VoidResult create_main_window(App& app);

// Shows "main" (unminimized, focused) when it exists, else starts one re-creation; never
// fails, and two reveals while it is gone create one window.
void reveal_main_window(App& app);

// reveal_main_window for a start that needs a sign-in first: a window built anew for it
// learns why at its page's start-up ("app:consumeStartupAutoRefresh"); a window already
// there is only shown.
void reveal_main_window_to_sign_in(App& app);

// The re-creation task: create_main_window, a warning on failure, then `windowCreatePending`
// cleared on every path.
void spawn_create_main_window(App& app);

// "window:close": marks the close as one to the tray, then asks the window to close.
VoidResult close_main_window_to_tray(App& app, const std::string& label);

// Sends "window:onMaximizeChange" {"isMaximized"}; nothing when the question fails.
void emit_window_maximize_change(App& app, const std::string& label);

// "WINDOW_CONTROL_FAILED" with the framework's text as message.
AppError map_window_error(const std::string& framework_error);

} // namespace tamri
