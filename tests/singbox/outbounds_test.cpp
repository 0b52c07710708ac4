/*
 * Exercises build_node_outbound, which turns one node object plus a plan object and a
 * NodeOutboundContext into a sing-box outbound, or into a NodeSkip carrying a kind and a reason.
 * Golden rows from test::node_rows pin the exact output per protocol and transport, and
 * keep_allowed_members must leave each of those outbounds unchanged. Table-driven cases cover
 * lenient field reading, TLS and REALITY blocks, the Vision flow, refusals and Shadowsocks-2022
 * key derivation. Further tests cover domain resolvers, huge inputs and skip reasons that must not
 * echo node values. row_context and vless_node supply the shared inputs every test starts from.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <string>
#include <variant>

#include "common/json_util.h"
#include "singbox/node_rows.h"
#include "singbox/node_values.h"
#include "singbox/outbounds.h"
#include "singbox/root_config.h"

namespace tamri {
namespace {

using test::k_row_key_material;
using test::k_row_uuid;

// Builds the context most tests share: the test year, a resolver that defaults to "dns_udp", and
// the row key material. Passing std::nullopt gives a context without a resolver, which the golden
// test uses to check that the outbound then has no domain_resolver.
NodeOutboundContext row_context(std::optional<std::string> resolver = "dns_udp") {
    return NodeOutboundContext{test::k_row_year, std::move(resolver), k_row_key_material};
}

// Starts from a complete VLESS node. update overwrites top-level keys, so extra can replace fields
// as well as add them; a null value sets the key to null rather than removing it.
json vless_node(json extra) {
    json node = {
        {"id", "n"}, {"type", "vless"}, {"uuid", k_row_uuid}, {"address", "127.0.0.1"}, {"client_port", 443}};
    node.update(extra);
    return node;
}

// Each row must first match its golden text exactly. It is then built again without a resolver,
// and that result must equal the golden with only domain_resolver removed, so the resolver is the
// one thing the context changes.
TEST(OutboundsTest, GoldenOutboundPerProtocolAndTransport) {
    for (const auto& row : test::node_rows()) {
        const auto built = build_node_outbound(row.node, json::object(), row_context());
        ASSERT_TRUE(built.has_value()) << row.name << ": " << built.error().reason;
        EXPECT_EQ(row.golden, dump_compact(*built)) << row.name;

        json without_resolver = json::parse(row.golden);
        without_resolver.erase("domain_resolver");
        const auto plain = build_node_outbound(row.node, json::object(), row_context(std::nullopt));
        ASSERT_TRUE(plain.has_value()) << row.name;
        EXPECT_EQ(dump_compact(without_resolver), dump_compact(*plain)) << row.name;
    }
}

// Every protocol of the table has a node row, and the privileged allow-list keeps each row's
// outbound whole: a protocol added without its test row or with members its row does not name
// fails here, without sing-box.
TEST(OutboundsTest, EveryNodeProtocolHasARowThatTheAllowListKeepsWhole) {
    // Types are taken from the built outbounds rather than from the row names, so a row counts
    // only for the protocol it really produces.
    std::set<std::string> types;
    for (const auto& row : test::node_rows()) {
        const auto built = build_node_outbound(row.node, json::object(), row_context());
        ASSERT_TRUE(built.has_value()) << row.name;
        types.insert(built->at("type").get<std::string>());
        // keep_allowed_members works on a whole document, so the outbound is wrapped in one. Every
        // dropped member is reported, and the equality check afterwards also catches members that
        // were changed rather than dropped.
        json document = {{"outbounds", json::array({*built})}};
        for (const auto& dropped : keep_allowed_members(document)) {
            ADD_FAILURE() << row.name << ": " << dropped.key << " " << dropped.reason;
        }
        EXPECT_EQ(*built, document["outbounds"][0]) << row.name;
    }
    // Any protocol in the table with no row producing its type fails here, which forces a golden
    // row for each new protocol.
    for (const NodeProtocol& protocol : node_protocols()) {
        EXPECT_TRUE(types.contains(std::string(protocol.type))) << protocol.type << " has no node row";
    }
}

// What one node gives: an outbound port (or type), or a skip of a kind with its reason.
struct Expected {
    // An int64 means the build must succeed with exactly that server_port; a NodeSkip means the
    // build must fail with an error equal to it.
    std::variant<std::int64_t, NodeSkip> result;
};

TEST(OutboundsTest, ReadsNodeFieldsLeniently) {
    const auto incomplete = [](const char* reason) {
        return Expected{NodeSkip{NodeSkipKind::incomplete, reason}};
    };
    const auto refused = [](const char* reason) {
        return Expected{NodeSkip{NodeSkipKind::refused, reason}};
    };
    const json http = {
        {"id", "n"}, {"type", "http"}, {"uuid", k_row_uuid}, {"address", "127.0.0.1"}, {"client_port", 80}};
    // A patch value of "<erase>" removes the key.
    const auto with = [&](json patch) {
        // Each case starts from a fresh copy of the complete http node, so a case differs from it
        // only in the keys its patch names.
        json node = http;
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (*it == "<erase>") {
                node.erase(it.key());
            } else {
                node[it.key()] = *it;
            }
        }
        return node;
    };
    struct Case {
        const char* name;
        json node;
        json plan;
        Expected expected;
    };
    // Worked readings: " 443 " gives 443, 8443.9 gives 8443, "1e3" gives 1000 and "+8080" gives
    // 8080. "abc", null, true, "inf" and a missing key are unreadable, which makes the node
    // incomplete. "-1", 0, 70000, 1e300 and the largest uint64 are readable but out of range, so
    // they are refused. An id made only of an ASCII space and U+3000 counts as blank. The
    // shadowsocks pair shows the credential check comes before the method check.
    const Case cases[] = {
        {"plain node", http, json::object(), {80}},
        {"numeric id", with({{"id", 7}}), json::object(), incomplete("no id")},
        {"blank id", with({{"id", " \u3000"}}), json::object(), incomplete("no id")},
        {"node is no object", json::array({1}), json::object(), incomplete("no id")},
        {"missing type", with({{"type", "<erase>"}}), json::object(), incomplete("no protocol type")},
        {"unknown protocol", with({{"type", "ss"}}), json::object(),
         incomplete("protocol type not supported")},
        {"hysteria is not hysteria2", with({{"type", "hysteria"}}), json::object(),
         incomplete("protocol type not supported")},
        {"blank address", with({{"address", "  "}}), json::object(), incomplete("no address")},
        {"numeric address", with({{"address", 127}}), json::object(), incomplete("no address")},
        {"port text with blanks", with({{"client_port", " 443 "}}), json::object(), {443}},
        {"fractional port truncates", with({{"client_port", 8443.9}}), json::object(), {8443}},
        {"exponent text", with({{"client_port", "1e3"}}), json::object(), {1000}},
        {"plus sign", with({{"client_port", "+8080"}}), json::object(), {8080}},
        {"port word", with({{"client_port", "abc"}}), json::object(), incomplete("no readable client_port")},
        {"port null", with({{"client_port", nullptr}}), json::object(),
         incomplete("no readable client_port")},
        {"port missing", with({{"client_port", "<erase>"}}), json::object(),
         incomplete("no readable client_port")},
        {"port infinity word", with({{"client_port", "inf"}}), json::object(),
         incomplete("no readable client_port")},
        {"port boolean", with({{"client_port", true}}), json::object(),
         incomplete("no readable client_port")},
        {"negative port", with({{"client_port", "-1"}}), json::object(), refused("port outside 1-65535")},
        {"port zero", with({{"client_port", 0}}), json::object(), refused("port outside 1-65535")},
        {"port above range", with({{"client_port", 70000}}), json::object(), refused("port outside 1-65535")},
        {"huge port saturates", with({{"client_port", 1e300}}), json::object(),
         refused("port outside 1-65535")},
        {"huge unsigned port", with({{"client_port", 18446744073709551615ull}}), json::object(),
         refused("port outside 1-65535")},
        {"plan credential", with({{"uuid", "<erase>"}}), json{{"uuid", " plan-uuid "}}, {80}},
        {"no credential anywhere", with({{"uuid", " "}}), json{{"uuid", 5}}, incomplete("no credential")},
        {"shadowsocks without method", with({{"type", "shadowsocks"}}), json::object(),
         incomplete("no Shadowsocks method")},
        {"shadowsocks without anything", with({{"type", "shadowsocks"}, {"uuid", "<erase>"}}), json::object(),
         incomplete("no credential")},
    };
    for (const auto& c : cases) {
        const auto built = build_node_outbound(c.node, c.plan, row_context());
        // get_if picks the success branch when the expected result holds a port; otherwise the
        // skip must match in both kind and reason.
        if (const auto* port = std::get_if<std::int64_t>(&c.expected.result)) {
            ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().reason;
            EXPECT_EQ(*port, (*built)["server_port"].get<std::int64_t>()) << c.name;
        } else {
            ASSERT_FALSE(built.has_value()) << c.name;
            EXPECT_EQ(std::get<NodeSkip>(c.expected.result), built.error()) << c.name;
        }
    }
    // For an http node the credential ends up in "username", and this case checks that the plan's
    // uuid arrives there trimmed.
    const auto from_plan =
        build_node_outbound(with({{"uuid", "<erase>"}}), json{{"uuid", " plan-uuid "}}, row_context());
    EXPECT_EQ("plan-uuid", (*from_plan)["username"]);
}

TEST(OutboundsTest, ProtocolTextIsTrimmedAndLowerCasedUnderEveryLocale) {
    const json node = vless_node({{"type", " VLESS "}});
    // The padded, upper-case type still yields "vless".
    EXPECT_EQ("vless", (*build_node_outbound(node, json::object(), row_context()))["type"]);
    // Under a Turkish locale a locale-dependent lower-casing turns "I" into a dotless i.
    const std::string old = std::setlocale(LC_ALL, nullptr);
    // If the Turkish locale is not installed, setlocale fails and leaves the old locale in place,
    // so the check below then runs under the usual locale.
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    const json hysteria = {
        {"id", "h"}, {"type", "HYSTERIA2"}, {"uuid", "u"}, {"address", "a"}, {"client_port", 1}};
    const auto built = build_node_outbound(hysteria, json::object(), row_context());
    // The locale is restored before any ASSERT, because a failing ASSERT returns at once and would
    // otherwise leave the process under the Turkish locale for later tests.
    std::setlocale(LC_ALL, old.c_str());
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ("hysteria2", (*built)["type"]);
}

TEST(OutboundsTest, TlsSwitchAndBlocks) {
    struct Case {
        const char* name;
        json value;
        bool expected;
    };
    // Only string values switch TLS on. After trimming and case-folding, "none", "0" and blank
    // mean off, yet the word "false" turns it on. Booleans and numbers are off.
    const Case cases[] = {
        {"none in capitals", " NONE ", false},
        {"zero", "0", false},
        {"boolean true", true, false},
        {"number", 1, false},
        {"blank", "  ", false},
        {"word false turns it on", "false", true},
        {"tls", "tls", true},
        {"reality", "reality", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, has_tls(&c.value)) << c.name;
    }
    EXPECT_FALSE(has_tls(nullptr));

    // With the same tls value, VLESS gets a uTLS block with the chrome fingerprint while VMess
    // gets only enabled.
    const json tls_node = vless_node({{"tls", "tls"}});
    const auto vless = build_node_outbound(tls_node, json::object(), row_context());
    EXPECT_EQ(R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome"}})",
              dump_compact((*vless)["tls"]));
    json vmess_node = tls_node;
    vmess_node["type"] = "vmess";
    const auto vmess = build_node_outbound(vmess_node, json::object(), row_context());
    EXPECT_EQ(R"({"enabled":true})", dump_compact((*vmess)["tls"]));
    vmess_node["tls"] = "0";
    // Setting tls to "0" removes the "tls" key entirely rather than writing enabled:false.
    EXPECT_FALSE(build_node_outbound(vmess_node, json::object(), row_context())->contains("tls"));

    // This node has no tls key at all. Trojan and hysteria2 still get TLS, with an empty
    // server_name, and anytls gets TLS with its ALPN list, so for these protocols TLS does not
    // depend on the node.
    json bare = {{"id", "n"}, {"uuid", "u"}, {"address", "a"}, {"client_port", 1}};
    bare["type"] = "trojan";
    EXPECT_EQ(R"({"enabled":true,"server_name":""})",
              dump_compact((*build_node_outbound(bare, json::object(), row_context()))["tls"]));
    bare["type"] = "hysteria2";
    const auto hysteria = build_node_outbound(bare, json::object(), row_context());
    EXPECT_EQ(R"({"enabled":true,"server_name":""})", dump_compact((*hysteria)["tls"]));
    EXPECT_FALSE(hysteria->contains("obfs"));
    bare["type"] = "anytls";
    EXPECT_EQ(R"({"alpn":["h2","http/1.1"],"enabled":true})",
              dump_compact((*build_node_outbound(bare, json::object(), row_context()))["tls"]));
    // http, socks and shadowsocks produce neither tls nor transport even when the node asks for
    // both. encryption is set so that shadowsocks has a method and builds, since the -> calls
    // below assume success.
    for (const char* type : {"http", "socks", "shadowsocks"}) {
        bare["type"] = type;
        bare["tls"] = "tls";
        bare["network"] = "ws";
        bare["encryption"] = "aes-256-gcm";
        const auto built = build_node_outbound(bare, json::object(), row_context());
        EXPECT_FALSE(built->contains("tls") || built->contains("transport")) << type;
    }
}

TEST(OutboundsTest, RealitySettingsAndVisionFlow) {
    const std::string pub = test::k_row_reality_public_key;
    // In serverNames the empty, blank and numeric entries are skipped, and " name-a " is trimmed
    // and used. In shortIds the blank and numeric entries leave short_id empty.
    const json names = {
        {"realitySettings", {{"serverNames", {"", "  ", 5, " name-a "}}, {"shortIds", {" ", 7}}}}};
    const auto built = build_node_outbound(
        vless_node({{"tls", " Reality "}, {"encryption", pub}, {"network_settings_json", names}}),
        json::object(), row_context());
    ASSERT_TRUE(built.has_value()) << built.error().reason;
    EXPECT_EQ("name-a", (*built)["tls"]["server_name"]);
    EXPECT_EQ("", (*built)["tls"]["reality"]["short_id"]);

    const auto bare = build_node_outbound(vless_node({{"tls", "reality"}, {"encryption", pub}}),
                                          json::object(), row_context());
    // With no realitySettings and no snidomain, the tls block gets no server_name key.
    EXPECT_FALSE((*bare)["tls"].contains("server_name"));
    // An empty realitySettings supplies no server name, so snidomain fills server_name instead.
    const auto from_sni =
        build_node_outbound(vless_node({{"tls", "reality"},
                                        {"encryption", pub},
                                        {"snidomain", "sni.test"},
                                        {"network_settings_json", {{"realitySettings", json::object()}}}}),
                            json::object(), row_context());
    EXPECT_EQ("sni.test", (*from_sni)["tls"]["server_name"]);

    // The Vision flow needs raw TLS: with a transport the node could never carry traffic.
    struct Case {
        // A null network means the node gets no "network" key.
        const char* network;
        json settings;
        std::optional<std::string> flow; // none: no "flow" key
        std::optional<std::string> refusal;
    };
    const json http_header = {{"header", {{"type", "http"}, {"request", {{"path", {"/p"}}}}}}};
    // Without a transport (no network, tcp, or tcp with a "none" header) the flow is set and the
    // build succeeds. grpc and http get no flow and are accepted. ws, h2 and httpupgrade keep the
    // flow in the described outbound but are refused, and tcp with an HTTP header is refused for
    // its own reason.
    const Case cases[] = {
        {nullptr, json::object(), "xtls-rprx-vision", std::nullopt},
        {"tcp", json::object(), "xtls-rprx-vision", std::nullopt},
        {"tcp", {{"header", {{"type", "none"}}}}, "xtls-rprx-vision", std::nullopt},
        {"grpc", json::object(), std::nullopt, std::nullopt},
        {"http", json::object(), std::nullopt, std::nullopt},
        {"ws", json::object(), "xtls-rprx-vision", "Vision flow over a transport"},
        {"h2", json::object(), "xtls-rprx-vision", "Vision flow over a transport"},
        {"httpupgrade", json::object(), "xtls-rprx-vision", "Vision flow over a transport"},
        {"tcp", http_header, "xtls-rprx-vision", "HTTP header disguise inside TLS unsupported by sing-box"},
    };
    for (const auto& c : cases) {
        json node =
            vless_node({{"tls", "reality"}, {"encryption", pub}, {"network_settings_json", c.settings}});
        if (c.network != nullptr) {
            node["network"] = c.network;
        }
        const std::string name = c.network != nullptr ? c.network : "no network";
        // build_described_outbound succeeds even where build_node_outbound refuses, so the flow
        // decision can be checked apart from the refusal.
        const auto described = build_described_outbound(node, json::object(), row_context());
        ASSERT_TRUE(described.has_value()) << name;
        EXPECT_EQ(c.flow.has_value(), described->contains("flow")) << name;
        const auto built = build_node_outbound(node, json::object(), row_context());
        if (c.refusal) {
            ASSERT_FALSE(built.has_value()) << name;
            EXPECT_EQ((NodeSkip{NodeSkipKind::refused, *c.refusal}), built.error()) << name;
        } else {
            EXPECT_TRUE(built.has_value()) << name;
        }
    }
    // Plain TLS never gets a flow.
    EXPECT_FALSE(
        build_node_outbound(vless_node({{"tls", "tls"}}), json::object(), row_context())->contains("flow"));
}

TEST(OutboundsTest, RefusesWhatSingboxWouldRefuse) {
    const std::string pub = test::k_row_reality_public_key;
    // Every REALITY case starts from a valid public key and overrides only the field under test.
    const auto reality = [&](json extra) {
        json node = vless_node({{"tls", "reality"}, {"encryption", pub}});
        node.update(extra);
        return node;
    };
    const auto short_id = [&](const char* id) {
        return reality({{"network_settings_json", {{"realitySettings", {{"shortIds", {id}}}}}}});
    };
    const auto shadowsocks = [](const char* method, const char* credential) {
        return json{{"id", "s"},           {"type", "shadowsocks"},
                    {"uuid", credential},  {"address", "127.0.0.1"},
                    {"client_port", 8388}, {"encryption", method}};
    };
    struct Case {
        const char* name;
        json node;
        std::string_view key_material;
        std::optional<std::string> refusal;
    };
    const std::string_view km = k_row_key_material;
    // Public keys must use the URL-safe alphabet and no padding. Short ids must be hex of even
    // length and at most 16 characters, with capitals accepted. Shadowsocks methods are matched
    // case-sensitively, unlike protocol types. Sixteen "é" are 16 characters but 32 UTF-8 bytes,
    // and the key is still refused. Empty key material fails the length check too. chacha20-2022
    // accepts one supplied key but refuses two joined by ':'. Percent escapes in transport paths
    // must be complete hex pairs.
    const Case cases[] = {
        {"REALITY without public key", reality({{"encryption", nullptr}}), km,
         "malformed REALITY public key"},
        {"padded public key", reality({{"encryption", pub + "="}}), km, "malformed REALITY public key"},
        {"standard-alphabet public key", reality({{"encryption", "+" + pub.substr(1)}}), km,
         "malformed REALITY public key"},
        {"short id not hex", short_id("xyz"), km, "malformed REALITY short id"},
        {"short id of odd length", short_id("abc"), km, "malformed REALITY short id"},
        {"short id above 8 bytes", short_id("0123456789abcdef01"), km, "malformed REALITY short id"},
        {"short id of 8 bytes in capitals", short_id("0123456789ABCDEF"), km, std::nullopt},
        {"2022 method in capitals", shadowsocks("2022-BLAKE3-AES-128-GCM", k_row_uuid), km,
         "Shadowsocks method unknown to sing-box"},
        {"unknown classic method", shadowsocks("chacha20", k_row_uuid), km,
         "Shadowsocks method unknown to sing-box"},
        {"classic stream method", shadowsocks("aes-256-cfb", k_row_uuid), km, std::nullopt},
        {"short credential for 256", shadowsocks("2022-blake3-aes-256-gcm", "short-credential"), km,
         "Shadowsocks-2022 key of the wrong length"},
        {"non-ASCII credential",
         shadowsocks("2022-blake3-aes-128-gcm", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
         km, "Shadowsocks-2022 key of the wrong length"},
        {"no key material", shadowsocks("2022-blake3-aes-128-gcm", k_row_uuid), "",
         "Shadowsocks-2022 key of the wrong length"},
        {"chacha20 2022 with a UUID", shadowsocks("2022-blake3-chacha20-poly1305", k_row_uuid), km,
         "Shadowsocks-2022 key of the wrong length"},
        {"chacha20 2022 with a key",
         shadowsocks("2022-blake3-chacha20-poly1305", "MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI="), km,
         std::nullopt},
        {"chacha20 2022 with two keys",
         shadowsocks(
             "2022-blake3-chacha20-poly1305",
             "MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI=:MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI="),
         km, "Shadowsocks-2022 chacha20 method with more than one key"},
        {"ws path with a bad escape",
         vless_node({{"network", "ws"}, {"network_settings_json", {{"path", "/a%zz"}}}}), km,
         "transport path with a malformed percent escape"},
        {"httpupgrade path ending in a percent sign",
         vless_node({{"network", "httpupgrade"}, {"network_settings_json", {{"path", "/a?b=%"}}}}), km,
         "transport path with a malformed percent escape"},
        {"h2 path with a good escape",
         vless_node({{"network", "h2"}, {"tls", "tls"}, {"network_settings_json", {{"path", "/a%2Fb"}}}}), km,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The year, the resolver and the per-case key material are passed directly, so "no key
        // material" can give an empty view.
        const auto built =
            build_node_outbound(c.node, json::object(), NodeOutboundContext{2026, "dns", c.key_material});
        if (c.refusal) {
            ASSERT_FALSE(built.has_value()) << c.name;
            EXPECT_EQ((NodeSkip{NodeSkipKind::refused, *c.refusal}), built.error()) << c.name;
        } else {
            EXPECT_TRUE(built.has_value()) << c.name << ": " << built.error().reason;
        }
    }
}

TEST(OutboundsTest, Shadowsocks2022KeysFollowTheYear) {
    // A 16-byte server key encodes to 24 base64 characters; a 32-byte key encodes to 44, which is
    // the size checked next.
    EXPECT_EQ("MjAyNkFCQ0RFRkdISUpLTA==", year_to_server_key(16, 2026, k_row_key_material));
    EXPECT_EQ(44u, year_to_server_key(32, 2026, k_row_key_material).size());
    EXPECT_EQ("OWQzYzJmN2UtNWIxYS00Yw==", uuid_to_user_key(k_row_uuid, 16));
    // A three-character input yields a 4-character result, so a short credential is not padded out
    // to the requested 32 bytes.
    EXPECT_EQ("YWJj", uuid_to_user_key("abc", 32));
    // Characters, not bytes, are taken.
    EXPECT_EQ(uuid_to_user_key("\u00e9\u00e9", 2), uuid_to_user_key("\u00e9\u00e9\u00e9", 2));

    const json node = {{"id", "s"},          {"type", "shadowsocks"},
                       {"uuid", k_row_uuid}, {"address", "a"},
                       {"client_port", 1},   {"encryption", " 2022-blake3-aes-128-gcm "}};
    // The empty braces leave the resolver unset; only the year differs between the two builds.
    const auto this_year =
        build_node_outbound(node, json::object(), NodeOutboundContext{2026, {}, k_row_key_material});
    const auto next_year =
        build_node_outbound(node, json::object(), NodeOutboundContext{2027, {}, k_row_key_material});
    // The password is the server key and the user key joined by ':', and each part equals the
    // value checked above for the same inputs.
    EXPECT_EQ("MjAyNkFCQ0RFRkdISUpLTA==:OWQzYzJmN2UtNWIxYS00Yw==", (*this_year)["password"]);
    EXPECT_NE((*this_year)["password"], (*next_year)["password"]);

    json upper = node;
    upper["encryption"] = "2022-BLAKE3-AES-128-GCM";
    // The described outbound keeps the raw uuid as its password and the method exactly as written,
    // so key derivation and the method check happen only in build_node_outbound.
    const auto described = build_described_outbound(upper, json::object(), row_context());
    EXPECT_EQ(k_row_uuid, (*described)["password"]);
    EXPECT_EQ("2022-BLAKE3-AES-128-GCM", (*described)["method"]);
}

TEST(OutboundsTest, DomainResolverIsAddedOnlyWhereItCounts) {
    // A non-blank resolver that is already set is kept. A blank one is replaced. A blank or
    // missing server gets no resolver, and a std::nullopt resolver adds nothing.
    json named = {{"server", "x"}, {"domain_resolver", "mine"}};
    apply_outbound_domain_resolver(named, "dns");
    EXPECT_EQ("mine", named["domain_resolver"]);
    json blank_resolver = {{"server", "x"}, {"domain_resolver", " "}};
    apply_outbound_domain_resolver(blank_resolver, "dns");
    EXPECT_EQ("dns", blank_resolver["domain_resolver"]);
    json blank_server = {{"server", " "}};
    apply_outbound_domain_resolver(blank_server, "dns");
    EXPECT_FALSE(blank_server.contains("domain_resolver"));
    json empty = json::object();
    apply_outbound_domain_resolver(empty, "dns");
    EXPECT_TRUE(empty.empty());
    json untouched = {{"server", "x"}};
    apply_outbound_domain_resolver(untouched, std::nullopt);
    EXPECT_FALSE(untouched.contains("domain_resolver"));
}

TEST(OutboundsTest, HugeValuesAreTakenAsTheyCome) {
    // One MiB strings for id and address, and 100000 unusable server names followed by "last",
    // check that nothing is cut short. The id becomes the tag unchanged, and "last" is the only
    // usable name.
    const std::string huge(1 << 20, 'x');
    json names = json::array();
    for (int i = 0; i < 100000; ++i) {
        names.push_back(i % 2 == 0 ? json(i) : json(" "));
    }
    names.push_back("last");
    const json node =
        vless_node({{"id", huge},
                    {"address", huge},
                    {"tls", "reality"},
                    {"encryption", test::k_row_reality_public_key},
                    {"network_settings_json", {{"realitySettings", {{"serverNames", names}}}}}});
    const auto built = build_node_outbound(node, json::object(), row_context());
    ASSERT_TRUE(built.has_value()) << built.error().reason;
    EXPECT_EQ(huge, (*built)["tag"]);
    EXPECT_EQ("last", (*built)["tls"]["server_name"]);
}

TEST(OutboundsTest, SkipReasonsNeverCarryNodeValues) {
    const std::string secret = "secret-credential-0123456789abcdef";
    // Each node is refused for a different reason: a 2022 method with the secret appended, a
    // REALITY public key made from the secret, and a protocol type equal to the secret. No reason
    // may contain the word.
    const json nodes[] = {
        {{"id", "n"},
         {"type", "shadowsocks"},
         {"uuid", secret},
         {"address", "a"},
         {"client_port", 1},
         {"encryption", "2022-blake3-aes-256-gcm" + secret}},
        {{"id", "n"},
         {"type", "vless"},
         {"uuid", secret},
         {"address", "a"},
         {"client_port", 1},
         {"tls", "reality"},
         {"encryption", secret}},
        {{"id", "n"}, {"type", secret}, {"uuid", secret}, {"address", "a"}, {"client_port", 1}},
    };
    for (const auto& node : nodes) {
        const auto built = build_node_outbound(node, json::object(), row_context());
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(std::string::npos, built.error().reason.find("secret")) << built.error().reason;
    }
}

} // namespace
} // namespace tamri
