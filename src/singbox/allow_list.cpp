#include "singbox/allow_list.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "common/json_util.h"
#include "common/logging.h"
#include "common/text.h"
#include "singbox/outbounds.h"
#include "singbox/transports.h"

namespace tamri {

namespace {

// The allow-list. An object lists its members; a one-entry array describes every entry of a
// list, and an entry with any member that does not fit is left out whole; a text names a
// value's type: "string", "boolean", "integer", "strings" (a string or an array of strings, as
// sing-box reads lists), "integers" (likewise for numbers), "names" (strings or numbers: a DNS
// query type), or "@NAME", a rule shape of `rule_shape`, which a logical rule nests. Outbounds
// share one list for every type: none of its members names a file whatever the type. The node
// protocols' own members come from their rows (outbounds.h); those below are every node
// outbound's and the templates' groups'.
constexpr std::string_view k_allowed_shape = R"({
  "log": {"level": "string", "timestamp": "boolean"},
  "dns": {
    "servers": [{
      "type": "string", "tag": "string", "server": "string", "server_port": "integer",
      "path": "string", "detour": "string", "domain_resolver": "string",
      "tls": {"enabled": "boolean", "server_name": "string", "alpn": "strings"},
      "inet4_range": "string", "inet6_range": "string",
      "address": "string", "address_resolver": "string", "address_strategy": "string",
      "strategy": "string"
    }],
    "rules": ["@dns"],
    "final": "string",
    "strategy": "string",
    "disable_cache": "boolean",
    "disable_expire": "boolean",
    "independent_cache": "boolean",
    "cache_capacity": "integer",
    "reverse_mapping": "boolean"
  },
  "inbounds": [{
    "type": "string", "tag": "string", "address": "strings", "mtu": "integer",
    "auto_route": "boolean", "strict_route": "boolean", "stack": "string",
    "interface_name": "string", "iproute2_table_index": "integer", "iproute2_rule_index": "integer",
    "endpoint_independent_nat": "boolean", "udp_timeout": "string",
    "sniff": "boolean", "sniff_override_destination": "boolean", "sniff_timeout": "string",
    "listen": "string", "listen_port": "integer"
  }],
  "outbounds": [{
    "type": "string", "tag": "string", "server": "string", "server_port": "integer",
    "domain_resolver": "string",
    "outbounds": "strings", "default": "string", "url": "string", "interval": "string",
    "tolerance": "integer", "idle_timeout": "string", "interrupt_exist_connections": "boolean"
  }],
  "route": {
    "rules": ["@route"],
    "rule_set": [{
      "tag": "string", "type": "string", "format": "string",
      "rules": ["@headless"],
      "url": "string", "download_detour": "string", "update_interval": "string"
    }],
    "final": "string",
    "default_domain_resolver": "string",
    "auto_detect_interface": "boolean"
  },
  "experimental": {
    "cache_file": {"enabled": "boolean"},
    "clash_api": {"external_controller": "string", "secret": "string", "default_mode": "string"}
  }
})";

// The matchers of a rule set's rules; route and DNS rules add theirs and their actions'
// members. None names a file or a program (no process or package matcher).
constexpr std::string_view k_headless_rule_shape = R"({
  "type": "string", "mode": "string", "invert": "boolean",
  "query_type": "names", "network": "strings",
  "domain": "strings", "domain_suffix": "strings", "domain_keyword": "strings", "domain_regex": "strings",
  "source_ip_cidr": "strings", "ip_cidr": "strings",
  "source_port": "integers", "source_port_range": "strings", "port": "integers", "port_range": "strings",
  "network_type": "strings", "network_is_expensive": "boolean", "network_is_constrained": "boolean",
  "wifi_ssid": "strings", "wifi_bssid": "strings"
})";

constexpr std::string_view k_matched_rule_shape = R"({
  "inbound": "strings", "ip_version": "integer", "auth_user": "strings", "protocol": "strings",
  "client": "strings", "source_ip_is_private": "boolean", "ip_is_private": "boolean",
  "clash_mode": "string", "rule_set": "strings", "rule_set_ip_cidr_match_source": "boolean",
  "action": "string"
})";

constexpr std::string_view k_route_rule_shape = R"({
  "outbound": "string", "sniffer": "strings", "timeout": "string", "strategy": "string",
  "server": "string", "method": "string", "no_drop": "boolean", "rules": ["@route"]
})";

constexpr std::string_view k_dns_rule_shape = R"({
  "outbound": "strings", "server": "string", "strategy": "string", "disable_cache": "boolean",
  "rewrite_ttl": "integer", "client_subnet": "string", "ip_accept_any": "boolean",
  "rule_set_ip_cidr_accept_empty": "boolean", "rules": ["@dns"]
})";

struct Shapes {
    json document;
    json headless;
    json route;
    json dns;
};

json merged(std::initializer_list<std::string_view> parts) {
    json built = json::object();
    for (const std::string_view part : parts) {
        built.merge_patch(*parse_json(part));
    }
    return built;
}

json document_shape() {
    json built = *parse_json(k_allowed_shape);
    json& outbound = built["outbounds"][0];
    for (const NodeProtocol& protocol : node_protocols()) {
        outbound.merge_patch(*parse_json(protocol.allowed_members));
        if (protocol.transport) {
            outbound.merge_patch(*parse_json(k_transport_allowed_members));
        }
    }
    return built;
}

const Shapes& template_shapes() {
    static const Shapes shapes{
        document_shape(),
        merged({k_headless_rule_shape, R"({"rules": ["@headless"]})"}),
        merged({k_headless_rule_shape, k_matched_rule_shape, k_route_rule_shape}),
        merged({k_headless_rule_shape, k_matched_rule_shape, k_dns_rule_shape}),
    };
    return shapes;
}

// A rendered configuration also holds the cache file's path that the renderer wrote.
const Shapes& rendered_shapes() {
    static const Shapes shapes = [] {
        Shapes built = template_shapes();
        built.document["experimental"]["cache_file"]["path"] = "string";
        return built;
    }();
    return shapes;
}

const json& rule_shape(const Shapes& shapes, std::string_view name) {
    if (name == "@route") {
        return shapes.route;
    }
    return name == "@dns" ? shapes.dns : shapes.headless;
}

template <class Fits> bool one_or_list(const json& value, Fits fits) {
    if (!value.is_array()) {
        return fits(value);
    }
    return std::all_of(value.begin(), value.end(), fits);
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
        return one_or_list(value, [](const json& entry) { return entry.is_string(); });
    }
    if (type == "integers") {
        return one_or_list(value, [](const json& entry) { return is_json_integer(entry); });
    }
    if (type == "names") {
        return one_or_list(value,
                           [](const json& entry) { return entry.is_string() || is_json_integer(entry); });
    }
    return false;
}

// The first member of an entry that the shape does not keep, by its place in the entry.
struct Misfit {
    std::string place;
    const char* reason;
};

std::string joined(const std::string& place, const std::string& key) {
    return place.empty() ? key : place + "." + key;
}

std::optional<Misfit> first_misfit(const json& value, const json& shape, const Shapes& shapes,
                                   const std::string& place) {
    if (shape.is_string()) {
        const std::string& type = shape.get_ref<const std::string&>();
        if (type.starts_with('@')) {
            return first_misfit(value, rule_shape(shapes, type), shapes, place);
        }
        return fits_type(value, type) ? std::nullopt : std::optional<Misfit>({place, k_dropped_wrong_type});
    }
    if (shape.is_array()) {
        if (!value.is_array()) {
            return Misfit{place, k_dropped_wrong_type};
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto misfit =
                    first_misfit(value[i], shape.front(), shapes, place + "[" + std::to_string(i) + "]")) {
                return misfit;
            }
        }
        return std::nullopt;
    }
    if (!value.is_object()) {
        return Misfit{place, k_dropped_wrong_type};
    }
    for (const auto& [key, member] : value.items()) {
        const auto allowed = shape.find(key);
        if (allowed == shape.end()) {
            return Misfit{joined(place, key), k_dropped_not_allowed};
        }
        if (auto misfit = first_misfit(member, *allowed, shapes, joined(place, key))) {
            return misfit;
        }
    }
    return std::nullopt;
}

std::string type_of(const json& entry) {
    const json* type = json_member(entry, "type");
    return type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
}

std::optional<std::string> tag_of(const json& entry) {
    const json* tag = json_member(entry, "tag");
    return tag != nullptr && tag->is_string() ? std::optional(tag->get<std::string>()) : std::nullopt;
}

// The outbound types the region templates use; the renderer's are its node protocols. Any
// other type would be a program of its own that sing-box starts: it runs "tor" by the name
// found on the search path, and "ssh" reaches wherever the template says.
constexpr std::string_view k_template_outbound_types[] = {"selector", "urltest", "direct", "block", "dns"};

// DNS servers that are dialled or answer by themselves; "hosts" reads a file, and "dhcp",
// "resolved" and "tailscale" reach an interface or a service of the machine.
constexpr std::string_view k_dns_server_types[] = {"local", "udp",  "tcp", "tls",
                                                   "https", "quic", "h3",  "fakeip"};

// Rule sets written in the template or fetched from a URL; "local" reads a file.
constexpr std::string_view k_rule_set_types[] = {"inline", "remote"};

template <std::size_t N> bool listed(const std::string_view (&list)[N], const std::string& value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool is_loopback_listen(const json& inbound) {
    const json* listen = json_member(inbound, "listen");
    if (listen == nullptr) {
        // Only the TUN has no listening socket (its type read as the platforms' rules read it);
        // any other inbound without an address listens wherever sing-box's default puts it.
        return ascii_lower(trim_ws(type_of(inbound))) == "tun";
    }
    return *listen == "127.0.0.1" || *listen == "::1";
}

// Why an entry of the list at `place` is left out for what it is rather than for a member;
// none when it may stay.
std::optional<std::string> refused_kind(const std::string& place, const json& entry) {
    const std::string type = type_of(entry);
    if (place == "outbounds" && find_node_protocol(type) == nullptr &&
        !listed(k_template_outbound_types, type)) {
        return "outbound type \"" + single_line(type) + "\" is not allowed";
    }
    if (place == "inbounds" && !is_loopback_listen(entry)) {
        return std::string(k_dropped_not_loopback);
    }
    // A server of the older form names its kind in "address" instead.
    if (place == "dns.servers" && (entry.contains("type") || !entry.contains("address")) &&
        !listed(k_dns_server_types, type)) {
        return "DNS server type \"" + single_line(type) + "\" is not allowed";
    }
    if (place == "route.rule_set" && !listed(k_rule_set_types, type)) {
        return "rule set type \"" + single_line(type) + "\" is not allowed";
    }
    return std::nullopt;
}

// The tags of the entries left out, by the list that held them.
struct DroppedTags {
    std::set<std::string, std::less<>> outbounds;
    std::set<std::string, std::less<>> inbounds;
    std::set<std::string, std::less<>> servers;
    std::set<std::string, std::less<>> rule_sets;

    std::set<std::string, std::less<>>* of(std::string_view place) {
        if (place == "outbounds") {
            return &outbounds;
        }
        if (place == "inbounds") {
            return &inbounds;
        }
        if (place == "dns.servers") {
            return &servers;
        }
        return place == "route.rule_set" ? &rule_sets : nullptr;
    }
};

std::string entry_key(const std::string& place, std::size_t index, const json& entry) {
    std::string key = place + "[" + std::to_string(index) + "]";
    if (const auto tag = tag_of(entry)) {
        key += " \"" + single_line(*tag) + "\"";
    }
    return key;
}

// Keeps the entries of `list` that `keep` accepts (it gives the reason of one it refuses);
// those left out are named in `dropped`, and their tags kept in `tags`.
template <class Refusal>
void keep_entries(json& list, const std::string& place, Refusal refusal, DroppedTags& tags,
                  std::vector<DroppedMember>& dropped) {
    json kept = json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        json& entry = list[i];
        if (std::optional<std::string> why = refusal(entry)) {
            dropped.push_back({entry_key(place, i, entry), std::move(*why)});
            if (auto* names = tags.of(place); names != nullptr && tag_of(entry)) {
                names->insert(*tag_of(entry));
            }
        } else {
            kept.push_back(std::move(entry));
        }
    }
    list = std::move(kept);
}

// Keeps what `shape` allows of the object `value`, member by member; lists keep their entries
// that fit whole.
void keep_allowed(json& value, const json& shape, const Shapes& shapes, const std::string& place,
                  DroppedTags& tags, std::vector<DroppedMember>& dropped) {
    json kept = json::object();
    for (auto& [key, member] : value.items()) {
        const std::string member_place = joined(place, key);
        const auto allowed = shape.find(key);
        if (allowed == shape.end()) {
            dropped.push_back({member_place, k_dropped_not_allowed});
            continue;
        }
        if (allowed->is_array() && member.is_array()) {
            const json& entry_shape = allowed->front();
            keep_entries(
                member, member_place,
                [&](const json& entry) -> std::optional<std::string> {
                    if (auto misfit = first_misfit(entry, entry_shape, shapes, "")) {
                        return misfit->place.empty() ? std::string(misfit->reason)
                                                     : misfit->place + ": " + misfit->reason;
                    }
                    return refused_kind(member_place, entry);
                },
                tags, dropped);
        } else if (allowed->is_object() && member.is_object()) {
            keep_allowed(member, *allowed, shapes, member_place, tags, dropped);
        } else if (!allowed->is_string() || !fits_type(member, allowed->get_ref<const std::string&>())) {
            dropped.push_back({member_place, k_dropped_wrong_type});
            continue;
        }
        kept[key] = std::move(member);
    }
    value = std::move(kept);
}

bool names_one_of(const json& entry, std::string_view key, const std::set<std::string, std::less<>>& tags) {
    const json* value = json_member(entry, key);
    if (value == nullptr || tags.empty()) {
        return false;
    }
    return !one_or_list(*value, [&](const json& name) {
        return !name.is_string() || !tags.contains(name.get_ref<const std::string&>());
    });
}

using TagNames = std::set<std::string, std::less<>>;

// The members by which an entry of each list names an entry of another.
struct Naming {
    std::string_view key;
    const TagNames DroppedTags::*names;
};

constexpr Naming k_rule_naming[] = {{"outbound", &DroppedTags::outbounds},
                                    {"server", &DroppedTags::servers},
                                    {"rule_set", &DroppedTags::rule_sets},
                                    {"inbound", &DroppedTags::inbounds}};
constexpr Naming k_server_naming[] = {{"detour", &DroppedTags::outbounds},
                                      {"domain_resolver", &DroppedTags::servers},
                                      {"address_resolver", &DroppedTags::servers}};
constexpr Naming k_rule_set_naming[] = {{"download_detour", &DroppedTags::outbounds}};
constexpr Naming k_outbound_naming[] = {{"domain_resolver", &DroppedTags::servers}};

// The tag among `tags` that an entry names (a rule also by a rule it nests), or none.
std::optional<std::string> named_tag(const json& entry, std::span<const Naming> naming,
                                     const DroppedTags& tags) {
    for (const Naming& by : naming) {
        const TagNames& names = tags.*by.names;
        const json* value = json_member(entry, by.key);
        if (value == nullptr || names.empty()) {
            continue;
        }
        for (const json& name : value->is_array() ? *value : json::array({*value})) {
            if (name.is_string() && names.contains(name.get_ref<const std::string&>())) {
                return name.get<std::string>();
            }
        }
    }
    if (naming.data() == k_rule_naming) {
        if (const json* nested = json_member(entry, "rules"); nested != nullptr && nested->is_array()) {
            for (const json& rule : *nested) {
                if (auto tag = named_tag(rule, naming, tags)) {
                    return tag;
                }
            }
        }
    }
    return std::nullopt;
}

json* list_at(json& document, std::string_view section, std::string_view key) {
    json* parent = &document;
    if (!section.empty()) {
        const auto found = document.find(std::string(section));
        parent = found == document.end() ? nullptr : &*found;
    }
    if (parent == nullptr || !parent->is_object()) {
        return nullptr;
    }
    const auto it = parent->find(std::string(key));
    return it == parent->end() || !it->is_array() ? nullptr : &*it;
}

void drop_member_naming(json& document, std::string_view section, std::string_view key,
                        const std::set<std::string, std::less<>>& tags, std::vector<DroppedMember>& dropped) {
    const auto parent = document.find(std::string(section));
    if (parent == document.end() || !parent->is_object() || !names_one_of(*parent, key, tags)) {
        return;
    }
    dropped.push_back(
        {std::string(section) + "." + std::string(key),
         "it names \"" + single_line(parent->at(key).get<std::string>()) + "\", which was left out"});
    parent->erase(std::string(key));
}

// Entries that name an entry left out follow it, until none does; a group loses the member.
void drop_followers(json& document, DroppedTags& tags, std::vector<DroppedMember>& dropped) {
    struct List {
        std::string_view section;
        std::string_view key;
        std::span<const Naming> naming;
    };
    static constexpr List k_lists[] = {{"dns", "servers", k_server_naming},
                                       {"route", "rule_set", k_rule_set_naming},
                                       {"dns", "rules", k_rule_naming},
                                       {"route", "rules", k_rule_naming},
                                       {"", "outbounds", k_outbound_naming}};
    for (std::size_t before = std::size_t(-1); before != dropped.size();) {
        before = dropped.size();
        for (const List& at : k_lists) {
            json* list = list_at(document, at.section, at.key);
            if (list == nullptr) {
                continue;
            }
            keep_entries(
                *list, joined(std::string(at.section), std::string(at.key)),
                [&](const json& entry) -> std::optional<std::string> {
                    if (auto tag = named_tag(entry, at.naming, tags)) {
                        return "it names \"" + single_line(*tag) + "\", which was left out";
                    }
                    return std::nullopt;
                },
                tags, dropped);
        }
    }
    if (json* outbounds = list_at(document, "", "outbounds");
        outbounds != nullptr && !tags.outbounds.empty()) {
        for (json& outbound : *outbounds) {
            if (!outbound.is_object()) {
                continue;
            }
            if (const auto members = outbound.find("outbounds");
                members != outbound.end() && members->is_array()) {
                json kept = json::array();
                for (json& name : *members) {
                    if (!name.is_string() || !tags.outbounds.contains(name.get_ref<const std::string&>())) {
                        kept.push_back(std::move(name));
                    }
                }
                *members = std::move(kept);
            }
            if (const json* chosen = json_member(outbound, "default");
                chosen != nullptr && chosen->is_string() &&
                tags.outbounds.contains(chosen->get_ref<const std::string&>())) {
                outbound.erase("default");
            }
        }
    }
    drop_member_naming(document, "route", "final", tags.outbounds, dropped);
    drop_member_naming(document, "route", "default_domain_resolver", tags.servers, dropped);
    drop_member_naming(document, "dns", "final", tags.servers, dropped);
}

std::vector<DroppedMember> keep_allowed_with(json& document, const Shapes& shapes) {
    std::vector<DroppedMember> dropped;
    if (!document.is_object()) {
        document = json::object();
        return dropped;
    }
    DroppedTags tags;
    keep_allowed(document, shapes.document, shapes, "", tags, dropped);
    drop_followers(document, tags, dropped);
    return dropped;
}

} // namespace

std::vector<DroppedMember> keep_allowed_template_members(json& document) {
    return keep_allowed_with(document, template_shapes());
}

std::vector<DroppedMember> keep_allowed_rendered_members(json& document) {
    return keep_allowed_with(document, rendered_shapes());
}

void log_dropped_members(const std::vector<DroppedMember>& dropped) {
    for (const auto& member : dropped) {
        singbox_logger()->warn("[sing-box] Left {} out of the configuration: {}", single_line(member.key),
                               member.reason);
    }
}

} // namespace tamri
