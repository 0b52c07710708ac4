#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Where the configuration's DNS queries leave from. A template sends some names to a server
// without a detour, which sing-box reaches from the machine's own address whatever the
// selectors say; here each such server follows the outbound that the same names' traffic
// takes, so that a name goes where its connection goes and a mode switch needs no new
// configuration. Pure; safe from any thread.
namespace tamri {

using json = nlohmann::json;

// A DNS server that names of proxied traffic are sent to but that no node can reach: it
// stays direct, and the user should know.
struct DirectDnsServer {
    std::string tag;
    // A fixed text: "system resolver", "DHCP" or "private address".
    std::string reason;

    bool operator==(const DirectDnsServer&) const = default;
};

// The tag the render gives its direct copy of a DNS server for node names, when every other
// server has a detour.
inline constexpr std::string_view k_node_resolver_copy_tag = "dns_node_resolver";

// Gives each undetoured DNS server named by a DNS rule the outbound of the route rule that
// names the same rule set (a rule without rule sets, "dns"."final" and
// "route"."default_domain_resolver" follow "route"."final"). A server whose names go direct
// stays undetoured, as sing-box refuses a detour to a bare direct outbound; a server whose
// names follow several outbounds is copied once per further outbound, under the tag
// "TAG@OUTBOUND" (made unique), and the references are moved to the copies; a DNS rule whose
// rule sets follow different outbounds is split, one rule per outbound. Rules that match on
// the querying outbound are sing-box's own look-ups and are left alone, and so are servers
// that have a detour, and those that are not dialled (fake IP, hosts, rcode).
//
// When no tagged server that can resolve node names stays undetoured, a copy of the first
// one without a detour is added under `k_node_resolver_copy_tag`, so that `resolver_tag`
// finds one. Returns the servers that had to stay direct although their names follow a
// node. `document` is the root object of the configuration being rendered; its "dns"
// servers must be objects, as the render leaves them.
std::vector<DirectDnsServer> apply_dns_detours(json& document);

// The server that node outbounds resolve their server names with: it must stay direct, as
// those names are needed before the tunnel carries anything. "dns_resolver" when it has no
// detour, else the first tagged undetoured server that resolves names; none without one.
std::optional<std::string> resolver_tag(const json& document);

} // namespace tamri
