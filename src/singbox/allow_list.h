#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What of a region template reaches sing-box, on every platform. Templates carry no digest and
// whoever serves them chooses them, so only the members the renderer writes and the members of
// sing-box's rules, rule sets, DNS servers and outbounds that name no file and start no program
// are kept, each with its own JSON type: no log file, no control-API panel folder or its
// cross-origin settings, no local rule set, no outbound that runs a program of its own. Only the
// TUN inbound and inbounds listening on loopback are kept, as any other would serve the LAN.
//
// An entry of a list (an inbound, an outbound, a DNS server, a DNS rule, a route rule, a rule
// set or one of its rules) with a member that is not kept is left out whole, never narrowed: a
// rule left without its condition would match everything. Entries that name an entry left out
// (a rule by its outbound, server or rule set, a DNS server by its detour) follow it out. Pure:
// any thread.
namespace tamri {

using json = nlohmann::json;

// A member or entry left out of the configuration: its place ("log.output",
// "route.rules[3]", "outbounds[2] \"tor-out\"") and why.
struct DroppedMember {
    std::string key;
    std::string reason;

    bool operator==(const DroppedMember&) const = default;
};

inline constexpr const char* k_dropped_not_allowed = "not an allowed member";
inline constexpr const char* k_dropped_wrong_type = "not of the allowed type";
inline constexpr const char* k_dropped_not_loopback = "it would listen beyond loopback";

// Removes from a region template (before the render adds to it) every member that the list
// does not keep. Gives what was removed: members and entries in document order, then the
// entries that named a removed one.
std::vector<DroppedMember> keep_allowed_template_members(json& document);

// The same over a whole rendered configuration, node outbounds included, where the cache file's
// path is the renderer's own and stays.
std::vector<DroppedMember> keep_allowed_rendered_members(json& document);

// One warning per dropped member, naming it (never its value, which may be a credential).
void log_dropped_members(const std::vector<DroppedMember>& dropped);

} // namespace tamri
