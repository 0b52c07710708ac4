#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/menu_model.h"
#include "lib/kernel/app.h"
#include "lib/kernel/connection_mode.h"
#include "tray/tray_snapshot.h"

// The tray icon's menu and picture, derived from a snapshot alone.
namespace tamri {

inline constexpr const char* k_tray_toggle_id = "tray:toggle-vpn";
inline constexpr const char* k_tray_open_window_id = "tray:open-window";
inline constexpr const char* k_tray_quit_id = "tray:quit";
inline constexpr std::string_view k_tray_mode_prefix = "tray:mode:";
inline constexpr std::string_view k_tray_node_prefix = "tray:node:";

// The most node items one submenu holds: a longer node list is split into pages of this many,
// in id order, each a submenu of the node submenu.
inline constexpr std::size_t k_tray_node_page_size = 200;

// Top to bottom: the VPN toggle, a separator, the mode submenu (direct, split, smart, global),
// the node submenu (its pages when there are more nodes than a page holds), a separator, "open
// window" and "quit". Submenus, separators and the placeholder of an empty node list carry no
// identifier. Pure.
std::vector<MenuEntry> build_tray_menu(const TraySnapshot& snapshot);

// What decides whether a redraw must build the menu anew: the language and the node list
// (identifiers and labels). Anything else that a refresh changes (the checked node, the mode,
// the VPN state) is updated in the items that are there. Pure.
std::string tray_menu_basis(const TraySnapshot& snapshot);

// "mode.<key>.off.png", or "mode.<key>.on.win.png" while the VPN is on. Pure.
std::string tray_icon_file_name(ConnectionMode mode, bool vpn_on);

// The picture's path: the first existing entry of the resource directory's "tray" folder, the
// program's built-in picture (written to "tray" under the cache directory) and "resources/tray"
// under the working directory, checked with the framework's image loader when the process has a
// tray.
// "TRAY_ICON_NOT_FOUND" {"file"} or "TRAY_ICON_LOAD_FAILED" {"reason"}.
Result<std::filesystem::path> tray_icon_image(const App& app, ConnectionMode mode, bool vpn_on);

} // namespace tamri
