/*
 * Builds the server half of each end-to-end row as sing-box JSON and runs one proxied HTTP round
 * trip through it. server_side picks the test certificate, key and two free loopback ports.
 * server_inbound turns a row name into a server inbound on side.port, built from server_tls,
 * reality_tls and ws; REALITY rows also need reality_handshake_inbound on handshake_port.
 * request_through starts a local HTTP target, then a server sing-box process with the given
 * inbounds, then a client process from the caller's configuration, strictly in that order. It
 * returns the status, body and both logs in a Trip.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixtures/local_server.h"
#include "fixtures/sandbox.h"
#include "fixtures/singbox_runner.h"
#include "fixtures/test_ca.h"
#include "singbox/node_rows.h"
#include "singbox/outbounds.h"

// The sing-box server side of each protocol and transport row, and one trip of an HTTP
// request through a client's mixed inbound to a host name that only the node's server can
// resolve: an answer proves the request went through the node. Everything listens on
// 127.0.0.1, on ports picked free.
namespace tamri::test {

using json = nlohmann::json;

// What a server inbound needs from its surroundings: PEM file paths for TLS and two loopback
// ports, all filled by server_side.
struct ServerSide {
    std::string cert;
    std::string key;
    // Port of the node's inbound; the end-to-end test also writes it into the node's client_port,
    // so the built outbound dials exactly here.
    int port = 0;
    int handshake_port = 0; // REALITY's TLS 1.3 handshake target
};

// A plain TLS block that points sing-box at the side's certificate and key files; REALITY rows use
// reality_tls instead.
inline json server_tls(const ServerSide& side) {
    return {{"enabled", true}, {"certificate_path", side.cert}, {"key_path", side.key}};
}

inline json reality_tls(const ServerSide& side, json short_ids) {
    return {{"enabled", true},
            {"server_name", "real.test"},
            {"reality",
             {{"enabled", true},
              {"handshake", {{"server", "127.0.0.1"}, {"server_port", side.handshake_port}}},
              {"private_key", k_row_reality_private_key},
              {"short_id", std::move(short_ids)}}}};
}

// Early-data settings that ws merges into every WebSocket transport: up to 2048 bytes ride in the
// Sec-WebSocket-Protocol header of the upgrade request.
inline const json k_ws_early_data = {{"max_early_data", 2048},
                                     {"early_data_header_name", "Sec-WebSocket-Protocol"}};

// update overwrites equal keys, but none overlap here, so each transport ends with four keys:
// type, path and the two early-data settings.
inline json ws(const char* path) {
    json transport = {{"type", "ws"}, {"path", path}};
    transport.update(k_ws_early_data);
    return transport;
}

// The sing-box server inbound that each row's outbound talks to.
inline json server_inbound(const std::string& row, const ServerSide& side) {
    // Users shared by the rows. VLESS is keyed by the row UUID, the password protocols reuse the
    // UUID as the password, and SOCKS and HTTP use it as both username and password.
    const json vless_user = {{"name", "u"}, {"uuid", k_row_uuid}};
    const json password_user = {{"name", "u"}, {"password", k_row_uuid}};
    const json login_user = {{"username", k_row_uuid}, {"password", k_row_uuid}};
    // Each entry is a lambda, so only the requested row's JSON is built. The lambdas capture side
    // and the users by reference, which holds because all of them run inside this call.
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
             // Copied so that the Vision flow is added for this row only; the other VLESS rows
             // keep the shared user without a flow.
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
             // The http transport takes host as an array, while httpupgrade takes a single string.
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
             // The only VMess row without a tls block, so its http transport is spoken in the
             // clear; the HTTP-header disguise test shows this is the case where sing-box writes
             // HTTP/1.1.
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
        {"vmess_tls_h2",
         [&] {
             return json{{"type", "vmess"},
                         {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"alterId", 0}}}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "http"}, {"host", {"localhost"}}, {"path", "/vh2"}}}};
         }},
        {"vmess_tls_httpupgrade",
         [&] {
             return json{{"type", "vmess"},
                         {"users", {{{"name", "u"}, {"uuid", k_row_uuid}, {"alterId", 0}}}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "httpupgrade"}, {"host", "localhost"}, {"path", "/vhu"}}}};
         }},
        {"trojan_http",
         [&] {
             return json{{"type", "trojan"},
                         {"users", {password_user}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "http"}, {"host", {"localhost"}}, {"path", "/th2"}}}};
         }},
        {"trojan_httpupgrade",
         [&] {
             return json{{"type", "trojan"},
                         {"users", {password_user}},
                         {"tls", server_tls(side)},
                         {"transport", {{"type", "httpupgrade"}, {"path", "/thu"}}}};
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
             // Hysteria2 runs over QUIC, so this row's TLS block advertises h3 as its ALPN. The
             // row's client must also carry the same salamander obfs password.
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
             // Plain Shadowsocks takes no users list; the single password is the row UUID.
             return json{{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", k_row_uuid}};
         }},
        {"shadowsocks_2022_aes_128",
         [&] {
             // Shadowsocks 2022 with users: a 16-byte server key from year_to_server_key and a
             // 16-byte user key from uuid_to_user_key, matching AES-128. The 256 row below uses 32
             // bytes for both keys.
             return json{{"type", "shadowsocks"},
                         {"method", "2022-blake3-aes-128-gcm"},
                         {"password", year_to_server_key(16, k_row_year, k_row_key_material)},
                         {"users", {{{"name", "u"}, {"password", uuid_to_user_key(k_row_uuid, 16)}}}}};
         }},
        {"shadowsocks_2022_aes_256",
         [&] {
             return json{{"type", "shadowsocks"},
                         {"method", "2022-blake3-aes-256-gcm"},
                         {"password", year_to_server_key(32, k_row_year, k_row_key_material)},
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
    // at throws std::out_of_range for a row name without an entry, so every row in node_rows that
    // reaches the end-to-end test needs a server here.
    json inbound = inbounds.at(row)();
    inbound["tag"] = "node-in";
    inbound["listen"] = "127.0.0.1";
    inbound["listen_port"] = side.port;
    return inbound;
}

// What came back for an HTTP request to "target.test" through the mixed inbound of a client,
// with the node's server running `inbounds`.
struct Trip {
    std::string expected;
    std::string body;
    // HTTP status of the last attempt. It is -1 when httplib got no response, and stays 0 when no
    // request was sent because a process failed to start.
    int status = 0;
    // The start error followed by the client's and the server's sing-box logs, for failure
    // messages.
    std::string logs;
};

// The client's whole configuration, given the port its mixed inbound must listen on and a
// folder of its own.
using ClientConfig = std::function<json(int mixed_port, const std::filesystem::path& dir)>;

// The client starts only if the server came up, and requests are sent only if the client came up.
// On any failure body stays empty, and logs tell which step stopped.
inline Trip request_through(const std::filesystem::path& singbox, const std::string& name,
                            const json& inbounds, const ClientConfig& client_config,
                            const std::map<std::string, std::string>& client_environment = {}) {
    // Declared first so that it is destroyed last and outlives the target and both processes that
    // use its folder.
    Sandbox sandbox;
    const auto& certificates = test_certificates();
    Trip trip;
    // Contains the row name, so a body equal to it can only come from this run's target.
    trip.expected = "answered through " + name;
    LocalServer target;
    // The handler captures trip by reference and only reads expected, which is set before the
    // target starts.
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
    // Picked before the client starts, because client_config has to write it into the mixed
    // inbound.
    const int mixed_port = free_loopback_port();
    std::map<std::string, std::string> environment = client_environment;
    // Lets the client trust the test CA that signed the server certificate; an SSL_CERT_FILE given
    // by the caller is overwritten.
    environment["SSL_CERT_FILE"] = certificates.ca_cert.string();

    std::string error;
    // The server gets no extra environment; error receives the reason if a start fails.
    const auto server = SingboxProcess::start(singbox, server_config, sandbox.path(), "server", {}, error);
    // Short-circuit: the client is started only after the server reports started; otherwise client
    // stays null and no request is made.
    const auto client = server && server->wait_until_started()
                            ? SingboxProcess::start(singbox, client_config(mixed_port, sandbox.path()),
                                                    sandbox.path(), "client", environment, error)
                            : nullptr;
    if (client && client->wait_until_started()) {
        // target.test is never resolved by this client. The request goes to the mixed inbound, and
        // only the server's hosts resolver maps the name to 127.0.0.1.
        httplib::Client http("target.test", target.port());
        http.set_proxy("127.0.0.1", mixed_port);
        http.set_connection_timeout(std::chrono::seconds(3));
        http.set_read_timeout(std::chrono::seconds(5));
        // The first request can race a server that has just begun listening on UDP.
        for (int attempt = 0; attempt < 3 && trip.body != trip.expected; ++attempt) {
            const auto response = http.Get("/");
            // Each attempt overwrites status and body, so a failed trip reports its last attempt.
            trip.status = response ? response->status : -1;
            trip.body = response ? response->body : "";
        }
    }
    // Gathered even when a process never started; a missing process leaves its section empty.
    trip.logs = error + "\n--- client ---\n" + (client ? client->log() : "") + "\n--- server ---\n" +
                (server ? server->log() : "");
    return trip;
}

// Braced initialisation runs left to right, so the first free port becomes the node's port and the
// second the REALITY handshake port, which other rows leave unused.
inline ServerSide server_side() {
    const auto& certificates = test_certificates();
    return ServerSide{certificates.server_cert.string(), certificates.server_key.string(),
                      free_loopback_port(), free_loopback_port()};
}

// The TLS site that REALITY hands handshakes to: an HTTP inbound serving the test certificate on
// handshake_port. Only REALITY setups add it next to node-in.
inline json reality_handshake_inbound(const ServerSide& side) {
    return {{"type", "http"},
            {"tag", "handshake-in"},
            {"listen", "127.0.0.1"},
            {"listen_port", side.handshake_port},
            {"tls", server_tls(side)}};
}

} // namespace tamri::test
