/*
 * Keeps the VPN status record in the bridge state and tells the page and the tray of each change.
 * Every setter goes through store_vpn_status. It normalizes the call and compares the result with
 * the stored record under its lock. On a change it stores the record, takes the next stamp and
 * moves runtime_active with it. Events then pass through emit_vpn_status_event, which drops any
 * whose stamp is older than one already sent, so racing setters cannot leave the page on a stale
 * state. Any record other than connected also zeroes the traffic totals.
 */
#include "runtime/vpn_status.h"

#include "account/settings.h"
#include "common/clock.h"
#include "common/logging.h"
#include "common/phase_trace.h"
#include "common/text.h"
#include "runtime/traffic_snapshot.h"

namespace tamri {

namespace {

// An absent value becomes JSON null, so the page always gets every key.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json optional_ms(const std::optional<std::uint64_t>& ms) {
    return ms ? json(*ms) : json(nullptr);
}

// A copy taken under the lock; a poisoned lock reads as a default-constructed record.
VpnStatusSnapshot read_status(BridgeState& state) {
    auto guard = state.vpn_status.lock();
    if (guard.poisoned()) {
        return VpnStatusSnapshot{};
    }
    return *guard;
}

// The connection time of a new record: a given time wins; "connected" reported again keeps
// the time it came up with; otherwise now. Only "connected" has one.
std::optional<std::uint64_t> connection_time(bool connected, std::optional<std::uint64_t> given,
                                             const VpnStatusSnapshot* stored) {
    if (!connected) {
        return std::nullopt;
    }
    if (given) {
        return given;
    }
    // For example, "connected" stored at 1000 and reported again with no time keeps 1000 rather
    // than restarting the clock.
    if (stored != nullptr && stored->state == VpnState::connected && stored->connected_at_ms) {
        return stored->connected_at_ms;
    }
    return now_ms();
}

} // namespace

json current_vpn_status_value(BridgeState& state) {
    const VpnStatusSnapshot status = read_status(state);
    return json{{"state", to_text(status.state)},
                {"detail", optional_text(status.detail)},
                {"connectedAtMs", optional_ms(status.connected_at_ms)}};
}

VpnState current_vpn_state(BridgeState& state) {
    return read_status(state).state;
}

// Unlike current_vpn_status_value, the event carries the time it was built as "ts".
json vpn_status_event_payload(const VpnStatusSnapshot& status) {
    return json{{"state", to_text(status.state)},
                {"detail", optional_text(status.detail)},
                {"connectedAtMs", optional_ms(status.connected_at_ms)},
                {"ts", now_ms()}};
}

void emit_vpn_status_event(App& app, const VpnStatusSnapshot& status, std::uint64_t stamp) {
    // Held across the hand-over so that events enter the queue in stamp order (the lock order:
    // runtime_operation.h). The sinks only queue the event (or, without a GUI loop, record it)
    // and return.
    auto guard = app.state.vpn_status_emitted_stamp.lock();
    if (!guard.poisoned()) {
        // Only an older stamp is dropped, and an equal one passes. Say setters took stamps 5 and 6
        // and 6 was emitted first: 5 is dropped. On a poisoned lock every event goes out
        // unordered.
        if (stamp < *guard) {
            return;
        }
        *guard = stamp;
    }
    app.emit("vpn:onStatus", vpn_status_event_payload(status));
}

void emit_current_vpn_status(App& app) {
    VpnStatusSnapshot status;
    std::uint64_t stamp = 0;
    {
        auto guard = app.state.vpn_status.lock();
        if (!guard.poisoned()) {
            status = *guard;
        }
        stamp = app.state.vpn_status_stamp.load();
    }
    emit_vpn_status_event(app, status, stamp);
}

namespace {

// keep leaves runtime_active as it is, and follow_state sets it from the new state.
enum class RuntimeFlag { follow_state, keep };

void store_vpn_status(App& app, VpnState state, std::optional<std::string> detail,
                      std::optional<std::uint64_t> connected_at_ms, RuntimeFlag flag) {
    // A blank detail counts as none, so "  " and no detail store the same record.
    if (detail) {
        detail = trim_ws(*detail);
        if (detail->empty()) {
            detail.reset();
        }
    }
    // True only for a given 0, which is taken as no time.
    if (connected_at_ms == 0u) {
        connected_at_ms.reset();
    }
    trace_phase("status", to_text(state));
    const bool connected = state == VpnState::connected;
    VpnStatusSnapshot next{state, std::move(detail), std::nullopt};
    std::uint64_t stamp = 0;
    // The flag changes with the record, under its lock: two setters that race leave the flag
    // of the record that was stored last.
    const auto follow_flag = [&] {
        if (flag == RuntimeFlag::keep) {
            return;
        }
        if (connected) {
            app.state.runtime_active.exchange(true);
        } else if (state == VpnState::disconnected || state == VpnState::error) {
            app.state.runtime_active.exchange(false);
        }
    };
    {
        auto guard = app.state.vpn_status.lock();
        if (guard.poisoned()) {
            // Nothing can be stored; the flag, the totals, the page and the tray still follow the
            // record built from the call alone.
            next.connected_at_ms = connection_time(connected, connected_at_ms, nullptr);
            // The counter's first stamp is 1, which leaves 0 to mean "nothing to emit".
            stamp = app.state.vpn_status_stamp.fetch_add(1) + 1;
            follow_flag();
        } else {
            next.connected_at_ms = connection_time(connected, connected_at_ms, &*guard);
            // An unchanged record takes no stamp and moves no flag. It sends no event and no tray
            // redraw.
            if (*guard == next) {
                stamp = 0;
            } else {
                *guard = next;
                stamp = app.state.vpn_status_stamp.fetch_add(1) + 1;
                follow_flag();
            }
        }
    }
    // Done even when the record did not change, so the totals are zeroed whenever the state is not
    // connected.
    if (!connected) {
        reset_traffic_snapshot(app.state);
    }
    if (stamp == 0) {
        return;
    }
    emit_vpn_status_event(app, next, stamp);
    if (!app.redraw_tray) {
        return;
    }
    // A tray failure is only logged; the status is already stored and sent.
    if (auto refreshed = app.redraw_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after VPN status change: {}",
                            debug_form(refreshed.error()));
    }
}

} // namespace

void set_vpn_status_with_connected_at_ms(App& app, VpnState state, std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms) {
    store_vpn_status(app, state, std::move(detail), connected_at_ms, RuntimeFlag::follow_state);
}

// An error that leaves runtime_active set, unlike set_vpn_status_failed. The traffic totals are
// still zeroed, since the state is not connected.
void set_vpn_status_runtime_unanswered(App& app, std::string detail) {
    store_vpn_status(app, VpnState::error, std::move(detail), std::nullopt, RuntimeFlag::keep);
}

void set_vpn_status_from_snapshot(App& app, VpnStatusSnapshot status) {
    set_vpn_status_with_connected_at_ms(app, status.state, std::move(status.detail), status.connected_at_ms);
}

void set_vpn_status_runtime_ended(App& app, VpnState state, std::optional<std::string> detail) {
    // Cleared before the setter, so it holds even when the record is unchanged and follow_flag
    // does not run.
    app.state.runtime_active.exchange(false);
    reset_traffic_snapshot(app.state);
    set_vpn_status_with_connected_at_ms(app, state, std::move(detail), std::nullopt);
}

void set_vpn_status_runtime_serving(App& app, std::optional<std::uint64_t> connected_at_ms,
                                    std::optional<std::string> detail) {
    // Set here because the setter moves the flag only when the record changes.
    app.state.runtime_active.exchange(true);
    set_vpn_status_with_connected_at_ms(app, VpnState::connected, std::move(detail), connected_at_ms);
}

void set_vpn_status_connecting(App& app) {
    set_vpn_status_with_connected_at_ms(app, VpnState::connecting, std::nullopt, std::nullopt);
}

void set_vpn_status_stopping(App& app) {
    // Still connected, with a detail; the stored connection time is kept.
    set_vpn_status_with_connected_at_ms(app, VpnState::connected, disconnecting_status_text(app),
                                        std::nullopt);
}

void set_vpn_status_stopped(App& app) {
    set_vpn_status_with_connected_at_ms(app, VpnState::disconnected, std::nullopt, std::nullopt);
}

void set_vpn_status_shown_before_stop(App& app) {
    app.state.runtime_active.exchange(true);
    set_vpn_status_with_connected_at_ms(app, VpnState::connected, std::nullopt, std::nullopt);
}

void set_vpn_status_failed(App& app, std::string detail) {
    set_vpn_status_with_connected_at_ms(app, VpnState::error, std::move(detail), std::nullopt);
}

std::string disconnecting_status_text(const App& app) {
    // Any settings language other than the two checked, or a failed load, gives the English text.
    auto settings = load_settings(app);
    if (settings && settings->language == Language::zh_cn) {
        return "正在断开连接...";
    }
    if (settings && settings->language == Language::ru_ru) {
        return "Отключение...";
    }
    return "Disconnecting...";
}

} // namespace tamri
