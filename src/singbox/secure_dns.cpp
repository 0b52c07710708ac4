/*
 * Turns the user's secure DNS setting, a host or host:port, into a "tls" DNS server tagged
 * "dns_secure" that is reached through selectorMain, and merges it into the configuration's "dns"
 * section. parse_secure_dns_target validates and splits the text. apply_secure_dns then puts that
 * server first and picks a resolver for a domain host. It also makes sure that each rule set the
 * route sends to selectorMain has a DNS rule aimed at the secure server, with those rules ahead of
 * the others.
 */
#include "singbox/secure_dns.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/json_util.h"
#include "common/text.h"
#include "singbox/node_values.h"

namespace tamri {

namespace {

constexpr const char* k_invalid = "SINGBOX_SECURE_DNS_INVALID";
constexpr const char* k_secure_tag = "dns_secure";
constexpr const char* k_proxy_selector = "selectorMain";

// An empty text is not digits, so "host:" keeps its colon inside the host rather than giving an
// empty port.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// inet_pton accepts only literal addresses; the 16 bytes are enough for IPv6.
bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;
};

// "[2001:db8::1]:853" gives host 2001:db8::1 and port 853; "dns.example:853" gives dns.example and
// 853. Unbracketed text with two or more colons fails when its last part is all digits, e.g.
// "2001:db8::1", but is kept whole as the host otherwise, e.g. "2001:db8::ab".
Result<HostAndPort> split_host_port(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // Without a closing bracket the whole text, bracket included, becomes the host, which
        // later reads as a domain.
        if (close == std::string_view::npos) {
            return HostAndPort{text, std::nullopt};
        }
        const std::string_view inside = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        // "[::1]" and "[::1]:" both give host ::1 with no port.
        if (rest.empty() || rest == ":") {
            return HostAndPort{inside, std::nullopt};
        }
        if (rest.front() == ':' && all_digits(rest.substr(1))) {
            return HostAndPort{inside, rest.substr(1)};
        }
        // Anything else after the bracket, e.g. "[::1]x", keeps the whole text as the host.
        return HostAndPort{text, std::nullopt};
    }
    const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons == 0) {
        return HostAndPort{text, std::nullopt};
    }
    const std::size_t last = text.rfind(':');
    const std::string_view after = text.substr(last + 1);
    if (!all_digits(after)) {
        return HostAndPort{text, std::nullopt};
    }
    if (colons >= 2) {
        return fail(app_error(k_invalid, "IPv6 with port must use bracket form, e.g. [2001:db8::1]:853"));
    }
    return HostAndPort{text.substr(0, last), after};
}

std::optional<std::string> trimmed_tag(const json& entry, std::string_view key) {
    return get_string_value(entry, key);
}

// The rule's outbound may be one string or a list; either way a match on selectorMain counts.
bool routes_to_proxy(const json& rule) {
    const json* outbound = json_member(rule, "outbound");
    if (outbound == nullptr) {
        return false;
    }
    if (outbound->is_string()) {
        return trim_ws(outbound->get<std::string>()) == k_proxy_selector;
    }
    const auto names = usable_strings(outbound);
    return std::find(names.begin(), names.end(), k_proxy_selector) != names.end();
}

// Copies only the object elements; a missing or non-array value gives an empty list.
std::vector<json> object_entries(const json* array) {
    std::vector<json> out;
    if (array == nullptr || !array->is_array()) {
        return out;
    }
    for (const auto& element : *array) {
        if (element.is_object()) {
            out.push_back(element);
        }
    }
    return out;
}

} // namespace

Result<SecureDnsTarget> parse_secure_dns_target(std::string_view raw) {
    const std::string text = trim_ws(raw);
    if (text.empty()) {
        return fail(app_error(k_invalid, "secureDns is empty"));
    }
    if (text.find("://") != std::string::npos) {
        return fail(app_error(k_invalid, "secureDns should be host or host:port, without URL scheme"));
    }
    const auto split = TRY(split_host_port(text));
    SecureDnsTarget target;
    target.host = trim_ws(split.host);
    if (target.host.empty()) {
        return fail(app_error(k_invalid, "secureDns server is empty"));
    }
    if (split.port) {
        // Digits only; leading zeros are fine, and a long text must not wrap around.
        std::uint32_t value = 0;
        for (char c : *split.port) {
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 70000);
        }
        if (value == 0 || value > 65535) {
            return fail(app_error(k_invalid, "secureDns port must be 1-65535",
                                  json{{"port", std::string(*split.port)}}));
        }
        target.port = static_cast<std::uint16_t>(value);
    }
    target.is_domain = !is_ip_address(target.host);
    return target;
}

// A rule's rule_set may be one string or an array; a blank string gives no names.
std::vector<std::string> rule_set_names(const json& rule) {
    const json* value = json_member(rule, "rule_set");
    if (value != nullptr && value->is_string()) {
        const std::string name = trim_ws(value->get<std::string>());
        return name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name};
    }
    return usable_strings(value);
}

VoidResult apply_secure_dns(json& configuration, const std::optional<std::string>& secure_dns) {
    // No setting leaves the configuration untouched.
    if (!secure_dns) {
        return {};
    }
    const auto target = TRY(parse_secure_dns_target(*secure_dns));
    const json* existing_dns = json_member(configuration, "dns");
    // The work is done on a copy and written back only at the end, so each failure leaves the
    // configuration as it was.
    json dns = existing_dns != nullptr && existing_dns->is_object() ? *existing_dns : json::object();

    const std::vector<json> servers = object_entries(json_member(dns, "servers"));
    std::optional<std::string> resolver_tag;
    // A server tagged "dns_resolver" is preferred; otherwise the first tagged server other than
    // the secure one is used. Only a domain host needs it, so an IP host goes ahead with no
    // resolver at all.
    for (const auto& server : servers) {
        if (trimmed_tag(server, "tag") == "dns_resolver") {
            resolver_tag = "dns_resolver";
            break;
        }
    }
    for (std::size_t i = 0; !resolver_tag && i < servers.size(); ++i) {
        auto tag = trimmed_tag(servers[i], "tag");
        if (tag && *tag != k_secure_tag) {
            resolver_tag = std::move(tag);
        }
    }
    if (!resolver_tag && target.is_domain) {
        return fail(app_error("SINGBOX_SECURE_DNS_RESOLVER_MISSING",
                              "secureDns is a domain but dns.domain_resolver is unavailable in template"));
    }

    // The detour sends the queries through the proxy selector, so the secure server is reached
    // over the chosen node.
    json secure_server = {{"type", "tls"},
                          {"tag", k_secure_tag},
                          {"server", target.host},
                          {"detour", k_proxy_selector},
                          {"tls", json::object()}};
    if (target.port) {
        insert_i64(secure_server, "server_port", *target.port);
    }
    if (target.is_domain) {
        insert_string(secure_server, "domain_resolver", *resolver_tag);
    }
    // The new server goes first; any older "dns_secure" entries, and any non-object entries, are
    // dropped.
    json new_servers = json::array({std::move(secure_server)});
    for (const auto& server : servers) {
        if (trimmed_tag(server, "tag") != k_secure_tag) {
            new_servers.push_back(server);
        }
    }
    dns["servers"] = std::move(new_servers);

    const json* rules_value = json_member(dns, "rules");
    const bool had_rules = rules_value != nullptr && rules_value->is_array();
    json secure_rules = json::array();
    json other_rules = json::array();
    std::vector<std::string> covered;
    // Rules already aimed at the secure server record which rule sets they cover, so none is added
    // twice.
    for (auto& rule : object_entries(rules_value)) {
        if (trimmed_tag(rule, "server") == k_secure_tag) {
            for (auto& name : rule_set_names(rule)) {
                unique_push(covered, std::move(name));
            }
            secure_rules.push_back(std::move(rule));
        } else {
            other_rules.push_back(std::move(rule));
        }
    }

    std::vector<std::string> proxied;
    const json* route = json_member(configuration, "route");
    for (const auto& rule : object_entries(route != nullptr ? json_member(*route, "rules") : nullptr)) {
        if (routes_to_proxy(rule)) {
            for (auto& name : rule_set_names(rule)) {
                unique_push(proxied, std::move(name));
            }
        }
    }
    // Example: route sends rule sets "a" and "b" to selectorMain and a DNS rule already sends "a"
    // to dns_secure, so one rule for "b" is appended.
    bool appended = false;
    for (const auto& name : proxied) {
        if (std::find(covered.begin(), covered.end(), name) == covered.end()) {
            secure_rules.push_back(json{{"rule_set", name}, {"server", k_secure_tag}});
            appended = true;
        }
    }
    // When the template had no rules array and nothing was added, no "rules" key is written;
    // otherwise the secure rules come first, followed by the rest in their old order.
    if (had_rules || appended) {
        for (auto& rule : other_rules) {
            secure_rules.push_back(std::move(rule));
        }
        dns["rules"] = std::move(secure_rules);
    }
    // A configuration that is not an object is replaced by an empty one before "dns" is set.
    if (!configuration.is_object()) {
        configuration = json::object();
    }
    configuration["dns"] = std::move(dns);
    return {};
}

} // namespace tamri
