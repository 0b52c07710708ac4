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

// The stored status's state; VpnState::disconnected when its lock is poisoned. Never fails.
VpnState current_vpn_state(BridgeState& state);

// The status as {"connectedAtMs","detail","state","ts"}, the payload of "vpn:onStatus".
json vpn_status_event_payload(const VpnStatusSnapshot& status);

// Hands "vpn:onStatus" for a status stored under `stamp` to the event queue, unless an event
// of a newer stamp went before it (then the page already shows a later state, and this one
// is dropped). Events reach the page in the order handed over here. Any thread.
void emit_vpn_status_event(App& app, const VpnStatusSnapshot& status, std::uint64_t stamp);

// Sends the stored status with its current stamp (the bootstrap's re-emission). Any thread.
void emit_current_vpn_status(App& app);

// Stores a new status; never fails its caller. The detail is trimmed (blank is none) and a
// time of 0 is none; only "connected" carries a time: the given one, else the stored one when
// it is already connected, else now. Every state but "connected" resets the traffic totals,
// even an unchanged one. A change is stamped and stored, then sets `runtime_active` for
// "connected" and clears it for "disconnected" and "error", sends "vpn:onStatus" and then
// refreshes the tray (a failure is a warning). An unchanged status sends nothing.
void set_vpn_status_with_connected_at_ms(App& app, VpnState state, std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms);

// The setter with the fields of `status`.
void set_vpn_status_from_snapshot(App& app, VpnStatusSnapshot status);

// The status of a runtime that has ended or never came up ("disconnected" or "error", no
// time): clears `runtime_active` and the traffic totals, then stores the status through the
// setter. The flag is cleared because the runtime is gone, also when the stored record already
// says so; the setter itself keeps its rule that an unchanged record changes no flag. Any thread.
void set_vpn_status_runtime_ended(App& app, VpnState state, std::optional<std::string> detail);

// The detail shown while a stop runs, in the stored language ("Disconnecting..." when the
// settings cannot be read).
std::string disconnecting_status_text(const App& app);

// Corrects the stored status from what runs, and gives current_vpn_status_value.
Result<json> sync_vpn_runtime_status(App& app, const std::shared_ptr<HttpClient>& http);

// {"downloadTotalBytes","ts","uploadTotalBytes"}; never an error.
Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http);

// Checks a "nodeLatency:uploadResults" payload; a "VALIDATION_ERROR" without details.
VoidResult validate_latency_upload(const json& payload);

// How a selector apply ended.
enum class SelectorApply {
    skipped,     // no active runtime (or it was replaced meanwhile), or no cached login: nothing sent
    applied,     // the four selectors serve the stored choices
    not_served,  // the running configuration cannot serve the stored plan, node or mode: the main
                 // selectors keep what they serve; the rest waits for the next start
    rolled_back, // the switch was not read back in time: the selectors serve the last served
                 // choice again, and the stored one waits for the next start
};

// Switches the selectors of a running sing-box to the stored mode, node and blocking
// choices, as far as the running configuration serves them; where the mode names a node,
// "direct" never takes its place. All four are sent and read back ("GET /proxies"), again for
// up to 5 s until they serve the choice; a newer switch ends the tries of an older one. A
// switch that still fails sets the selectors back on the last served choice and reads them
// back (rolled_back, with a warning). When that fails too, the status becomes "error" ("sing-box
// selectors do not serve the running choice"), the runtime is ended, and that error is
// returned. A store error is returned with nothing sent. `reason` names the trigger in log
// lines: "vpn:start", "tray:mode", "tray:node", "selection:set", "settings:set". Blocks its
// task thread (about 10 s at most).
Result<SelectorApply> apply_selectors_from_state(App& app, const std::shared_ptr<HttpClient>& http,
                                                 const std::string& reason);

// After a start of a runtime that is not set before "connected" (the privileged branches): a
// background task bound to that runtime, which waits for the control API, then sets and reads
// back the selectors up to ten times 300 ms apart, and logs a warning when the API never came
// up or the tenth try failed. It ends without a switch once a stop or a later start has taken the
// runtime's place. Returns at once; any thread.
void spawn_apply_selectors_after_start(App app, std::shared_ptr<HttpClient> http);

// After a mode or node pick in the tray menu has been saved: a background task that applies
// the selectors once and logs a warning on failure. `reason` is "tray:mode" or "tray:node".
// Returns at once, so it may be called on the GUI thread.
void spawn_apply_selectors_after_tray_selection(App app, std::shared_ptr<HttpClient> http,
                                                std::string reason);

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
