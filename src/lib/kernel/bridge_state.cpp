/*
 * Converts VPN states to and from their page texts through one fixed four-entry table. It also
 * builds the shared state, with zero traffic totals stamped at construction time.
 */
#include "lib/kernel/bridge_state.h"

#include "common/clock.h"
#include "common/text_table.h"

namespace tamri {

namespace {

// A failed default build gives a null client rather than an error.
std::shared_ptr<HttpClient> default_client() {
    auto client = HttpClient::create();
    // Without an extra CA file the client cannot fail to build.
    return client ? *client : nullptr;
}

constexpr TextTable<VpnState, 4> k_vpn_state_texts{{
    {VpnState::disconnected, "disconnected"},
    {VpnState::connecting, "connecting"},
    {VpnState::connected, "connected"},
    {VpnState::error, "error"},
}};

} // namespace

std::string_view to_text(VpnState state) {
    return text_of(k_vpn_state_texts, state);
}

std::optional<VpnState> vpn_state_from_text(std::string_view text) {
    return value_of(k_vpn_state_texts, text);
}

BridgeState::BridgeState() : BridgeState(default_client()) {}

BridgeState::BridgeState(std::shared_ptr<HttpClient> client)
    : http_client(std::move(client)), last_traffic(TrafficSnapshot{0, 0, now_ms()}) {}

} // namespace tamri
