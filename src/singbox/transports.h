#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

// The "transport" object of VMess, VLESS and Trojan node outbounds, read from the node's
// "network" and "network_settings_json" (V2Ray-style keys: "path", "headers",
// "serviceName", "header", "host"). Pure and never failing: a detail that is missing or of
// the wrong JSON type is left out. Safe from any thread.
namespace tamri {

using json = nlohmann::json;

// The node network settings: a copy of "network_settings_json" when it is an object, or
// the object that its trimmed text holds; an empty object for anything else (a missing
// value, another JSON type, blank or unreadable text, text of another JSON value). Text is
// parsed with the nesting limit for outside JSON.
json parse_network_settings(const json* value);

// The network settings of the nodes of one render, each text read once: the nodes of a plan
// often share theirs. Holds a bounded number of texts, so that a plan whose nodes all differ
// keeps no more than a few parsed settings. Not for use from two threads at once.
class NetworkSettingsMemo {
public:
    // `parse_network_settings(value)`; valid while the memo, the value and `scratch` live.
    const json& settings(const json* value, json& scratch);

private:
    std::unordered_map<std::string, json> m_parsed;
};

// "type" "ws", "path", "headers" {"Host"} and the fixed early-data fields.
void apply_ws_transport(json& transport, const json& settings);

// "type" "grpc" and "service_name".
void apply_grpc_transport(json& transport, const json& settings);

// The HTTP-header obfuscation of a TCP node: "type" "http", "host" and "path" from the
// settings' "header" {"type": "http", "request"}. A header of any other type means plain
// TCP and writes nothing.
void apply_tcp_transport(json& transport, const json& settings);

// HTTP/2: "type" "http", "host" (a one-element array) and "path".
void apply_http2_transport(json& transport, const json& settings);

// "type" "httpupgrade", "host" (a plain string) and "path".
void apply_httpupgrade_transport(json& transport, const json& settings);

enum class TransportProtocol { vmess, vless, trojan };

// The members a transport's builders write, as the privileged allow-list names them (a JSON
// object in root_config.cpp's notation).
inline constexpr std::string_view k_transport_allowed_members = R"({"transport": {
    "type": "string", "path": "string", "host": "strings", "headers": {"Host": "string"},
    "service_name": "string", "max_early_data": "integer", "early_data_header_name": "string"}})";

// The transport of one node outbound from its lower-cased network, the same for every
// protocol except that Trojan reads no TCP HTTP header: "ws", "grpc", "tcp" (the HTTP header),
// "h2" and its other name "http" (HTTP/2), "httpupgrade"; an empty object when the node has
// none. `reality` (VLESS only) reads gRPC and HTTP/2 details from "grpcSettings" and
// "httpSettings" when those hold objects.
json build_transport(TransportProtocol protocol, std::string_view network, const json& settings,
                     bool reality);

// Why a node of this protocol, lower-cased network and settings, with TLS on or off, can never
// reach its server through sing-box, or none: a network that sing-box has no transport for
// ("quic", "kcp", any name not known), HTTP/2 ("h2", "http") without TLS, or the TCP
// HTTP-header disguise inside TLS. A fixed English text without node values.
std::optional<std::string> transport_refusal(TransportProtocol protocol, std::string_view network,
                                             const json& settings, bool tls);

} // namespace tamri
