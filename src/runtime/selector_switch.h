#pragma once

#include <array>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "account/settings.h"
#include "common/error.h"
#include "common/http_client.h"
#include "lib/app.h"

// Switching the four selectors of a running sing-box ("selectorMain", "selectorOther",
// "selectorAD", "selectorPrivacy") to the user's current mode, node and blocking choices,
// without a restart. The plan and node come from the same rule the renderer used
// (choose_plan_and_node), so a switch never names another plan than the running
// configuration. No lock is held while the store is read or sing-box is asked; applies may
// overlap, and for each selector the switch sing-box handles last wins. Task threads only.
// The bridge and tray entries are declared in lib/vpn_services.h.
namespace tamri {

using json = nlohmann::json;

struct SelectorTarget {
    std::string selector_tag;
    std::string outbound_tag;

    bool operator==(const SelectorTarget&) const = default;
};

using SelectorTargets = std::array<SelectorTarget, 4>;

// The four targets, always in the order main, other, ad-block, privacy. Pure.
SelectorTargets resolve_runtime_selector_targets(const json& login_data, const Settings& settings,
                                                 const UserSelection& selection);

// PUT "/proxies/<selector>" {"name": outbound} within 2500 ms. A transport failure keeps its
// code and message with {"details","outboundTag","selectorTag"}; a status outside 200-299 is
// "SINGBOX_SELECTOR_RESPONSE_ERROR" {"body","outboundTag","selectorTag","status"}.
VoidResult select_outbound(const App& app, const std::shared_ptr<HttpClient>& http,
                           const std::string& selector_tag, const std::string& outbound_tag);

} // namespace tamri
