#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/app.h"
#include "lib/vpn_services.h"
#include "runtime/runtime_platform.h"

// The guarded VPN runtime operation over a platform: one start, stop or toggle at a time in
// the whole process, the toggle's resolution and the start decision. The functions of
// lib/vpn_services.h run these over default_runtime_platform(). Each blocks its task thread.
namespace tamri {

Result<json> run_vpn_runtime_operation(RuntimePlatform& platform, App& app,
                                       const std::shared_ptr<HttpClient>& http,
                                       const VpnRuntimeOperation& operation);

Result<json> start_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                               const std::string& profile_id);
Result<json> toggle_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http,
                                const std::string& profile_id);
Result<json> stop_vpn_runtime(App& app, const std::shared_ptr<HttpClient>& http);

// Inside the guard only: a stop when a runtime runs, otherwise a start.
Result<json> toggle_vpn_runtime_inner(RuntimePlatform& platform, App& app,
                                      const std::shared_ptr<HttpClient>& http, const std::string& profile_id);

// Inside the guard only: reuse, restart, adopt, or a fresh start from the cached login, the
// settings and the selection; a failed fresh start is cleaned up and shown as "error".
Result<json> start_vpn_runtime_inner(RuntimePlatform& platform, App& app,
                                     const std::shared_ptr<HttpClient>& http, const std::string& profile_id);

// The stop at exit over a platform (stop_runtime_before_exit uses the default one).
void stop_runtime_before_exit(RuntimePlatform& platform, App& app);

} // namespace tamri
