/*
 * Turns the nodes of a plan into sing-box outbound objects and checks each one against what the
 * pinned sing-box refuses. describe_outbound reads a node's id, type, credential (the node's uuid,
 * else the plan's), address and client_port. It finds the protocol row for the lowered type and
 * calls that row's builder through a NodeBuild. For rows with a transport it also asks
 * transport_refusal. build_node_outbound then turns that transport refusal, or a reason from
 * singbox_refusal_reason, into a "refused" skip, while build_described_outbound returns the built
 * object without either check.
 */
#include "singbox/outbounds.h"

#include <array>
#include <string_view>
#include <vector>

#include <glib.h>

#include "common/json_util.h"
#include "common/text.h"
#include "singbox/node_values.h"
#include "singbox/transports.h"

namespace tamri {

namespace {

// Written only into REALITY outbounds whose network is neither "grpc" nor "http".
constexpr std::string_view k_vision_flow = "xtls-rprx-vision";
// Of the three Shadowsocks-2022 methods, only the two AES ones get derived keys in
// build_shadowsocks; shadowsocks_refusal expects 16-byte keys for aes-128 and 32-byte keys for the
// other two.
constexpr std::string_view k_ss2022_aes_128 = "2022-blake3-aes-128-gcm";
constexpr std::string_view k_ss2022_aes_256 = "2022-blake3-aes-256-gcm";
constexpr std::string_view k_ss2022_chacha20 = "2022-blake3-chacha20-poly1305";

// The Shadowsocks methods of the pinned sing-box; it refuses the whole configuration for
// any other name, and the names are case-sensitive.
constexpr std::array<std::string_view, 18> k_shadowsocks_methods = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
    k_ss2022_aes_128,
    k_ss2022_aes_256,
    k_ss2022_chacha20,
};

// g_base64_encode returns padded standard Base64 in a newly allocated C string, so it is copied
// and then released with g_free; 16 bytes give 24 characters ending in "==", and 32 bytes give 44
// ending in "=".
std::string base64(std::string_view bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(encoded);
    g_free(encoded);
    return out;
}

// Every node outbound starts from these four members; server_port is written as given, and its
// range is checked only later by singbox_refusal_reason.
json common_fields(std::string_view type, const std::string& tag, const ServerEndpoint& endpoint) {
    json outbound = json::object();
    insert_string(outbound, "tag", tag);
    insert_string(outbound, "type", std::string(type));
    insert_string(outbound, "server", endpoint.server);
    insert_i64(outbound, "server_port", endpoint.server_port);
    return outbound;
}

// Objects are built member by member: a braced list would copy every member once more, and a
// plan may hold thousands of nodes.
json enabled_block() {
    json block = json::object();
    block["enabled"] = true;
    return block;
}

json chrome_utls() {
    json utls = enabled_block();
    utls["fingerprint"] = "chrome";
    return utls;
}

json tls_with_utls() {
    json tls = enabled_block();
    tls["utls"] = chrome_utls();
    return tls;
}

// Unlike vmess, vless and anytls, which omit server_name when the node has no snidomain, trojan
// and hysteria2 always get one, empty in that case.
json tls_with_server_name(const json& node) {
    json tls = enabled_block();
    tls["server_name"] = get_string_value(node, "snidomain").value_or("");
    return tls;
}

// Lets type, network and tls be compared in lower case; none when get_string_value gives none.
std::optional<std::string> lowered(const json& node, std::string_view key) {
    auto text = get_string_value(node, key);
    if (!text) {
        return std::nullopt;
    }
    return lower_text(*text);
}

// A transport that build_transport left empty adds no member, so the outbound carries no empty
// "transport" object that singbox_refusal_reason would count as a transport when it checks a
// Vision flow.
void set_transport(json& outbound, json transport) {
    if (!transport.empty()) {
        outbound["transport"] = std::move(transport);
    }
}

// The first usable entry of REALITY settings' list `key`.
std::optional<std::string> first_reality_entry(const json* reality_settings, std::string_view key) {
    // build_vless passes null for missing or non-object realitySettings, so both cases read as no
    // entry.
    if (reality_settings == nullptr) {
        return std::nullopt;
    }
    // Only the first usable entry matters; the list's other entries are never read.
    auto entries = usable_strings(json_member(*reality_settings, key));
    if (entries.empty()) {
        return std::nullopt;
    }
    return std::move(entries.front());
}

// --- What the pinned sing-box refuses ---------------------------------------------------

bool is_std_base64_char(char c) {
    // The two alphabets differ only in their last two characters: Shadowsocks-2022 keys are
    // checked against the standard one, REALITY public keys against the URL-safe one.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_url_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The byte count that padded standard Base64 decodes to, or none when it is not such text.
std::optional<std::size_t> std_base64_decoded_size(std::string_view text) {
    // Empty text counts as zero bytes; any other length that is not a multiple of 4 is not padded
    // Base64, so "abc" gives none.
    if (text.empty() || text.size() % 4 != 0) {
        return text.empty() ? std::optional<std::size_t>(0) : std::nullopt;
    }
    std::size_t padding = 0;
    // At most two trailing '=' count as padding; a third stays in the body and fails the alphabet
    // check below.
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    // Only the counted padding is skipped, so an '=' anywhere else makes the text invalid.
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        if (!is_std_base64_char(text[i])) {
            return std::nullopt;
        }
    }
    // For example, 22 letters followed by "==" is 24 characters: 24 / 4 * 3 - 2 = 16 bytes, the
    // aes-128 key size.
    return text.size() / 4 * 3 - padding;
}

// Keeps empty parts: "a::b" gives "a", "", "b", and "" gives one empty part, so an empty password
// yields one key of 0 bytes, which fails the key-size check.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(
            text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

std::optional<std::string> shadowsocks_refusal(const json& outbound) {
    const auto method = get_string_value(outbound, "method");
    bool known = false;
    // The loop does not stop early; `known` becomes true once any name matches, and a missing
    // method never matches.
    for (const auto name : singbox_shadowsocks_methods()) {
        known = known || (method && *method == name);
    }
    if (!known) {
        return "Shadowsocks method unknown to sing-box";
    }
    // Methods outside the 2022 family are accepted whatever the password holds.
    if (!method->starts_with("2022-")) {
        return std::nullopt;
    }
    // Every ':'-separated key must be Base64 of exactly the cipher's key size.
    const std::size_t key_size = *method == k_ss2022_aes_128 ? 16 : 32;
    const json* password = json_member(outbound, "password");
    // A missing or non-string password is checked as the empty text.
    const std::string text = password != nullptr && password->is_string() ? password->get<std::string>() : "";
    const auto keys = split_colons(text);
    // Only chacha20 is limited to one key; the AES methods accept several, such as the
    // "server:user" pair that build_shadowsocks writes.
    if (*method == k_ss2022_chacha20 && keys.size() != 1) {
        return "Shadowsocks-2022 chacha20 method with more than one key";
    }
    for (const auto key : keys) {
        if (std_base64_decoded_size(key) != key_size) {
            return "Shadowsocks-2022 key of the wrong length";
        }
    }
    return std::nullopt;
}

std::optional<std::string> reality_refusal(const json& reality) {
    const json* public_key = json_member(reality, "public_key");
    const std::string key =
        public_key != nullptr && public_key->is_string() ? public_key->get<std::string>() : "";
    // Unpadded URL-safe Base64 of an X25519 key: 32 bytes are 43 characters.
    bool key_ok = key.size() == 43;
    // The flag stays false after one character outside the URL-safe alphabet, or when the length
    // was not 43.
    for (char c : key) {
        key_ok = key_ok && is_url_base64_char(c);
    }
    if (!key_ok) {
        return "malformed REALITY public key";
    }
    const json* short_id = json_member(reality, "short_id");
    const std::string id = short_id != nullptr && short_id->is_string() ? short_id->get<std::string>() : "";
    // At most 8 bytes of hex; a longer one even crashes sing-box.
    bool id_ok = id.size() % 2 == 0 && id.size() <= 16;
    // An empty short id passes (even length, no characters); build_vless writes "" when
    // realitySettings has no shortIds.
    for (char c : id) {
        id_ok = id_ok && is_hex_digit(c);
    }
    if (!id_ok) {
        return "malformed REALITY short id";
    }
    return std::nullopt;
}

// sing-box percent-decodes the transport path (query included) when it builds the outbound.
bool has_malformed_percent_escape(std::string_view path) {
    // Each '%' needs two hex digits after it: "%41" passes, while "%zz" fails, and so does "/a%2",
    // where i = 2 and i + 2 = 4 reaches the size.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' &&
            (i + 2 >= path.size() || !is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2]))) {
            return true;
        }
    }
    return false;
}

} // namespace

// --- Helpers -------------------------------------------------------------------------------

std::span<const std::string_view> singbox_shadowsocks_methods() {
    // shadowsocks_refusal reads the method list through this function.
    return k_shadowsocks_methods;
}

// The value must be a string; after trimming and lowering, "", "0" and "none" mean no TLS. Any
// other text, "reality" included, means TLS, which build_vless relies on when it checks tls_on &&
// reality.
bool has_tls(const json* value) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const std::string text = lower_text(trim_ws(value->get_ref<const std::string&>()));
    return !text.empty() && text != "0" && text != "none";
}

// The seed is the year's decimal digits followed by the key material; take_chars cuts it to
// `length` before encoding. When that yields `length` bytes, the Base64 decodes back to the
// cipher's key size that shadowsocks_refusal checks.
std::string year_to_server_key(std::size_t length, std::int32_t year, std::string_view ss2022_key_material) {
    const std::string seed = std::to_string(year) + std::string(ss2022_key_material);
    return base64(take_chars(seed, length));
}

// The user key is built the same way from the credential alone, so two nodes sharing a credential
// get the same user key.
std::string uuid_to_user_key(std::string_view credential, std::size_t length) {
    return base64(take_chars(credential, length));
}

// Does nothing without a resolver tag, for a non-object or empty outbound, or when a usable
// domain_resolver is already set; otherwise the tag is added only when "server" is a usable
// string.
void apply_outbound_domain_resolver(json& outbound, const std::optional<std::string>& resolver_tag) {
    if (!resolver_tag || !outbound.is_object() || outbound.empty()) {
        return;
    }
    if (is_usable_string(json_member(outbound, "domain_resolver"))) {
        return;
    }
    if (is_usable_string(json_member(outbound, "server"))) {
        insert_string(outbound, "domain_resolver", *resolver_tag);
    }
}

// --- Builders ------------------------------------------------------------------------------

std::optional<json> build_http(const std::optional<std::string>& credential, const std::string& tag,
                               const ServerEndpoint& endpoint, const json&) {
    // The one credential serves as both username and password.
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("http", tag, endpoint);
    insert_string(outbound, "username", *credential);
    insert_string(outbound, "password", *credential);
    return outbound;
}

std::optional<json> build_socks(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json&) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("socks", tag, endpoint);
    insert_string(outbound, "username", *credential);
    insert_string(outbound, "password", *credential);
    // The version is written as the text "5", matching the "string" type this protocol's row
    // allows.
    insert_string(outbound, "version", "5");
    return outbound;
}

std::optional<json> build_vmess(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json& node, const json& settings) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("vmess", tag, endpoint);
    insert_string(outbound, "uuid", *credential);
    // "security" and "alter_id" are fixed; the node gives neither.
    insert_string(outbound, "security", "auto");
    insert_i64(outbound, "alter_id", 0);
    if (has_tls(json_member(node, "tls"))) {
        json tls = enabled_block();
        if (auto server_name = get_string_value(node, "snidomain")) {
            insert_string(tls, "server_name", std::move(*server_name));
        }
        outbound["tls"] = std::move(tls);
    }
    // The last argument is false because vmess never takes REALITY.
    set_transport(outbound, build_transport(TransportProtocol::vmess, lowered(node, "network").value_or(""),
                                            settings, false));
    return outbound;
}

std::optional<json> build_vless(const std::optional<std::string>& credential, const std::string& tag,
                                const ServerEndpoint& endpoint, const json& node, const json& settings) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("vless", tag, endpoint);
    insert_string(outbound, "uuid", *credential);
    insert_string(outbound, "packet_encoding", "packetaddr");
    const bool tls_on = has_tls(json_member(node, "tls"));
    // REALITY needs both a TLS value that has_tls accepts and the lowered value "reality"; any
    // other TLS value takes the plain uTLS branch.
    const bool reality = lowered(node, "tls") == "reality";
    const std::string network = lowered(node, "network").value_or("");
    if (tls_on && reality) {
        // The Vision flow is left out for grpc and http networks.
        if (network != "grpc" && network != "http") {
            insert_string(outbound, "flow", std::string(k_vision_flow));
        }
        const json* reality_settings = json_member(settings, "realitySettings");
        // A realitySettings that is not an object is treated as absent.
        if (reality_settings != nullptr && !reality_settings->is_object()) {
            reality_settings = nullptr;
        }
        json tls = tls_with_utls();
        // The server name comes from the first REALITY serverNames entry, else from snidomain;
        // with neither, none is written.
        auto server_name = first_reality_entry(reality_settings, "serverNames");
        if (!server_name) {
            server_name = get_string_value(node, "snidomain");
        }
        if (server_name) {
            insert_string(tls, "server_name", std::move(*server_name));
        }
        json reality_block = enabled_block();
        // The public key comes from the node's "encryption"; when it is absent, "" is written,
        // which reality_refusal rejects because its length is 0, not 43.
        reality_block["public_key"] = get_string_value(node, "encryption").value_or("");
        reality_block["short_id"] = first_reality_entry(reality_settings, "shortIds").value_or("");
        tls["reality"] = std::move(reality_block);
        outbound["tls"] = std::move(tls);
    } else if (tls_on) {
        json tls = tls_with_utls();
        if (auto server_name = get_string_value(node, "snidomain")) {
            insert_string(tls, "server_name", std::move(*server_name));
        }
        outbound["tls"] = std::move(tls);
    }
    // build_transport is told whether REALITY is on.
    set_transport(outbound, build_transport(TransportProtocol::vless, network, settings, tls_on && reality));
    return outbound;
}

std::optional<json> build_trojan(const std::optional<std::string>& credential, const std::string& tag,
                                 const ServerEndpoint& endpoint, const json& node, const json& settings) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("trojan", tag, endpoint);
    insert_string(outbound, "password", *credential);
    // TLS is always on for trojan, whatever the node's "tls" says.
    outbound["tls"] = tls_with_server_name(node);
    set_transport(outbound, build_transport(TransportProtocol::trojan, lowered(node, "network").value_or(""),
                                            settings, false));
    return outbound;
}

std::optional<json> build_hysteria(const std::optional<std::string>& credential, const std::string& tag,
                                   const ServerEndpoint& endpoint, const json& node) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("hysteria2", tag, endpoint);
    insert_string(outbound, "password", *credential);
    outbound["tls"] = tls_with_server_name(node);
    if (auto obfs_password = get_string_value(node, "encryption")) {
        json obfs = json::object();
        obfs["type"] = "salamander";
        obfs["password"] = std::move(*obfs_password);
        outbound["obfs"] = std::move(obfs);
    }
    return outbound;
}

std::optional<json> build_anytls(const std::optional<std::string>& credential, const std::string& tag,
                                 const ServerEndpoint& endpoint, const json& node) {
    if (!credential) {
        return std::nullopt;
    }
    json outbound = common_fields("anytls", tag, endpoint);
    insert_string(outbound, "password", *credential);
    json tls = enabled_block();
    // The ALPN list is fixed; the node gives none.
    tls["alpn"] = json::array({"h2", "http/1.1"});
    if (auto server_name = get_string_value(node, "snidomain")) {
        insert_string(tls, "server_name", std::move(*server_name));
    }
    outbound["tls"] = std::move(tls);
    return outbound;
}

std::optional<json> build_shadowsocks(const std::optional<std::string>& credential, const std::string& tag,
                                      const ServerEndpoint& endpoint, const json& node, std::int32_t year,
                                      std::string_view ss2022_key_material) {
    // The method comes from the node's "encryption"; without it, or without a credential, there is
    // no outbound, and describe_outbound reports the row's "lacking" text when a credential
    // exists.
    auto method = get_string_value(node, "encryption");
    if (!method || !credential) {
        return std::nullopt;
    }
    std::size_t key_length = 0;
    // Only the AES 2022 methods get derived keys; 2022 chacha20 keeps the raw credential, which
    // shadowsocks_refusal then checks as a single 32-byte Base64 key.
    if (*method == k_ss2022_aes_128) {
        key_length = 16;
    } else if (*method == k_ss2022_aes_256) {
        key_length = 32;
    }
    std::string password = *credential;
    if (key_length != 0) {
        // For aes-128, with 16-byte parts, this gives two 24-character Base64 keys joined by ':',
        // each decoding to 16 bytes.
        password = year_to_server_key(key_length, year, ss2022_key_material) + ":" +
                   uuid_to_user_key(*credential, key_length);
    }
    json outbound = common_fields("shadowsocks", tag, endpoint);
    insert_string(outbound, "method", std::move(*method));
    insert_string(outbound, "password", std::move(password));
    return outbound;
}

// --- The node protocols --------------------------------------------------------------------

namespace {

// The builders as a row calls them: those of the protocols that take a transport read the
// node's network settings too.
template <auto builder> std::optional<json> build_plain(const NodeBuild& b) {
    // Rows without a transport get no network settings.
    return builder(b.credential, b.tag, b.endpoint, b.node);
}

// b.settings is dereferenced without a check; describe_outbound sets it only for rows whose
// `transport` is set, and only the vmess, vless and trojan rows use this wrapper and set one.
template <auto builder> std::optional<json> build_with_transport(const NodeBuild& b) {
    return builder(b.credential, b.tag, b.endpoint, b.node, *b.settings);
}

std::optional<json> build_shadowsocks_row(const NodeBuild& b) {
    // Only Shadowsocks reads the year and key material from the context.
    return build_shadowsocks(b.credential, b.tag, b.endpoint, b.node, b.context.year,
                             b.context.ss2022_key_material);
}

// One row per protocol (`NodeProtocol`).
constexpr NodeProtocol k_node_protocols[] = {
    {.type = "http",
     .build = build_plain<build_http>,
     .allowed_members = R"({"username": "string", "password": "string"})"},
    {.type = "socks",
     .build = build_plain<build_socks>,
     .allowed_members = R"({"username": "string", "password": "string", "version": "string"})"},
    {.type = "vmess",
     .build = build_with_transport<build_vmess>,
     .transport = TransportProtocol::vmess,
     .tls = NodeTls::from_node,
     .allowed_members = R"({"uuid": "string", "security": "string", "alter_id": "integer",
                            "tls": {"enabled": "boolean", "server_name": "string"}})"},
    {.type = "vless",
     .build = build_with_transport<build_vless>,
     .transport = TransportProtocol::vless,
     .tls = NodeTls::from_node,
     .allowed_members = R"({"uuid": "string", "packet_encoding": "string", "flow": "string",
                            "tls": {"enabled": "boolean", "server_name": "string",
                                    "utls": {"enabled": "boolean", "fingerprint": "string"},
                                    "reality": {"enabled": "boolean", "public_key": "string",
                                                "short_id": "string"}}})"},
    {.type = "trojan",
     .build = build_with_transport<build_trojan>,
     .transport = TransportProtocol::trojan,
     .tls = NodeTls::always,
     .allowed_members = R"({"password": "string", "tls": {"enabled": "boolean", "server_name": "string"}})"},
    {.type = "anytls",
     .build = build_plain<build_anytls>,
     .tls = NodeTls::always,
     .allowed_members = R"({"password": "string",
                            "tls": {"enabled": "boolean", "server_name": "string", "alpn": "strings"}})"},
    {.type = "hysteria2",
     .build = build_plain<build_hysteria>,
     .tls = NodeTls::always,
     .udp_only = true,
     .allowed_members = R"({"password": "string", "tls": {"enabled": "boolean", "server_name": "string"},
                            "obfs": {"type": "string", "password": "string"}})"},
    {.type = "shadowsocks",
     .build = build_shadowsocks_row,
     .lacking = "no Shadowsocks method",
     .allowed_members = R"({"method": "string", "password": "string"})"},
};

} // namespace

std::span<const NodeProtocol> node_protocols() {
    return k_node_protocols;
}

// Linear search with exact, case-sensitive comparison; describe_outbound lowers the type first.
// Null for an unknown type.
const NodeProtocol* find_node_protocol(std::string_view type) {
    for (const NodeProtocol& protocol : k_node_protocols) {
        if (protocol.type == type) {
            return &protocol;
        }
    }
    return nullptr;
}

// --- Node to outbound ----------------------------------------------------------------------

namespace {

// The outbound as the node describes it; `refusal` is set when the node's transport
// is one that sing-box cannot carry to its server.
NodeOutboundResult describe_outbound(const json& node, const json& plan, const NodeOutboundContext& context,
                                     std::optional<std::string>& refusal) {
    // Every failure found here is of the incomplete kind.
    const auto incomplete = [](std::string reason) {
        return std::unexpected(NodeSkip{NodeSkipKind::incomplete, std::move(reason)});
    };
    const auto tag = get_string_value(node, "id");
    if (!tag) {
        return incomplete("no id");
    }
    const auto protocol = lowered(node, "type");
    if (!protocol) {
        return incomplete("no protocol type");
    }
    // The node's uuid comes first, else the plan's; it may stay none, and then every builder
    // returns none.
    auto credential = get_string_value(node, "uuid");
    if (!credential) {
        credential = get_string_value(plan, "uuid");
    }
    auto server = get_string_value(node, "address");
    if (!server) {
        return incomplete("no address");
    }
    // The port is only read and truncated here; the 1-65535 range is checked by
    // singbox_refusal_reason, which build_described_outbound skips.
    const auto port = finite_number(json_member(node, "client_port"));
    if (!port) {
        return incomplete("no readable client_port");
    }
    const ServerEndpoint endpoint{std::move(*server), truncate_to_i64(*port)};

    // When the context supplies a settings source, it is asked for the settings; otherwise the
    // node's network_settings_json is parsed into `scratch`. Either way the returned reference may
    // point into `scratch`, so scratch must live as long as `settings` is used.
    const auto network_settings = [&node, &context](json& scratch) -> const json& {
        const json* value = json_member(node, "network_settings_json");
        if (context.network_settings != nullptr) {
            return context.network_settings->settings(value, scratch);
        }
        scratch = parse_network_settings(value);
        return scratch;
    };
    // The type is looked up after the address and port, so a node with an unsupported type and no
    // address is reported as "no address".
    const NodeProtocol* row = find_node_protocol(*protocol);
    if (row == nullptr) {
        return incomplete("protocol type not supported");
    }
    json scratch;
    // Settings are read only for rows that take a transport.
    const json* settings = row->transport ? &network_settings(scratch) : nullptr;
    std::optional<json> outbound = row->build(NodeBuild{credential, *tag, endpoint, node, settings, context});
    // The transport refusal is set even when the builder fails; build_node_outbound reports the
    // incomplete skip first in that case.
    if (row->transport) {
        // TLS counts as on for rows that always use it, or for from_node rows whose "tls" value
        // has_tls accepts.
        const bool tls = row->tls == NodeTls::always ||
                         (row->tls == NodeTls::from_node && has_tls(json_member(node, "tls")));
        refusal = transport_refusal(*row->transport, lowered(node, "network").value_or(""), *settings, tls);
    }
    if (!outbound) {
        // Without a credential no builder gives one; with it, only a node that lacks more.
        return incomplete(credential && !row->lacking.empty() ? std::string(row->lacking) : "no credential");
    }
    // Only a built outbound gets the resolver.
    apply_outbound_domain_resolver(*outbound, context.resolver_tag);
    return std::move(*outbound);
}

} // namespace

// Gives the outbound as the node describes it, dropping the transport refusal and skipping
// singbox_refusal_reason, so an outbound sing-box would refuse can still come back.
NodeOutboundResult build_described_outbound(const json& node, const json& plan,
                                            const NodeOutboundContext& context) {
    std::optional<std::string> unusable_transport;
    return describe_outbound(node, plan, context, unusable_transport);
}

std::optional<std::string> singbox_refusal_reason(const json& outbound) {
    // The members checked below, found in one walk over the outbound (run for every node).
    const json* port = nullptr;
    const json* type = nullptr;
    const json* tls = nullptr;
    const json* transport = nullptr;
    bool has_flow = false;
    if (outbound.is_object()) {
        using namespace std::string_view_literals;
        // Later duplicates of a key would replace earlier pointers, but a JSON object holds each
        // key once.
        for (const auto& [key, value] : outbound.get_ref<const json::object_t&>()) {
            if (key == "server_port"sv) {
                port = &value;
            } else if (key == "type"sv) {
                type = &value;
            } else if (key == "tls"sv) {
                tls = &value;
            } else if (key == "transport"sv) {
                transport = &value;
            } else if (key == "flow"sv) {
                has_flow = true;
            }
        }
    }
    // A missing or non-integer port, or one outside 1-65535, is refused before any other check.
    const auto port_value = port != nullptr ? json_as_int64(*port) : std::nullopt;
    if (!port_value || *port_value < 1 || *port_value > 65535) {
        return "port outside 1-65535";
    }
    // The Shadowsocks checks run only when "type" matches after trimming.
    if (has_trimmed_text(type, "shadowsocks")) {
        if (auto reason = shadowsocks_refusal(outbound)) {
            return reason;
        }
    }
    // Any outbound with tls.reality is checked, not only vless.
    const json* reality = tls != nullptr ? json_member(*tls, "reality") : nullptr;
    if (reality != nullptr) {
        if (auto reason = reality_refusal(*reality)) {
            return reason;
        }
    }
    // The Vision flow needs the raw TLS stream; inside any transport every connection fails.
    if (has_flow && transport != nullptr) {
        return "Vision flow over a transport";
    }
    // Only a string path is checked for percent escapes.
    if (transport != nullptr) {
        const json* path = json_member(*transport, "path");
        if (path != nullptr && path->is_string() && has_malformed_percent_escape(path->get<std::string>())) {
            return "transport path with a malformed percent escape";
        }
    }
    return std::nullopt;
}

// Checks run in order: an incomplete node first, then the transport refusal, then
// singbox_refusal_reason; a node failing more than one is reported with the first reason.
NodeOutboundResult build_node_outbound(const json& node, const json& plan,
                                       const NodeOutboundContext& context) {
    std::optional<std::string> unusable_transport;
    auto outbound = describe_outbound(node, plan, context, unusable_transport);
    if (!outbound) {
        return outbound;
    }
    if (unusable_transport) {
        return std::unexpected(NodeSkip{NodeSkipKind::refused, std::move(*unusable_transport)});
    }
    if (auto reason = singbox_refusal_reason(*outbound)) {
        return std::unexpected(NodeSkip{NodeSkipKind::refused, std::move(*reason)});
    }
    return outbound;
}

} // namespace tamri
