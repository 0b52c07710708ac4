#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "singbox/allow_list.h"

// The configuration that a privileged runtime runs (root's sing-box on macOS, the VPN service's
// on Windows) goes through the allow-list of every platform's configuration whole, node
// outbounds included, after the render: its template comes from the user's data folder, and a
// log file or a control-API panel folder would let the user's processes choose what root writes
// or serves. Root adds its own constraints: the cache file's path is the renderer's, in root's
// folder, and the control API listens on loopback only, since it would otherwise let the LAN
// steer root's runtime. Pure: any thread.
namespace tamri {

using json = nlohmann::json;

// Removes from `document` every member and entry the allow-list does not keep
// (`keep_allowed_rendered_members`), then a control address other than 127.0.0.1 with a port.
// Gives what was removed, the control address last.
std::vector<DroppedMember> keep_allowed_members(json& document);

} // namespace tamri
