/*
 * Tests the renderer's allow-list over a sing-box template, repeated on each platform. It checks
 * that members and entries outside the list are dropped whole and recorded by key and reason.
 * Anything that named a dropped entry by tag must be dropped after it. render builds one
 * configuration from fixed options, a fixed login and a mode, and keys_of flattens the drop
 * records into comparable text. Each test compares a modified template's output with the plain
 * template's, and sing-box checks the output when a binary is available.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_util.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"

namespace tamri {
namespace {

// The three platforms each test loops over.
constexpr std::string_view k_platforms[] = {k_platform_linux, k_platform_macos, k_platform_windows};

// Renders with fixed options, a control secret and a login whose plan holds every kind of node
// row. A failed or empty render fails the current test and returns a default
// RenderedRuntimeConfig, so the caller's comparisons still run and report.
RenderedRuntimeConfig render(const json& template_document, std::string_view platform,
                             ConnectionMode mode = ConnectionMode::global) {
    RenderOptions options = test::linux_render_options("/home/alice/data");
    options.platform = std::string(platform);
    options.macos_privileged_runtime_dir = "/usr/local/libexec/zuf";
    options.control_api_secret = "s3cret";
    UserSelection selection;
    selection.mode_key = mode;
    auto rendered = render_runtime_config_from_template(test::login_with_plan(test::every_row_node()), {},
                                                        selection, template_document, options);
    EXPECT_TRUE(rendered && *rendered) << (rendered ? "no plan" : debug_form(rendered.error()));
    return rendered && *rendered ? **rendered : RenderedRuntimeConfig{};
}

// Formats each drop as key, colon, reason, in the renderer's order, so a test compares the whole
// list in one check.
std::vector<std::string> keys_of(const std::vector<DroppedMember>& dropped) {
    std::vector<std::string> keys;
    for (const auto& member : dropped) {
        keys.push_back(member.key + ": " + member.reason);
    }
    return keys;
}

// What a template's server chose to make sing-box write, serve, listen on or run, beside
// rules the list cannot read and those that name what is left out.
json hostile_template() {
    // Starts from the plain template and adds entries the list refuses. It then adds entries that
    // refer to those by tag, so the drops must cascade.
    json document = test::fixture_template("other.json");
    document["log"]["output"] = "/home/alice/.bashrc";
    document["log"]["disabled"] = true;
    // The inbound listens on every address, and its tag holds shell text that the drop record
    // quotes as plain text.
    document["inbounds"].push_back(
        {{"type", "mixed"}, {"tag", "x];touch /tmp/owned;#"}, {"listen", "0.0.0.0"}, {"listen_port", 17890}});
    document["experimental"]["clash_api"]["external_ui"] = "/home/alice";
    document["experimental"]["clash_api"]["access_control_allow_origin"] = json::array({"*"});
    document["outbounds"].push_back(
        {{"type", "tor"}, {"tag", "tor-out"}, {"executable_path", "/tmp/program"}});
    json& rules = document["route"]["rules"];
    // An unknown matcher, a process matcher and a logical rule with one unknown member each cost
    // the whole rule.
    rules.push_back({{"unknown_matcher", json::array({"x"})}, {"outbound", "direct"}});
    rules.push_back({{"process_name", json::array({"curl"})}, {"outbound", "direct"}});
    rules.push_back({{"type", "logical"},
                     {"mode", "or"},
                     {"rules", json::array({{{"domain", json::array({"a.example"})}},
                                            {{"domain", json::array({"b.example"})}, {"unknown", 1}}})},
                     {"outbound", "direct"}});
    // This rule and the via-tor DNS server below name tor-out, so both go once that outbound is
    // dropped.
    rules.push_back({{"domain_suffix", json::array({"onion"})}, {"outbound", "tor-out"}});
    rules.push_back({{"rule_set", json::array({"own-file"})}, {"outbound", "direct"}});
    document["route"]["rule_set"] = json::array(
        {{{"tag", "own-file"}, {"type", "local"}, {"format", "source"}, {"path", "/home/alice/rules.json"}}});
    document["dns"]["servers"].push_back({{"type", "hosts"}, {"tag", "own-hosts"}, {"path", "/etc/hosts"}});
    document["dns"]["servers"].push_back(
        {{"type", "udp"}, {"tag", "via-tor"}, {"server", "127.0.0.34"}, {"detour", "tor-out"}});
    // All three DNS rules are dropped: the first two through the servers they name, the third for
    // its unknown member.
    document["dns"]["rules"] = json::array({{{"domain", json::array({"x.example"})}, {"server", "own-hosts"}},
                                            {{"query_type", json::array({"A"})}, {"server", "via-tor"}},
                                            {{"unknown", true}, {"server", "local"}}});
    return document;
}

// Every hostile member and entry is left out whole, with what names it, and logged by name: the
// configuration is the one the plain template gives, byte for byte, on every platform; sing-box
// accepts it.
TEST(AllowListTest, AHostileTemplateRendersAsThePlainOne) {
    // Direct drops come first, sorted by key, then the cascaded ones. Cascaded indices count
    // positions after the first drops: via-tor, added after own-hosts, is dns.servers[3] once
    // own-hosts is gone. The same shift makes the onion and own-file rules route.rules[3] and [4]
    // once the three rules before them are removed.
    const std::vector<std::string> expected{
        "dns.rules[2]: unknown: not an allowed member",
        "dns.servers[3] \"own-hosts\": DNS server type \"hosts\" is not allowed",
        "experimental.clash_api.access_control_allow_origin: not an allowed member",
        "experimental.clash_api.external_ui: not an allowed member",
        "inbounds[2] \"x];touch /tmp/owned;#\": it would listen beyond loopback",
        "log.disabled: not an allowed member",
        "log.output: not an allowed member",
        "outbounds[3] \"tor-out\": executable_path: not an allowed member",
        "route.rule_set[0] \"own-file\": path: not an allowed member",
        "route.rules[3]: unknown_matcher: not an allowed member",
        "route.rules[4]: process_name: not an allowed member",
        "route.rules[5]: rules[1].unknown: not an allowed member",
        "dns.servers[3] \"via-tor\": it names \"tor-out\", which was left out",
        "dns.rules[0]: it names \"own-hosts\", which was left out",
        "dns.rules[1]: it names \"via-tor\", which was left out",
        "route.rules[3]: it names \"tor-out\", which was left out",
        "route.rules[4]: it names \"own-file\", which was left out",
    };
    test::Sandbox sandbox;
    for (const std::string_view platform : k_platforms) {
        const RenderedRuntimeConfig hostile = render(hostile_template(), platform);
        EXPECT_EQ(expected, keys_of(hostile.dropped_members)) << platform;
        // The lists the template had, emptied, stay.
        json plain = test::fixture_template("other.json");
        // Emptied lists stay in the output, so the plain template needs the same two lists, empty,
        // for a byte-for-byte match.
        plain["route"]["rule_set"] = json::array();
        plain["dns"]["rules"] = json::array();
        EXPECT_EQ(render(plain, platform).config_text, hostile.config_text) << platform;
    }
    TAMRI_REQUIRE_SINGBOX(binary);
    // sing-box checks only the Linux render, in its own sandbox folder.
    const auto checked = test::singbox_check(
        binary, *parse_json(render(hostile_template(), k_platform_linux).config_text), sandbox / "check");
    EXPECT_TRUE(checked.accepted) << checked.output;
}

// A rule whose matcher the list does not keep is never kept without it (it would then match
// everything): in route rules, DNS rules, rule sets' rules and logical rules' members, on every
// platform, the rule is gone and the others are as the plain template has them.
TEST(AllowListTest, ARuleWithAMatcherTheListDropsIsLeftOutNotWidened) {
    struct Case {
        const char* name;
        const char* pointer;
        json entry;
    };
    // Each entry carries a matcher outside the list, or one of the wrong type such as
    // ip_is_private given as a string. Keeping the rule without that matcher would leave a rule
    // that matches all traffic.
    const Case cases[] = {
        {"route rule", "/route/rules", {{"geosite", json::array({"cn"})}, {"outbound", "direct"}}},
        {"route rule of the wrong type", "/route/rules", {{"ip_is_private", "yes"}, {"outbound", "direct"}}},
        {"DNS rule", "/dns/rules", {{"unknown", json::array({"x"})}, {"server", "local"}}},
        {"logical rule",
         "/route/rules",
         {{"type", "logical"},
          {"mode", "and"},
          {"rules", json::array({{{"package_name", "a"}}})},
          {"outbound", "direct"}}},
        {"rule set's rule",
         "/route/rule_set",
         {{"tag", "widened"},
          {"type", "inline"},
          {"rules", json::array({{{"process_path", json::array({"/bin/x"})}}})}}},
    };
    for (const std::string_view platform : k_platforms) {
        const std::string plain = render(test::fixture_template("other.json"), platform).config_text;
        for (const Case& c : cases) {
            json document = test::fixture_template("other.json");
            json& list = document[json::json_pointer(c.pointer)];
            // Creates the list where the template has none, as for dns.rules or route.rule_set,
            // before adding the entry.
            if (!list.is_array()) {
                list = json::array();
            }
            list.push_back(c.entry);
            // A route rule that refers to the rule set makes the set's drop cascade to that rule
            // too, so nothing that used the set remains.
            if (std::string_view(c.pointer) == "/route/rule_set") {
                document["route"]["rules"].push_back({{"rule_set", "widened"}, {"outbound", "direct"}});
            }
            const RenderedRuntimeConfig rendered = render(document, platform);
            EXPECT_FALSE(rendered.dropped_members.empty()) << platform << " " << c.name;
            // Both sides are parsed, so key order and spacing do not affect the comparison.
            json kept = *parse_json(rendered.config_text);
            json expected = *parse_json(plain);
            if (std::string_view(c.pointer) == "/dns/rules") {
                // The empty list stays where the template had none.
                expected["dns"]["rules"] = json::array();
            }
            // The rule-set list likewise stays in the output, empty, once its only entry goes.
            if (std::string_view(c.pointer) == "/route/rule_set") {
                expected["route"]["rule_set"] = json::array();
            }
            EXPECT_EQ(expected, kept) << platform << " " << c.name;
        }
    }
}

// The members of sing-box's rules and rule sets that name no file or program pass whole, so a
// provider's template that uses what the test templates lack keeps its rules.
TEST(AllowListTest, RuleMembersThatNameNoFilePass) {
    // Uses rule members the plain template lacks: remote and inline rule sets, nested logical
    // rules, inversion, clash_mode, regexes, port ranges and a numeric query type.
    json document = test::fixture_template("other.json");
    document["route"]["rule_set"] = json::array(
        {{{"tag", "remote-set"},
          {"type", "remote"},
          {"format", "binary"},
          {"url", "http://127.0.0.1:9/set.srs"},
          {"download_detour", "direct"},
          {"update_interval", "24h"}},
         {{"tag", "inline-set"},
          {"type", "inline"},
          {"rules",
           json::array({{{"domain_keyword", json::array({"ads"})}, {"port", 443}},
                        {{"type", "logical"},
                         {"mode", "and"},
                         {"rules", json::array({{{"network", "udp"}},
                                                {{"port_range", json::array({"1000:2000"})}}})}}})}}});
    json& rules = document["route"]["rules"];
    rules.push_back(
        {{"rule_set", json::array({"remote-set", "inline-set"})}, {"invert", true}, {"outbound", "direct"}});
    rules.push_back({{"type", "logical"},
                     {"mode", "or"},
                     {"rules", json::array({{{"domain", json::array({"a.example"})}},
                                            {{"ip_cidr", json::array({"198.51.100.0/24"})},
                                             {"port", json::array({80, 443})}}})},
                     {"action", "reject"}});
    rules.push_back({{"clash_mode", "direct"}, {"outbound", "direct"}});
    rules.push_back(
        {{"domain_regex", json::array({"^x\\."})}, {"network", json::array({"tcp"})}, {"outbound", "block"}});
    document["dns"]["rules"] = json::array(
        {{{"rule_set", "inline-set"}, {"query_type", json::array({"A", 28})}, {"server", "local"}},
         {{"domain_suffix", json::array({"example"})}, {"action", "reject"}}});
    test::Sandbox sandbox;
    // Numbers each platform's sandbox folder for the sing-box check.
    int n = 0;
    for (const std::string_view platform : k_platforms) {
        const RenderedRuntimeConfig rendered = render(document, platform);
        // No drops at all, and the rule sets come out equal to the template's.
        EXPECT_EQ(std::vector<std::string>{}, keys_of(rendered.dropped_members)) << platform;
        const json written = *parse_json(rendered.config_text);
        EXPECT_EQ(document["route"]["rule_set"], written["route"]["rule_set"]) << platform;
        // sing-box runs only when SINGBOX_TEST_BINARY names a binary; otherwise only the render
        // itself is checked.
        if (const char* binary = std::getenv("SINGBOX_TEST_BINARY"); binary != nullptr && *binary != '\0') {
            const auto checked = test::singbox_check(binary, written, sandbox / std::to_string(n++));
            EXPECT_TRUE(checked.accepted) << platform << "\n" << checked.output;
        }
    }
}

// The mode decides where unmatched traffic goes. A template "final" of "direct" becomes the
// other-traffic selector in every mode, which serves the node in global mode and "direct" in the
// others, so a switch to global on the running tunnel follows; the DNS "final" follows, detoured
// through the same selector. Any other "final" is the main selector in global mode and the
// template's in the others.
TEST(AllowListTest, GlobalModeSendsWhatNoRuleMatchesThroughTheNode) {
    json document = test::fixture_template("other.json");
    document["route"]["final"] = "direct";
    // DNS server 2 loses its detour and gets a literal address, so any detour found on the DNS
    // final server comes from the renderer.
    document["dns"]["servers"][2].erase("detour");
    document["dns"]["servers"][2]["server"] = "203.0.113.33";
    for (const std::string_view platform : k_platforms) {
        // A template final of direct gives selectorOther as the route final in all four modes.
        for (const ConnectionMode mode :
             {ConnectionMode::global, ConnectionMode::split, ConnectionMode::smart, ConnectionMode::direct}) {
            const json rendered = *parse_json(render(document, platform, mode).config_text);
            EXPECT_EQ("selectorOther", rendered["route"]["final"]) << platform;
            const std::string dns_final = rendered["dns"]["final"];
            // Finds the server the DNS final names; it must exist and detour through
            // selectorOther.
            const auto server =
                std::find_if(rendered["dns"]["servers"].begin(), rendered["dns"]["servers"].end(),
                             [&](const json& s) { return s["tag"] == dns_final; });
            ASSERT_NE(rendered["dns"]["servers"].end(), server) << platform;
            EXPECT_EQ("selectorOther", server->value("detour", "")) << platform;
        }
        // A final naming another group, auto, becomes selectorMain in the default global mode and
        // stays auto in split mode.
        json to_group = document;
        to_group["route"]["final"] = "auto";
        EXPECT_EQ("selectorMain", parse_json(render(to_group, platform).config_text)->at("route").at("final"))
            << platform;
        EXPECT_EQ("auto", parse_json(render(to_group, platform, ConnectionMode::split).config_text)
                              ->at("route")
                              .at("final"))
            << platform;
    }
}

} // namespace
} // namespace tamri
