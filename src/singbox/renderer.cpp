#include "singbox/renderer.h"

#include <algorithm>

#include "common/json_util.h"
#include "common/phase_trace.h"
#include "common/text.h"
#include "common/unicode_case.h"
#include "common/value_helpers.h"
#include "singbox/config_text.h"
#include "singbox/dns_detours.h"
#include "singbox/node_values.h"
#include "singbox/outbound_list.h"
#include "singbox/plan_choice.h"
#include "singbox/secure_dns.h"
#include "singbox/tun_identity.h"

namespace tamri {

namespace {

constexpr const char* k_template_invalid = "SINGBOX_TEMPLATE_INVALID";

bool is_non_blank_string(const json& object, std::string_view key) {
    return get_string_value(object, key).has_value();
}

bool is_boolean_member(const json& object, std::string_view key) {
    const json* value = json_member(object, key);
    return value != nullptr && value->is_boolean();
}

// The IPv6 address given to a TUN inbound that has none: a private /126, like the IPv4 /30s
// of the templates.
constexpr const char* k_tun_ipv6_address = "fdfe:dcba:9876::1/126";

bool is_ipv6_address(const json& address) {
    return address.is_string() && address.get_ref<const std::string&>().find(':') != std::string::npos;
}

// A TUN inbound without an IPv6 address gets no IPv6 routes, so IPv6 would keep the machine's
// own routes beside the tunnel; with one, IPv6 goes through the node or fails. An "address"
// given as one text becomes a list; a missing one is left to sing-box.
void add_tun_ipv6_address(json& inbound) {
    const auto it = inbound.find("address");
    if (it == inbound.end()) {
        return;
    }
    if (it->is_string()) {
        *it = json::array({*it});
    }
    if (!it->is_array()) {
        return;
    }
    const bool has_ipv6 = std::any_of(it->begin(), it->end(), is_ipv6_address);
    if (!has_ipv6) {
        it->push_back(k_tun_ipv6_address);
    }
}

// On a machine whose new links get no IPv6, sing-box fails to set an IPv6 address on its link:
// the template's own are taken out too.
void remove_tun_ipv6_addresses(json& inbound) {
    const auto it = inbound.find("address");
    if (it == inbound.end()) {
        return;
    }
    if (it->is_string()) {
        *it = json::array({*it});
    }
    if (it->is_array()) {
        it->erase(std::remove_if(it->begin(), it->end(), is_ipv6_address), it->end());
    }
}

// The shared TUN settings: routing through the interface, strictly, with the system stack,
// unless the template chose otherwise, and an IPv6 address where the machine gives links IPv6.
void prepare_tun(json& inbound, bool tun_ipv6) {
    if (tun_ipv6) {
        add_tun_ipv6_address(inbound);
    } else {
        remove_tun_ipv6_addresses(inbound);
    }
    if (!is_boolean_member(inbound, "auto_route")) {
        inbound["auto_route"] = true;
    }
    if (!is_boolean_member(inbound, "strict_route")) {
        inbound["strict_route"] = true;
    }
    if (!is_non_blank_string(inbound, "stack")) {
        inbound["stack"] = "system";
    }
}

std::optional<std::string> inbound_type(const json& inbound) {
    const json* type = json_member(inbound, "type");
    if (type == nullptr || !type->is_string()) {
        return std::nullopt;
    }
    return trim_ws(type->get_ref<const std::string&>());
}

json object_inbounds(json& document) {
    json list = json::array();
    const auto it = document.find("inbounds");
    if (it != document.end() && it->is_array()) {
        for (auto& entry : *it) {
            if (entry.is_object()) {
                list.push_back(std::move(entry));
            }
        }
    }
    return list;
}

void set_auto_detect_interface(json& document) {
    auto it = document.find("route");
    if (it == document.end() || !it->is_object()) {
        document["route"] = json::object();
        it = document.find("route");
    }
    (*it)["auto_detect_interface"] = true;
}

// Whether a prepared TUN inbound takes the machine's routes: without "auto_route" nothing is
// routed into the interface, and every connection keeps the machine's own routes.
bool takes_routes(const json& inbound) {
    const json* value = json_member(inbound, "auto_route");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// What the document's TUN inbounds do once prepared.
struct TunInbounds {
    bool found = false;
    bool routing = false;
    bool several = false;
};

// On Linux the link, its route table and its rule index are the client's own: the link watch
// knows the tunnel's link by its name, and a start can tell another tunnel's routing from its
// own. Whatever the template chose is replaced.
void apply_tun_identity(json& inbound) {
    inbound["interface_name"] = k_tun_interface_name;
    inbound["iproute2_table_index"] = k_tun_route_table;
    inbound["iproute2_rule_index"] = k_tun_rule_index;
}

TunInbounds apply_inbounds(json& document, std::string_view platform, bool tun_ipv6) {
    if (platform == k_platform_linux || platform == k_platform_windows) {
        const auto it = document.find("inbounds");
        if (it == document.end() || !it->is_array()) {
            return {};
        }
        TunInbounds tun;
        for (auto& inbound : *it) {
            if (!inbound.is_object() || inbound_type(inbound) != "tun") {
                continue;
            }
            tun.several = tun.several || (tun.found && platform == k_platform_linux);
            tun.found = true;
            if (platform == k_platform_linux) {
                apply_tun_identity(inbound);
            } else if (!is_non_blank_string(inbound, "interface_name")) {
                inbound["interface_name"] = "singbox_tun";
            }
            prepare_tun(inbound, tun_ipv6);
            tun.routing = tun.routing || takes_routes(inbound);
        }
        if (tun.found) {
            document["inbounds"] = object_inbounds(document);
            set_auto_detect_interface(document);
        }
        return tun;
    }
    if (platform == k_platform_macos) {
        json list = object_inbounds(document);
        auto tun = std::find_if(list.begin(), list.end(), [](const json& inbound) {
            const auto type = inbound_type(inbound);
            return type && unicode_lower(*type) == "tun";
        });
        if (tun == list.end()) {
            list.insert(list.begin(), json::object());
            tun = list.begin();
        }
        (*tun)["type"] = "tun";
        if (!is_non_blank_string(*tun, "tag")) {
            (*tun)["tag"] = "tun-in";
        }
        const json* address = json_member(*tun, "address");
        if (address == nullptr || !address->is_array() || address->empty()) {
            (*tun)["address"] = json::array({"172.18.0.1/30"});
        }
        prepare_tun(*tun, tun_ipv6);
        const bool routing = takes_routes(*tun);
        document["inbounds"] = std::move(list);
        set_auto_detect_interface(document);
        return {true, routing};
    }
    return {};
}

// Keeps only the object entries of "dns"."servers", when there is at least one.
void keep_object_dns_servers(json& document) {
    const auto dns = document.find("dns");
    if (dns == document.end() || !dns->is_object()) {
        return;
    }
    const auto servers = dns->find("servers");
    if (servers == dns->end() || !servers->is_array()) {
        return;
    }
    json objects = json::array();
    for (auto& server : *servers) {
        if (server.is_object()) {
            objects.push_back(server);
        }
    }
    if (!objects.empty()) {
        *servers = std::move(objects);
    }
}

json& object_member(json& parent, const char* key) {
    auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) {
        parent[key] = json::object();
        it = parent.find(key);
    }
    return *it;
}

void apply_experimental(json& document, const RenderOptions& options) {
    json& experimental = object_member(document, "experimental");
    json& cache_file = object_member(experimental, "cache_file");
    if (options.platform == k_platform_windows) {
        // The service would write it wherever the user's configuration says; it keeps none.
        cache_file["enabled"] = false;
        cache_file.erase("path");
    } else {
        cache_file["enabled"] = true;
        // Root's sing-box writes it as root: only into root's own folder, never through the
        // user's folders, which the user can turn into links.
        cache_file["path"] = path_to_string(options.platform == k_platform_macos
                                                ? options.macos_privileged_runtime_dir / "cache.db"
                                                : options.app_data_dir / "sing-box" / "cache" / "cache.db");
    }

    json& clash_api = object_member(experimental, "clash_api");
    clash_api["external_controller"] =
        options.control_api_address.value_or(std::string(k_default_control_api_address));
    if (options.control_api_secret) {
        clash_api["secret"] = *options.control_api_secret;
    } else {
        clash_api.erase("secret");
    }
}

// Whether `tag` names an outbound of the template that sends traffic out directly.
bool names_direct_outbound(const json& document, const json& tag) {
    if (!tag.is_string()) {
        return false;
    }
    if (tag == "direct") {
        return true;
    }
    const auto outbounds = document.find("outbounds");
    if (outbounds == document.end() || !outbounds->is_array()) {
        return false;
    }
    return std::any_of(outbounds->begin(), outbounds->end(), [&](const json& outbound) {
        return outbound.is_object() && outbound.value("tag", json()) == tag &&
               outbound.value("type", json()) == "direct";
    });
}

// The mode decides where what no rule matches goes. A template "final" that goes direct becomes
// the other-traffic selector in every mode: it serves "direct" in every mode but global, where
// it serves the node, so a later switch to global on the running tunnel takes that traffic
// through the node too (a mode switch changes only the selectors). Any other "final" is the
// template's, except in global mode, where the main selector takes it. Set before the DNS
// detours, which give the names that follow "final" (the DNS "final" included) a server that
// goes the same way.
void route_unmatched_by_mode(json& document, ConnectionMode mode) {
    const auto route = document.find("route");
    if (route != document.end() && route->is_object() && route->contains("final") &&
        names_direct_outbound(document, (*route)["final"])) {
        (*route)["final"] = k_selector_other;
    } else if (mode == ConnectionMode::global) {
        object_member(document, "route")["final"] = k_selector_main;
    }
}

} // namespace

RunningConfiguration RenderedRuntimeConfig::running_configuration() const {
    RunningConfiguration running;
    running.plan_id = plan_id;
    running.node_tags = node_tags;
    running.node_labels = node_labels;
    running.has_auto = has_auto;
    running.mode_key = mode;
    if (selected_node_built) {
        running.node = selected_node_id;
    }
    running.ad_block = ad_block == "on";
    running.privacy = privacy == "on";
    running.control_secret = control_api_secret;
    return running;
}

const SkippedNode* RenderedRuntimeConfig::selected_node_skip() const {
    if (!selected_node_id || selected_node_built) {
        return nullptr;
    }
    const auto it = std::find_if(skipped_nodes.begin(), skipped_nodes.end(),
                                 [this](const SkippedNode& skip) { return skip.id == selected_node_id; });
    return it == skipped_nodes.end() ? nullptr : &*it;
}

Result<std::optional<RenderedRuntimeConfig>>
render_runtime_config_from_template(const json& login_data, const Settings& settings,
                                    const UserSelection& selection, const json& template_document,
                                    const RenderOptions& options) {
    const std::optional<PlanChoice> choice = choose_plan_and_node(login_data, selection);
    if (!choice) {
        return std::optional<RenderedRuntimeConfig>();
    }
    const json& package = *choice->package;
    if (!template_document.is_object()) {
        return fail(app_error(k_template_invalid, "Template root must be a JSON object"));
    }

    RenderedRuntimeConfig rendered;
    rendered.control_api_secret = options.control_api_secret;
    const std::vector<const json*>& nodes = choice->nodes;
    rendered.node_count = nodes.size();
    rendered.mode = selection.mode_key;
    rendered.selected_node_id = choice->node_id;
    rendered.selected_node_from_selection = choice->node_from_selection;
    rendered.region_key = std::string(to_text(settings.usage_region));
    rendered.ad_block = settings.ad_block_primary_enabled ? "on" : "off";
    rendered.privacy = settings.privacy_protection_enabled ? "on" : "off";
    if (!is_blank(settings.secure_dns)) {
        rendered.secure_dns = trim_ws(settings.secure_dns);
    }

    // The configuration of a privileged runtime goes through the allow-list whole, node
    // outbounds included, so they stay values until then.
    const bool privileged = options.platform == k_platform_macos || options.platform == k_platform_windows;
    json document = template_document;
    // Every platform runs only what the allow-list keeps of the template, before the render adds
    // to it; the privileged ones take the whole configuration through root's list afterwards.
    rendered.dropped_members = keep_allowed_template_members(document);
    const TunInbounds tun = apply_inbounds(document, options.platform, options.tun_ipv6);
    rendered.has_tun_inbound = tun.found;
    rendered.tun_takes_routes = tun.routing;
    // The DNS servers are settled before the node outbounds, which take their resolver from
    // them.
    keep_object_dns_servers(document);
    TRY(apply_secure_dns(document, rendered.secure_dns));
    route_unmatched_by_mode(document, rendered.mode);
    rendered.direct_dns_servers = apply_dns_detours(document);
    rendered.several_tun_inbounds = tun.several;
    RenderedOutbounds outbounds = render_outbounds(
        document, package, nodes,
        OutboundChoices{rendered.mode, rendered.selected_node_id, rendered.selected_node_from_selection,
                        settings.ad_block_primary_enabled, settings.privacy_protection_enabled,
                        options.current_year, options.ss2022_key_material},
        privileged ? NodeOutboundForm::objects : NodeOutboundForm::text);
    rendered.skipped_nodes = std::move(outbounds.skipped_nodes);
    rendered.selector_node = std::move(outbounds.selector_node);
    if (!rendered.selected_node_from_selection && outbounds.selected_node_id) {
        rendered.selected_node_id = std::move(outbounds.selected_node_id);
    }
    rendered.selected_node_built =
        rendered.selected_node_id && std::find(outbounds.node_tags.begin(), outbounds.node_tags.end(),
                                               *rendered.selected_node_id) != outbounds.node_tags.end();
    rendered.node_tags = std::move(outbounds.node_tags);
    rendered.node_labels = std::move(outbounds.node_labels);
    std::sort(rendered.node_tags.begin(), rendered.node_tags.end());
    rendered.has_auto = outbounds.has_auto;
    apply_experimental(document, options);
    if (privileged) {
        std::vector<DroppedMember> dropped = keep_allowed_members(document);
        rendered.dropped_members.insert(rendered.dropped_members.end(), dropped.begin(), dropped.end());
    }

    rendered.config_text = TRY(encode_configuration(std::move(document)));
    rendered.plan_id = choice->plan_id;
    trace_phase("rendered");
    return std::optional<RenderedRuntimeConfig>(std::move(rendered));
}

} // namespace tamri
