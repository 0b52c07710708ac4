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
// (traffic_snapshot.h) as the fallback. Any thread.
namespace tamri {

using json = nlohmann::json;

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
