#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "lib/kernel/app.h"

// The VPN status that the window and the tray show: its one setter, its event "vpn:onStatus"
// and its value for the bridge. Every function here may be called from any task thread.
namespace tamri {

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
// redraws the tray through `App::redraw_tray` (a failure is a warning). An unchanged status sends nothing.
void set_vpn_status_with_connected_at_ms(App& app, VpnState state, std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms);

// The setter with the fields of `status`.
void set_vpn_status_from_snapshot(App& app, VpnStatusSnapshot status);

// The status of a runtime that has ended or never came up ("disconnected" or "error", no
// time): clears `runtime_active` and the traffic totals, then stores the status through the
// setter. The flag is cleared because the runtime is gone, also when the stored record already
// says so; the setter itself keeps its rule that an unchanged record changes no flag. Any thread.
void set_vpn_status_runtime_ended(App& app, VpnState state, std::optional<std::string> detail);

// The status of a runtime that serves the tunnel: sets `runtime_active`, then stores "connected"
// through the setter with `detail` (none but what a service reports) and `connected_at_ms`
// (none: the stored time when already connected, else now). The counterpart of
// set_vpn_status_runtime_ended; not for the "connected" a toggle shows right before its stop,
// which is no claim that the runtime serves. Any thread.
void set_vpn_status_runtime_serving(App& app, std::optional<std::uint64_t> connected_at_ms = std::nullopt,
                                    std::optional<std::string> detail = std::nullopt);

// "error" with `detail` for a runtime that still runs but does not answer: `runtime_active`
// stays set, since its rules still hold the traffic and it may answer again. Any thread.
void set_vpn_status_runtime_unanswered(App& app, std::string detail);

// The named steps of a start and a stop, each one store through the setter:
// "connecting" with no detail, before a fresh runtime is launched.
void set_vpn_status_connecting(App& app);
// "connected" with the stopping detail (disconnecting_status_text) while a stop runs.
void set_vpn_status_stopping(App& app);
// "disconnected" after a stop, or when a sign-out clears a failed start's "error".
void set_vpn_status_stopped(App& app);
// "connected" right before a toggle stops a running runtime: sets `runtime_active`, no claim
// that the runtime serves.
void set_vpn_status_shown_before_stop(App& app);
// "error" with `detail` from the setter alone: no flag or totals cleared first (compare
// set_vpn_status_runtime_ended).
void set_vpn_status_failed(App& app, std::string detail);

// The detail shown while a stop runs, in the stored language ("Disconnecting..." when the
// settings cannot be read).
std::string disconnecting_status_text(const App& app);

} // namespace tamri
