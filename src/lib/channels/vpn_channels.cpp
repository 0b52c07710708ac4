/*
 * Checks the payloads of the page's VPN and latency requests, then hands each request to its
 * runtime operation and returns that result unchanged. Start and toggle share one profile check,
 * which rejects a missing, non-string or blank id before any runtime work begins. The other
 * channels pass the call's app, HTTP client and payload straight through.
 */
#include "lib/channels/vpn_channels.h"

#include <string>

#include "common/text.h"
#include "lib/kernel/payload.h"
#include "runtime/latency.h"
#include "runtime/runtime_operation.h"
#include "runtime/traffic_totals.h"

namespace tamri {

namespace {

// "profileId": a string whose trimmed text is not empty.
Result<std::string> required_profile_id(const json& payload) {
    const json* field = payload_field(payload, "profileId");
    // An id that is a number or null fails here with the same validation error as an absent one.
    if (field == nullptr || !field->is_string() || is_blank(field->get<std::string>())) {
        return fail(validation_error("profileId is required"));
    }
    // The id is returned trimmed, so " p1 " reaches the runtime as "p1".
    return trim_ws(field->get<std::string>());
}

} // namespace

Result<json> vpn_start_channel(CallContext& call) {
    // TRY returns the validation error before start_vpn_runtime is called, so a bad payload never
    // touches the runtime.
    auto profile = TRY(required_profile_id(call.payload));
    return start_vpn_runtime(call.app, call.http, profile);
}

Result<json> vpn_toggle_channel(CallContext& call) {
    auto profile = TRY(required_profile_id(call.payload));
    return toggle_vpn_runtime(call.app, call.http, profile);
}

Result<json> vpn_stop_channel(CallContext& call) {
    return stop_vpn_runtime(call.app, call.http);
}

Result<json> vpn_status_channel(CallContext& call) {
    return sync_vpn_runtime_status(call.app, call.http);
}

Result<json> vpn_traffic_channel(CallContext& call) {
    return get_traffic_snapshot(call.app, call.http);
}

Result<json> latency_test_channel(CallContext& call) {
    return test_node_latency(call.app, call.payload, call.http);
}

} // namespace tamri
