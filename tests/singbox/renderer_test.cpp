/*
 * Tests the sing-box renderer on small hand-built logins and templates: which plan and node are
 * chosen, the facts reported beside the text, the inbounds each platform gets, the DNS and
 * experimental allow-lists, the skipped-node report, tolerance of odd input, and the exact bytes
 * of a golden file. Every test goes through the helpers below, which fill in default selection,
 * settings and Linux render options, so a case names only what it varies. rendered_ok turns an
 * error or an empty result into test failures and returns an empty config, so later expectations
 * still run. document_of parses the text back so tests compare JSON values, not layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_util.h"
#include "fixtures/sandbox.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"

namespace tamri {
namespace {

using test::login_with_plan;
using test::socks_node;

// The baseline template, returned by value so a test may edit its own copy.
json minimal_template() {
    return test::fixture_template("other.json");
}

// Takes selection before settings, the reverse of the renderer's order, so tests can leave
// settings at their default; the result is an error, an empty optional when the login has no plan,
// or a rendered config.
Result<std::optional<RenderedRuntimeConfig>>
render(const json& login, const json& template_document, const UserSelection& selection = {},
       const Settings& settings = {}, const RenderOptions& options = test::linux_render_options()) {
    return render_runtime_config_from_template(login, settings, selection, template_document, options);
}

// The two expectations tell an error, printed with debug_form, apart from a render that gave
// nothing; either way a default-constructed config comes back, so the caller's checks fail on its
// empty fields instead of dereferencing nothing.
RenderedRuntimeConfig rendered_ok(const json& login, const json& template_document,
                                  const UserSelection& selection = {}, const Settings& settings = {},
                                  const RenderOptions& options = test::linux_render_options()) {
    auto result = render(login, template_document, selection, settings, options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : debug_form(result.error()));
    EXPECT_TRUE(result && result->has_value());
    return result && *result ? **result : RenderedRuntimeConfig{};
}

// The config text must be valid JSON here; tests then compare parsed values, leaving layout to the
// text test below.
json document_of(const RenderedRuntimeConfig& rendered) {
    return *parse_json(rendered.config_text);
}

// Finding a plan comes before any look at the template: a missing or empty "packages", packages
// that are not objects, or a login that is an array give an empty optional even though the
// template is an array. A plan with no nodes is enough to reach the template check, which then
// fails.
TEST(RendererTest, LoginDataWithoutPlansGivesNothingEvenForABadTemplate) {
    const json array_template = json::array();
    for (const json& login :
         {json::object(), json{{"packages", json::array()}}, json{{"packages", json::array({"a", 1})}},
          json{{"packages", json::object()}}, json::array()}) {
        const auto result = render(login, array_template);
        ASSERT_TRUE(result.has_value()) << login.dump();
        EXPECT_FALSE(result->has_value()) << login.dump();
    }
    const auto bad = render(login_with_plan(json::array()), array_template);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(app_error("SINGBOX_TEMPLATE_INVALID", "Template root must be a JSON object"), bad.error());
}

// The sid is matched as a number whatever its JSON type: "7" as text matches 7, and 7.9 truncates
// to 7. Without a match the first plan with nodes wins (selection 9 gives 8); if no plan has
// nodes, the first plan wins (9 gives 7).
TEST(RendererTest, ChoosesThePlan) {
    const json seven = {{"sid", "7"}, {"node", json::array()}};
    const json eight = {{"sid", 8}, {"node", json::array({socks_node("n8")})}};
    struct Case {
        const char* name;
        json packages;
        std::optional<std::int64_t> product_sid;
        std::optional<std::int64_t> plan_id;
    };
    // A sid that is no number still yields a plan, only without plan_id, and the string entry
    // "skipped" is passed over; 1e300 does not overflow but clamps to INT64_MAX.
    const Case cases[] = {
        {"sid as text", json::array({seven, eight}), 7, 7},
        {"no match: first with nodes", json::array({seven, eight}), 9, 8},
        {"no selection: first with nodes", json::array({seven, eight}), std::nullopt, 8},
        {"no plan has nodes: the first", json::array({seven, {{"sid", 8}}}), 9, 7},
        {"fraction truncated", json::array({{{"sid", 7.9}}, eight}), 7, 7},
        {"sid not a number", json::array({{{"sid", "x"}}, "skipped"}), std::nullopt, std::nullopt},
        {"huge sid saturates", json::array({{{"sid", 1e300}}}), std::nullopt, INT64_MAX},
    };
    for (const auto& c : cases) {
        UserSelection selection;
        selection.product_sid = c.product_sid;
        const auto rendered = rendered_ok({{"packages", c.packages}}, minimal_template(), selection);
        EXPECT_EQ(c.plan_id, rendered.plan_id) << c.name;
    }
}

// Both the wanted id and each node's id are trimmed before comparing, and the reported id is the
// trimmed one (" 42\t" gives "42"). Without a match the smallest id in byte order is taken: "10"
// beats "9" and "abc" because '1' sorts before '9'. Numeric ids do not count as ids, so nothing is
// selected, yet node_count is still 2 because it counts object entries; strings, numbers and a
// non-array "node" count nothing.
TEST(RendererTest, ChoosesTheNodeAndCountsObjectEntries) {
    struct Case {
        const char* name;
        json nodes;
        std::optional<std::string> wanted;
        std::optional<std::string> expected;
        std::size_t count;
    };
    const json numeric_ids = json::array({{{"id", 1}}, {{"id", 2}}});
    const Case cases[] = {
        {"trimmed match", json::array({socks_node("42"), socks_node("7")}), " 42 ", "42", 2},
        {"id trimmed too", json::array({socks_node(" 42\t"), socks_node("7")}), "42", "42", 2},
        {"no match: smallest id in byte order",
         json::array({socks_node("9"), socks_node("abc"), socks_node("10")}), "99", "10", 3},
        {"numeric ids", numeric_ids, std::nullopt, std::nullopt, 2},
        {"no nodes", json::array({"x", 3}), "42", std::nullopt, 0},
        {"node not an array", json("nodes"), std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        UserSelection selection;
        selection.node_id = c.wanted;
        const auto rendered = rendered_ok(login_with_plan(c.nodes), minimal_template(), selection);
        EXPECT_EQ(c.expected, rendered.selected_node_id) << c.name;
        EXPECT_EQ(c.count, rendered.node_count) << c.name;
    }
}

// Whitespace-only secure DNS counts as unset, and then the template's "dns" passes through
// unchanged; ad block and privacy are reported as the texts "on" and "off".
TEST(RendererTest, FactsOfTheRender) {
    Settings settings;
    settings.usage_region = UsageRegion::iran;
    settings.ad_block_primary_enabled = true;
    settings.secure_dns = "   ";
    UserSelection selection;
    selection.mode_key = ConnectionMode::split;
    const auto rendered =
        rendered_ok(login_with_plan(json::array({socks_node("a")})), minimal_template(), selection, settings);
    EXPECT_EQ("iran", rendered.region_key);
    EXPECT_EQ("on", rendered.ad_block);
    EXPECT_EQ("off", rendered.privacy);
    EXPECT_EQ(std::nullopt, rendered.secure_dns);
    EXPECT_EQ(ConnectionMode::split, rendered.mode);
    EXPECT_EQ(minimal_template()["dns"], document_of(rendered)["dns"]);

    // A host and port is accepted once trimmed.
    settings.secure_dns = " 9.9.9.9:853 ";
    EXPECT_EQ(
        "9.9.9.9:853",
        rendered_ok(login_with_plan(json::array()), minimal_template(), selection, settings).secure_dns);
    // A URL form is refused outright, even with no nodes to render.
    settings.secure_dns = "https://dns.example/";
    const auto refused = render(login_with_plan(json::array()), minimal_template(), selection, settings);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("SINGBOX_SECURE_DNS_INVALID", refused.error().code);
}

// Only "linux", "win32" and "darwin" touch inbounds here. On Linux a TUN inbound is found by its
// trimmed type, case-sensitively, gets stack "system" and strict_route unless the template chose
// them, and keeps an explicit auto_route false. Windows adds its own interface name; macOS also
// accepts "TUN" and creates a TUN inbound with IPv4 and IPv6 addresses when the template has none.
// Without a TUN inbound Linux keeps only objects listening on loopback. Any other platform leaves
// everything as it was.
TEST(RendererTest, InboundsByPlatform) {
    const json tun_off = {{"type", "tun"}, {"auto_route", false}};
    // On Linux every TUN inbound carries the client's own link name, table and rule index.
    const auto own_link = [](json inbounds) {
        inbounds[0]["interface_name"] = "tamri0";
        inbounds[0]["iproute2_table_index"] = 2380;
        inbounds[0]["iproute2_rule_index"] = 8600;
        return inbounds;
    };
    struct Case {
        const char* name;
        const char* platform;
        json document;
        json inbounds;    // expected "inbounds"; null: absent
        bool auto_detect; // "route"."auto_detect_interface" written
        // Copied into RenderOptions::tun_ipv6; true by default, so only the two no-IPv6 cases set
        // it.
        bool tun_ipv6 = true;
    };
    const Case cases[] = {
        {"linux keeps a boolean",
         "linux",
         {{"inbounds", json::array({tun_off, "x"})}, {"route", {{"final", "direct"}}}},
         own_link(json::parse(R"([{"auto_route":false,"stack":"system","strict_route":true,"type":"tun"}])")),
         true},
        // What is not an object, and an inbound that would listen beyond loopback, are left out.
        {"linux without TUN keeps only loopback inbounds",
         "linux",
         {{"inbounds", json::array({{{"type", "mixed"}}, "x", {{"type", "socks"}, {"listen", "127.0.0.1"}}})},
          {"route", {{"final", "kept"}}}},
         json::array({{{"type", "socks"}, {"listen", "127.0.0.1"}}}),
         false},
        {"linux ignores upper case",
         "linux",
         {{"inbounds", json::array({{{"type", "TUN"}}})}},
         json::array({{{"type", "TUN"}}}),
         false},
        {"linux keeps a chosen stack",
         "linux",
         {{"inbounds", json::array({{{"type", " tun "}, {"stack", "gvisor"}}})}},
         own_link(
             json::parse(R"([{"auto_route":true,"stack":"gvisor","strict_route":true,"type":" tun "}])")),
         true},
        // IPv6 goes through the tunnel or fails: a TUN inbound without an IPv6 address gets a
        // private one, and the template's "strict_route" stays.
        {"linux adds an IPv6 address",
         "linux",
         {{"inbounds",
           json::array({{{"type", "tun"}, {"address", {"172.19.0.1/30"}}, {"strict_route", false}}})}},
         own_link(json::parse(
             R"([{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"stack":"system","strict_route":false,"type":"tun"}])")),
         true},
        {"linux keeps an IPv6 address",
         "linux",
         {{"inbounds", json::array({{{"type", "tun"}, {"address", {"10.9.0.1/30", "fd00::1/126"}}}})}},
         own_link(json::parse(
             R"([{"address":["10.9.0.1/30","fd00::1/126"],"auto_route":true,"stack":"system","strict_route":true,"type":"tun"}])")),
         true},
        // Where new links get no IPv6, sing-box could not set an IPv6 address: none is given,
        // and the template's own go.
        {"linux without IPv6 adds none",
         "linux",
         {{"inbounds", json::array({{{"type", "tun"}, {"address", {"172.19.0.1/30"}}}})}},
         own_link(json::parse(
             R"([{"address":["172.19.0.1/30"],"auto_route":true,"stack":"system","strict_route":true,"type":"tun"}])")),
         true,
         false},
        {"linux without IPv6 drops the template's",
         "linux",
         {{"inbounds", json::array({{{"type", "tun"}, {"address", "fd00::1/126"}},
                                    {{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 17890}}})}},
         json::parse(
             R"([{"address":[],"auto_route":true,"interface_name":"tamri0","iproute2_rule_index":8600,"iproute2_table_index":2380,"stack":"system","strict_route":true,"type":"tun"},{"listen":"127.0.0.1","listen_port":17890,"type":"mixed"}])"),
         true,
         false},
        {"linux lists an address given as text",
         "linux",
         {{"inbounds", json::array({{{"type", "tun"}, {"address", "172.19.0.1/30"}}})}},
         own_link(json::parse(
             R"([{"address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"stack":"system","strict_route":true,"type":"tun"}])")),
         true},
        {"linux replaces the template's link name and routing",
         "linux",
         {{"inbounds", json::array({{{"type", "tun"},
                                     {"interface_name", "tun0"},
                                     {"iproute2_table_index", 2022},
                                     {"iproute2_rule_index", 9000}}})}},
         own_link(json::parse(R"([{"auto_route":true,"stack":"system","strict_route":true,"type":"tun"}])")),
         true},
        {"windows names the interface",
         "win32",
         {{"inbounds", json::array({{{"type", "tun"}}})}, {"route", 3}},
         json::parse(
             R"([{"auto_route":true,"interface_name":"singbox_tun","stack":"system","strict_route":true,"type":"tun"}])"),
         true},
        {"macos prepares upper case",
         "darwin",
         {{"inbounds", json::array({{{"type", "TUN"}, {"tag", "t"}}})}},
         json::parse(
             R"([{"address":["172.18.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"stack":"system","strict_route":true,"tag":"t","type":"tun"}])"),
         true},
        {"macos creates one", "darwin", json::object(),
         json::parse(
             R"([{"address":["172.18.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,"stack":"system","strict_route":true,"tag":"tun-in","type":"tun"}])"),
         true},
        {"other platform", "freebsd", {{"inbounds", json::array({tun_off})}}, json::array({tun_off}), false},
    };
    // No nodes are needed: inbounds and route depend only on the template and the options.
    for (const auto& c : cases) {
        RenderOptions options = test::linux_render_options();
        options.platform = c.platform;
        options.tun_ipv6 = c.tun_ipv6;
        const auto rendered = rendered_ok(login_with_plan(json::array()), c.document, {}, {}, options);
        const json document = document_of(rendered);
        EXPECT_EQ(c.inbounds, document.value("inbounds", json())) << c.name;
        // A TUN inbound is one the platform's rules prepared.
        EXPECT_EQ(c.auto_detect, rendered.has_tun_inbound) << c.name;
        // A prepared TUN inbound makes route write auto_detect_interface, and a route that is not
        // an object, like the Windows case's 3, is replaced by one.
        if (c.auto_detect) {
            EXPECT_EQ(true, document["route"]["auto_detect_interface"]) << c.name;
            // The template's direct "final" follows the mode through the other-traffic selector.
            if (c.document.contains("route") && c.document["route"].is_object()) {
                EXPECT_EQ("selectorOther", document["route"]["final"]) << c.name;
            }
        } else {
            // Without a TUN inbound the route is left exactly as the template gave it, including a
            // non-direct "final" such as "kept".
            EXPECT_EQ(c.document.value("route", json()), document.value("route", json())) << c.name;
        }
    }
}

// Strings among the servers are dropped while the array stays, even when it ends up empty. A
// "servers" that is not an array leaves an empty "dns" object, and a "dns" that is not an object
// is left out entirely.
TEST(RendererTest, DnsServersKeepOnlyObjectsWhenThereAreAny) {
    const json server = {{"type", "udp"}, {"tag", "local"}, {"server", "127.0.0.1"}};
    struct Case {
        json dns;
        json expected;
    };
    const Case cases[] = {
        {{{"servers", json::array({"8.8.8.8", server})}}, {{"servers", json::array({server})}}},
        // The allow-list leaves out what is not a server object, and a "dns" or "servers" of
        // another type.
        {{{"servers", json::array({"8.8.8.8"})}}, {{"servers", json::array()}}},
        {{{"servers", "8.8.8.8"}}, json::object()},
        {"plain", nullptr},
    };
    for (const auto& c : cases) {
        const json document = document_of(rendered_ok(login_with_plan(json::array()), {{"dns", c.dns}}));
        EXPECT_EQ(c.expected, document.value("dns", json())) << c.dns.dump();
    }
}

TEST(RendererTest, CacheFileAndControlApi) {
    const json with_api = {
        {"experimental",
         {{"clash_api", {{"external_controller", "0.0.0.0:9090"}, {"secret", "t"}, {"extra", 1}}},
          {"cache_file", {{"enabled", false}, {"cache_id", "c"}}}}}};
    json experimental = document_of(rendered_ok(login_with_plan(json::array()), with_api))["experimental"];
    // Members the allow-list does not name are left out.
    EXPECT_EQ(json::parse(R"({"external_controller":"127.0.0.1:16756"})"), experimental["clash_api"]);
    EXPECT_EQ(json::parse(R"({"enabled":true,"path":"/data/sing-box/cache/cache.db"})"),
              experimental["cache_file"]);

    // A data directory with an invalid UTF-8 byte still renders: 0xff becomes U+FFFD (EF BF BD) in
    // the path, and a null "experimental" is built from scratch.
    RenderOptions options = test::linux_render_options("/d\xff");
    options.control_api_address = "127.0.0.1:1234";
    options.control_api_secret = "s3";
    experimental = document_of(rendered_ok(login_with_plan(json::array()), {{"experimental", nullptr}}, {},
                                           {}, options))["experimental"];
    EXPECT_EQ(json::parse(R"({"external_controller":"127.0.0.1:1234","secret":"s3"})"),
              experimental["clash_api"]);
    EXPECT_EQ("/d\xef\xbf\xbd/sing-box/cache/cache.db", experimental["cache_file"]["path"]);
}

// Here the report comes out as the id-less node first, then "p", then "u", not in input order, and
// carries only id, kind and reason. An out-of-range port is refused, while an unknown type or a
// missing id counts as incomplete. A selected id stays selected even when its node is skipped, and
// selected_node_skip points at that entry; node_count still counts all four.
TEST(RendererTest, SkippedNodesAreReportedByIdOnly) {
    json unknown = socks_node("u");
    unknown["type"] = "wireguard";
    json bad_port = socks_node("p", 70000);
    json no_id = socks_node("x");
    no_id.erase("id");
    UserSelection selection;
    selection.node_id = "p";
    const auto rendered =
        rendered_ok(login_with_plan(json::array({socks_node("a"), unknown, bad_port, no_id})),
                    minimal_template(), selection);
    EXPECT_EQ((std::vector<SkippedNode>{{std::nullopt, NodeSkipKind::incomplete, "no id"},
                                        {"p", NodeSkipKind::refused, "port outside 1-65535"},
                                        {"u", NodeSkipKind::incomplete, "protocol type not supported"}}),
              rendered.skipped_nodes);
    ASSERT_NE(nullptr, rendered.selected_node_skip());
    EXPECT_EQ("p", rendered.selected_node_skip()->id);
    EXPECT_EQ("p", rendered.selected_node_id);
    EXPECT_EQ(4u, rendered.node_count);

    // A selected id that two nodes share: the first one's outbound serves it.
    selection.node_id = "a";
    const auto shared = rendered_ok(login_with_plan(json::array({socks_node("a"), socks_node("a", 2)})),
                                    minimal_template(), selection);
    EXPECT_EQ(1u, shared.skipped_nodes.size());
    EXPECT_EQ(nullptr, shared.selected_node_skip());
}

// Odd members of the template and the account data are skipped or replaced, never fatal.
TEST(RendererTest, OddTemplateAndNodeValuesGiveASoundDocument) {
    const json odd_templates[] = {
        {{"outbounds", "none"},
         {"dns", 5},
         {"route", json::array()},
         {"experimental", json::array()},
         {"inbounds", {{"type", "tun"}}}},
        {{"outbounds", json::array({nullptr, json::array(), {{"tag", 5}}})},
         {"dns", {{"servers", json::array({{{"type", 5}}, {{"type", "udp"}, {"tag", ""}}})}}},
         {"inbounds", json::array({{{"type", "tun"}, {"auto_route", "yes"}}})}},
    };
    // 600 nested arrays around "x", dumped as network settings text, test that deep nesting in a
    // node's settings does not stop the render.
    json deep = "x";
    for (int i = 0; i < 600; ++i) {
        deep = json::array({deep});
    }
    // Nodes in turn: deep settings, a padded text port, an object id with a numeric type, a 1 MiB
    // uuid with port 1e300, and settings that are not JSON.
    const json odd_nodes = json::array({
        {{"id", "deep"},
         {"type", "vless"},
         {"uuid", test::k_row_uuid},
         {"address", "127.0.0.1"},
         {"client_port", 443},
         {"network", "ws"},
         {"network_settings_json", deep.dump()}},
        {{"id", "text-port"},
         {"type", "socks"},
         {"uuid", test::k_row_uuid},
         {"address", "127.0.0.1"},
         {"client_port", " 1080 "}},
        {{"id", json::object()}, {"type", 5}},
        {{"id", "huge"},
         {"type", "http"},
         {"uuid", std::string(1 << 20, 'u')},
         {"address", "127.0.0.1"},
         {"client_port", 1e300}},
        {{"id", "settings-not-json"},
         {"type", "vmess"},
         {"uuid", test::k_row_uuid},
         {"address", "127.0.0.1"},
         {"client_port", 443},
         {"network", "grpc"},
         {"network_settings_json", "{"}},
    });
    // Only dangling references to "auto", "direct" or "block" may remain; any other structural
    // problem fails the test.
    for (const auto& odd : odd_templates) {
        const auto rendered = rendered_ok(login_with_plan(odd_nodes), odd);
        const json document = document_of(rendered);
        // These templates lack "auto", "direct" and "block", which the selectors name anyway.
        for (const auto& problem : test::structural_problems(document)) {
            EXPECT_TRUE(problem.ends_with(" auto") || problem.ends_with(" direct") ||
                        problem.ends_with(" block"))
                << problem;
        }
        EXPECT_TRUE(document["outbounds"].is_array());
        EXPECT_TRUE(document["experimental"]["clash_api"].is_object());
    }
}

// Two renders of the same input give identical text, and the template, passed by reference, is
// left unchanged. The text equals dump with two-space indentation plus exactly one line feed, so
// key order is the sorted order dump gives, and every row node renders without a skip.
TEST(RendererTest, TextIsStablePrettyJsonWithOneFinalLineFeed) {
    const json login = login_with_plan(test::every_row_node());
    const json original = test::fixture_template("mainland-china.json");
    const json template_copy = original;
    const auto first = rendered_ok(login, template_copy);
    const auto second = rendered_ok(login, template_copy);
    EXPECT_EQ(first.config_text, second.config_text);
    EXPECT_EQ(original, template_copy);
    ASSERT_GE(first.config_text.size(), 2u);
    EXPECT_EQ('\n', first.config_text.back());
    EXPECT_NE('\n', first.config_text[first.config_text.size() - 2]);
    EXPECT_EQ(document_of(first).dump(2) + "\n", first.config_text);
    EXPECT_EQ(0u, first.skipped_nodes.size());
}

// One whole configuration, byte for byte: layout, key order, the edits of every step.
TEST(RendererTest, GoldenConfiguration) {
    // Privacy, secure DNS, global mode, a chosen node and a product sid together exercise most
    // editing steps in one file.
    Settings settings;
    settings.usage_region = UsageRegion::other;
    settings.privacy_protection_enabled = true;
    settings.secure_dns = "dns.example:853";
    UserSelection selection;
    selection.mode_key = ConnectionMode::global;
    selection.node_id = "n-trojan";
    selection.product_sid = 11;
    json nodes = json::array();
    for (const auto& row : test::node_rows()) {
        if (row.name == "trojan_tls" || row.name == "shadowsocks_2022_aes_128") {
            nodes.push_back(row.node);
        }
    }
    // A fixed data directory and secret keep the cache path and control API secret in the golden
    // text stable.
    RenderOptions options = test::linux_render_options("/home/u/.local/share/com.tamri.desktop");
    options.control_api_secret = "0123abcd";
    const auto rendered =
        rendered_ok(login_with_plan(nodes), minimal_template(), selection, settings, options);
    const auto golden =
        std::filesystem::path(TAMRI_FIXTURES_DIR) / "rendered" / "other-global-secure-dns.json";
    // With TAMRI_UPDATE_GOLDEN set the file is rewritten before the comparison, which then passes
    // trivially; set it only when a change to the output is intended.
    if (std::getenv("TAMRI_UPDATE_GOLDEN") != nullptr) {
        test::write_file(golden, rendered.config_text);
    }
    EXPECT_EQ(test::read_file(golden), rendered.config_text);
}

} // namespace
} // namespace tamri
