/*
 * Checks that a sing-box runtime configuration rendered for the privileged macOS and Windows
 * runtimes keeps only allow-listed members. Each test builds a template and renders it through
 * render_runtime_config_from_template with privileged_options. It then inspects both the parsed
 * config text and the dropped_members list the renderer returns beside it. The first test feeds
 * path-bearing and wrongly typed members. The second adds non-loopback listeners, other outbound
 * types and controller addresses. The third runs every fixture template on every platform through
 * a real sing-box check and expects nothing to be dropped.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_util.h"
#include "common/logging.h"
#include "fixtures/log_capture.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"
#include "singbox/root_config.h"

namespace tamri {
namespace {

// Starts from Linux options on a data folder under a user's home, so template paths into that
// folder differ from the privileged runtime folder. The fixed secret lets the tests find it again
// in the output.
RenderOptions privileged_options(std::string_view platform) {
    RenderOptions options = test::linux_render_options("/Users/alice/data");
    options.platform = std::string(platform);
    options.macos_privileged_runtime_dir = "/usr/local/libexec/zuf";
    options.control_api_secret = "s3cret";
    return options;
}

// The render result wraps an optional plan, so success needs both the outer value and the inner
// one. On failure the test is marked failed and an empty config comes back, so later expectations
// report a mismatch instead of dereferencing nothing.
RenderedRuntimeConfig render_ok(const json& template_document, std::string_view platform,
                                const Settings& settings = {}) {
    auto rendered =
        render_runtime_config_from_template(test::login_with_plan(test::every_row_node()), settings, {},
                                            template_document, privileged_options(platform));
    // The message is "no plan" when the render succeeded with an empty optional, and the error's
    // debug form otherwise.
    EXPECT_TRUE(rendered && *rendered) << (rendered ? "no plan" : debug_form(rendered.error()));
    return rendered && *rendered ? **rendered : RenderedRuntimeConfig{};
}

// A template that tries to make the privileged sing-box read, write or serve files of the user's
// choosing, beside members of the wrong type.
json hostile_template() {
    json document = test::fixture_template("other.json");
    document["log"]["output"] = "/etc/sudoers.d/zuf-vpn";
    document["experimental"]["clash_api"]["external_ui"] = "/";
    document["experimental"]["clash_api"]["external_ui_download_url"] = "http://127.0.0.1:9/ui.zip";
    document["experimental"]["cache_file"]["path"] = "/Users/alice/data/sing-box/cache/cache.db";
    document["experimental"]["cache_file"]["cache_id"] = "c";
    document["route"]["rule_set"] = json::array(
        {{{"tag", "own"}, {"type", "local"}, {"format", "source"}, {"path", "/var/root/secret.json"}}});
    // Inbound 1 is the one tagged "mixed-in", as the expected drop list shows. Giving it a
    // certificate path makes the whole inbound leave the output.
    document["inbounds"][1]["tls"] = {{"enabled", true}, {"certificate_path", "/etc/master.passwd"}};
    document["ntp"] = {{"enabled", true}, {"server", "127.0.0.1"}};
    // A number where the tag string belongs drops the whole first DNS server, not just its tag.
    document["dns"]["servers"][0]["tag"] = 7;
    return document;
}

// EXPECT_EQ compares the whole vector, so the entries must appear in the order the renderer
// reports them, here by key.
TEST(PrivilegedConfigurationTest, OnlyAllowedMembersReachTheRuntime) {
    // Entries with a member that is not kept are left out whole, and so are what names them.
    const std::vector<DroppedMember> expected{
        {"dns.servers[0]", "tag: not of the allowed type"},
        {"experimental.cache_file.cache_id", k_dropped_not_allowed},
        {"experimental.cache_file.path", k_dropped_not_allowed},
        {"experimental.clash_api.external_ui", k_dropped_not_allowed},
        {"experimental.clash_api.external_ui_download_url", k_dropped_not_allowed},
        {"inbounds[1] \"mixed-in\"", "tls: not an allowed member"},
        {"log.output", k_dropped_not_allowed},
        {"ntp", k_dropped_not_allowed},
        {"route.rule_set[0] \"own\"", "path: not an allowed member"},
    };
    // Both privileged platforms must report the same drops and keep the same members.
    for (const auto platform : {k_platform_macos, k_platform_windows}) {
        const RenderedRuntimeConfig rendered = render_ok(hostile_template(), platform);
        EXPECT_EQ(expected, rendered.dropped_members) << platform;
        const json document = *parse_json(rendered.config_text);
        for (const char* gone : {"/log/output", "/experimental/clash_api/external_ui", "/ntp",
                                 "/route/rule_set/0/path", "/inbounds/1/tls"}) {
            EXPECT_FALSE(document.contains(json::json_pointer(gone))) << platform << " " << gone;
        }
        // Plain text searches catch a user path, a system path or the dropped inbound's tag
        // wherever they remain, including places the pointer checks above do not look.
        EXPECT_EQ(std::string::npos, rendered.config_text.find("/Users/alice")) << platform;
        EXPECT_EQ(std::string::npos, rendered.config_text.find("/etc/")) << platform;
        EXPECT_EQ(std::string::npos, rendered.config_text.find("mixed-in")) << platform;
        // What the renderer writes stays: the control API with its secret, the inbounds.
        EXPECT_EQ("s3cret", document["experimental"]["clash_api"]["secret"]) << platform;
        EXPECT_EQ("tun", document["inbounds"][0]["type"]) << platform;
        // The log level survives even though log.output beside it is dropped.
        EXPECT_EQ("info", document["log"]["level"]) << platform;
    }
    // macOS: the cache file in root's folder; Windows: none.
    EXPECT_EQ(json::parse(R"({"enabled":true,"path":"/usr/local/libexec/zuf/cache.db"})"),
              parse_json(render_ok(hostile_template(), k_platform_macos).config_text)
                  ->at("experimental")["cache_file"]);
    // On Windows the cache file is turned off rather than pointed at the template's path.
    EXPECT_EQ(json::parse(R"({"enabled":false})"),
              parse_json(render_ok(hostile_template(), k_platform_windows).config_text)
                  ->at("experimental")["cache_file"]);

    // log_dropped_members writes one warning per entry, in the given order, each prefixed with
    // "[sing-box]".
    test::LogCapture capture(singbox_logger());
    log_dropped_members(
        {{"log.output", k_dropped_not_allowed}, {"inbounds[0]", "mtu: not of the allowed type"}});
    EXPECT_EQ((std::vector<std::string>{
                  "[sing-box] Left log.output out of the configuration: not an allowed member",
                  "[sing-box] Left inbounds[0] out of the configuration: mtu: not of the allowed type"}),
              capture.warnings());
}

// Root's runtime starts no program of the template's choosing and listens on loopback only: an
// outbound of another type (sing-box runs "tor" by the name on its search path), an inbound or a
// controller that the LAN could reach, are left out and named in the log.
TEST(PrivilegedConfigurationTest, WhatRootRunsListensOnLoopbackAndStartsNoOtherProgram) {
    json document = test::fixture_template("other.json");
    // Two outbound types that are not allowed; both are expected in the drop list and absent from
    // the text.
    document["outbounds"].push_back({{"type", "tor"}, {"tag", "tor-out"}});
    document["outbounds"].push_back({{"type", "ssh"}, {"tag", "ssh-out"}, {"server", "10.0.0.9"}});
    json& inbounds = document["inbounds"];
    inbounds.push_back({{"type", "mixed"}, {"tag", "lan"}, {"listen", "0.0.0.0"}, {"listen_port", 2081}});
    inbounds.push_back({{"type", "socks"}, {"tag", "any6"}, {"listen", "::"}, {"listen_port", 2082}});
    inbounds.push_back({{"type", "http"}, {"tag", "unset"}, {"listen_port", 2083}});
    inbounds.push_back({{"type", "socks"}, {"tag", "local6"}, {"listen", "::1"}, {"listen_port", 2084}});
    RenderOptions options = privileged_options(k_platform_macos);
    // Captures options by reference, so each change to control_api_address in the loop below takes
    // effect on the next render.
    const auto render = [&] {
        auto rendered = render_runtime_config_from_template(test::login_with_plan(test::every_row_node()), {},
                                                            {}, document, options);
        EXPECT_TRUE(rendered && *rendered);
        return **rendered;
    };
    const RenderedRuntimeConfig rendered = render();
    const json written = *parse_json(rendered.config_text);
    // Each named by its place, in document order.
    std::vector<std::string> dropped;
    for (const auto& member : rendered.dropped_members) {
        // Keeps the key only up to the first '[', so the check does not depend on indices or tags.
        dropped.push_back(member.key.substr(0, member.key.find('[')) + ": " + member.reason);
    }
    // The inbound drops are reported before the outbound drops, each group in document order.
    EXPECT_EQ((std::vector<std::string>{
                  "inbounds: it would listen beyond loopback",
                  "inbounds: it would listen beyond loopback",
                  "inbounds: it would listen beyond loopback",
                  "outbounds: outbound type \"tor\" is not allowed",
                  "outbounds: outbound type \"ssh\" is not allowed",
              }),
              dropped);
    EXPECT_EQ(std::string::npos, rendered.config_text.find("tor-out"));
    EXPECT_EQ(std::string::npos, rendered.config_text.find("ssh-out"));
    std::vector<std::string> inbound_tags;
    for (const json& inbound : written["inbounds"]) {
        inbound_tags.push_back(inbound["tag"]);
    }
    // "tun-in" and "mixed-in" come from the fixture template; of the added inbounds only the ::1
    // one remains.
    EXPECT_EQ((std::vector<std::string>{"tun-in", "mixed-in", "local6"}), inbound_tags);

    // A controller beyond loopback never reaches root's configuration.
    for (const char* address :
         {"0.0.0.0:9090", "[::]:9090", "192.168.1.5:9090", "127.0.0.1:", "localhost:1"}) {
        options.control_api_address = address;
        const RenderedRuntimeConfig open = render();
        EXPECT_FALSE(
            parse_json(open.config_text)->at("experimental")["clash_api"].contains("external_controller"))
            << address;
        // The controller drop comes last in the list, after any template members.
        EXPECT_EQ((DroppedMember{"experimental.clash_api.external_controller", k_dropped_not_loopback}),
                  open.dropped_members.back())
            << address;
    }
    // A loopback address with a port is written through unchanged.
    options.control_api_address = "127.0.0.1:16756";
    EXPECT_EQ("127.0.0.1:16756",
              parse_json(render().config_text)->at("experimental")["clash_api"]["external_controller"]);
}

// The allow-list covers the region templates and everything the renderer writes: every template
// with every protocol and transport, on every platform, with and without secure DNS, loses nothing,
// and the real sing-box accepts the result.
TEST(PrivilegedConfigurationTest, TemplatesAndEveryNodeKindPassWhole) {
    TAMRI_REQUIRE_SINGBOX(binary);
    test::Sandbox sandbox;
    // Gives each sing-box check its own sandbox subfolder.
    int n = 0;
    for (const auto file : k_template_file_names) {
        for (const auto platform : {k_platform_linux, k_platform_macos, k_platform_windows}) {
            // Covers no secure DNS, an IP address, and a domain with a port; the domain case makes
            // the renderer need a resolver from the template.
            for (const char* secure_dns : {"", "127.0.0.53", "dns.test:853"}) {
                Settings settings;
                settings.secure_dns = secure_dns;
                const json template_document = test::fixture_template(file);
                const RenderedRuntimeConfig rendered = render_ok(template_document, platform, settings);
                const std::string name = std::string(file) + " " + std::string(platform) + " " + secure_dns;
                // Any dropped member at all fails the test, naming the template, platform and DNS
                // setting.
                for (const auto& dropped : rendered.dropped_members) {
                    ADD_FAILURE() << name << ": " << dropped.key << " " << dropped.reason;
                }
                const auto checked = test::singbox_check(binary, *parse_json(rendered.config_text),
                                                         sandbox / std::to_string(n++));
                EXPECT_TRUE(checked.accepted) << name << "\n" << checked.output;
            }
        }
    }
}

} // namespace
} // namespace tamri
