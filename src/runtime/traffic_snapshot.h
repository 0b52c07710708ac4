#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "lib/kernel/bridge_state.h"

// The last upload and download totals read from the runtime, kept in `BridgeState::last_traffic`:
// the traffic poll's fallback (traffic_totals.h), reset by the status setter whenever the VPN
// leaves "connected". It sits below the status so that the setter needs nothing of the control
// API. Its lock is held only for one copy in or out (the lock order: runtime_operation.h). Any
// thread.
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

} // namespace tamri
