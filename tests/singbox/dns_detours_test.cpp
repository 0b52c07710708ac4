/*
 * Checks the pass that gives each DNS server of a sing-box config the detour taken by the traffic
 * of the names it answers, copying a server when its names follow different selectors. Small
 * helpers read a config back: leaf_outbound walks selector and urltest chains to the outbound that
 * carries a connection, server_leaf and route_leaf give where a server's queries and a rule set's
 * connections leave, and detours sums up each server's detour. One test renders the region
 * templates in every mode and compares those leaves, another runs apply_dns_detours on small
 * hand-built documents, and the last checks resolver_tag's pick.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "singbox/dns_detours.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

using test::socks_node;

// Returns a pointer into list to the first entry whose "tag" equals tag, or null when none does;
// with duplicate tags the earlier entry wins.
const json* find_tagged(const json& list, const std::string& tag) {
    for (const auto& entry : list) {
        if (entry.value("tag", "") == tag) {
            return &entry;
        }
    }
    return nullptr;
}

// The outbound that carries a connection sent to `tag` while the selectors hold their
// defaults: a selector passes it to its default (else its first member), a url-test to its
// first member until its first test ends.
std::string leaf_outbound(const json& config, std::string tag) {
    // Sixteen hops bound the walk, so a selector cycle ends as "loop at <tag>" and an unknown tag
    // as "missing <tag>": plain strings that fail the caller's equality and name the culprit
    // instead of hanging or crashing.
    for (int hops = 0; hops < 16; ++hops) {
        const json* outbound = find_tagged(config["outbounds"], tag);
        if (outbound == nullptr) {
            return "missing " + tag;
        }
        const std::string type = outbound->value("type", "");
        if (type != "selector" && type != "urltest") {
            return tag;
        }
        // Only a selector honours "default"; a selector without one and every urltest take the
        // first member. For example members ["x", "y"] with default "y" lead to y, and without a
        // default to x.
        tag = type == "selector" && outbound->contains("default")
                  ? (*outbound)["default"].get<std::string>()
                  : (*outbound)["outbounds"][0].get<std::string>();
    }
    return "loop at " + tag;
}

// Where the queries sent to a DNS server leave from.
std::string server_leaf(const json& config, const std::string& server_tag) {
    const json* server = find_tagged(config["dns"]["servers"], server_tag);
    if (server == nullptr) {
        return "missing server " + server_tag;
    }
    // A server with no detour is reported as "direct", the same text as the direct outbound's tag,
    // so it compares equal to a rule set routed there.
    return server->contains("detour") ? leaf_outbound(config, (*server)["detour"]) : "direct";
}

// Where the traffic of a rule set goes.
std::string route_leaf(const json& config, const std::string& rule_set) {
    // The first route rule that names an outbound and lists rule_set decides; rules with only an
    // action are passed over, and unmatched traffic goes to route.final.
    for (const auto& rule : config["route"]["rules"]) {
        if (rule.contains("outbound") && rule.contains("rule_set")) {
            for (const auto& name : rule["rule_set"]) {
                if (name == rule_set) {
                    return leaf_outbound(config, rule["outbound"]);
                }
            }
        }
    }
    return leaf_outbound(config, config["route"]["final"]);
}

// Keys are server tags, "(untagged)" when missing, and values the detour or "-", so a whole DNS
// section compares in one equality; servers sharing a tag collapse into one entry holding the
// later detour.
std::map<std::string, std::string> detours(const json& config) {
    std::map<std::string, std::string> out;
    for (const auto& server : config["dns"]["servers"]) {
        out[server.value("tag", "(untagged)")] = server.value("detour", "-");
    }
    return out;
}

// Renders for a plan holding the socks nodes n1 and n2, with n1 selected, default settings and
// Linux options; direct_servers, when given, receives the servers the render left without a
// detour.
json render_config(const json& template_document, ConnectionMode mode,
                   std::vector<DirectDnsServer>* direct_servers = nullptr) {
    UserSelection selection;
    selection.mode_key = mode;
    selection.node_id = "n1";
    const auto rendered = render_runtime_config_from_template(
        test::login_with_plan(json::array({socks_node("n1"), socks_node("n2")})), Settings{}, selection,
        template_document, test::linux_render_options());
    EXPECT_TRUE(rendered && *rendered);
    // Returning an empty object after a failed render makes the caller's lookups fail as
    // assertions instead of dereferencing nothing.
    if (!rendered || !*rendered) {
        return json::object();
    }
    if (direct_servers != nullptr) {
        *direct_servers = (*rendered)->direct_dns_servers;
    }
    return *parse_json((*rendered)->config_text);
}

// Each region's DNS servers on public addresses: in every mode a name's query leaves where
// the same rule set's connections leave, the default server and the route's resolver follow
// the route's final outbound, and in global mode nothing but node names leaves directly.
TEST(DnsDetoursTest, RegionTemplatesSendNamesWhereTheirTrafficGoes) {
    struct Region {
        std::string_view file;
        std::map<std::string, std::string> detours;
    };
    // A tag with "@selectorMain" appended is the copy made for names that follow selectorMain
    // while the original keeps selectorOther; dns_resolver has no detour in any region.
    const Region regions[] = {
        {"mainland-china.json",
         {{"dns_local", "selectorOther"},
          {"dns_local@selectorMain", "selectorMain"},
          {"dns_resolver", "-"},
          {"dns_remote", "selectorMain"}}},
        {"russia.json",
         {{"dns_remote", "selectorMain"},
          {"dns_resolver", "-"},
          {"dns_local", "selectorOther"},
          {"dns_local@selectorMain", "selectorMain"}}},
        {"other.json", {{"local", "selectorMain"}, {"dns_resolver", "-"}, {"remote", "selectorMain"}}},
        {"iran.json",
         {{"(untagged)", "-"},
          {"dns_direct", "selectorMain"},
          {"dns_resolver", "-"},
          {"dns_secure", "selectorMain"}}},
    };
    for (const auto& region : regions) {
        // with_public_dns_servers gives every server a public address, so none is held back as
        // unreachable through a node.
        const json template_document = test::with_public_dns_servers(test::fixture_template(region.file));
        for (const ConnectionMode mode :
             {ConnectionMode::direct, ConnectionMode::split, ConnectionMode::smart, ConnectionMode::global}) {
            const std::string name = std::string(region.file) + " " + std::string(to_text(mode));
            std::vector<DirectDnsServer> direct_servers;
            const json config = render_config(template_document, mode, &direct_servers);
            EXPECT_EQ(region.detours, detours(config)) << name;
            EXPECT_EQ(std::vector<DirectDnsServer>{}, direct_servers) << name;

            std::vector<std::string> query_leaves;
            // A missing "rules" array counts as empty. Each rule set a DNS rule names must have
            // its queries end on the same outbound as its connections, and every leaf is kept for
            // the global check.
            for (const auto& rule : config["dns"].value("rules", json::array())) {
                for (const auto& rule_set : rule["rule_set"]) {
                    const std::string leaf = server_leaf(config, rule["server"]);
                    EXPECT_EQ(route_leaf(config, rule_set), leaf) << name << " rule set " << rule_set;
                    query_leaves.push_back(leaf);
                }
            }
            const std::string final_leaf = leaf_outbound(config, config["route"]["final"]);
            // The DNS final and the route's default resolver are pushed last, so the element
            // before the last is the DNS final; both must leave where unmatched traffic leaves.
            query_leaves.push_back(server_leaf(config, config["dns"]["final"]));
            query_leaves.push_back(server_leaf(config, config["route"]["default_domain_resolver"]));
            EXPECT_EQ(final_leaf, query_leaves[query_leaves.size() - 2]) << name << " dns final";
            EXPECT_EQ(final_leaf, query_leaves.back()) << name << " default_domain_resolver";
            // In global mode every collected leaf, rule sets included, must be the selected node
            // n1.
            if (mode == ConnectionMode::global) {
                for (const auto& leaf : query_leaves) {
                    EXPECT_EQ("n1", leaf) << name;
                }
            }
            // Both nodes resolve their own server names through dns_resolver, which has no detour,
            // so looking up a node's address does not go through a node.
            for (const char* node : {"n1", "n2"}) {
                EXPECT_EQ("dns_resolver", (*find_tagged(config["outbounds"], node))["domain_resolver"])
                    << name;
            }
        }
    }

    // On loopback no node reaches the local servers: they stay, and the render says so.
    std::vector<DirectDnsServer> direct_servers;
    // Compared with the public-address runs above, dns_local here has no detour and no
    // "@selectorMain" copy, while dns_remote still follows selectorMain.
    const json config =
        render_config(test::fixture_template("mainland-china.json"), ConnectionMode::global, &direct_servers);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"dns_local", "-"}, {"dns_resolver", "-"}, {"dns_remote", "selectorMain"}}),
              detours(config));
    EXPECT_EQ((std::vector<DirectDnsServer>{{"dns_local", "private address"}}), direct_servers);
}

// A route whose rule sets "a" and "b" follow the two selectors and "c" goes direct.
json routed_document(json dns, json route_extra = json::object()) {
    // Rule set "c" is a bare string rather than an array; route_extra is merged over this route
    // key by key, null values included.
    json route = {{"rules", json::array({{{"rule_set", json::array({"a"})}, {"outbound", "selectorOther"}},
                                         {{"rule_set", json::array({"b"})}, {"outbound", "selectorMain"}},
                                         {{"rule_set", "c"}, {"outbound", "direct"}}})},
                  {"final", "selectorMain"}};
    route.update(route_extra);
    return {{"dns", std::move(dns)},
            {"route", std::move(route)},
            {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}},
                                       {{"type", "selector"}, {"tag", "selectorMain"}},
                                       {{"type", "selector"}, {"tag", "selectorOther"}}})}};
}

// The default address is not private, so the pass treats the server as one that can follow a node.
json udp(const std::string& tag, const std::string& address = "203.0.113.1") {
    return {{"type", "udp"}, {"tag", tag}, {"server", address}};
}

json with(json object, const json& extra) {
    object.update(extra);
    return object;
}

TEST(DnsDetoursTest, ServersFollowTheOutbounds) {
    struct Case {
        const char* name;
        json document;
        // Null: the DNS section as given.
        json expected_dns;
        std::vector<DirectDnsServer> expected_direct = {};
        json expected_route_resolver = nullptr;
    };
    // Already detoured, so the pass leaves remote as it is; several cases use it as the DNS final.
    const json remote = with(udp("remote"), {{"detour", "selectorMain"}});
    // In the first case s answers rule set a, routed to selectorOther, and b, routed to
    // selectorMain: the original takes the first rule's detour, s@selectorMain is added for b, and
    // the absent DNS final becomes that copy because the route's final is selectorMain. In the
    // resolver case the object keeps its strategy and is pointed at dot@selectorMain, the copy
    // following the route's final.
    const Case cases[] = {
        {"names of two selectors: a copy per further selector, the implicit default moves with them",
         routed_document(
             {{"servers", {udp("s"), udp("dns_resolver")}},
              {"rules", {{{"rule_set", "a"}, {"server", "s"}}, {{"rule_set", "b"}, {"server", "s"}}}}}),
         {{"servers",
           {with(udp("s"), {{"detour", "selectorOther"}}),
            with(udp("s@selectorMain"), {{"detour", "selectorMain"}}), udp("dns_resolver")}},
          {"rules",
           {{{"rule_set", "a"}, {"server", "s"}}, {{"rule_set", "b"}, {"server", "s@selectorMain"}}}},
          {"final", "s@selectorMain"}}},
        {"names that go direct keep the server undetoured",
         routed_document(
             {{"servers", {udp("s"), remote}},
              {"rules", {{{"rule_set", "c"}, {"server", "s"}}, {{"rule_set", "b"}, {"server", "s"}}}},
              {"final", "remote"}}),
         {{"servers", {udp("s"), with(udp("s@selectorMain"), {{"detour", "selectorMain"}}), remote}},
          {"rules",
           {{{"rule_set", "c"}, {"server", "s"}}, {{"rule_set", "b"}, {"server", "s@selectorMain"}}}},
          {"final", "remote"}}},
        {"a rule whose rule sets part ways is split, its other members kept",
         routed_document({{"servers", {udp("s"), remote, udp("dns_resolver")}},
                          {"rules", {{{"rule_set", {"a", "b", "x"}}, {"server", "s"}, {"rewrite_ttl", 5}}}},
                          {"final", "remote"}}),
         {{"servers",
           {with(udp("s"), {{"detour", "selectorOther"}}),
            with(udp("s@selectorMain"), {{"detour", "selectorMain"}}), remote, udp("dns_resolver")}},
          {"rules",
           {{{"rule_set", {"a"}}, {"server", "s"}, {"rewrite_ttl", 5}},
            {{"rule_set", {"b", "x"}}, {"server", "s@selectorMain"}, {"rewrite_ttl", 5}}}},
          {"final", "remote"}}},
        {"system, DHCP and private servers stay and are named; one whose names go direct is not",
         routed_document({{"servers",
                           {{{"type", "local"}, {"tag", "sys"}},
                            {{"type", "dhcp"}, {"tag", "lease"}},
                            {{"tag", "legacy-sys"}, {"address", "local"}},
                            udp("lan", "192.168.1.1"),
                            {{"tag", "ula"}, {"address", "udp://[fd00::53]:53"}},
                            udp("home", "10.0.0.53"),
                            remote}},
                          {"rules",
                           {{{"rule_set", "b"}, {"server", "sys"}},
                            {{"rule_set", "a"}, {"server", "lease"}},
                            {{"rule_set", "b"}, {"server", "legacy-sys"}},
                            {{"rule_set", "b"}, {"server", "lan"}},
                            {{"rule_set", "b"}, {"server", "ula"}},
                            {{"rule_set", "c"}, {"server", "home"}}}},
                          {"final", "remote"}}),
         nullptr,
         {{"sys", "system resolver"},
          {"lease", "DHCP"},
          {"legacy-sys", "system resolver"},
          {"lan", "private address"},
          {"ula", "private address"}}},
        {"sing-box's own look-ups, detoured servers, answers without a server and other actions are left",
         routed_document({{"servers", {udp("s"), remote, {{"type", "fakeip"}, {"tag", "fake"}}}},
                          {"rules",
                           {{{"outbound", "any"}, {"server", "s"}},
                            {{"rule_set", "a"}, {"server", "remote"}},
                            {{"rule_set", "b"}, {"server", "fake"}},
                            {{"rule_set", "b"}, {"action", "reject"}}}},
                          {"final", "remote"}}),
         nullptr},
        {"legacy addresses, and the route's resolver given as an object",
         routed_document({{"servers",
                           {{{"tag", "doh"}, {"address", "https://[2001:db8::53]/dns-query"}},
                            {{"tag", "dot"}, {"address", "tls://203.0.113.9:853"}},
                            remote,
                            udp("dns_resolver")}},
                          {"rules", {{{"rule_set", "a"}, {"server", "dot"}}}},
                          {"final", "doh"}},
                         {{"default_domain_resolver", {{"server", "dot"}, {"strategy", "ipv4_only"}}}}),
         {{"servers",
           {{{"tag", "doh"}, {"address", "https://[2001:db8::53]/dns-query"}, {"detour", "selectorMain"}},
            {{"tag", "dot"}, {"address", "tls://203.0.113.9:853"}, {"detour", "selectorOther"}},
            {{"tag", "dot@selectorMain"}, {"address", "tls://203.0.113.9:853"}, {"detour", "selectorMain"}},
            remote,
            udp("dns_resolver")}},
          {"rules", {{{"rule_set", "a"}, {"server", "dot"}}}},
          {"final", "doh"}},
         {},
         {{"server", "dot@selectorMain"}, {"strategy", "ipv4_only"}}},
        {"a route without final sends the rest to its first outbound, here a direct one",
         routed_document({{"servers", {udp("s"), udp("dns_resolver")}}, {"final", "s"}},
                         {{"final", nullptr}}),
         nullptr},
        {"when every server follows a node, a direct copy resolves node names",
         routed_document({{"servers", {udp("s")}}, {"final", "s"}}),
         {{"servers",
           {with(udp("s"), {{"detour", "selectorMain"}}), udp(std::string(k_node_resolver_copy_tag))}},
          {"final", "s"}}},
    };
    for (const auto& c : cases) {
        json document = c.document;
        // A null final stands for a route with none; it is erased before the pass, so unmatched
        // traffic falls to the first outbound, the direct one.
        if (document["route"]["final"].is_null()) {
            document["route"].erase("final");
        }
        const auto direct = apply_dns_detours(document);
        EXPECT_EQ(c.expected_dns.is_null() ? c.document["dns"] : c.expected_dns, document["dns"]) << c.name;
        EXPECT_EQ(c.expected_direct, direct) << c.name;
        EXPECT_EQ(c.expected_route_resolver, document["route"].value("default_domain_resolver", json()))
            << c.name;
        // Every case must still offer a server for node names; the last one gets it only through
        // the added direct copy tagged k_node_resolver_copy_tag.
        EXPECT_TRUE(resolver_tag(document).has_value()) << c.name;
    }
}

TEST(DnsDetoursTest, NodeNamesResolveThroughAServerThatStaysDirect) {
    struct Case {
        const char* name;
        json servers;
        std::optional<std::string> expected;
    };
    // A server tagged dns_resolver wins even when listed later, a detoured one is passed over,
    // untagged entries are skipped, a type written " UDP " or a legacy address still qualifies,
    // and a fakeip server or a bare string gives no pick.
    const Case cases[] = {
        {"dns_resolver before an earlier server",
         {udp("local"), with(udp("dns_resolver"), {{"type", "tcp"}})},
         "dns_resolver"},
        {"a detoured dns_resolver is passed over",
         {with(udp("dns_resolver"), {{"detour", "selectorMain"}}), {{"type", "https"}, {"tag", "doh"}}},
         "doh"},
        {"untagged servers are passed over",
         {{{"type", "udp"}}, with(udp("second"), {{"type", " UDP "}})},
         "second"},
        {"legacy address", {{{"tag", "legacy"}, {"address", "203.0.113.5"}}}, "legacy"},
        {"only servers that answer by themselves", {{{"type", "fakeip"}, {"tag", "f"}}, "udp"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, resolver_tag(json{{"dns", {{"servers", c.servers}}}})) << c.name;
    }
    EXPECT_EQ(std::nullopt, resolver_tag(json::object()));
}

} // namespace
} // namespace tamri
