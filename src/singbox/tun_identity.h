#pragma once

// The tunnel's link, route table and rule index are this client's own, so that the link watch
// never takes another program's TUN for ours and two tunnels never share routing.
namespace tamri {
inline constexpr const char* k_tun_interface_name = "tamri0";
inline constexpr int k_tun_route_table = 2380;
inline constexpr int k_tun_rule_index = 8600;
} // namespace tamri
