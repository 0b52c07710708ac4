#include "singbox/dns_detours.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "common/json_util.h"
#include "common/text.h"
#include "singbox/node_values.h"
#include "singbox/secure_dns.h"

namespace tamri {

namespace {

constexpr std::string_view k_direct = "direct";
constexpr std::string_view k_preferred_resolver = "dns_resolver";

// How a DNS server reaches its upstream.
enum class ServerKind {
    // Dialled like a connection: a detour can carry it.
    dialled,
    // The machine's own resolver or one handed out by DHCP: on the user's network only.
    system_resolver,
    dhcp,
    // Answers by itself (fake IP, hosts, rcode) or through a service; sends nothing of its own.
    internal,
};

// The host part of a legacy server address ("tls://1.1.1.1:853", "https://[::1]/dns-query",
// "8.8.8.8").
std::string_view legacy_address_host(std::string_view address) {
    if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    address = address.substr(0, address.find_first_of("/?#"));
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        return close == std::string_view::npos ? address : address.substr(1, close - 1);
    }
    // One colon is a port; more are an IPv6 address without brackets.
    if (std::count(address.begin(), address.end(), ':') == 1) {
        return address.substr(0, address.find(':'));
    }
    return address;
}

struct ServerFacts {
    ServerKind kind = ServerKind::internal;
    std::string host;
};

ServerFacts server_facts(const json& server) {
    if (const auto type = get_string_value(server, "type")) {
        const std::string lowered = lower_text(*type);
        static const std::set<std::string, std::less<>> dialled = {"udp",   "tcp",  "tls",
                                                                   "https", "quic", "h3"};
        if (dialled.contains(lowered)) {
            return {ServerKind::dialled, get_string_value(server, "server").value_or("")};
        }
        if (lowered == "local") {
            return {ServerKind::system_resolver, {}};
        }
        if (lowered == "dhcp") {
            return {ServerKind::dhcp, {}};
        }
        return {ServerKind::internal, {}};
    }
    const auto address = get_string_value(server, "address");
    if (!address) {
        return {ServerKind::internal, {}};
    }
    const std::string lowered = lower_text(*address);
    if (lowered == "local") {
        return {ServerKind::system_resolver, {}};
    }
    if (lowered.starts_with("dhcp://")) {
        return {ServerKind::dhcp, {}};
    }
    if (lowered == "fakeip" || lowered.starts_with("rcode://")) {
        return {ServerKind::internal, {}};
    }
    return {ServerKind::dialled, std::string(legacy_address_host(*address))};
}

// Addresses that only the user's own network reaches: loopback, private, link-local and
// unspecified ones. A node sees none of them.
bool is_private_address(const std::string& host) {
    std::uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        return bytes[0] == 127 || bytes[0] == 10 || bytes[0] == 0 ||
               (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168) ||
               (bytes[0] == 169 && bytes[1] == 254);
    }
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        const bool zero_head = std::all_of(bytes, bytes + 15, [](std::uint8_t b) { return b == 0; });
        const bool loopback_or_any = zero_head && (bytes[15] == 0 || bytes[15] == 1);
        const bool mapped_v4 = std::all_of(bytes, bytes + 10, [](std::uint8_t b) { return b == 0; }) &&
                               bytes[10] == 0xff && bytes[11] == 0xff;
        if (mapped_v4) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
            return is_private_address(text);
        }
        return loopback_or_any || (bytes[0] & 0xfe) == 0xfc ||
               (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
    }
    return false;
}

bool has_detour(const json& server) {
    return get_string_value(server, "detour").has_value();
}

// Whether node names can be looked up with the server.
bool resolves_names(const json& server) {
    const ServerKind kind = server_facts(server).kind;
    return kind != ServerKind::internal;
}

json* object_member(json& parent, std::string_view key) {
    const auto it = parent.find(key);
    return it == parent.end() || !it->is_object() ? nullptr : &*it;
}

// What the route sends where: the outbound of the first route rule that names a rule set,
// the route's final outbound otherwise, and whether an outbound is a bare direct one.
class RouteOutbounds {
public:
    explicit RouteOutbounds(const json& document) {
        const json* outbounds = json_member(document, "outbounds");
        if (outbounds != nullptr && outbounds->is_array()) {
            for (const auto& outbound : *outbounds) {
                const auto tag = get_string_value(outbound, "tag");
                if (!tag) {
                    continue;
                }
                if (!m_first_outbound) {
                    m_first_outbound = tag;
                }
                if (get_string_value(outbound, "type") == k_direct) {
                    m_direct_tags.insert(*tag);
                }
            }
        }
        const json* route = json_member(document, "route");
        if (route == nullptr) {
            return;
        }
        m_final = get_string_value(*route, "final");
        const json* rules = json_member(*route, "rules");
        if (rules == nullptr || !rules->is_array()) {
            return;
        }
        for (const auto& rule : *rules) {
            const auto outbound = get_string_value(rule, "outbound");
            if (!outbound) {
                continue;
            }
            for (auto& name : rule_set_names(rule)) {
                m_by_rule_set.try_emplace(std::move(name), *outbound);
            }
        }
    }

    // sing-box sends what no rule names to the first outbound when the route has no final.
    std::string final_outbound() const {
        return m_final.value_or(m_first_outbound.value_or(std::string(k_direct)));
    }

    std::string for_rule_set(const std::string& name) const {
        const auto it = m_by_rule_set.find(name);
        return it == m_by_rule_set.end() ? final_outbound() : it->second;
    }

    bool is_direct(const std::string& tag) const { return tag == k_direct || m_direct_tags.contains(tag); }

private:
    std::optional<std::string> m_final;
    std::optional<std::string> m_first_outbound;
    std::set<std::string> m_direct_tags;
    std::map<std::string, std::string> m_by_rule_set;
};

// One place that names a DNS server, and the outbound its queries should follow.
struct ServerUse {
    std::size_t server = 0;
    std::string outbound;
};

// A DNS rule as it will be written: the rule itself, or its parts, one per outbound that its
// rule sets follow.
struct RulePart {
    json rule;
    std::optional<ServerUse> use;
};

class DetourPlan {
public:
    DetourPlan(json& servers, const RouteOutbounds& route) : m_servers(servers), m_route(route) {
        for (std::size_t index = 0; index < m_servers.size(); ++index) {
            auto tag = get_string_value(m_servers[index], "tag");
            m_tags.push_back(tag.value_or(""));
            if (tag) {
                m_taken.insert(*tag);
                m_by_tag.try_emplace(std::move(*tag), index);
            }
        }
    }

    // The server that `tag` names, when the tag names one.
    std::optional<std::size_t> server_named(const json* tag) const {
        if (tag == nullptr || !tag->is_string()) {
            return std::nullopt;
        }
        const auto it = m_by_tag.find(trim_ws(tag->get_ref<const std::string&>()));
        return it == m_by_tag.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    // Notes that queries sent to the server should follow `outbound`. Returns whether the
    // server is one that the plan moves (undetoured and dialled from a public address); a
    // server that cannot follow a node is noted for the log instead.
    bool want(const ServerUse& use) {
        const json& server = m_servers[use.server];
        if (has_detour(server)) {
            return false;
        }
        const ServerFacts facts = server_facts(server);
        const bool direct = m_route.is_direct(use.outbound);
        if (facts.kind == ServerKind::dialled && !is_private_address(facts.host)) {
            auto& wanted = m_wanted[use.server];
            const std::string outbound = direct ? std::string(k_direct) : use.outbound;
            if (std::find(wanted.begin(), wanted.end(), outbound) == wanted.end()) {
                wanted.push_back(outbound);
            }
            return true;
        }
        if (!direct) {
            const char* reason = facts.kind == ServerKind::system_resolver ? "system resolver"
                                 : facts.kind == ServerKind::dhcp          ? "DHCP"
                                 : facts.kind == ServerKind::dialled       ? "private address"
                                                                           : nullptr;
            const auto tag = get_string_value(server, "tag");
            if (reason != nullptr && tag) {
                const DirectDnsServer left{*tag, reason};
                if (std::find(m_left_direct.begin(), m_left_direct.end(), left) == m_left_direct.end()) {
                    m_left_direct.push_back(left);
                }
            }
        }
        return false;
    }

    // Sets the detours and makes the copies; call once, after every `want`.
    void settle() {
        const json original = m_servers;
        // Copies go right after their original; walking from the back keeps the indexes of
        // the servers still to do.
        for (auto it = m_wanted.rbegin(); it != m_wanted.rend(); ++it) {
            const auto& [index, outbounds] = *it;
            // A server that some names reach directly keeps its tag without a detour.
            const bool stays_direct =
                std::find(outbounds.begin(), outbounds.end(), k_direct) != outbounds.end();
            const auto tag = get_string_value(original[index], "tag");
            bool original_taken = stays_direct;
            json copies = json::array();
            for (const auto& outbound : outbounds) {
                if (outbound == k_direct) {
                    m_target[{index, outbound}] = tag.value_or("");
                    continue;
                }
                if (!original_taken) {
                    m_servers[index]["detour"] = outbound;
                    original_taken = true;
                    m_target[{index, outbound}] = tag.value_or("");
                    continue;
                }
                // Only the implicit default server may lack a tag, and it has one use.
                if (!tag) {
                    continue;
                }
                std::string copy_tag = unique_tag(*tag + "@" + outbound);
                json copy = original[index];
                copy["tag"] = copy_tag;
                copy["detour"] = outbound;
                copies.push_back(std::move(copy));
                m_target[{index, outbound}] = std::move(copy_tag);
            }
            auto& list = m_servers.get_ref<json::array_t&>();
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(index) + 1, copies.begin(), copies.end());
        }
    }

    // The tag that queries of `use` go to once settled.
    std::string target(const ServerUse& use) const {
        const auto key =
            std::pair{use.server, m_route.is_direct(use.outbound) ? std::string(k_direct) : use.outbound};
        const auto it = m_target.find(key);
        return it != m_target.end() ? it->second : m_tags[use.server];
    }

    std::vector<DirectDnsServer> take_left_direct() { return std::move(m_left_direct); }

    std::string unique_tag(const std::string& wanted) {
        std::string tag = wanted;
        for (int suffix = 2; m_taken.contains(tag); ++suffix) {
            tag = wanted + "-" + std::to_string(suffix);
        }
        m_taken.insert(tag);
        return tag;
    }

private:
    json& m_servers;
    const RouteOutbounds& m_route;
    // The servers' tags as the template gave them, by index; empty for an untagged one.
    std::vector<std::string> m_tags;
    std::map<std::string, std::size_t> m_by_tag;
    std::set<std::string> m_taken;
    // Per server index, the outbounds its queries follow, in order of first use; "direct"
    // stands for every bare direct outbound.
    std::map<std::size_t, std::vector<std::string>> m_wanted;
    std::map<std::pair<std::size_t, std::string>, std::string> m_target;
    std::vector<DirectDnsServer> m_left_direct;
};

// A rule that routes its queries to a named server, in the parts the plan needs.
std::vector<RulePart> plan_rule(json rule, DetourPlan& plan, const RouteOutbounds& route) {
    std::vector<RulePart> parts;
    const auto action = get_string_value(rule, "action");
    // A rule on the querying outbound picks the server for sing-box's own look-ups (a node's
    // name), which must not depend on the tunnel they build.
    const std::optional<std::size_t> server = (action && *action != "route") || rule.contains("outbound")
                                                  ? std::nullopt
                                                  : plan.server_named(json_member(rule, "server"));
    if (!server) {
        parts.push_back({std::move(rule), std::nullopt});
        return parts;
    }
    const std::vector<std::string> names = rule_set_names(rule);
    if (names.empty()) {
        ServerUse use{*server, route.final_outbound()};
        const bool moved = plan.want(use);
        parts.push_back({std::move(rule), moved ? std::optional(use) : std::nullopt});
        return parts;
    }
    // The rule's rule sets grouped by the outbound their traffic follows, in order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& name : names) {
        const std::string outbound = route.for_rule_set(name);
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == outbound; });
        if (group == groups.end()) {
            groups.push_back({outbound, {}});
            group = groups.end() - 1;
        }
        group->second.push_back(name);
    }
    for (auto& [outbound, group_names] : groups) {
        ServerUse use{*server, outbound};
        const bool moved = plan.want(use);
        json part = rule;
        if (groups.size() > 1) {
            part["rule_set"] = group_names;
        }
        parts.push_back({std::move(part), moved ? std::optional(use) : std::nullopt});
    }
    return parts;
}

// The tag in a "default_domain_resolver" value, which is a tag or an object with "server".
json* resolver_reference(json& route) {
    const auto it = route.find("default_domain_resolver");
    if (it == route.end()) {
        return nullptr;
    }
    if (it->is_object()) {
        const auto server = it->find("server");
        return server == it->end() ? nullptr : &*server;
    }
    return &*it;
}

// Adds a direct copy of the first tagged server that resolves names when none stays direct.
void ensure_node_resolver(json& document, json& servers) {
    if (resolver_tag(document)) {
        return;
    }
    const auto first = std::find_if(servers.begin(), servers.end(), [](const json& server) {
        return get_string_value(server, "tag") && resolves_names(server);
    });
    if (first == servers.end()) {
        return;
    }
    std::set<std::string> taken;
    for (const auto& server : servers) {
        if (auto tag = get_string_value(server, "tag")) {
            taken.insert(std::move(*tag));
        }
    }
    std::string tag(k_node_resolver_copy_tag);
    for (int suffix = 2; taken.contains(tag); ++suffix) {
        tag = std::string(k_node_resolver_copy_tag) + "-" + std::to_string(suffix);
    }
    json copy = *first;
    copy.erase("detour");
    copy["tag"] = tag;
    servers.push_back(std::move(copy));
}

} // namespace

std::optional<std::string> resolver_tag(const json& document) {
    const json* dns = json_member(document, "dns");
    const json* servers = dns == nullptr ? nullptr : json_member(*dns, "servers");
    if (servers == nullptr || !servers->is_array()) {
        return std::nullopt;
    }
    std::optional<std::string> first;
    for (const auto& server : *servers) {
        auto tag = get_string_value(server, "tag");
        if (!tag || has_detour(server) || !resolves_names(server)) {
            continue;
        }
        if (*tag == k_preferred_resolver) {
            return tag;
        }
        if (!first) {
            first = std::move(tag);
        }
    }
    return first;
}

std::vector<DirectDnsServer> apply_dns_detours(json& document) {
    json* dns = object_member(document, "dns");
    if (dns == nullptr) {
        return {};
    }
    const auto servers_it = dns->find("servers");
    if (servers_it == dns->end() || !servers_it->is_array() || servers_it->empty()) {
        return {};
    }
    json& servers = *servers_it;
    const RouteOutbounds route(document);
    DetourPlan plan(servers, route);

    std::vector<RulePart> rules;
    const auto rules_it = dns->find("rules");
    const bool has_rules = rules_it != dns->end() && rules_it->is_array();
    if (has_rules) {
        for (auto& rule : *rules_it) {
            if (!rule.is_object()) {
                rules.push_back({std::move(rule), std::nullopt});
                continue;
            }
            for (auto& part : plan_rule(std::move(rule), plan, route)) {
                rules.push_back(std::move(part));
            }
        }
    }

    // What no rule matches goes to "final", else to the first server.
    std::optional<ServerUse> final_use;
    const bool named_final = dns->contains("final");
    const std::optional<std::size_t> final_server =
        named_final ? plan.server_named(json_member(*dns, "final")) : std::optional<std::size_t>(0);
    if (final_server) {
        ServerUse use{*final_server, route.final_outbound()};
        if (plan.want(use)) {
            final_use = use;
        }
    }

    std::optional<ServerUse> resolver_use;
    json* route_object = object_member(document, "route");
    json* resolver = route_object == nullptr ? nullptr : resolver_reference(*route_object);
    if (const auto server = plan.server_named(resolver)) {
        ServerUse use{*server, route.final_outbound()};
        if (plan.want(use)) {
            resolver_use = use;
        }
    }

    plan.settle();
    if (has_rules) {
        json written = json::array();
        for (auto& part : rules) {
            if (part.use) {
                part.rule["server"] = plan.target(*part.use);
            }
            written.push_back(std::move(part.rule));
        }
        (*dns)["rules"] = std::move(written);
    }
    if (final_use) {
        // The first server stays the default unless its queries moved to a copy.
        std::string target = plan.target(*final_use);
        if (named_final || target != get_string_value(servers[0], "tag").value_or("")) {
            (*dns)["final"] = std::move(target);
        }
    }
    if (resolver_use) {
        *resolver = plan.target(*resolver_use);
    }
    ensure_node_resolver(document, servers);
    return plan.take_left_direct();
}

} // namespace tamri
