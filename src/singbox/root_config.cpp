#include "singbox/root_config.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "singbox/outbounds.h"
#include "singbox/transports.h"

namespace tamri {

namespace {

// The allow-list. An object lists its members; a one-entry array describes every entry of an
// array; a text names a value's type: "string", "boolean", "integer", or "strings" (a string or
// an array of strings, as sing-box reads lists). Outbounds share one list for every type: none
// of its members names a file whatever the type. The node protocols' own members come from
// their rows (outbounds.h); those below are every node outbound's and the templates' groups'.
constexpr std::string_view k_allowed_shape = R"({
  "log": {"level": "string", "timestamp": "boolean"},
  "dns": {
    "servers": [{
      "type": "string", "tag": "string", "server": "string", "server_port": "integer",
      "detour": "string", "domain_resolver": "string",
      "tls": {"enabled": "boolean", "server_name": "string"}
    }],
    "rules": [{"rule_set": "strings", "server": "string"}],
    "final": "string",
    "strategy": "string"
  },
  "inbounds": [{
    "type": "string", "tag": "string", "address": "strings", "mtu": "integer",
    "auto_route": "boolean", "strict_route": "boolean", "stack": "string",
    "interface_name": "string", "listen": "string", "listen_port": "integer"
  }],
  "outbounds": [{
    "type": "string", "tag": "string", "server": "string", "server_port": "integer",
    "domain_resolver": "string",
    "outbounds": "strings", "default": "string", "url": "string", "interval": "string",
    "tolerance": "integer", "interrupt_exist_connections": "boolean"
  }],
  "route": {
    "rules": [{
      "action": "string", "protocol": "strings", "ip_is_private": "boolean",
      "rule_set": "strings", "outbound": "string"
    }],
    "rule_set": [{
      "tag": "string", "type": "string",
      "rules": [{"domain_suffix": "strings", "ip_cidr": "strings"}]
    }],
    "final": "string",
    "default_domain_resolver": "string",
    "auto_detect_interface": "boolean"
  },
  "experimental": {
    "cache_file": {"enabled": "boolean", "path": "string"},
    "clash_api": {"external_controller": "string", "secret": "string", "default_mode": "string"}
  }
})";

const json& allowed_shape() {
    static const json shape = [] {
        json built = *parse_json(k_allowed_shape);
        json& outbound = built["outbounds"][0];
        for (const NodeProtocol& protocol : node_protocols()) {
            outbound.merge_patch(*parse_json(protocol.allowed_members));
            if (protocol.transport) {
                outbound.merge_patch(*parse_json(k_transport_allowed_members));
            }
        }
        return built;
    }();
    return shape;
}

bool fits_type(const json& value, const std::string& type) {
    if (type == "string") {
        return value.is_string();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "integer") {
        return is_json_integer(value);
    }
    if (type == "strings") {
        if (value.is_string()) {
            return true;
        }
        if (!value.is_array()) {
            return false;
        }
        for (const auto& entry : value) {
            if (!entry.is_string()) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Keeps what `shape` allows of `value`; false when the value itself is not of the shape's kind
// (its parent then drops it).
bool keep_allowed(json& value, const json& shape, const std::string& place,
                  std::vector<DroppedMember>& dropped) {
    if (shape.is_string()) {
        return fits_type(value, shape.get_ref<const std::string&>());
    }
    if (shape.is_array()) {
        if (!value.is_array()) {
            return false;
        }
        json kept = json::array();
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string entry_place = place + "[" + std::to_string(i) + "]";
            if (keep_allowed(value[i], shape.front(), entry_place, dropped)) {
                kept.push_back(std::move(value[i]));
            } else {
                dropped.push_back({entry_place, k_dropped_wrong_type});
            }
        }
        value = std::move(kept);
        return true;
    }
    if (!value.is_object()) {
        return false;
    }
    json kept = json::object();
    for (auto& [key, member] : value.items()) {
        const std::string member_place = place.empty() ? key : place + "." + key;
        const auto allowed = shape.find(key);
        if (allowed == shape.end()) {
            dropped.push_back({member_place, k_dropped_not_allowed});
        } else if (keep_allowed(member, *allowed, member_place, dropped)) {
            kept[key] = std::move(member);
        } else {
            dropped.push_back({member_place, k_dropped_wrong_type});
        }
    }
    value = std::move(kept);
    return true;
}

// The outbound types the region templates use; the renderer's are its node protocols. Any
// other type would be a program of its own that root starts: sing-box runs "tor" by the name
// found on the search path, and "ssh" reaches wherever the template says.
constexpr std::string_view k_template_outbound_types[] = {"selector", "urltest", "direct", "block", "dns"};

bool is_allowed_outbound_type(const std::string& type) {
    return find_node_protocol(type) != nullptr ||
           std::find(std::begin(k_template_outbound_types), std::end(k_template_outbound_types), type) !=
               std::end(k_template_outbound_types);
}

bool is_loopback_listen(const json& inbound) {
    const auto listen = inbound.find("listen");
    if (listen == inbound.end()) {
        // Only the TUN has no listening socket; any other inbound without an address listens
        // wherever sing-box's default puts it.
        const auto type = inbound.find("type");
        return type != inbound.end() && *type == "tun";
    }
    return *listen == "127.0.0.1" || *listen == "::1";
}

// Keeps the entries of `document[key]` that `keep` accepts; the others are dropped with the
// reason `why` gives.
template <class Keep, class Why>
void keep_entries(json& document, const char* key, Keep keep, Why why, std::vector<DroppedMember>& dropped) {
    const auto list = document.find(key);
    if (list == document.end()) {
        return;
    }
    json kept = json::array();
    for (std::size_t i = 0; i < list->size(); ++i) {
        json& entry = (*list)[i];
        if (keep(entry)) {
            kept.push_back(std::move(entry));
        } else {
            dropped.push_back({std::string(key) + "[" + std::to_string(i) + "]", why(entry)});
        }
    }
    *list = std::move(kept);
}

std::string type_of(const json& entry) {
    const auto type = entry.find("type");
    return type != entry.end() && type->is_string() ? type->get<std::string>() : std::string();
}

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

void keep_loopback_only(json& document, std::vector<DroppedMember>& dropped) {
    keep_entries(
        document, "outbounds",
        [](const json& outbound) { return is_allowed_outbound_type(type_of(outbound)); },
        [](const json& outbound) {
            return "outbound type \"" + single_line(type_of(outbound)) + "\" is not allowed";
        },
        dropped);
    keep_entries(
        document, "inbounds", is_loopback_listen,
        [](const json&) { return std::string(k_dropped_not_loopback); }, dropped);
    const auto experimental = document.find("experimental");
    if (experimental == document.end()) {
        return;
    }
    const auto clash_api = experimental->find("clash_api");
    if (clash_api == experimental->end()) {
        return;
    }
    const auto controller = clash_api->find("external_controller");
    if (controller != clash_api->end() && !is_loopback_controller(controller->get<std::string>())) {
        clash_api->erase(controller);
        dropped.push_back({"experimental.clash_api.external_controller", k_dropped_not_loopback});
    }
}

} // namespace

std::vector<DroppedMember> keep_allowed_members(json& document) {
    std::vector<DroppedMember> dropped;
    if (!keep_allowed(document, allowed_shape(), "", dropped)) {
        document = json::object();
    }
    keep_loopback_only(document, dropped);
    return dropped;
}

void log_dropped_members(const std::vector<DroppedMember>& dropped) {
    for (const auto& member : dropped) {
        singbox_logger()->warn("[sing-box] Left {} out of the privileged runtime's configuration: {}",
                               single_line(member.key), member.reason);
    }
}

} // namespace tamri
