#pragma once

#include <string>

#include "common/error.h"
#include "lib/channels/dispatch.h"
#include "lib/kernel/app.h"

// The page's "app:" channels: the external opener, the avatar, the once-per-process start-up
// refresh and the end of the page's start-up. Handlers run on the request's own task thread.
namespace tamri {

// "app:openExternal": "url" must be a JSON string (passed on untrimmed).
Result<json> open_external_channel(CallContext& call);

// "app:getAvatar": the payload is checked by get_avatar itself.
Result<json> avatar_channel(CallContext& call);

// "app:consumeStartupAutoRefresh": {"shouldRefresh": true} only on the first call of the process.
Result<json> consume_startup_auto_refresh_channel(CallContext& call);

// "app:notifyBootstrapComplete": the burst of states for the new page, then the window shows.
Result<json> bootstrap_complete_channel(CallContext& call);

// The burst that a freshly started page hears, in this order: the download status, the VPN
// status, the maximized state.
void emit_bootstrap_stub_events(App& app, const std::string& label);

} // namespace tamri
