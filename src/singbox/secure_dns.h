#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

// The user's secure DNS setting: a DNS-over-TLS server (host with an optional port) reached
// through the proxy, placed first among the configuration's DNS servers, with DNS rules that
// send the names of every proxied rule set to it. Pure; safe from any thread.
namespace tamri {

using json = nlohmann::json;

// The setting's text read as a server address.
struct SecureDnsTarget {
    // Without brackets for a bracketed IPv6 address; never blank.
    std::string host;
    std::optional<std::uint16_t> port;
    // The host is neither a dotted-decimal IPv4 nor a standard IPv6 address.
    bool is_domain = false;

    bool operator==(const SecureDnsTarget&) const = default;
};

// Reads "host", "host:port", "[ipv6]" or "[ipv6]:port". Fails with
// "SINGBOX_SECURE_DNS_INVALID" for a blank text, a URL, an unbracketed IPv6 address with a
// port, a blank host or a port outside 1-65535.
Result<SecureDnsTarget> parse_secure_dns_target(std::string_view text);

// Rewrites the configuration's "dns" for the secure DNS text (the trimmed setting, none
// when it is blank): the "dns_secure" server first, template entries of that tag dropped,
// and one rule per uncovered rule set of the rules that route to "selectorMain". No text
// changes nothing. On failure the configuration is left as it was. `configuration` is the
// root object of the configuration being rendered.
VoidResult apply_secure_dns(json& configuration, const std::optional<std::string>& secure_dns);

// The rule's "rule_set": one trimmed name for a non-blank string, the trimmed non-blank
// strings of an array in order, otherwise none.
std::vector<std::string> rule_set_names(const json& rule);

} // namespace tamri
