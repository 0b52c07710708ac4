/*
 * Tests the transport helpers. parse_network_settings turns a node's network settings, given as an
 * object or as JSON text, into an object, and falls back to an empty one. build_transport maps
 * protocol, network name, settings and REALITY flag to a sing-box transport object; an empty
 * result means plain TCP. transport_refusal gives the reason a node cannot be carried, or nothing
 * when it can.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_util.h"
#include "singbox/transports.h"

namespace tamri {
namespace {

TEST(TransportsTest, NetworkSettingsComeFromAnObjectOrItsText) {
    const json object = {{"path", "/a"}};
    const json text = " {\"path\":\"/a\"} ";
    EXPECT_EQ(object, parse_network_settings(&object));
    // JSON text, even with surrounding spaces, parses to the same object.
    EXPECT_EQ(object, parse_network_settings(&text));
    // 600 nested arrays, alone or inside an object, are rejected like invalid text.
    const json deep = std::string(600, '[') + std::string(600, ']');
    const json deep_object = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
    // Arrays, numbers, null, blank or invalid text all become an empty object, never an error.
    for (const json& value : {json("[1,2]"), json("not json"), json(""), json("  "), json(5), json(nullptr),
                              json::array({object}), deep, deep_object}) {
        EXPECT_EQ(json::object(), parse_network_settings(&value)) << dump_compact(value).substr(0, 40);
    }
    // A null pointer also gives an empty object.
    EXPECT_EQ(json::object(), parse_network_settings(nullptr));
}

TEST(TransportsTest, TransportPerProtocolAndNetwork) {
    using P = TransportProtocol;
    // The fields every ws transport carries, even with empty settings.
    const json ws_fixed =
        R"({"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"type":"ws"})"_json;
    // The padded type " HTTP " still counts as HTTP. Only the first path element and the trimmed
    // Host value reach the output.
    const json http_header = {
        {"header",
         {{"type", " HTTP "}, {"request", {{"path", {" /p ", "/q"}}, {"headers", {{"Host", " h "}}}}}}}};
    struct Case {
        const char* name;
        P protocol;
        const char* network;
        json settings;
        bool reality;
        std::string expected; // "" for no transport
    };
    // Main rules in the table. Only the exact "Host" header key is kept. Strings are trimmed, and
    // values of the wrong type are dropped. Only vless with REALITY reads the nested grpcSettings
    // or httpSettings. "http" is treated as h2. trojan, quic and an empty network give no
    // transport.
    const Case cases[] = {
        {"ws with empty settings", P::vmess, "ws", json::object(), false, dump_compact(ws_fixed)},
        {"ws path and Host header",
         P::trojan,
         "ws",
         {{"path", " /a "}, {"headers", {{"Host", " h "}, {"User-Agent", "x"}}}},
         false,
         R"({"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h"},"max_early_data":2048,"path":"/a","type":"ws"})"},
        {"ws lower-case host header is dropped",
         P::vless,
         "ws",
         {{"headers", {{"host", "h"}}}},
         false,
         dump_compact(ws_fixed)},
        {"ws numeric path is dropped", P::vless, "ws", {{"path", 5}}, false, dump_compact(ws_fixed)},
        {"grpc", P::vmess, "grpc", {{"serviceName", " s "}}, false, R"({"service_name":"s","type":"grpc"})"},
        {"grpc without REALITY ignores grpcSettings",
         P::vless,
         "grpc",
         {{"serviceName", "top"}, {"grpcSettings", {{"serviceName", "inner"}}}},
         false,
         R"({"service_name":"top","type":"grpc"})"},
        {"grpc with REALITY reads grpcSettings",
         P::vless,
         "grpc",
         {{"serviceName", "top"}, {"grpcSettings", {{"serviceName", "inner"}}}},
         true,
         R"({"service_name":"inner","type":"grpc"})"},
        {"grpc with REALITY and no grpcSettings object",
         P::vless,
         "grpc",
         {{"serviceName", "top"}, {"grpcSettings", "x"}},
         true,
         R"({"service_name":"top","type":"grpc"})"},
        {"tcp header", P::vmess, "tcp", http_header, false, R"({"host":["h"],"path":"/p","type":"http"})"},
        {"tcp without header", P::vless, "tcp", json::object(), false, ""},
        {"tcp with an empty header", P::vless, "tcp", {{"header", json::object()}}, false, ""},
        {"tcp header of type none stays plain",
         P::vmess,
         "tcp",
         {{"header", {{"type", "none"}, {"request", {{"path", json::array({"/x"})}}}}}},
         false,
         ""},
        {"tcp header without request",
         P::vmess,
         "tcp",
         {{"header", {{"type", "http"}}}},
         false,
         R"({"type":"http"})"},
        {"tcp path whose first element is blank",
         P::vmess,
         "tcp",
         {{"header", {{"type", "http"}, {"request", {{"path", {"", "/y"}}}}}}},
         false,
         R"({"type":"http"})"},
        {"tcp Host given as an array",
         P::vmess,
         "tcp",
         {{"header", {{"type", "http"}, {"request", {{"headers", {{"Host", json::array({"h"})}}}}}}}},
         false,
         R"({"type":"http"})"},
        {"trojan has no tcp transport", P::trojan, "tcp", http_header, false, ""},
        {"h2",
         P::vless,
         "h2",
         {{"host", " h "}, {"path", "/h2"}},
         false,
         R"({"host":["h"],"path":"/h2","type":"http"})"},
        {"h2 host array is not used",
         P::vless,
         "h2",
         {{"host", json::array({"h"})}},
         false,
         R"({"type":"http"})"},
        {"h2 with REALITY reads only httpSettings",
         P::vless,
         "h2",
         {{"path", "/top"}, {"httpSettings", {{"host", "inner"}}}},
         true,
         R"({"host":["inner"],"type":"http"})"},
        {"httpupgrade",
         P::vless,
         "httpupgrade",
         {{"host", " h "}, {"path", "/u"}},
         false,
         R"({"host":"h","path":"/u","type":"httpupgrade"})"},
        {"vmess h2",
         P::vmess,
         "h2",
         {{"host", "h"}, {"path", "/x"}, {"httpSettings", {{"path", "/in"}}}},
         false,
         R"({"host":["h"],"path":"/x","type":"http"})"},
        {"trojan h2 reads no httpSettings",
         P::trojan,
         "h2",
         {{"path", "/x"}, {"httpSettings", {{"path", "/in"}}}},
         true,
         R"({"path":"/x","type":"http"})"},
        {"vmess network http is h2",
         P::vmess,
         "http",
         {{"path", "/x"}},
         false,
         R"({"path":"/x","type":"http"})"},
        {"vless network http with REALITY reads httpSettings",
         P::vless,
         "http",
         {{"path", "/top"}, {"httpSettings", {{"path", "/in"}}}},
         true,
         R"({"path":"/in","type":"http"})"},
        {"vmess httpupgrade",
         P::vmess,
         "httpupgrade",
         {{"host", "h"}, {"path", "/x"}},
         false,
         R"({"host":"h","path":"/x","type":"httpupgrade"})"},
        {"trojan httpupgrade",
         P::trojan,
         "httpupgrade",
         {{"path", "/x"}},
         false,
         R"({"path":"/x","type":"httpupgrade"})"},
        {"quic gives none", P::vmess, "quic", json::object(), false, ""},
        {"no network", P::vless, "", {{"path", "/x"}}, false, ""},
    };
    for (const auto& c : cases) {
        const json transport = build_transport(c.protocol, c.network, c.settings, c.reality);
        // Transports are compared by their compact dump; an empty object compares as "".
        EXPECT_EQ(c.expected, transport.empty() ? "" : dump_compact(transport)) << c.name;
    }
}

// The nodes that sing-box can never carry to their servers: every other network is either a
// transport above or plain TCP.
TEST(TransportsTest, NetworksSingboxCannotCarryAreNamed) {
    using P = TransportProtocol;
    // A tcp HTTP header disguise; with TLS some protocols refuse it.
    const json http_header = {{"header", {{"type", "http"}, {"request", {{"path", {"/p"}}}}}}};
    const json plain_header = {{"header", {{"type", "none"}}}};
    struct Case {
        P protocol;
        const char* network;
        json settings;
        bool tls;
        const char* reason; // "" when the node can be carried
    };
    // Refusals depend on the TLS flag. h2 and http need TLS. An HTTP header disguise over tcp is
    // refused with TLS for vmess and vless, but not for trojan. quic, kcp and mkcp are named
    // transports, and unlisted networks are unknown.
    const Case cases[] = {
        {P::vmess, "", json::object(), true, ""},
        {P::vless, "ws", json::object(), true, ""},
        {P::trojan, "grpc", json::object(), true, ""},
        {P::vmess, "h2", json::object(), true, ""},
        {P::trojan, "http", json::object(), true, ""},
        // Without TLS sing-box's HTTP transport is plain HTTP/1.1, which no HTTP/2 server takes.
        {P::vmess, "h2", json::object(), false, "HTTP/2 without TLS unsupported by sing-box"},
        {P::vless, "http", json::object(), false, "HTTP/2 without TLS unsupported by sing-box"},
        {P::vless, "httpupgrade", json::object(), false, ""},
        {P::vmess, "tcp", http_header, false, ""},
        {P::vmess, "tcp", http_header, true, "HTTP header disguise inside TLS unsupported by sing-box"},
        {P::vless, "tcp", http_header, true, "HTTP header disguise inside TLS unsupported by sing-box"},
        {P::vless, "tcp", plain_header, true, ""},
        {P::trojan, "tcp", http_header, true, ""},
        {P::vmess, "quic", json::object(), false, "QUIC transport unsupported by sing-box"},
        {P::trojan, "kcp", json::object(), true, "mKCP transport unsupported by sing-box"},
        {P::vless, "mkcp", json::object(), false, "mKCP transport unsupported by sing-box"},
        {P::vless, "xhttp", json::object(), true, "network unknown to sing-box"},
        {P::vmess, "domainsocket", json::object(), false, "network unknown to sing-box"},
    };
    for (const auto& c : cases) {
        const auto reason = transport_refusal(c.protocol, c.network, c.settings, c.tls);
        // No refusal is compared as an empty reason.
        EXPECT_EQ(c.reason, reason.value_or("")) << c.network << " " << dump_compact(c.settings);
    }
}

} // namespace
} // namespace tamri
