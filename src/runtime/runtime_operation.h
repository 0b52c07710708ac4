#pragma once

#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/runtime_platform.h"

// The guarded VPN runtime operation over a platform: one start, stop or toggle at a time in
// the whole process, the toggle's resolution and the start decision. The entries without a
// platform run these over default_runtime_platform(). Each blocks its task thread.
namespace tamri {

struct StartOperation {
    std::string profile_id;
};
struct StopOperation {};
struct ToggleOperation {
    std::string profile_id;
};
using VpnRuntimeOperation = std::variant<StartOperation, StopOperation, ToggleOperation>;

// The guarded start, stop or toggle: one at a time in the whole process, a second one fails
// at once with "VPN_OPERATION_IN_PROGRESS". Gives the status object of
// current_vpn_status_value. Blocks its task thread; never call it on the GUI thread.
Result<json> run_vpn_runtime_operation(App& app, const std::shared_ptr<HttpClient>& http,
                                       const VpnRuntimeOperation& operation);

// Stops the VPN before the process exits; blocks the caller until the stop returns, logs a
// failure, never fails. Called on the GUI thread by the exit sequence.
void stop_runtime_before_exit(App& app);

// Corrects the stored status from what runs, and gives current_vpn_status_value.
Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>& http);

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
