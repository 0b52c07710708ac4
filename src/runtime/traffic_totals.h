#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "lib/kernel/app.h"
#include "lib/kernel/bridge_state.h"

// The upload and download totals that the page polls through "vpn:getTraffic", read from
// sing-box's "/connections" while the runtime is believed up, with the last totals read kept
// in `BridgeState::last_traffic` as the fallback. The traffic lock is held only for one copy in
// or out, never together with another lock. Any thread.
namespace tamri {

using json = nlohmann::json;

// Zero totals stamped now; nothing on a poisoned lock. Called whenever the VPN leaves
// "connected" and when the runtime stops.
void reset_traffic_snapshot(BridgeState& state);

// Stores the totals and gives them back (even when the lock is poisoned, which stores nothing).
TrafficSnapshot cache_traffic_snapshot(BridgeState& state, std::uint64_t upload_total_bytes,
                                       std::uint64_t download_total_bytes, std::uint64_t ts);

// The stored totals with `ts` in place of the stored time; zeros on a poisoned lock.
TrafficSnapshot last_traffic_snapshot(BridgeState& state, std::uint64_t ts);

// {"downloadTotalBytes","ts","uploadTotalBytes"}
json traffic_snapshot_value(const TrafficSnapshot& snapshot);

struct TrafficTotals {
    std::uint64_t upload_total_bytes = 0;
    std::uint64_t download_total_bytes = 0;
};

// The totals of a "/connections" reply's body, read as the parser walks it: the connection
// list is skipped, never built. Each direction takes the first usable of its long camel, long
// snake, short and plain names at the top level and inside "traffic", in that order of
// preference, 0 when none is usable; a body that is not a JSON object gives zeros. Pure.
TrafficTotals read_traffic_totals(std::string_view body);

// {"downloadTotalBytes","ts","uploadTotalBytes"}; never an error.
Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http);

} // namespace tamri
