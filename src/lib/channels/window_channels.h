#pragma once

#include "common/error.h"
#include "lib/channels/dispatch.h"

// The page's "window:" channels: the title bar's controls acting on the calling window.
// Handlers run on the request's own task thread; the window host hops to the GUI thread.
namespace tamri {

Result<json> window_minimize_channel(CallContext& call);
// Maximizes or restores, then sends "window:onMaximizeChange".
Result<json> window_toggle_maximize_channel(CallContext& call);
// {"isMaximized": boolean}
Result<json> window_is_maximized_channel(CallContext& call);
// Closes to the tray: the process and the tray icon stay.
Result<json> window_close_channel(CallContext& call);

} // namespace tamri
