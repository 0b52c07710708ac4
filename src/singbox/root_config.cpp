/*
 * Filters the configuration a privileged runtime will run: the shared allow-list pass runs first,
 * then a clash_api control address that is not loopback is removed and reported after the
 * allow-list's own drops. A missing "experimental" or "clash_api" member ends the work with only
 * the allow-list's results.
 */
#include "singbox/root_config.h"

#include <algorithm>
#include <string_view>

namespace tamri {

namespace {

// "127.0.0.1:PORT" and nothing else: a controller elsewhere would let the LAN steer root's
// runtime.
bool is_loopback_controller(const std::string& address) {
    constexpr std::string_view host = "127.0.0.1:";
    if (!address.starts_with(host) || address.size() == host.size() || address.size() > host.size() + 5) {
        return false;
    }
    return std::all_of(address.begin() + host.size(), address.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::vector<DroppedMember> keep_allowed_members(json& document) {
    std::vector<DroppedMember> dropped = keep_allowed_rendered_members(document);
    const auto experimental = document.find("experimental");
    if (experimental == document.end()) {
        return dropped;
    }
    const auto clash_api = experimental->find("clash_api");
    if (clash_api == experimental->end()) {
        return dropped;
    }
    const auto controller = clash_api->find("external_controller");
    // The member is erased, not rewritten, so sing-box falls back to running without a controller
    // address.
    if (controller != clash_api->end() && !is_loopback_controller(controller->get<std::string>())) {
        clash_api->erase(controller);
        dropped.push_back({"experimental.clash_api.external_controller", k_dropped_not_loopback});
    }
    return dropped;
}

} // namespace tamri
