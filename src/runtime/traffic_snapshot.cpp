/*
 * Copies the last upload and download totals into and out of the bridge state's lock, and turns a
 * snapshot into the JSON the page reads. On a poisoned lock nothing is stored and reads give
 * zeros.
 */
#include "runtime/traffic_snapshot.h"

#include "common/clock.h"

namespace tamri {

void reset_traffic_snapshot(BridgeState& state) {
    // The time is read before locking, so the lock covers only the store.
    const std::uint64_t ts = now_ms();
    auto guard = state.last_traffic.lock();
    if (!guard.poisoned()) {
        *guard = TrafficSnapshot{0, 0, ts};
    }
}

TrafficSnapshot cache_traffic_snapshot(BridgeState& state, std::uint64_t upload_total_bytes,
                                       std::uint64_t download_total_bytes, std::uint64_t ts) {
    const TrafficSnapshot snapshot{upload_total_bytes, download_total_bytes, ts};
    auto guard = state.last_traffic.lock();
    if (!guard.poisoned()) {
        *guard = snapshot;
    }
    return snapshot;
}

TrafficSnapshot last_traffic_snapshot(BridgeState& state, std::uint64_t ts) {
    auto guard = state.last_traffic.lock();
    if (guard.poisoned()) {
        return TrafficSnapshot{0, 0, ts};
    }
    // The stored time is dropped, and the caller's `ts` stamps the reply, as the poll's time.
    return TrafficSnapshot{guard->upload_total_bytes, guard->download_total_bytes, ts};
}

json traffic_snapshot_value(const TrafficSnapshot& snapshot) {
    return json{{"downloadTotalBytes", snapshot.download_total_bytes},
                {"ts", snapshot.ts_ms},
                {"uploadTotalBytes", snapshot.upload_total_bytes}};
}

} // namespace tamri
