#pragma once

#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/http_client.h"
#include "lib/kernel/app.h"
#include "runtime/runtime_platform.h"
#include "runtime/selector_switch.h"

// The guarded VPN runtime operation over a platform: one start, stop or toggle at a time in
// the whole process, the toggle's resolution and the start decision. The entries without a
// platform run these over the application's own (App::runtime_platform); without one, an
// operation fails, a status sync gives the stored status and the stop at exit does nothing.
// Each blocks its task thread.
//
// The order in which the runtime's locks may be taken, written once here for every module of
// src/runtime and its platforms: a lock may be taken while holding only locks above it in this
// list. No lock is held across a control request; only 2 and 3 are held across a blocking step
// (2: a look at the child or its link, and the end of a lost child; 3: one file write).
//  1. The operation guard (`BridgeState::operation_in_progress`, below): a flag, not a lock; a
//     second operation fails at once instead of waiting, so it orders nothing.
//  2. `runtime_report_mutex()` (linux/local_runtime.h): the decisions that set the status from
//     the stored child (a start's store with its "connected", the exit monitor's take with its
//     report, the status sync's look, the end of a lost runtime). Under it the record locks of 4
//     and the status setter with all it takes (3 and 4, the tray's own locks through
//     `App::redraw_tray`).
//  3. The selector switch's keeping lock (keep_served_choice, runtime_generation.cpp): the look
//     at the running configuration and the write of its file, so that two switches never leave
//     the older one's choice. Never held with 2; under it only `running_config`.
//  4. The record locks of `BridgeState`, each held for one copy, compare or replace and never
//     two at once: `vpn_status` (the stored status; its stamp is taken under it), `vpn_process`
//     and `vpn_launching_process` (the stored child and the one a start is launching),
//     `vpn_tunnel` (the stored runtime's TUN link and whether it serves), `running_config` (what
//     the current runtime was rendered for and serves), `last_traffic` (the last totals read).
//     The one that waits on something else is `vpn_status_emitted_stamp` (the newest status
//     handed to the page), held while the event is handed to the event queue, so that events
//     enter it in stamp order; the queue's own lock is the sink's, and nothing is taken under it.
//  5. Leaves that nothing else is taken under: the count of the runtime's log followers
//     (linux/local_runtime.cpp) and the latency test's inputs cache (latency.cpp).
// The tray's locks (`tray_refresh`, `tray_menu`) come after 2 and before 4: a redraw under the
// report mutex reads the status and the running configuration while it holds them.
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

// The selector switch of the stored choices (apply_selectors_for_runtime, selector_switch.h)
// over the platform this build runs on, which ends a runtime whose selectors serve nothing.
Result<SelectorApply> apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                                 const std::string& reason);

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
