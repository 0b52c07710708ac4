#pragma once

#include "common/error.h"
#include "lib/channels/dispatch.h"

// The page's "vpn:" channels and the latency test: the argument checks in front of the runtime
// operations. Handlers run on the request's own task thread and block it for the operation.
namespace tamri {

// "vpn:start" and "vpn:toggle": "profileId" must be a string whose trimmed text is not empty.
Result<json> vpn_start_channel(CallContext& call);
Result<json> vpn_toggle_channel(CallContext& call);
// "vpn:stop", "vpn:getStatus", "vpn:getTraffic": no payload.
Result<json> vpn_stop_channel(CallContext& call);
Result<json> vpn_status_channel(CallContext& call);
Result<json> vpn_traffic_channel(CallContext& call);

// "nodeLatency:test": "nodeIds", whatever it holds, goes to the latency test.
Result<json> latency_test_channel(CallContext& call);

} // namespace tamri
