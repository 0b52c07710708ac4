#pragma once

#include <string>
#include <string_view>

#include "lib/kernel/connection_mode.h"

// The tray's texts in its three languages. The language text "zh-CN" picks Chinese, "ru-RU"
// Russian, and every other text (compared exactly) English. Pure; any thread.
namespace tamri {

struct TrayNodeOption;

// "Smart", "Global", "Split" or "Direct" in the language.
std::string_view connection_mode_label(ConnectionMode mode, std::string_view language);

// The node's name (the unnamed-node text when blank), after its country's flag when the
// country is two ASCII capitals.
std::string node_menu_label(const TrayNodeOption& node, std::string_view language);

std::string_view tray_open_window_label(std::string_view language);
std::string_view tray_quit_label(std::string_view language);
// The single entry of an empty node submenu.
std::string_view tray_node_empty_label(std::string_view language);
// The node submenu's title when no node is chosen.
std::string_view tray_no_selected_node_label(std::string_view language);
// "Disable VPN" while on (connected or connecting), "Enable VPN" otherwise.
std::string_view tray_toggle_label(bool vpn_on, std::string_view language);
// "VPN On" or "VPN Off", for the tooltip.
std::string_view tray_status_label(bool vpn_on, std::string_view language);

// "Tamri · <mode label> · <status text>".
std::string tray_tooltip(ConnectionMode mode, bool vpn_on, std::string_view language);

} // namespace tamri
