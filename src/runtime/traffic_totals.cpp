#include "runtime/traffic_totals.h"

#include <array>
#include <cmath>

#include "common/clock.h"
#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "runtime/control_api.h"

namespace tamri {

namespace {

// A non-negative count: an integer as it is, a number or a finite decimal text by its whole
// part (saturated). Negative values and anything else are not usable.
std::optional<std::uint64_t> usable_total(const json* value) {
    if (value != nullptr && value->is_string()) {
        const auto number = parse_decimal_number(trim_ws(value->get_ref<const std::string&>()));
        if (!number || !std::isfinite(*number)) {
            return std::nullopt;
        }
    }
    return to_non_negative_u64(value);
}

} // namespace

void reset_traffic_snapshot(BridgeState& state) {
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
    return TrafficSnapshot{guard->upload_total_bytes, guard->download_total_bytes, ts};
}

json traffic_snapshot_value(const TrafficSnapshot& snapshot) {
    return json{{"downloadTotalBytes", snapshot.download_total_bytes},
                {"ts", snapshot.ts_ms},
                {"uploadTotalBytes", snapshot.upload_total_bytes}};
}

std::uint64_t pick_traffic_total_bytes(const json& reply, std::string_view direction) {
    const bool upload = direction == "upload";
    const char* camel = upload ? "uploadTotal" : "downloadTotal";
    const char* snake = upload ? "upload_total" : "download_total";
    const char* short_name = upload ? "up" : "down";
    const char* plain = upload ? "upload" : "download";
    const json* traffic = json_member(reply, "traffic");
    const json* nested = traffic != nullptr && traffic->is_object() ? traffic : nullptr;
    const auto member = [](const json* object, const char* key) -> const json* {
        return object != nullptr ? json_member(*object, key) : nullptr;
    };
    const std::array<const json*, 8> candidates = {
        member(&reply, camel),      member(&reply, snake), member(nested, camel),      member(nested, snake),
        member(&reply, short_name), member(&reply, plain), member(nested, short_name), member(nested, plain),
    };
    for (const json* candidate : candidates) {
        if (auto total = usable_total(candidate)) {
            return *total;
        }
    }
    return 0;
}

Result<json> get_traffic_snapshot(App& app, const std::shared_ptr<HttpClient>& http) {
    const std::uint64_t ts = now_ms();
    if (!app.state.runtime_active.load()) {
        return traffic_snapshot_value(TrafficSnapshot{0, 0, ts});
    }
    auto reply = fetch_control_endpoint(app, http, "GET", "/connections", ControlTarget::path, std::nullopt,
                                        k_control_traffic_timeout_ms);
    if (!reply || reply->status < 200 || reply->status > 299) {
        return traffic_snapshot_value(last_traffic_snapshot(app.state, ts));
    }
    auto parsed = parse_json(reply->body);
    const json object = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
    return traffic_snapshot_value(cache_traffic_snapshot(app.state,
                                                         pick_traffic_total_bytes(object, "upload"),
                                                         pick_traffic_total_bytes(object, "download"), ts));
}

} // namespace tamri
