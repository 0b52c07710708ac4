// Proofs with the real sing-box (SINGBOX_TEST_BINARY): every outbound the builders make is
// accepted by `sing-box check`, each skipped node is one that sing-box would refuse or
// could never use, and every protocol and transport row carries an HTTP request to a host
// name that only the node's server can resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_util.h"
#include "fixtures/local_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_ca.h"
#include "singbox/node_rows.h"
#include "singbox/node_servers.h"
#include "singbox/outbounds.h"
#include "singbox/secure_dns.h"

namespace tamri {
namespace {

using test::k_row_uuid;

// Year, resolver tag and key material shared by the proofs; the resolver tag names the udp server
// that check_config declares.
NodeOutboundContext proof_context() {
    return NodeOutboundContext{test::k_row_year, "dns_udp", test::k_row_key_material};
}

// A configuration around the given outbounds: the resolver they name and a direct outbound.
json check_config(const json& outbounds) {
    // Copies the outbounds and adds a direct one. The udp resolver tagged dns_udp matches the
    // domain_resolver that proof_context gives each built outbound, so check finds the resolver it
    // names.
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
    // All rows go into one configuration, so a single check run also covers them side by side.
    for (const auto& row : test::node_rows()) {
        const auto built = build_node_outbound(row.node, json::object(), proof_context());
        // Stops at the first row that fails to build, and names it.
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
    // One outbound per method that the builder allows, each with the id ss- followed by the
    // method.
    for (const std::string_view name : singbox_shadowsocks_methods()) {
        const std::string method(name);
        // The chacha20 Shadowsocks-2022 method takes the credential itself as its one key.
        const std::string credential = method == "2022-blake3-chacha20-poly1305"
                                           ? "MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI="
                                           : k_row_uuid;
        const json node = {{"id", "ss-" + method},   {"type", "shadowsocks"}, {"uuid", credential},
                           {"address", "127.0.0.1"}, {"client_port", 8388},   {"encryption", method}};
        const auto built = build_node_outbound(node, json::object(), proof_context());
        // The message is streamed only when the assertion fails, so error() is never read from a
        // result that holds an outbound.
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
    // The first row's node is built next to each bad one, so a refusal of the pair comes from the
    // bad outbound.
    const json good = test::node_rows().front().node;
    // A minimal bad-node base on port 443 with the row UUID; update overrides or adds the case's
    // fields.
    const auto node = [](const char* type, json extra) {
        json n = {{"id", "bad"},
                  {"type", type},
                  {"uuid", k_row_uuid},
                  {"address", "127.0.0.1"},
                  {"client_port", 443}};
        n.update(extra);
        return n;
    };
    // REALITY with a public key, so the short-id and Vision cases fail only for their own reason.
    const json reality = {{"tls", "reality"}, {"encryption", pub}};
    struct Case {
        const char* name;
        json node;
        // Passed as the context's key material; it is empty only in the "no key material" case.
        std::string_view key_material;
        // False where sing-box accepts the configuration but the node can never carry traffic.
        bool refused_as_described;
    };
    const std::string_view km = test::k_row_key_material;
    // Cases marked false pass check as described, yet cannot carry traffic, such as port zero,
    // QUIC, mKCP, or Vision inside WebSocket, which is proved further down.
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
             // Short ids given as a nested object here and as a JSON string in the next case, so
             // both forms of network_settings_json get read.
             n["network_settings_json"] = {{"realitySettings", {{"shortIds", json::array({"xyz"})}}}};
             return n;
         }(),
         km, true},
        {"REALITY short id above 8 bytes",
         [&] {
             json n = node("vless", reality);
             // Eighteen hex digits make nine bytes, one more than the eight-byte limit in the case
             // name.
             n["network_settings_json"] = R"({"realitySettings":{"shortIds":["0123456789abcdef01"]}})";
             return n;
         }(),
         km, true},
        {"Vision flow inside WebSocket",
         [&] {
             json n = node("vless", reality);
             // REALITY without a transport gets the Vision flow; adding ws keeps that flow inside
             // WebSocket.
             n["network"] = "ws";
             return n;
         }(),
         km, false},
        {"QUIC transport", node("vmess", {{"network", "quic"}}), km, false},
        {"mKCP transport", node("trojan", {{"network", "kcp"}}), km, false},
        {"HTTP header disguise inside TLS",
         node("vmess", {{"tls", "tls"},
                        {"network", "tcp"},
                        {"network_settings_json",
                         {{"header", {{"type", "http"}, {"request", {{"path", {"/obf"}}}}}}}}}),
         km, false},
        {"bad escape in a transport path",
         node("vless",
              {{"tls", "tls"}, {"network", "httpupgrade"}, {"network_settings_json", {{"path", "/%zz"}}}}),
         km, true},
    };
    for (const auto& c : cases) {
        // Built per case so that the "no key material" case can pass an empty view.
        const NodeOutboundContext context{test::k_row_year, "dns_udp", c.key_material};
        // build_described_outbound writes the node as described, and in every case here it
        // succeeds where build_node_outbound skips the node.
        const auto described = build_described_outbound(c.node, json::object(), context);
        ASSERT_TRUE(described.has_value()) << c.name;
        const auto good_outbound = build_node_outbound(good, json::object(), context);
        ASSERT_TRUE(good_outbound.has_value()) << c.name;
        const auto as_described = test::singbox_check(
            singbox, check_config(json::array({*good_outbound, *described})), sandbox.path());
        // An unexpected acceptance fails the test just as an unexpected refusal does.
        EXPECT_EQ(c.refused_as_described, !as_described.accepted) << c.name << ": " << as_described.output;

        // The same node through build_node_outbound must be refused, not reported as incomplete.
        const auto skipped = build_node_outbound(c.node, json::object(), context);
        ASSERT_FALSE(skipped.has_value()) << c.name;
        EXPECT_EQ(NodeSkipKind::refused, skipped.error().kind) << c.name;
        // With the bad node skipped, only the good outbound remains, and check must accept it.
        const auto built =
            test::singbox_check(singbox, check_config(json::array({*good_outbound})), sandbox.path());
        EXPECT_TRUE(built.accepted) << c.name << ": " << built.output;
    }
}

TEST(OutboundProofTest, SecureDnsServerPassesCheck) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    test::Sandbox sandbox;
    // An IPv4 address with a port, a host name with a port, and a bracketed IPv6 address without
    // one.
    for (const char* setting : {"192.0.2.1:853", "dns.example:853", "[2001:db8::1]"}) {
        // A proxied rule set routed to selectorMain and a DNS rule that uses the same set;
        // apply_secure_dns rewrites this config in place before the check.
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
        // A failed apply stops this setting's run before check.
        ASSERT_TRUE(apply_secure_dns(config, std::string(setting)).has_value()) << setting;
        const auto outcome = test::singbox_check(singbox, config, sandbox.path());
        EXPECT_TRUE(outcome.accepted) << setting << ": " << outcome.output;
    }
}

// --- End to end ------------------------------------------------------------------------

using test::ServerSide;

// A client whose only way out is `outbound`.
test::ClientConfig single_outbound_client(const json& outbound) {
    // Captures outbound by value, so the returned function stays usable after its argument is
    // gone; the folder argument goes unused.
    return [outbound](int mixed_port, const std::filesystem::path&) {
        // route final sends everything through the node's tag; the extra direct outbound is never
        // chosen.
        return json{
            {"log", {{"level", "info"}}},
            {"dns",
             {{"servers", json::array({{{"type", "udp"}, {"tag", "dns_udp"}, {"server", "127.0.0.1"}}})}}},
            {"inbounds", json::array({{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", mixed_port}}})},
            {"outbounds", json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}})},
            {"route", {{"final", outbound["tag"]}}},
        };
    };
}

// Parameterized over node_rows; each instance is named after its row.
class OutboundEndToEndTest : public testing::TestWithParam<test::NodeRow> {};

TEST_P(OutboundEndToEndTest, CarriesARequestThroughTheNode) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const test::NodeRow& row = GetParam();
    const ServerSide side = test::server_side();
    json inbounds = json::array({test::server_inbound(row.name, side)});
    // The names starting vless_reality are the two REALITY rows in server_inbound, which need the
    // handshake site as well.
    if (row.name.starts_with("vless_reality")) {
        inbounds.push_back(test::reality_handshake_inbound(side));
    }
    json node = row.node;
    // Points the node at this run's free port, replacing the row's own port.
    node["client_port"] = side.port;
    const auto outbound = build_node_outbound(node, json::object(), proof_context());
    ASSERT_TRUE(outbound.has_value()) << outbound.error().reason;
    const test::Trip trip =
        test::request_through(singbox, row.name, inbounds, single_outbound_client(*outbound));
    // On a mismatch, the status and both processes' logs are printed.
    EXPECT_EQ(trip.expected, trip.body) << "status " << trip.status << trip.logs;
}

// The guard against the Vision flow inside a transport: sing-box accepts such a
// configuration, but the node carries nothing, even with a server that expects exactly that.
TEST(OutboundProofTest, VisionInsideATransportCarriesNothing) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const ServerSide side = test::server_side();
    // REALITY with WebSocket, so the builder adds the Vision flow, as the next assertion requires.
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
    // A server that expects exactly this node: Vision flow, REALITY with an empty short id, and
    // WebSocket on the same path /w.
    json server = {{"type", "vless"},
                   {"tag", "node-in"},
                   {"listen", "127.0.0.1"},
                   {"listen_port", side.port},
                   {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"flow", "xtls-rprx-vision"}}}},
                   {"tls", test::reality_tls(side, json::array({""}))},
                   {"transport", test::ws("/w")}};
    const test::Trip trip =
        test::request_through(singbox, "vision", json::array({server, test::reality_handshake_inbound(side)}),
                              single_outbound_client(*described));
    EXPECT_NE(trip.expected, trip.body);
    // The client log must show the Vision check rejecting the connection.
    EXPECT_NE(std::string::npos, trip.logs.find("vision: not a valid supported TLS connection")) << trip.logs;
    // build_node_outbound refuses the same node; this refusal is the guard.
    EXPECT_FALSE(build_node_outbound(node, json::object(), proof_context()).has_value());
}

// The TCP HTTP-header disguise: its servers read an HTTP/1.1 request first, in the clear or
// inside TLS. sing-box writes that request only without TLS; inside TLS its HTTP transport is
// HTTP/2, so such a node could never reach its server and is skipped.
TEST(OutboundProofTest, HttpHeaderDisguiseIsHttp1OnlyWithoutTls) {
    TAMRI_REQUIRE_SINGBOX(singbox);
    const json header = {
        {"header",
         {{"type", "http"}, {"request", {{"path", {"/obf"}}, {"headers", {{"Host", "localhost"}}}}}}}};
    // Runs twice, in the clear and inside TLS. The node's server is a plain or TLS HTTP server
    // that only records what it read.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "inside TLS" : "in the clear");
        test::LocalServer server(tls ? test::Transport::tls : test::Transport::plain);
        // The handler runs on the server's threads while the test reads requests afterwards, hence
        // the mutex.
        std::mutex mutex;
        std::vector<std::string> requests; // "METHOD PATH VERSION Host"
        server.server().set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
            std::lock_guard guard(mutex);
            requests.push_back(request.method + " " + request.path + " " + request.version + " " +
                               request.get_header_value("Host"));
            // Unhandled lets httplib go on routing; with no route set, the answer is a 404, and
            // only the record matters.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.start();
        // The VMess node points at the recording server, with TLS in the second run only.
        const json node = test::row_node("n-disguise", "vmess", server.port(),
                                         {{"tls", tls ? "tls" : "none"},
                                          {"snidomain", "localhost"},
                                          {"network", "tcp"},
                                          {"network_settings_json", header}});
        const auto described = build_described_outbound(node, json::object(), proof_context());
        ASSERT_TRUE(described.has_value());
        // The builder skips the node exactly in the TLS run.
        EXPECT_EQ(tls, !build_node_outbound(node, json::object(), proof_context()).has_value());

        test::Sandbox sandbox;
        const int mixed_port = test::free_loopback_port();
        std::string error;
        // Only a client is started. It uses the described outbound even in the TLS run, where
        // build_node_outbound would skip the node.
        const auto client = test::SingboxProcess::start(
            singbox, single_outbound_client(*described)(mixed_port, sandbox.path()), sandbox.path(), "client",
            {{"SSL_CERT_FILE", test::test_certificates().ca_cert.string()}}, error);
        // Stops the run at a failed start, printing the error and any client log.
        ASSERT_TRUE(client && client->wait_until_started()) << error << (client ? client->log() : "");
        // No target exists on port 80; the request only has to leave through the node.
        httplib::Client http("target.test", 80);
        http.set_proxy("127.0.0.1", mixed_port);
        http.set_connection_timeout(std::chrono::seconds(3));
        http.set_read_timeout(std::chrono::seconds(3));
        http.Get("/"); // reaches no target either way; only what the node's server read counts
        std::lock_guard guard(mutex);
        // True if any recorded line ends with the path /obf, version HTTP/1.1 and Host localhost,
        // in the format pushed above.
        const bool http1_request = std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
            return r.ends_with(" /obf HTTP/1.1 localhost");
        });
        // HTTP/1.1 is expected exactly in the clear run; the recorded requests and the client log
        // explain any failure.
        EXPECT_EQ(!tls, http1_request) << testing::PrintToString(requests) << client->log();
    }
}

// Test names come from row names, so each row name must be a valid gtest name: letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(EveryRow, OutboundEndToEndTest, testing::ValuesIn(test::node_rows()),
                         [](const testing::TestParamInfo<test::NodeRow>& info) { return info.param.name; });

} // namespace
} // namespace tamri
