/*
 * Checks the four region template fixtures as they are stored, before any render touches them. The
 * first test reads each template and checks its shape: a TUN inbound, loopback listeners, the
 * auto/direct/block outbounds, a loopback urltest URL, IP-literal DNS servers, inline rule sets
 * and a final route to selectorMain. It also runs `test::outside_reaches` on each template. The
 * second test changes one JSON pointer of "other.json" at a time to show that this check reports
 * each kind of reach on its own. The third test runs the real `sing-box check` on each fixture
 * file.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>

#include "common/json_util.h"
#include "fixtures/download_server.h"
#include "fixtures/singbox_runner.h"
#include "singbox/render_fixtures.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

// The fixture text must parse, because the parse result is dereferenced without a check.
json fixture(std::string_view file) {
    return *parse_json(test::fixture_template_text(file));
}

// One 16-byte buffer is large enough for both an IPv4 (4-byte) and an IPv6 (16-byte) result. Host
// names such as "dns.example" give false, and so does a bracketed "[::1]", since brackets are not
// stripped here.
bool is_ip_literal(const std::string& text) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Items without a "tag" are skipped and duplicate tags collapse into one entry, so the set only
// says which tags exist.
std::set<std::string> tags_of(const json& list) {
    std::set<std::string> tags;
    for (const auto& item : list) {
        if (item.contains("tag")) {
            tags.insert(item["tag"].get<std::string>());
        }
    }
    return tags;
}

// What the renderer relies on, and what keeps a test run of sing-box from reaching outside:
// loopback servers by IP literal, inline rule sets, no NTP or fetched control-API panel, and
// an "auto" group that tests a loopback URL.
TEST(RegionTemplateFixtureTest, ShapeTheRendererExpectsAndNothingReachesOutside) {
    for (const auto file : k_template_file_names) {
        const json t = fixture(file);
        SCOPED_TRACE(std::string(file));
        ASSERT_TRUE(t.is_object());
        // Comparing against an empty vector, rather than asserting emptiness, makes gtest print
        // every reported reach when one slips in.
        EXPECT_EQ(std::vector<std::string>{}, test::outside_reaches(t));

        bool has_tun = false;
        for (const auto& inbound : t["inbounds"]) {
            has_tun = has_tun || inbound["type"] == "tun";
            if (inbound.contains("listen")) {
                EXPECT_EQ("127.0.0.1", inbound["listen"]);
            }
        }
        EXPECT_TRUE(has_tun);

        const auto outbound_tags = tags_of(t["outbounds"]);
        // `count` on a set is 0 or 1, and the streamed tag names whichever one is missing.
        for (const char* tag : {"auto", "direct", "block"}) {
            EXPECT_TRUE(outbound_tags.count(tag)) << tag;
        }
        for (const auto& outbound : t["outbounds"]) {
            // Only urltest groups carry a probe URL; the prefix requires loopback IPv4 with an
            // explicit port.
            if (outbound["type"] == "urltest") {
                EXPECT_TRUE(outbound["url"].get<std::string>().starts_with("http://127.0.0.1:"))
                    << outbound.dump();
            }
        }

        // This is looser than the loopback rule of `outside_reaches`: here any IPv4 or IPv6
        // literal passes, and only host names fail.
        EXPECT_TRUE(tags_of(t["dns"]["servers"]).count("dns_resolver"));
        for (const auto& server : t["dns"]["servers"]) {
            EXPECT_TRUE(is_ip_literal(server["server"].get<std::string>())) << server.dump();
        }

        const json& route = t["route"];
        EXPECT_EQ("selectorMain", route["final"]);
        // The `json::array()` default lets a template without a rule_set member pass this loop
        // without checking anything.
        for (const auto& set : route.value("rule_set", json::array())) {
            EXPECT_EQ("inline", set["type"]) << set.dump();
        }
        // "other.json" is exempt. Every other template needs at least one rule that both names a
        // rule set and sends it to selectorMain.
        if (file != "other.json") {
            bool proxied_rule_set = false;
            for (const auto& rule : route["rules"]) {
                proxied_rule_set =
                    proxied_rule_set || (rule.contains("rule_set") && rule["outbound"] == "selectorMain");
            }
            EXPECT_TRUE(proxied_rule_set);
        }
    }
}

// The check above refuses each way out on its own.
TEST(RegionTemplateFixtureTest, ReachCheckRefusesEachWayOut) {
    // The base is asserted sound first, so the single reach counted for each case below can only
    // come from that case's own change.
    const json sound = fixture("other.json");
    ASSERT_EQ(std::vector<std::string>{}, test::outside_reaches(sound));
    struct Case {
        const char* name;
        json::json_pointer where;
        json value;
    };
    const std::vector<Case> cases = {
        {"control-API panel", json::json_pointer("/experimental/clash_api/external_ui"), "ui"},
        {"panel download", json::json_pointer("/experimental/clash_api/external_ui_download_url"),
         "https://127.0.0.1/ui.zip"},
        {"NTP", json::json_pointer("/ntp"), {{"enabled", true}, {"server", "127.0.0.1"}}},
        {"remote rule set", json::json_pointer("/route/rule_set"),
         json::array({{{"type", "remote"}, {"tag", "geo"}, {"url", "https://127.0.0.1/geo.srs"}}})},
        {"public DNS server", json::json_pointer("/dns/servers/0/server"), "8.8.8.8"},
        {"DNS server by name", json::json_pointer("/dns/servers/0/server"), "dns.example"},
        {"system resolver", json::json_pointer("/dns/servers/0"), {{"type", "local"}, {"tag", "sys"}}},
        {"legacy DNS address",
         json::json_pointer("/dns/servers/0"),
         {{"address", "tls://1.1.1.1"}, {"tag", "old"}}},
        {"public test URL", json::json_pointer("/outbounds/2/url"), "http://192.0.2.1:9/generate_204"},
        {"test URL by name", json::json_pointer("/outbounds/2/url"), "http://localhost.example/generate_204"},
        {"outbound server", json::json_pointer("/outbounds/0/server"), "192.0.2.1"},
    };
    // Each case starts from a fresh copy, so changes never add up. Exactly one entry is expected:
    // the remote rule set has both type "remote" and a url, yet the `||` in the check reports it
    // once.
    for (const auto& c : cases) {
        json changed = sound;
        changed[c.where] = c.value;
        EXPECT_EQ(1u, test::outside_reaches(changed).size()) << c.name;
    }
    json loopback = sound;
    loopback["dns"]["servers"][0]["server"] = "::1";
    loopback["outbounds"][2]["url"] = "http://[::1]:9/generate_204";
    EXPECT_EQ(std::vector<std::string>{}, test::outside_reaches(loopback));
}

TEST(RegionTemplateFixtureTest, RealSingboxAcceptsEveryTemplate) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    for (const auto file : k_template_file_names) {
        // Checks the raw fixture file, not a render of it; exit status 0 means sing-box accepted
        // it, and its output is shown otherwise.
        const auto checked =
            test::run_command({singbox.string(), "check", "-c", test::fixture_template_path(file).string()});
        EXPECT_EQ(0, checked.exit_status) << file << ": " << checked.output;
    }
}

} // namespace
} // namespace tamri
