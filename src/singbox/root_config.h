#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The configuration that a privileged runtime runs (root's sing-box on macOS, the VPN service's
// on Windows) is rebuilt from an allow-list. Its template comes from the user's data folder, so
// anything sing-box offers passes through it: a log file or a control-API panel folder would
// let the user's processes choose what root writes or serves. Only the members the renderer
// writes and those the region templates use are kept, each only with its own JSON type; none
// of them names a file (the cache file's path is the renderer's own). What root runs listens
// on loopback only, since its proxies and its control API would otherwise serve the LAN.
// Pure: any thread.
namespace tamri {

using json = nlohmann::json;

// A member left out of the privileged configuration: its place ("log.output",
// "route.rule_set[0].path") and why.
struct DroppedMember {
    std::string key;
    std::string reason;

    bool operator==(const DroppedMember&) const = default;
};

inline constexpr const char* k_dropped_not_allowed = "not an allowed member";
inline constexpr const char* k_dropped_wrong_type = "not of the allowed type";
inline constexpr const char* k_dropped_not_loopback = "it would listen beyond loopback";

// Removes from `document` every member the allow-list does not name, or whose value is not of
// the type it names (an array entry that does not fit is removed on its own); then every
// outbound of a type that neither the renderer nor the templates build ("tor", "ssh", ...),
// every inbound but the TUN and those listening on 127.0.0.1 or ::1, and a control address
// other than 127.0.0.1 with a port. Gives what was removed: the members in document order,
// then the outbounds, the inbounds and the control address.
std::vector<DroppedMember> keep_allowed_members(json& document);

// One warning per dropped member, naming it (never its value, which may be a credential).
void log_dropped_members(const std::vector<DroppedMember>& dropped);

} // namespace tamri
