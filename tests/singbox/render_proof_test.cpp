// Proofs with the real sing-box (SINGBOX_TEST_BINARY) for whole rendered configurations:
// every region template, mode, secure DNS setting and blocking switch gives a configuration
// that `sing-box check` accepts; each node the renderer skips for its tag is one that would
// make sing-box refuse the configuration; and, per protocol and transport row, the rendered
// configuration carries a request through the node once its TUN inbound is swapped for a
// mixed inbound on loopback (no TUN runs here).
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "common/json_util.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_app.h"
#include "singbox/config_write.h"
#include "singbox/node_servers.h"
#include "singbox/render_fixtures.h"
#include "singbox/renderer.h"
#include "singbox/runtime_layout.h"

namespace tamri {
namespace {

using test::login_with_plan;

// Renders with the Linux test options, the given data directory and a fixed control-API secret.
// The outer result fails with an error; the inner one is empty when there is no plan. Either
// failure is a non-fatal expectation, and an empty RenderedRuntimeConfig is returned so the caller
// keeps going.
RenderedRuntimeConfig render(const json& login, const json& template_document, const UserSelection& selection,
                             const Settings& settings, const std::filesystem::path& data_dir) {
    RenderOptions options = test::linux_render_options(data_dir);
    options.control_api_secret = "proof-secret";
    auto rendered =
        render_runtime_config_from_template(login, settings, selection, template_document, options);
    // The message prints "no plan" when rendering succeeded but produced nothing, and the error's
    // debug form otherwise.
    EXPECT_TRUE(rendered && *rendered) << (rendered ? "no plan" : debug_form(rendered.error()));
    return rendered && *rendered ? **rendered : RenderedRuntimeConfig{};
}

// For each template: 4 modes × 4 secure-DNS texts × 2 blocking states, which is 32 renders. Each
// render must skip no node, show no broken reference and pass `sing-box check`.
TEST(RenderProofTest, EveryTemplateModeAndSettingPassesCheck) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    const json login = login_with_plan(test::every_row_node());
    const ConnectionMode modes[] = {ConnectionMode::direct, ConnectionMode::split, ConnectionMode::smart,
                                    ConnectionMode::global};
    // Covers an empty setting, an IPv4 address with port, a host name, and a bracketed IPv6
    // address with port, all on documentation ranges.
    const char* secure_dns_settings[] = {"", "192.0.2.53:853", "dns.example", "[2001:db8::53]:853"};
    for (const auto file : k_template_file_names) {
        const json template_document = test::fixture_template(file);
        for (const ConnectionMode mode : modes) {
            for (const char* secure_dns : secure_dns_settings) {
                for (const bool blocking : {false, true}) {
                    // Both blocking switches follow the same flag, so each render has either both
                    // on or both off.
                    Settings settings;
                    settings.secure_dns = secure_dns;
                    settings.ad_block_primary_enabled = blocking;
                    settings.privacy_protection_enabled = blocking;
                    UserSelection selection;
                    selection.mode_key = mode;
                    selection.node_id = "n-vless-reality";
                    // The name carries every varied input, so a failing combination can be picked
                    // out of the loop's output.
                    const std::string name = std::string(file) + " " + std::string(to_text(mode)) + " dns='" +
                                             secure_dns + "' blocking=" + (blocking ? "on" : "off");
                    const auto rendered =
                        render(login, template_document, selection, settings, sandbox.path());
                    // Every row node is meant to build, so any skip here is a failure.
                    EXPECT_TRUE(rendered.skipped_nodes.empty()) << name;
                    const json config = *parse_json(rendered.config_text);
                    // `structural_problems` names broken references readably before sing-box's own
                    // check runs.
                    EXPECT_EQ(std::vector<std::string>{}, test::structural_problems(config)) << name;
                    const auto outcome = test::singbox_check(singbox, config, sandbox.path());
                    EXPECT_TRUE(outcome.accepted) << name << ": " << outcome.output;
                }
            }
        }
    }
}

// Each bad node sits next to every good one. As the node describes it, its outbound would
// make sing-box refuse the whole configuration; the rendered configuration, which skips it,
// is accepted.
TEST(RenderProofTest, SkippedNodesKeepTheConfigurationAccepted) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    // An extra direct outbound "custom-out" gives a tag that only the template owns, for a node id
    // to collide with.
    json template_document = test::fixture_template("mainland-china.json");
    template_document["outbounds"].push_back({{"type", "direct"}, {"tag", "custom-out"}});
    const json good = test::every_row_node();
    // `update` overwrites the SOCKS defaults with the extra fields, so a case can change the type
    // and drop in protocol settings.
    const auto node = [](const char* id, json extra = json::object()) {
        json n = test::socks_node(id, 1080);
        n.update(extra);
        return n;
    };
    struct Case {
        const char* name;
        json node;
        // Whether the node's outbound as built would take a tag that is already there.
        bool tag_taken;
    };
    // The first six cases reuse a tag already in the configuration. The rest break a protocol
    // rule: port 70000 exceeds 65535, a 2022 cipher with a short key, REALITY without a key, and
    // HTTP/2 without TLS.
    const Case cases[] = {
        {"an id twice", node("n-socks"), true},
        {"the direct tag", node("direct"), true},
        {"the block tag", node("block"), true},
        {"the auto group", node("auto"), true},
        {"a selector tag", node("selectorMain"), true},
        {"a template tag", node("custom-out"), true},
        {"port above range", node("bad-port", {{"client_port", 70000}}), false},
        {"short 2022 key",
         node("bad-ss",
              {{"type", "shadowsocks"}, {"encryption", "2022-blake3-aes-256-gcm"}, {"uuid", "short"}}),
         false},
        {"REALITY without key", node("bad-reality", {{"type", "vless"}, {"tls", "reality"}}), false},
        {"VMess HTTP/2 without TLS",
         node("plain-h2",
              {{"type", "vmess"}, {"network", "h2"}, {"network_settings_json", {{"path", "/h2"}}}}),
         false},
    };
    json all_nodes = good;
    for (const auto& c : cases) {
        // Each case adds one bad node to a fresh copy of the good nodes, so exactly one refused
        // skip carrying that node's id is expected. `all_nodes` gathers every bad node for the
        // combined run at the end.
        json nodes = good;
        nodes.push_back(c.node);
        all_nodes.push_back(c.node);
        const auto rendered = render(login_with_plan(nodes), template_document, {}, {}, sandbox.path());
        ASSERT_EQ(1u, rendered.skipped_nodes.size()) << c.name;
        EXPECT_EQ(NodeSkipKind::refused, rendered.skipped_nodes[0].kind) << c.name;
        EXPECT_EQ(c.node["id"], rendered.skipped_nodes[0].id) << c.name;
        json config = *parse_json(rendered.config_text);
        const auto accepted = test::singbox_check(singbox, config, sandbox.path());
        EXPECT_TRUE(accepted.accepted) << c.name << ": " << accepted.output;

        // For tag clashes, the skipped node's outbound is built directly and appended. This shows
        // that sing-box itself refuses the configuration and that its output mentions "duplicate".
        if (c.tag_taken) {
            const NodeOutboundContext context{test::k_row_year, "dns_local", test::k_row_key_material};
            config["outbounds"].push_back(*build_node_outbound(c.node, json::object(), context));
            const auto refused = test::singbox_check(singbox, config, sandbox.path());
            EXPECT_FALSE(refused.accepted) << c.name;
            EXPECT_NE(std::string::npos, refused.output.find("duplicate"))
                << c.name << ": " << refused.output;
        }
    }
    // All of them at once.
    const auto rendered = render(login_with_plan(all_nodes), template_document, {}, {}, sandbox.path());
    // All 10 bad nodes together must give 10 skips and still an accepted configuration.
    EXPECT_EQ(std::size(cases), rendered.skipped_nodes.size());
    const auto outcome = test::singbox_check(singbox, *parse_json(rendered.config_text), sandbox.path());
    EXPECT_TRUE(outcome.accepted) << outcome.output;
}

// The rendered configuration as sing-box would run it, with only the TUN inbound replaced by
// a mixed inbound on loopback. (The log level is raised to info where a template lowers it:
// the runner waits for sing-box's line that says it has started.)
json without_tun(json config, int mixed_port) {
    config["log"]["level"] = "info";
    json inbounds = json::array();
    // Each TUN inbound is replaced in place and the other inbounds keep their order; the mixed
    // listener uses the port the runner passes in.
    for (auto& inbound : config["inbounds"]) {
        if (inbound["type"] == "tun") {
            inbound = {
                {"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}};
        }
        inbounds.push_back(inbound);
    }
    config["inbounds"] = inbounds;
    return config;
}

// Every template shape a region may send, rendered and started: sing-box starts its
// outbounds, selectors and DNS servers only on `run` (`check` passes a selector whose default
// is gone, and a detour to a bare direct outbound), so each case runs until its control API
// answers, with its inbounds swapped for one mixed inbound on loopback.
TEST(RenderProofTest, EveryTemplateShapeStarts) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    // A urltest group gets a loopback probe URL so it stays inside the machine. The default is set
    // only when one is named, so a selector without a default can be built.
    const auto group = [](const char* tag, const char* type, json members, const char* default_member) {
        json outbound = {{"tag", tag}, {"type", type}, {"outbounds", std::move(members)}};
        if (type == std::string_view("urltest")) {
            outbound["url"] = "http://127.0.0.1:9/generate_204";
        }
        if (default_member != nullptr) {
            outbound["default"] = default_member;
        }
        return outbound;
    };
    // Replaces the first outbound with the same tag; if none has it, the outbound is appended.
    const auto replace_outbound = [](json document, json outbound) {
        for (auto& entry : document["outbounds"]) {
            if (entry["tag"] == outbound["tag"]) {
                entry = outbound;
                return document;
            }
        }
        document["outbounds"].push_back(std::move(outbound));
        return document;
    };
    // With public DNS addresses the servers are ones a node could reach, unlike loopback servers,
    // which stay direct.
    const json china = test::with_public_dns_servers(test::fixture_template("mainland-china.json"));
    // Nothing needs to answer on port 9: each case only waits for startup and the control API.
    const json nodes = json::array({test::socks_node("n1", 9), test::socks_node("n2", 9)});
    // Without uuid and address this node cannot be used, which leaves the "no node left" cases
    // with no node.
    json unusable = test::socks_node("n-broken", 9);
    unusable.erase("uuid");
    unusable.erase("address");
    struct Case {
        std::string name;
        json template_document;
        json nodes;
        ConnectionMode mode;
        std::string secure_dns = "";
    };
    std::vector<Case> cases = {
        {"auto url-test", china, nodes, ConnectionMode::smart},
        {"auto selector defaulting to a member the render removes",
         replace_outbound(china, group("auto", "selector", {"direct", "block"}, "direct")), nodes,
         ConnectionMode::smart},
        {"auto selector without default",
         replace_outbound(china, group("auto", "selector", {"direct"}, nullptr)), nodes,
         ConnectionMode::global},
        {"auto selector, no node left",
         replace_outbound(china, group("auto", "selector", {"direct", "block"}, "direct")),
         json::array({unusable}), ConnectionMode::global},
        {"auto url-test, no node left", china, json::array(), ConnectionMode::split},
        {"template selectorMain and a group defaulting to a node the plan lacks",
         replace_outbound(
             replace_outbound(china, group("selectorMain", "selector", {"auto", "direct"}, "auto")),
             group("node-select", "selector", {"auto", "direct"}, "n-gone")),
         nodes, ConnectionMode::split},
    };
    // Each template runs in direct and global mode with public DNS servers; global mode also sets
    // "dns.example" as secure DNS.
    for (const auto file : k_template_file_names) {
        for (const ConnectionMode mode : {ConnectionMode::direct, ConnectionMode::global}) {
            cases.push_back({"DNS detours of " + std::string(file),
                             test::with_public_dns_servers(test::fixture_template(file)), nodes, mode,
                             mode == ConnectionMode::global ? "dns.example" : ""});
        }
    }
    // russia.json keeps its loopback DNS servers as stored, so no node reaches them.
    cases.push_back({"DNS servers no node reaches", test::fixture_template("russia.json"), nodes,
                     ConnectionMode::global});

    for (const auto& c : cases) {
        const std::string name = c.name + " (" + std::string(to_text(c.mode)) + ")";
        test::Sandbox sandbox;
        std::filesystem::create_directories(sandbox.path() / "sing-box" / "cache");
        // The controller port is chosen here so the HTTP client below can reach the same port.
        const int controller_port = test::free_loopback_port();
        Settings settings;
        settings.secure_dns = c.secure_dns;
        UserSelection selection;
        selection.mode_key = c.mode;
        // "n2" is absent from the plan in the no-node cases, so the render must cope with a
        // selected node that is gone.
        selection.node_id = "n2";
        RenderOptions options = test::linux_render_options(sandbox.path());
        options.control_api_address = "127.0.0.1:" + std::to_string(controller_port);
        options.control_api_secret = "proof-secret";
        const auto rendered = render_runtime_config_from_template(login_with_plan(c.nodes), settings,
                                                                  selection, c.template_document, options);
        ASSERT_TRUE(rendered && *rendered) << name;
        json config = *parse_json((*rendered)->config_text);
        config["log"] = {{"level", "info"}};
        // Unlike `without_tun`, every inbound is dropped and a single mixed inbound takes their
        // place.
        config["inbounds"] = json::array({{{"type", "mixed"},
                                           {"tag", "tun-in"},
                                           {"listen", "127.0.0.1"},
                                           {"listen_port", test::free_loopback_port()}}});

        std::string error;
        auto process = test::SingboxProcess::start(singbox, config, sandbox.path(), "shape", {}, error);
        ASSERT_NE(nullptr, process) << name << ": " << error;
        // Waiting for the start line comes first. A 200 from /version with the bearer secret then
        // shows that the control API is up and that it uses the rendered secret.
        ASSERT_TRUE(process->wait_until_started()) << name << ":\n" << process->log();
        httplib::Client client("127.0.0.1", controller_port);
        const auto answer = client.Get("/version", {{"Authorization", "Bearer proof-secret"}});
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(200, answer->status) << name << ":\n" << process->log();
    }
}

class RenderedEndToEndTest : public testing::TestWithParam<test::NodeRow> {};

TEST_P(RenderedEndToEndTest, GlobalModeCarriesARequestThroughTheNode) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const test::NodeRow& row = GetParam();
    const test::ServerSide side = test::server_side();
    json inbounds = json::array({test::server_inbound(row.name, side)});
    // REALITY rows also need the extra handshake inbound on the server side.
    if (row.name.starts_with("vless_reality")) {
        inbounds.push_back(test::reality_handshake_inbound(side));
    }
    json node = row.node;
    // The node is pointed at the server inbound's port, so the client outbound reaches the test
    // server.
    node["client_port"] = side.port;

    // The templates whose only inbound is the TUN one, in turn; the control API on a free port.
    const UsageRegion regions[] = {UsageRegion::mainland_china, UsageRegion::russia, UsageRegion::iran};
    const auto& rows = test::node_rows();
    // The row's position in `node_rows`, taken modulo 3, spreads the rows over the three regions:
    // row 0 goes to mainland China, row 1 to Russia, row 2 to Iran, row 3 to mainland China again.
    const auto index = static_cast<std::size_t>(
        std::find_if(rows.begin(), rows.end(), [&](const test::NodeRow& r) { return r.name == row.name; }) -
        rows.begin());
    test::TestApp t;
    // This installs the templates with their loopback DNS servers, where
    // `regenerate_config_from_state` looks for them.
    test::install_fixture_templates(t.app);
    t.app.settings.ss2022_key_material = test::k_row_key_material;
    const std::string controller = "127.0.0.1:" + std::to_string(test::free_loopback_port());
    // The controller address is given only through the environment; the check on
    // external_controller below confirms that the written configuration took it up.
    test::ScopedEnv address(k_control_api_address_env, controller.c_str());
    test::ScopedEnv secret(k_control_api_secret_env, nullptr);
    Settings settings;
    settings.usage_region = regions[index % std::size(regions)];
    UserSelection selection;
    selection.mode_key = ConnectionMode::global;
    selection.node_id = row.node["id"];
    // Another node of the plan, so the selectors really choose.
    const json nodes = json::array({test::socks_node("a-other", 9), node});
    // This goes through the whole write path to a config file, not just the renderer, and the file
    // is read back from disk.
    const auto written = regenerate_config_from_state(t.app, login_with_plan(nodes), settings, selection);
    ASSERT_TRUE(written && *written) << (written ? "no plan" : debug_form(written.error()));
    const json rendered = *parse_json(test::read_file((*written)->config_path));
    ASSERT_EQ(controller, rendered["experimental"]["clash_api"]["external_controller"]);

    // The runner starts the server inbounds, then sing-box with the rendered configuration with
    // its TUN inbound swapped for a mixed inbound on the runner's port. The body that comes back
    // must match the one the server sent.
    const test::Trip trip =
        test::request_through(singbox, row.name, inbounds, [&](int mixed_port, const std::filesystem::path&) {
            return without_tun(rendered, mixed_port);
        });
    EXPECT_EQ(trip.expected, trip.body)
        << to_text(settings.usage_region) << " status " << trip.status << trip.logs;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, RenderedEndToEndTest, testing::ValuesIn(test::node_rows()),
                         [](const testing::TestParamInfo<test::NodeRow>& info) { return info.param.name; });

} // namespace
} // namespace tamri
