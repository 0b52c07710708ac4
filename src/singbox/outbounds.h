#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "singbox/transports.h"

// One sing-box outbound per account node (`AccountNode`, the JSON object the account
// service sent): HTTP, SOCKS 5, VMess, VLESS (TLS or REALITY), Trojan, Hysteria2, AnyTLS and
// Shadowsocks, with their TLS blocks and transports. Every function is pure: it works only
// on its arguments and never fails; a node that cannot give a working outbound gives a skip
// with a reason instead. Safe from any thread.
namespace tamri {

using json = nlohmann::json;

struct ServerEndpoint {
    std::string server;
    // Taken as the node gives it; the range check happens on the finished outbound.
    std::int64_t server_port = 0;
};

enum class NodeSkipKind {
    // The node lacks its id, protocol, address, port or credential, or its protocol is not
    // one this client builds. Such nodes are left out silently.
    incomplete,
    // The outbound would make sing-box refuse the whole configuration, or could never carry
    // traffic. Worth a warning naming the node.
    refused,
};

struct NodeSkip {
    NodeSkipKind kind = NodeSkipKind::incomplete;
    // A fixed English text; never holds a credential, key or other node value.
    std::string reason;

    bool operator==(const NodeSkip&) const = default;
};

using NodeOutboundResult = std::expected<json, NodeSkip>;

// Everything one node's outbound depends on besides the node and its plan.
struct NodeOutboundContext {
    // The current UTC year; Shadowsocks-2022 keys change with it.
    std::int32_t year = 0;
    // The tag of the DNS server that resolves server names; none leaves it to sing-box.
    std::optional<std::string> resolver_tag;
    // The build setting shared with the provider's Shadowsocks-2022 servers; borrowed for the
    // call (`BuildSettings::ss2022_key_material`).
    std::string_view ss2022_key_material;
    // Where a render keeps the network settings its nodes share; none reads each node's own.
    NetworkSettingsMemo* network_settings = nullptr;
};

// What a protocol's builder is given for one node.
struct NodeBuild {
    // The node's "uuid", else its plan's.
    const std::optional<std::string>& credential;
    const std::string& tag;
    const ServerEndpoint& endpoint;
    const json& node;
    // The node's `parse_network_settings` when the protocol takes a transport; none otherwise.
    const json* settings;
    const NodeOutboundContext& context;
};

// Whether a protocol's outbound speaks TLS, which decides what transports reach its server.
enum class NodeTls {
    none,
    // When the node's "tls" turns it on (`has_tls`).
    from_node,
    always,
};

// One node protocol the client builds. Adding a protocol is a row of `node_protocols()`, its
// builder and a row of the outbound tests; the renderer, the privileged allow-list and the
// latency test read the row.
struct NodeProtocol {
    // The node's lower-cased "type", and the sing-box outbound type it becomes.
    std::string_view type;
    // None exactly when the credential is none, or when the node lacks what `lacking` names.
    std::optional<json> (*build)(const NodeBuild&) = nullptr;
    // The skip reason for a node with a credential that the builder gives no outbound; empty
    // when the credential is all it needs.
    std::string_view lacking = {};
    // The V2Ray-style transport it takes from the node's "network"; none when it takes none.
    std::optional<TransportProtocol> transport = std::nullopt;
    NodeTls tls = NodeTls::none;
    // It serves over UDP only, so no TCP connect reaches its node port.
    bool udp_only = false;
    // The members its builder writes besides "type", "tag", "server", "server_port",
    // "domain_resolver" and the transport's, as the privileged allow-list names them
    // (a JSON object in root_config.cpp's notation).
    std::string_view allowed_members;
};

// The node protocols, one row each.
std::span<const NodeProtocol> node_protocols();

// The row whose type is exactly `type` (a node's "type" once lower-cased); none for a
// protocol the client does not build.
const NodeProtocol* find_node_protocol(std::string_view type);

// The outbound for one node of a plan (the plan's "uuid" is the fallback credential),
// tagged with the node's trimmed "id". A node that sing-box would refuse, or whose transport
// it cannot carry to the server (`transport_refusal`), is skipped as refused. The renderer calls it once per
// node and names a refused node in its warning by `get_string_value(node, "id")`, never by other fields.
NodeOutboundResult build_node_outbound(const json& node, const json& plan,
                                       const NodeOutboundContext& context);

// The outbound exactly as the node describes it, before the checks of
// `singbox_refusal_reason`. Skips only incomplete nodes.
NodeOutboundResult build_described_outbound(const json& node, const json& plan,
                                            const NodeOutboundContext& context);

// Why sing-box would refuse this outbound (and with it the whole configuration), or why it
// could never carry traffic; none when it is fine. Fixed texts, no node values.
std::optional<std::string> singbox_refusal_reason(const json& outbound);

// The protocol builders. Each gives none exactly when the credential is none;
// `build_shadowsocks` also when the node has no "encryption".
std::optional<json> build_http(const std::optional<std::string>& credential, const std::string& tag,
                               const ServerEndpoint& endpoint, const json& node);
std::optional<json> build_socks(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json& node);
// The VMess, VLESS and Trojan builders take the node's `parse_network_settings` as well.
std::optional<json> build_vmess(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json& node, const json& settings);
std::optional<json> build_vless(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json& node, const json& settings);
std::optional<json> build_trojan(const std::optional<std::string>& credential, const std::string& tag,
                                 const ServerEndpoint& endpoint, const json& node, const json& settings);
std::optional<json> build_hysteria(const std::optional<std::string>& credential, const std::string& tag,
                                   const ServerEndpoint& endpoint, const json& node);
std::optional<json> build_anytls(const std::optional<std::string>& credential, const std::string& tag,
                                 const ServerEndpoint& endpoint, const json& node);
std::optional<json> build_shadowsocks(const std::optional<std::string>& credential, const std::string& tag,
                                      const ServerEndpoint& endpoint, const json& node, std::int32_t year,
                                      std::string_view ss2022_key_material);

// The Shadowsocks method names the pinned sing-box knows; they are case-sensitive, and any
// other name makes it refuse the whole configuration.
std::span<const std::string_view> singbox_shadowsocks_methods();

// Whether a VMess or VLESS node's "tls" turns TLS on: a JSON string whose trimmed,
// lower-cased text is neither empty, "0" nor "none".
bool has_tls(const json* value);

// The Shadowsocks-2022 server key: the first `length` characters of the year's digits
// followed by the key material, in padded standard Base64.
std::string year_to_server_key(std::size_t length, std::int32_t year, std::string_view ss2022_key_material);

// The Shadowsocks-2022 user key: the first `length` characters of the credential, in
// padded standard Base64.
std::string uuid_to_user_key(std::string_view credential, std::size_t length);

// Points an outbound with a server name at the DNS server that resolves it, unless it
// already names one.
void apply_outbound_domain_resolver(json& outbound, const std::optional<std::string>& resolver_tag);

} // namespace tamri
