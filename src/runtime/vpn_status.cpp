#include "common/clock.h"
#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "lib/vpn_services.h"

namespace tamri {

namespace {

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json optional_ms(const std::optional<std::uint64_t>& ms) {
    return ms ? json(*ms) : json(nullptr);
}

VpnStatusSnapshot read_status(BridgeState& state) {
    auto guard = state.vpn_status.lock();
    if (guard.poisoned()) {
        return VpnStatusSnapshot{};
    }
    return *guard;
}

void reset_traffic(BridgeState& state) {
    auto guard = state.last_traffic.lock();
    if (!guard.poisoned()) {
        *guard = TrafficSnapshot{0, 0, now_ms()};
    }
}

} // namespace

json current_vpn_status_value(BridgeState& state) {
    const VpnStatusSnapshot status = read_status(state);
    return json{{"state", status.state},
                {"detail", optional_text(status.detail)},
                {"connectedAtMs", optional_ms(status.connected_at_ms)}};
}

json vpn_status_event_payload(const VpnStatusSnapshot& status) {
    return json{{"state", status.state},
                {"detail", optional_text(status.detail)},
                {"connectedAtMs", optional_ms(status.connected_at_ms)},
                {"ts", now_ms()}};
}

void set_vpn_status_with_connected_at_ms(App& app, const std::string& state,
                                         std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms) {
    if (detail) {
        detail = trim_ws(*detail);
        if (detail->empty()) {
            detail.reset();
        }
    }
    const bool connected = state == "connected";
    VpnStatusSnapshot next{state, std::move(detail), std::nullopt};
    bool changed = false;
    {
        auto guard = app.state.vpn_status.lock();
        if (guard.poisoned()) {
            return;
        }
        if (connected) {
            if (connected_at_ms && *connected_at_ms != 0) {
                next.connected_at_ms = connected_at_ms;
            } else if (guard->state == "connected" && guard->connected_at_ms) {
                next.connected_at_ms = guard->connected_at_ms;
            } else {
                next.connected_at_ms = now_ms();
            }
        }
        if (*guard != next) {
            *guard = next;
            changed = true;
        }
    }
    if (!changed) {
        if (!connected) {
            reset_traffic(app.state);
        }
        return;
    }
    if (connected) {
        app.state.runtime_active.store(true);
    } else if (state == "disconnected" || state == "error") {
        app.state.runtime_active.store(false);
    }
    if (!connected) {
        reset_traffic(app.state);
    }
    app.emit("vpn:onStatus", vpn_status_event_payload(next));
    if (auto refreshed = refresh_tray(app); !refreshed) {
        core_logger()->warn("[tray] Failed to refresh after VPN status change: {}",
                            debug_form(refreshed.error()));
    }
}

VoidResult validate_latency_upload(const json& payload) {
    const auto invalid = [](const char* message) {
        return fail(app_error("VALIDATION_ERROR", message));
    };
    if (!payload.is_object()) {
        return invalid("payload is required");
    }
    const auto positive = [](const json& v) {
        if (v.is_number_unsigned()) {
            return v.get<std::uint64_t>() > 0;
        }
        if (v.is_number_integer()) {
            return v.get<std::int64_t>() > 0;
        }
        return v.is_number_float() && v.get<double>() > 0;
    };
    const json* tested_at = json_member(payload, "tested_at");
    if (tested_at == nullptr || !positive(*tested_at)) {
        return invalid("tested_at must be a positive number");
    }
    const json* latencies = json_member(payload, "latencies");
    if (latencies == nullptr || !latencies->is_object()) {
        return invalid("latencies must be an object");
    }
    for (const auto& [key, value] : latencies->items()) {
        if (is_blank(key)) {
            return invalid("latencies cannot contain empty node ids");
        }
        if (!value.is_null() && !positive(value)) {
            return invalid("latencies values must be positive numbers or null");
        }
    }
    return {};
}

} // namespace tamri
