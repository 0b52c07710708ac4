/*
 * Turns a node's V2Ray-style network settings into a sing-box transport object and names the cases
 * sing-box cannot serve. The settings arrive as an object or as JSON text, and NetworkSettingsMemo
 * parses each distinct text once per render and hands back references. build_transport picks one
 * apply_* writer by network name, and each writer adds only the members found with usable values.
 * transport_refusal reuses apply_tcp_transport on a scratch object to detect the HTTP-header
 * disguise. Networks such as "quic" get an empty transport here and are refused only by
 * transport_refusal.
 */
#include "singbox/transports.h"

#include "common/json_util.h"
#include "common/text.h"
#include "common/value_helpers.h"
#include "singbox/node_values.h"

namespace tamri {

namespace {

// Writes `out_key` only when get_string_value yields text; otherwise the transport is left as it
// was.
void set_text_if_present(json& transport, std::string_view out_key, const json& settings,
                         std::string_view in_key) {
    if (auto text = get_string_value(settings, in_key)) {
        insert_string(transport, out_key, std::move(*text));
    }
}

// `settings[key]` when REALITY applies and it holds an object; otherwise the settings.
const json& nested_settings(const json& settings, std::string_view key, bool reality) {
    // Without REALITY the top-level settings are used, even when a nested object exists.
    if (reality) {
        const json* nested = json_member(settings, key);
        if (nested != nullptr && nested->is_object()) {
            return *nested;
        }
    }
    return settings;
}

} // namespace

json parse_network_settings(const json* value) {
    if (value == nullptr) {
        return json::object();
    }
    if (value->is_object()) {
        return *value;
    }
    if (value->is_string()) {
        // Text is trimmed first, so "  {}  " parses; text holding an array or a number still gives
        // an empty object.
        const std::string text = trim_ws(value->get<std::string>());
        if (!text.empty()) {
            auto parsed = parse_json(text);
            if (parsed && parsed->is_object()) {
                return std::move(*parsed);
            }
        }
    }
    return json::object();
}

const json& NetworkSettingsMemo::settings(const json* value, json& scratch) {
    constexpr std::size_t k_max_texts = 64;
    // Objects are returned without copying or caching, valid as long as `value` is.
    if (value != nullptr && value->is_object()) {
        return *value;
    }
    // A missing or non-string value is not cached; its result is written into `scratch`.
    if (value == nullptr || !value->is_string()) {
        scratch = parse_network_settings(value);
        return scratch;
    }
    const auto& text = value->get_ref<const std::string&>();
    // The key is the exact untrimmed text, so texts differing only in whitespace are parsed
    // separately.
    if (const auto found = m_parsed.find(text); found != m_parsed.end()) {
        return found->second;
    }
    // Past 64 cached texts, each new text is parsed into `scratch` on every call, and a later call
    // that reuses the same scratch overwrites the earlier result. Cached entries are still served.
    if (m_parsed.size() >= k_max_texts) {
        scratch = parse_network_settings(value);
        return scratch;
    }
    // Element references in an unordered_map survive rehashing, so the returned reference stays
    // valid while the memo lives.
    return m_parsed.emplace(text, parse_network_settings(value)).first->second;
}

void apply_ws_transport(json& transport, const json& settings) {
    insert_string(transport, "type", "ws");
    set_text_if_present(transport, "path", settings, "path");
    const json* headers = json_member(settings, "headers");
    // Only "Host" is carried over; every other header is dropped.
    if (headers != nullptr) {
        if (auto host = get_string_value(*headers, "Host")) {
            json host_header = json::object();
            host_header["Host"] = std::move(*host);
            transport["headers"] = std::move(host_header);
        }
    }
    // The early-data fields are written for every ws node, whatever its settings hold.
    insert_i64(transport, "max_early_data", 2048);
    insert_string(transport, "early_data_header_name", "Sec-WebSocket-Protocol");
}

void apply_grpc_transport(json& transport, const json& settings) {
    insert_string(transport, "type", "grpc");
    set_text_if_present(transport, "service_name", settings, "serviceName");
}

void apply_tcp_transport(json& transport, const json& settings) {
    const json* header = json_member(settings, "header");
    // A missing, non-object or empty header means plain TCP, and nothing at all is written.
    if (header == nullptr || !header->is_object() || header->empty()) {
        return;
    }
    const auto type = get_string_value(*header, "type");
    // sing-box refuses a transport without a type, so a header that is not HTTP stays plain TCP.
    if (!type || lower_text(*type) != "http") {
        return;
    }
    insert_string(transport, "type", "http");
    const json* request = json_member(*header, "request");
    // "type" is already written, so a header without a request object still gives an HTTP
    // transport, just without host or path.
    if (request == nullptr || !request->is_object()) {
        return;
    }
    const json* headers = json_member(*request, "headers");
    if (headers != nullptr) {
        if (auto host = get_string_value(*headers, "Host")) {
            transport["host"] = json::array({std::move(*host)});
        }
    }
    const json* path = json_member(*request, "path");
    // Only the first path entry is used, and a path is written only when trimmed_string yields
    // one.
    if (path != nullptr && path->is_array() && !path->empty()) {
        if (auto first = trimmed_string(&path->front())) {
            insert_string(transport, "path", std::move(*first));
        }
    }
}

void apply_http2_transport(json& transport, const json& settings) {
    insert_string(transport, "type", "http");
    // Here "host" becomes a one-element array, while httpupgrade keeps it a plain string.
    if (auto host = get_string_value(settings, "host")) {
        transport["host"] = json::array({std::move(*host)});
    }
    set_text_if_present(transport, "path", settings, "path");
}

void apply_httpupgrade_transport(json& transport, const json& settings) {
    insert_string(transport, "type", "httpupgrade");
    set_text_if_present(transport, "host", settings, "host");
    set_text_if_present(transport, "path", settings, "path");
}

json build_transport(TransportProtocol protocol, std::string_view network, const json& settings,
                     bool reality) {
    json transport = json::object();
    // REALITY nesting applies to VLESS only; for VMess and Trojan the `reality` flag has no
    // effect.
    const bool is_vless = protocol == TransportProtocol::vless;
    if (network == "ws") {
        apply_ws_transport(transport, settings);
    } else if (network == "grpc") {
        apply_grpc_transport(transport, nested_settings(settings, "grpcSettings", is_vless && reality));
    } else if (network == "tcp" && protocol != TransportProtocol::trojan) {
        apply_tcp_transport(transport, settings);
    } else if (network == "h2" || network == "http") {
        apply_http2_transport(transport, nested_settings(settings, "httpSettings", is_vless && reality));
    } else if (network == "httpupgrade") {
        apply_httpupgrade_transport(transport, settings);
    }
    // An empty, "quic", "kcp" or unknown network returns an empty object; transport_refusal is
    // what rejects the unsupported ones.
    return transport;
}

std::optional<std::string> transport_refusal(TransportProtocol protocol, std::string_view network,
                                             const json& settings, bool tls) {
    if (network == "h2" || network == "http") {
        // sing-box speaks HTTP/2 only inside TLS; without it its HTTP transport is plain
        // HTTP/1.1, which no HTTP/2 server takes.
        if (!tls) {
            return "HTTP/2 without TLS unsupported by sing-box";
        }
        return std::nullopt;
    }
    if (network.empty() || network == "ws" || network == "grpc" || network == "httpupgrade") {
        return std::nullopt;
    }
    if (network == "tcp") {
        // sing-box writes its HTTP transport inside TLS as HTTP/2, while servers of this
        // disguise expect HTTP/1.1 inside TLS. Trojan reads no header at all.
        if (tls && protocol != TransportProtocol::trojan) {
            // The TCP transport is built on a scratch object: any member written means an HTTP
            // disguise, e.g. a header {"type": "http"} yields {"type": "http"}.
            json header_transport = json::object();
            apply_tcp_transport(header_transport, settings);
            if (!header_transport.empty()) {
                return "HTTP header disguise inside TLS unsupported by sing-box";
            }
        }
        return std::nullopt;
    }
    if (network == "quic") {
        return "QUIC transport unsupported by sing-box";
    }
    if (network == "kcp" || network == "mkcp") {
        return "mKCP transport unsupported by sing-box";
    }
    // Any other name reaches this text, e.g. "xhttp".
    return "network unknown to sing-box";
}

} // namespace tamri
