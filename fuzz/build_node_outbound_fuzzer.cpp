// Fuzzes the node outbound builders and the secure DNS step with outside data: the input is
// read as JSON text for a node (its "plan" member, when an object, is the plan) and, whole,
// as a secure DNS setting. Whatever the input, nothing may crash, and every outbound given
// must be one that passes the refusal checks and dumps as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_util.h"
#include "singbox/outbounds.h"
#include "singbox/secure_dns.h"

namespace {

constexpr std::string_view k_key_material =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ab";

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamri;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto node = parse_json(text)) {
        const json* plan_member = json_member(*node, "plan");
        const json plan = plan_member != nullptr ? *plan_member : json::object();
        for (const std::int32_t year : {2026, -2147483647 - 1}) {
            const NodeOutboundContext context{year, "dns_udp", year == 2026 ? k_key_material : ""};
            const auto outbound = build_node_outbound(*node, plan, context);
            if (outbound) {
                check(!singbox_refusal_reason(*outbound).has_value());
                check(outbound->at("tag").is_string() && outbound->at("server_port").is_number_integer());
                check(!dump_compact(*outbound).empty());
            } else {
                check(!outbound.error().reason.empty());
            }
        }
        json config = *node;
        const std::string before = dump_compact(config);
        if (!apply_secure_dns(config, std::string("dns-host:853"))) {
            check(dump_compact(config) == before);
        }
    }
    json config = {{"dns", {{"servers", json::array({{{"tag", "local"}}})}}}};
    const std::string before = dump_compact(config);
    if (!apply_secure_dns(config, std::string(text))) {
        check(dump_compact(config) == before);
    }
    return 0;
}
