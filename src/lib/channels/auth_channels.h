#pragma once

#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/channels/dispatch.h"
#include "lib/kernel/app.h"

// The page's account channels: sign-in, session restore, refresh and sign-out with what follows
// them above the account (the tray's redraw, the status the page hears, the comparison with the
// running configuration), the website link, the catalogue and the latency upload. Each runs on
// its own bridge task and blocks it for the account call.
namespace tamri {

// `login`, then the tray's redraw (a failure is a warning) and the current VPN status for the
// new session.
Result<json> login_from_page(App& app, const HttpClient& http, const std::string& email,
                             const std::string& password);

// `get_session`; a deleted cache redraws the tray.
Result<json> get_session_for_page(App& app);

// `refresh_session`, then the tray's redraw. When the payload asks for
// "checkRuntimeConfigChange" and the runtime is active, renders the configuration for the new
// data and compares it with the running "config.json". Gives the new data with
// "runtimeConfigChanged".
Result<json> refresh_session_from_page(App& app, const HttpClient& http, const json& payload);

// `logout`, then a failed start's status "error" becomes "disconnected" (a running sing-box
// keeps running, and its status with it), and the tray is redrawn. {"ok": true}
Result<json> logout_from_page(App& app);

// "auth:login", "auth:getSession", "auth:refreshSession", "auth:getAutoAuth", "auth:logout",
// "product:list" and "nodeLatency:uploadResults", with their payload checks.
Result<json> login_channel(CallContext& call);
Result<json> session_channel(CallContext& call);
Result<json> refresh_channel(CallContext& call);
Result<json> auto_auth_channel(CallContext& call);
Result<json> logout_channel(CallContext& call);
Result<json> products_channel(CallContext& call);
Result<json> upload_channel(CallContext& call);

} // namespace tamri
