/*
 * Builds the table of account nodes that the outbound tests iterate over, one row per protocol and
 * transport combination. row_node assembles each input node from the shared credentials, a
 * loopback address and a port, then overlays the row's own fields. node_rows pairs each node with
 * the exact outbound JSON text expected for it. PrintTo lets a parameterized test label a case by
 * its row name. The golden strings list keys in sorted order, the order in which nlohmann::json's
 * default object type dumps them, so a dump of the built outbound can be compared to them as plain
 * text.
 */
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One account node per protocol and transport the client builds, shared by the golden
// outbound tests and the end-to-end proofs with the real sing-box.
namespace tamri::test {

using json = nlohmann::json;

// Every row uses this value as its uuid. The goldens copy it literally as uuid for vless and
// vmess, and as password for trojan, hysteria2, anytls, plain shadowsocks, socks and http. socks
// and http also use it as username. If it changes, each of those golden strings must be edited by
// hand.
inline constexpr const char* k_row_uuid = "9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69";
// Test-only Shadowsocks-2022 key material and REALITY key pair; never a provider's.
inline constexpr const char* k_row_key_material =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789ab";
inline constexpr const char* k_row_reality_private_key = "oCtRS7OiAcrhUasrZDejLCXrJ_c-YS1BYY9Z2KXblYA";
// REALITY rows pass this as the node's "encryption" field, and their goldens splice in the same
// string as reality.public_key. The two values therefore cannot drift apart.
inline constexpr const char* k_row_reality_public_key = "DQJhlqnPr_m-0_Z4ZzgdQSxEXcjBADOBuysDpmCdW0k";
inline constexpr int k_row_year = 2026;

// One parameterized test case: a human label, the input node, and the text of the outbound
// expected from it.
struct NodeRow {
    // PrintTo prints only this, so it is the only thing that identifies a failing case. The shown
    // rows use distinct snake_case labels.
    std::string name;
    // The record as row_node built it. network_settings_json appears both as a raw JSON string
    // (vless_tls_ws) and as a nested object (the other rows), so both input forms are exercised.
    json node;
    // The exact outbound for the resolver tag "dns_udp".
    std::string golden;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const NodeRow& row, std::ostream* out) {
    *out << row.name;
}

// Fills the five fields every row shares, then lets extra add to them or override them. In the
// goldens, id reappears as the tag and client_port as server_port. For example,
// row_node("n-trojan", "trojan", 24009, json::object()) yields exactly those five keys, and that
// row's golden shows tag "n-trojan" and server_port 24009.
inline json row_node(const std::string& id, const std::string& type, int port, json extra) {
    json node = {
        {"id", id}, {"type", type}, {"uuid", k_row_uuid}, {"address", "127.0.0.1"}, {"client_port", port}};
    // update is shallow and extra must be a JSON object. A key in extra replaces the base key's
    // whole value, and nested objects such as network_settings_json are replaced, never merged. An
    // empty object leaves the node unchanged. None of the shown rows override a base key.
    node.update(extra);
    return node;
}

// Returns a fresh vector of 22 rows on each call. Ports 24001 to 24022 each occur once and must
// match the golden's server_port. The goldens capture these expectations: nested
// grpcSettings.serviceName "gsvc" wins over the top-level "ignored"; missing shortIds gives
// short_id ""; flow xtls-rprx-vision appears only for REALITY over tcp; h2 and tcp header "http"
// become transport type "http" with host as an array, while httpupgrade keeps host a string;
// trojan rows set no "tls" key yet expect TLS enabled, with server_name "" when snidomain is
// absent.
inline std::vector<NodeRow> node_rows() {
    // pub is held as a std::string so the REALITY goldens can be built with +. Adding two raw
    // const char* literals would not compile. The result is that the spliced public_key always
    // equals the encryption value passed to those nodes.
    const std::string pub = k_row_reality_public_key;
    return {
        {"vless_tls_ws",
         row_node("n-vless-ws", "vless", 24001,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "ws"},
                   {"network_settings_json", R"({"path":"/vl","headers":{"Host":"localhost"}})"}}),
         R"({"domain_resolver":"dns_udp","packet_encoding":"packetaddr","server":"127.0.0.1","server_port":24001,"tag":"n-vless-ws","tls":{"enabled":true,"server_name":"localhost","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"localhost"},"max_early_data":2048,"path":"/vl","type":"ws"},"type":"vless","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vless_reality_vision",
         row_node(
             "n-vless-reality", "vless", 24002,
             {{"tls", "reality"},
              {"network", "tcp"},
              {"encryption", pub},
              {"network_settings_json",
               {{"realitySettings",
                 {{"serverNames", json::array({"real.test"})}, {"shortIds", json::array({"0123abcd"})}}}}}}),
         R"({"domain_resolver":"dns_udp","flow":"xtls-rprx-vision","packet_encoding":"packetaddr","server":"127.0.0.1","server_port":24002,"tag":"n-vless-reality","tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             pub +
             R"(","short_id":"0123abcd"},"server_name":"real.test","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vless_reality_grpc",
         row_node("n-vless-reality-grpc", "vless", 24003,
                  {{"tls", "reality"},
                   {"network", "grpc"},
                   {"encryption", pub},
                   {"network_settings_json",
                    {{"realitySettings", {{"serverNames", json::array({"real.test"})}}},
                     {"grpcSettings", {{"serviceName", "gsvc"}}},
                     {"serviceName", "ignored"}}}}),
         R"({"domain_resolver":"dns_udp","packet_encoding":"packetaddr","server":"127.0.0.1","server_port":24003,"tag":"n-vless-reality-grpc","tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             pub +
             R"(","short_id":""},"server_name":"real.test","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"service_name":"gsvc","type":"grpc"},"type":"vless","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vless_tls_h2",
         row_node("n-vless-h2", "vless", 24004,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "h2"},
                   {"network_settings_json", {{"host", "localhost"}, {"path", "/h2"}}}}),
         R"({"domain_resolver":"dns_udp","packet_encoding":"packetaddr","server":"127.0.0.1","server_port":24004,"tag":"n-vless-h2","tls":{"enabled":true,"server_name":"localhost","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"host":["localhost"],"path":"/h2","type":"http"},"type":"vless","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vless_tls_httpupgrade",
         row_node("n-vless-hu", "vless", 24005,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "httpupgrade"},
                   {"network_settings_json", {{"host", "localhost"}, {"path", "/hu"}}}}),
         R"({"domain_resolver":"dns_udp","packet_encoding":"packetaddr","server":"127.0.0.1","server_port":24005,"tag":"n-vless-hu","tls":{"enabled":true,"server_name":"localhost","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"host":"localhost","path":"/hu","type":"httpupgrade"},"type":"vless","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vmess_tls_ws",
         row_node("n-vmess-ws", "vmess", 24006, {{"tls", "tls"}, {"snidomain", "localhost"}, {"network", "ws"}, {"network_settings_json", {{"path", "/vm"}}}}), R"({"alter_id":0,"domain_resolver":"dns_udp","security":"auto","server":"127.0.0.1","server_port":24006,"tag":"n-vmess-ws","tls":{"enabled":true,"server_name":"localhost"},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/vm","type":"ws"},"type":"vmess","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vmess_tcp_http_header",
         row_node(
             "n-vmess-tcphttp", "vmess", 24007,
             {{"tls", "none"},
              {"network", "tcp"},
              {"network_settings_json",
               {{"header",
                 {{"type", "http"},
                  {"request", {{"path", json::array({"/obf"})}, {"headers", {{"Host", "localhost"}}}}}}}}}}),
         R"({"alter_id":0,"domain_resolver":"dns_udp","security":"auto","server":"127.0.0.1","server_port":24007,"tag":"n-vmess-tcphttp","transport":{"host":["localhost"],"path":"/obf","type":"http"},"type":"vmess","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vmess_tls_grpc",
         row_node("n-vmess-grpc", "vmess", 24008,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "grpc"},
                   {"network_settings_json", {{"serviceName", "vsvc"}}}}),
         R"({"alter_id":0,"domain_resolver":"dns_udp","security":"auto","server":"127.0.0.1","server_port":24008,"tag":"n-vmess-grpc","tls":{"enabled":true,"server_name":"localhost"},"transport":{"service_name":"vsvc","type":"grpc"},"type":"vmess","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vmess_tls_h2",
         row_node("n-vmess-h2", "vmess", 24019,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "h2"},
                   {"network_settings_json", {{"host", "localhost"}, {"path", "/vh2"}}}}),
         R"({"alter_id":0,"domain_resolver":"dns_udp","security":"auto","server":"127.0.0.1","server_port":24019,"tag":"n-vmess-h2","tls":{"enabled":true,"server_name":"localhost"},"transport":{"host":["localhost"],"path":"/vh2","type":"http"},"type":"vmess","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"vmess_tls_httpupgrade",
         row_node("n-vmess-hu", "vmess", 24020,
                  {{"tls", "tls"},
                   {"snidomain", "localhost"},
                   {"network", "httpupgrade"},
                   {"network_settings_json", {{"host", "localhost"}, {"path", "/vhu"}}}}),
         R"({"alter_id":0,"domain_resolver":"dns_udp","security":"auto","server":"127.0.0.1","server_port":24020,"tag":"n-vmess-hu","tls":{"enabled":true,"server_name":"localhost"},"transport":{"host":"localhost","path":"/vhu","type":"httpupgrade"},"type":"vmess","uuid":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
        {"trojan_tls", row_node("n-trojan", "trojan", 24009, json::object()),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24009,"tag":"n-trojan","tls":{"enabled":true,"server_name":""},"type":"trojan"})"},
        {"trojan_grpc",
         row_node("n-trojan-grpc", "trojan", 24010,
                  {{"snidomain", "localhost"},
                   {"network", "grpc"},
                   {"network_settings_json", {{"serviceName", "tsvc"}}}}),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24010,"tag":"n-trojan-grpc","tls":{"enabled":true,"server_name":"localhost"},"transport":{"service_name":"tsvc","type":"grpc"},"type":"trojan"})"},
        {"trojan_ws",
         row_node("n-trojan-ws", "trojan", 24011, {{"snidomain", "localhost"}, {"network", "ws"}, {"network_settings_json", {{"path", "/tj"}}}}), R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24011,"tag":"n-trojan-ws","tls":{"enabled":true,"server_name":"localhost"},"transport":{"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/tj","type":"ws"},"type":"trojan"})"},
        {"trojan_http",
         row_node("n-trojan-h2", "trojan", 24021,
                  {{"snidomain", "localhost"},
                   {"network", "http"},
                   {"network_settings_json", {{"host", "localhost"}, {"path", "/th2"}}}}),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24021,"tag":"n-trojan-h2","tls":{"enabled":true,"server_name":"localhost"},"transport":{"host":["localhost"],"path":"/th2","type":"http"},"type":"trojan"})"},
        {"trojan_httpupgrade",
         row_node("n-trojan-hu", "trojan", 24022,
                  {{"snidomain", "localhost"},
                   {"network", "httpupgrade"},
                   {"network_settings_json", {{"path", "/thu"}}}}),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24022,"tag":"n-trojan-hu","tls":{"enabled":true,"server_name":"localhost"},"transport":{"path":"/thu","type":"httpupgrade"},"type":"trojan"})"},
        {"hysteria2_salamander",
         row_node("n-hy2", "hysteria2", 24012, {{"snidomain", "localhost"}, {"encryption", "obfs-pw"}}),
         R"({"domain_resolver":"dns_udp","obfs":{"password":"obfs-pw","type":"salamander"},"password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24012,"tag":"n-hy2","tls":{"enabled":true,"server_name":"localhost"},"type":"hysteria2"})"},
        {"anytls", row_node("n-anytls", "anytls", 24013, {{"snidomain", "localhost"}}),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24013,"tag":"n-anytls","tls":{"alpn":["h2","http/1.1"],"enabled":true,"server_name":"localhost"},"type":"anytls"})"},
        {"shadowsocks_aes_128_gcm", row_node("n-ss", "shadowsocks", 24014, {{"encryption", "aes-128-gcm"}}),
         R"({"domain_resolver":"dns_udp","method":"aes-128-gcm","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24014,"tag":"n-ss","type":"shadowsocks"})"},
        {"shadowsocks_2022_aes_128",
         row_node("n-ss2022-128", "shadowsocks", 24015, {{"encryption", "2022-blake3-aes-128-gcm"}}),
         R"({"domain_resolver":"dns_udp","method":"2022-blake3-aes-128-gcm","password":"MjAyNkFCQ0RFRkdISUpLTA==:OWQzYzJmN2UtNWIxYS00Yw==","server":"127.0.0.1","server_port":24015,"tag":"n-ss2022-128","type":"shadowsocks"})"},
        {"shadowsocks_2022_aes_256",
         row_node("n-ss2022-256", "shadowsocks", 24016, {{"encryption", "2022-blake3-aes-256-gcm"}}),
         R"({"domain_resolver":"dns_udp","method":"2022-blake3-aes-256-gcm","password":"MjAyNkFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaYWI=:OWQzYzJmN2UtNWIxYS00YzhlLWEyZjAtMWUyZDNjNGI=","server":"127.0.0.1","server_port":24016,"tag":"n-ss2022-256","type":"shadowsocks"})"},
        {"socks5",
         row_node("n-socks", "socks", 24017, json::object()), R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24017,"tag":"n-socks","type":"socks","username":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","version":"5"})"},
        {"http_proxy", row_node("n-http", "http", 24018, json::object()),
         R"({"domain_resolver":"dns_udp","password":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69","server":"127.0.0.1","server_port":24018,"tag":"n-http","type":"http","username":"9d3c2f7e-5b1a-4c8e-a2f0-1e2d3c4b5a69"})"},
    };
}

} // namespace tamri::test
