#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "lib/app.h"

// The VPN runtime, status and tray services that the bridge, the account operations and
// start-up call. Every function here may be called from any task thread unless it says so.
namespace tamri {

struct StartOperation {
    std::string profile_id;
};
struct StopOperation {};
struct ToggleOperation {
    std::string profile_id;
};
using VpnRuntimeOperation = std::variant<StartOperation, StopOperation, ToggleOperation>;

// {"connectedAtMs": integer or null, "detail": text or null, "state": text} of the stored
// status; the default status when its lock is poisoned. Never fails.
json current_vpn_status_value(BridgeState& state);

// The status as {"connectedAtMs","detail","state","ts"}, the payload of "vpn:onStatus".
json vpn_status_event_payload(const VpnStatusSnapshot& status);

// Stores a new status; never fails its caller. See the implementation for the rules on the
// detail and the connection time. On a change it updates `runtime_active`, resets the
// traffic totals (unless "connected"), emits "vpn:onStatus" and refreshes the tray.
void set_vpn_status_with_connected_at_ms(App& app, const std::string& state,
                                         std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms);

// Corrects the stored status from what runs, and gives current_vpn_status_value.
Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>& http);

// {"downloadTotalBytes","ts","uploadTotalBytes"}; never an error.
Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http);

// Checks a "nodeLatency:uploadResults" payload; a "VALIDATION_ERROR" without details.
VoidResult validate_latency_upload(const json& payload);

// Re-applies mode, node and blocking choices to a running sing-box; nothing while the
// runtime is not active. `reason` is "settings:set" or "selection:set".
VoidResult apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                      const std::string& reason);

// Rebuilds the tray icon's menu, tooltip and icon from the stored state. Never waits for the
// GUI thread. Asked on the GUI thread, the redraw (which reads the password store) runs on a
// task that logs its failure, and this reports success.
VoidResult refresh_tray(App& app);

// Creates the tray icon "zuf-main-tray" (or refreshes it when it exists). Called once by the
// setup hook on the GUI thread, where the creation runs on a task that logs its failure.
VoidResult initialize_tray(App& app);

// A clicked tray menu item: the VPN toggle, a mode or node pick, "tray:open-window" and
// "tray:quit"; other identifiers are ignored. GUI thread.
void handle_tray_menu_event(App& app, const std::string& item_id);

// The guarded start, stop or toggle: one at a time in the whole process, a second one fails
// at once with "VPN_OPERATION_IN_PROGRESS". Gives the status object of
// current_vpn_status_value. Blocks its task thread; never call it on the GUI thread.
Result<json> run_vpn_runtime_operation(App& app, const std::shared_ptr<HttpClient>& http,
                                       const VpnRuntimeOperation& operation);

// Stops the VPN before the process exits; blocks the caller until the stop returns, logs a
// failure, never fails. Called on the GUI thread by the exit sequence.
void stop_runtime_before_exit(App& app);

} // namespace tamri
