// Proofs with the real sing-box (SINGBOX_TEST_BINARY): every outbound the builders make is
// accepted by `sing-box check`, each skipped node is one that sing-box would refuse or
// could never use, and every protocol and transport row carries an HTTP request to a host
// name that only the node's server can resolve.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/json_util.h"
#include "fixtures/local_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_ca.h"
#include "singbox/node_rows.h"
#include "singbox/outbounds.h"
#include "singbox/secure_dns.h"

namespace tamri {
namespace {

using test::k_row_uuid;

NodeOutboundContext proof_context() {
    return NodeOutboundContext{test::k_row_year, "dns_udp", test::k_row_key_material};
}

// A configuration around the given outbounds: the resolver they name and a direct outbound.
json check_config(const json& outbounds) {
    json all = outbounds;
    all.push_back({{"type", "direct"}, {"tag", "direct"}});
    return {
        {"log", {{"level", "error"}}},
        {"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "dns_udp"}, {"server", "127.0.0.1"}}})}}},
        {"outbounds", all}};
}

TEST(OutboundProofTest, EveryRowTogetherPassesCheck) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    json outbounds = json::array();
    for (const auto& row : test::node_rows()) {
        const auto built = build_node_outbound(row.node, json::object(), proof_context());
        ASSERT_TRUE(built.has_value()) << row.name;
        outbounds.push_back(*built);
    }
    const auto outcome = test::singbox_check(singbox, check_config(outbounds), sandbox.path());
    EXPECT_TRUE(outcome.accepted) << outcome.output;
}

TEST(OutboundProofTest, EveryAllowedShadowsocksMethodPassesCheck) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    json outbounds = json::array();
    for (const std::string_view name : singbox_shadowsocks_methods()) {
        const std::string method(name);
        // The chacha20 Shadowsocks-2022 method takes the credential itself as its one key.
        const std::string credential = method == "2022-blake3-chacha20-poly1305"
                                           ? "MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI="
                                           : k_row_uuid;
        const json node = {{"id", "ss-" + method},   {"type", "shadowsocks"}, {"uuid", credential},
                           {"address", "127.0.0.1"}, {"client_port", 8388},   {"encryption", method}};
        const auto built = build_node_outbound(node, json::object(), proof_context());
        ASSERT_TRUE(built.has_value()) << method << ": " << built.error().reason;
        outbounds.push_back(*built);
    }
    const auto outcome = test::singbox_check(singbox, check_config(outbounds), sandbox.path());
    EXPECT_TRUE(outcome.accepted) << outcome.output;
}

// Each bad node, next to a good one: its outbound as described would be refused by sing-box
// (or accepted but useless), while the built configuration, which skips it, is accepted.
TEST(OutboundProofTest, SkippedNodesAreTheOnesSingboxRefuses) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    const std::string pub = test::k_row_reality_public_key;
    const json good = test::node_rows().front().node;
    const auto node = [](const char* type, json extra) {
        json n = {{"id", "bad"},
                  {"type", type},
                  {"uuid", k_row_uuid},
                  {"address", "127.0.0.1"},
                  {"client_port", 443}};
        n.update(extra);
        return n;
    };
    const json reality = {{"tls", "reality"}, {"encryption", pub}};
    struct Case {
        const char* name;
        json node;
        std::string_view key_material;
        // False where sing-box accepts the configuration but the node can never carry traffic.
        bool refused_as_described;
    };
    const std::string_view km = test::k_row_key_material;
    const Case cases[] = {
        {"negative port", node("socks", {{"client_port", "-1"}}), km, true},
        {"port above range", node("socks", {{"client_port", 70000}}), km, true},
        {"port zero", node("socks", {{"client_port", 0}}), km, false},
        {"2022 key too short",
         node("shadowsocks", {{"encryption", "2022-blake3-aes-256-gcm"}, {"uuid", "short"}}), km, true},
        {"no key material", node("shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}}), "", true},
        {"chacha20 2022 with a UUID", node("shadowsocks", {{"encryption", "2022-blake3-chacha20-poly1305"}}),
         km, true},
        {"method in capitals", node("shadowsocks", {{"encryption", "2022-BLAKE3-AES-128-GCM"}}), km, true},
        {"REALITY without public key", node("vless", {{"tls", "reality"}}), km, true},
        {"REALITY short id not hex",
         [&] {
             json n = node("vless", reality);
             n["network_settings_json"] = {{"realitySettings", {{"shortIds", json::array({"xyz"})}}}};
             return n;
         }(),
         km, true},
        {"REALITY short id above 8 bytes",
         [&] {
             json n = node("vless", reality);
             n["network_settings_json"] = R"({"realitySettings":{"shortIds":["0123456789abcdef01"]}})";
             return n;
         }(),
         km, true},
        {"Vision flow inside WebSocket",
         [&] {
             json n = node("vless", reality);
             n["network"] = "ws";
             return n;
         }(),
         km, false},
        {"bad escape in a transport path",
         node("vless",
              {{"tls", "tls"}, {"network", "httpupgrade"}, {"network_settings_json", {{"path", "/%zz"}}}}),
         km, true},
    };
    for (const auto& c : cases) {
        const NodeOutboundContext context{test::k_row_year, "dns_udp", c.key_material};
        const auto described = build_described_outbound(c.node, json::object(), context);
        ASSERT_TRUE(described.has_value()) << c.name;
        const auto good_outbound = build_node_outbound(good, json::object(), context);
        ASSERT_TRUE(good_outbound.has_value()) << c.name;
        const auto as_described = test::singbox_check(
            singbox, check_config(json::array({*good_outbound, *described})), sandbox.path());
        EXPECT_EQ(c.refused_as_described, !as_described.accepted) << c.name << ": " << as_described.output;

        const auto skipped = build_node_outbound(c.node, json::object(), context);
        ASSERT_FALSE(skipped.has_value()) << c.name;
        EXPECT_EQ(NodeSkipKind::refused, skipped.error().kind) << c.name;
        const auto built =
            test::singbox_check(singbox, check_config(json::array({*good_outbound})), sandbox.path());
        EXPECT_TRUE(built.accepted) << c.name << ": " << built.output;
    }
}

TEST(OutboundProofTest, SecureDnsServerPassesCheck) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    for (const char* setting : {"192.0.2.1:853", "dns.example:853", "[2001:db8::1]"}) {
        json config = {
            {"log", {{"level", "error"}}},
            {"dns",
             {{"servers", json::array({{{"type", "udp"}, {"tag", "dns_udp"}, {"server", "127.0.0.1"}}})},
              {"rules", json::array({{{"rule_set", "proxied"}, {"server", "dns_udp"}}})}}},
            {"outbounds",
             json::array({{{"type", "direct"}, {"tag", "direct"}},
                          {{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", {"direct"}}}})},
            {"route",
             {{"rule_set",
               json::array({{{"type", "inline"},
                             {"tag", "proxied"},
                             {"rules", json::array({{{"domain_suffix", json::array({"example"})}}})}}})},
              {"rules", json::array({{{"rule_set", "proxied"}, {"outbound", "selectorMain"}}})}}},
        };
        ASSERT_TRUE(apply_secure_dns(config, std::string(setting)).has_value()) << setting;
        const auto outcome = test::singbox_check(singbox, config, sandbox.path());
        EXPECT_TRUE(outcome.accepted) << setting << ": " << outcome.output;
    }
}

// --- End to end ------------------------------------------------------------------------

struct ServerSide {
    std::string cert;
    std::string key;
    int port = 0;
    int handshake_port = 0; // REALITY's TLS 1.3 handshake target
};

json server_tls(const ServerSide& side) {
    return {{"enabled", true}, {"certificate_path", side.cert}, {"key_path", side.key}};
}

json reality_tls(const ServerSide& side, json short_ids) {
    return {{"enabled", true},
            {"server_name", "real.test"},
            {"reality",
             {{"enabled", true},
              {"handshake", {{"server", "127.0.0.1"}, {"server_port", side.handshake_port}}},
              {"private_key", test::k_row_reality_private_key},
              {"short_id", std::move(short_ids)}}}};
}

const json k_ws_early_data = {{"max_early_data", 2048}, {"early_data_header_name", "Sec-WebSocket-Protocol"}};

json ws(const char* path) {
    json transport = {{"type", "ws"}, {"path", path}};
    transport.update(k_ws_early_data);
    return transport;
}

// The sing-box server inbound that each row's outbound talks to.
json server_inbound(const std::string& row, const ServerSide& side) {
    const json vless_user = {{"name", "u"}, {"uuid", k_row_uuid}};
    const json password_user = {{"name", "u"}, {"password", k_row_uuid}};
    const json login_user = {{"username", k_row_uuid}, {"password", k_row_uuid}};
    const std::map<std::string, std::function<json()>> inbounds = {
        {"vless_tls_ws",
         [&] {
             return json{{"type", "vless"},
                         {"users", {vless_user}},
                         {"tls", server_tls(side)},
                         {"transport", ws("/vl")}};
         }},
        {"vless_reality_vision",
         [&] {
             json user = vless_user;
             user["flow"] = "xtls-rprx-vision";
             return json{{"type", "vless"}, {"users", {user}}, {"tls", reality_tls(side, {"0123abcd"})}};
         }},
        {"vless_reality_grpc",
         [&] {
             return json{{"type", "vless"},
                         {"users", {vless_user}},
                         {"tls", reality_tls(side, {""})},
                         {"transport", {{"type", "grpc"}, {"service_name", "gsvc"}}}};
         }},
        {"vless_tls_h2",
         [&] {
             return json{{"type", "vless"},
                         {"users", {vless_user}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "http"}, {"host", {"localhost"}}, {"path", "/h2"}}}};
         }},
        {"vless_tls_httpupgrade",
         [&] {
             return json{{"type", "vless"},
                         {"users", {vless_user}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "httpupgrade"}, {"host", "localhost"}, {"path", "/hu"}}}};
         }},
        {"vmess_tls_ws",
         [&] {
             return json{{"type", "vmess"},
                         {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"alterId", 0}}}},
                         {"tls", server_tls(side)},
                         {"transport", ws("/vm")}};
         }},
        {"vmess_tcp_http_header",
         [&] {
             return json{{"type", "vmess"},
                         {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"alterId", 0}}}},
                         {"transport", {{"type", "http"}, {"host", {"localhost"}}, {"path", "/obf"}}}};
         }},
        {"vmess_tls_grpc",
         [&] {
             return json{{"type", "vmess"},
                         {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"alterId", 0}}}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "grpc"}, {"service_name", "vsvc"}}}};
         }},
        {"trojan_tls",
         [&] {
             return json{{"type", "trojan"}, {"users", {password_user}}, {"tls", server_tls(side)}};
         }},
        {"trojan_grpc",
         [&] {
             return json{{"type", "trojan"},
                         {"users", {password_user}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "grpc"}, {"service_name", "tsvc"}}}};
         }},
        {"trojan_ws",
         [&] {
             return json{{"type", "trojan"},
                         {"users", {password_user}},
                         {"tls", server_tls(side)},
                         {"transport", ws("/tj")}};
         }},
        {"hysteria2_salamander",
         [&] {
             json tls = server_tls(side);
             tls["alpn"] = {"h3"};
             return json{{"type", "hysteria2"},
                         {"users", {password_user}},
                         {"obfs", {{"type", "salamander"}, {"password", "obfs-pw"}}},
                         {"tls", tls}};
         }},
        {"anytls",
         [&] {
             return json{{"type", "anytls"}, {"users", {password_user}}, {"tls", server_tls(side)}};
         }},
        {"shadowsocks_aes_128_gcm",
         [&] {
             return json{{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", k_row_uuid}};
         }},
        {"shadowsocks_2022_aes_128",
         [&] {
             return json{{"type", "shadowsocks"},
                         {"method", "2022-blake3-aes-128-gcm"},
                         {"password", year_to_server_key(16, test::k_row_year, test::k_row_key_material)},
                         {"users", {{{"name", "u"}, {"password", uuid_to_user_key(k_row_uuid, 16)}}}}};
         }},
        {"shadowsocks_2022_aes_256",
         [&] {
             return json{{"type", "shadowsocks"},
                         {"method", "2022-blake3-aes-256-gcm"},
                         {"password", year_to_server_key(32, test::k_row_year, test::k_row_key_material)},
                         {"users", {{{"name", "u"}, {"password", uuid_to_user_key(k_row_uuid, 32)}}}}};
         }},
        {"socks5",
         [&] {
             return json{{"type", "socks"}, {"users", {login_user}}};
         }},
        {"http_proxy",
         [&] {
             return json{{"type", "http"}, {"users", {login_user}}};
         }},
    };
    json inbound = inbounds.at(row)();
    inbound["tag"] = "node-in";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = side.port;
    return inbound;
}

// What came back for an HTTP request to "target.test" through the mixed inbound of a client
// whose only way out is `outbound`, with the node's server running `inbounds`.
struct Trip {
    std::string expected;
    std::string body;
    int status = 0;
    std::string logs;
};

Trip request_through(const std::filesystem::path& singbox, const std::string& name, const json& inbounds,
                     const json& outbound) {
    test::Sandbox sandbox;
    const auto& certificates = test::test_certificates();
    Trip trip;
    trip.expected = "answered through " + name;
    test::LocalServer target;
    target.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(trip.expected, "text/plain");
    });
    target.start();

    // Only the node's server knows the target's name.
    const json server_config = {
        {"log", {{"level", "info"}}},
        {"dns",
         {{"servers",
           json::array(
               {{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", {{"target.test", "127.0.0.1"}}}}})}}},
        {"inbounds", inbounds},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"default_domain_resolver", "hosts"}, {"final", "direct"}}},
    };
    const int mixed_port = test::free_loopback_port();
    const json client_config = {
        {"log", {{"level", "info"}}},
        {"dns", {{"servers", json::array({{{"type", "udp"}, {"tag", "dns_udp"}, {"server", "127.0.0.1"}}})}}},
        {"inbounds", json::array({{{"type", "mixed"},
                                   {"tag", "mixed-in"},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", mixed_port}}})},
        {"outbounds", json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", outbound["tag"]}}},
    };

    std::string error;
    const auto server =
        test::SingboxProcess::start(singbox, server_config, sandbox.path(), "server", {}, error);
    const auto client =
        server && server->wait_until_started()
            ? test::SingboxProcess::start(singbox, client_config, sandbox.path(), "client",
                                          {{"SSL_CERT_FILE", certificates.ca_cert.string()}}, error)
            : nullptr;
    if (client && client->wait_until_started()) {
        httplib::Client http("target.test", target.port());
        http.set_proxy("127.0.0.1", mixed_port);
        http.set_connection_timeout(std::chrono::seconds(3));
        http.set_read_timeout(std::chrono::seconds(5));
        // The first request can race a server that has just begun listening on UDP.
        for (int attempt = 0; attempt < 3 && trip.body != trip.expected; ++attempt) {
            const auto response = http.Get("/");
            trip.status = response ? response->status : -1;
            trip.body = response ? response->body : "";
        }
    }
    trip.logs = error + "\n--- client ---\n" + (client ? client->log() : "") + "\n--- server ---\n" +
                (server ? server->log() : "");
    return trip;
}

ServerSide server_side() {
    const auto& certificates = test::test_certificates();
    return ServerSide{certificates.server_cert.string(), certificates.server_key.string(),
                      test::free_loopback_port(), test::free_loopback_port()};
}

json reality_handshake_inbound(const ServerSide& side) {
    return {{"type", "http"},
            {"tag", "handshake-in"},
            {"listen", "127.0.0.1"},
            {"listen_port", side.handshake_port},
            {"tls", server_tls(side)}};
}

class OutboundEndToEndTest : public testing::TestWithParam<test::NodeRow> {};

TEST_P(OutboundEndToEndTest, CarriesARequestThroughTheNode) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const test::NodeRow& row = GetParam();
    const ServerSide side = server_side();
    json inbounds = json::array({server_inbound(row.name, side)});
    if (row.name.starts_with("vless_reality")) {
        inbounds.push_back(reality_handshake_inbound(side));
    }
    json node = row.node;
    node["client_port"] = side.port;
    const auto outbound = build_node_outbound(node, json::object(), proof_context());
    ASSERT_TRUE(outbound.has_value()) << outbound.error().reason;
    const Trip trip = request_through(singbox, row.name, inbounds, *outbound);
    EXPECT_EQ(trip.expected, trip.body) << "status " << trip.status << trip.logs;
}

// The guard against the Vision flow inside a transport: sing-box accepts such a
// configuration, but the node carries nothing, even with a server that expects exactly that.
TEST(OutboundProofTest, VisionInsideATransportCarriesNothing) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const ServerSide side = server_side();
    const json node = test::row_node(
        "n-vision-ws", "vless", side.port,
        {{"tls", "reality"},
         {"network", "ws"},
         {"encryption", test::k_row_reality_public_key},
         {"network_settings_json",
          {{"path", "/w"}, {"realitySettings", {{"serverNames", json::array({"real.test"})}}}}}});
    const auto described = build_described_outbound(node, json::object(), proof_context());
    ASSERT_TRUE(described.has_value());
    ASSERT_EQ("xtls-rprx-vision", (*described)["flow"]);
    json server = {{"type", "vless"},
                   {"tag", "node-in"},
                   {"listen", "127.0.0.1"},
                   {"listen_port", side.port},
                   {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"flow", "xtls-rprx-vision"}}}},
                   {"tls", reality_tls(side, json::array({""}))},
                   {"transport", ws("/w")}};
    const Trip trip = request_through(singbox, "vision",
                                      json::array({server, reality_handshake_inbound(side)}), *described);
    EXPECT_NE(trip.expected, trip.body);
    EXPECT_NE(std::string::npos, trip.logs.find("vision: not a valid supported TLS connection")) << trip.logs;
    EXPECT_FALSE(build_node_outbound(node, json::object(), proof_context()).has_value());
}

INSTANTIATE_TEST_SUITE_P(EveryRow, OutboundEndToEndTest, testing::ValuesIn(test::node_rows()),
                         [](const testing::TestParamInfo<test::NodeRow>& info) { return info.param.name; });

} // namespace
} // namespace tamri
