#include "tray/tray_menu.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "lib/kernel/tray_port.h"
#include "tray/tray_labels.h"
#include "tray/tray_pictures.h"

namespace tamri {

namespace {

constexpr ConnectionMode k_menu_modes[] = {ConnectionMode::direct, ConnectionMode::split,
                                           ConnectionMode::smart, ConnectionMode::global};

std::string prefixed(std::string_view prefix, std::string_view rest) {
    std::string id(prefix);
    id += rest;
    return id;
}

// A long node list in pages of k_tray_node_page_size items, each page a submenu titled with the
// labels of its first and last node: the desktop's menu exporter and its hosts handle a long flat
// submenu in time that grows with the square of its length, and nobody scrolls through
// thousands of items.
std::vector<MenuEntry> group_node_items(std::vector<MenuEntry> items) {
    if (items.size() <= k_tray_node_page_size) {
        return items;
    }
    std::vector<MenuEntry> pages;
    pages.reserve((items.size() + k_tray_node_page_size - 1) / k_tray_node_page_size);
    for (std::size_t first = 0; first < items.size(); first += k_tray_node_page_size) {
        const std::size_t end = std::min(items.size(), first + k_tray_node_page_size);
        std::string title = items[first].label + " \u2013 " + items[end - 1].label;
        std::vector<MenuEntry> page(
            std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
        pages.push_back(MenuEntry::submenu(std::move(title), true, std::move(page)));
    }
    return pages;
}

} // namespace

std::vector<MenuEntry> build_tray_menu(const TraySnapshot& snapshot) {
    const std::string_view language = snapshot.language;

    std::vector<MenuEntry> modes;
    for (ConnectionMode mode : k_menu_modes) {
        modes.push_back(MenuEntry::check_item(prefixed(k_tray_mode_prefix, to_text(mode)),
                                              std::string(connection_mode_label(mode, language)), true,
                                              mode == snapshot.mode));
    }

    std::vector<MenuEntry> items;
    items.reserve(snapshot.nodes.size());
    for (const TrayNodeOption& node : snapshot.nodes) {
        const bool selected = snapshot.selected_node && snapshot.selected_node->id == node.id;
        items.push_back(MenuEntry::check_item(prefixed(k_tray_node_prefix, node.id),
                                              node_menu_label(node, language), true, selected));
    }
    std::vector<MenuEntry> nodes = group_node_items(std::move(items));
    if (nodes.empty()) {
        nodes.push_back(MenuEntry::item({}, std::string(tray_node_empty_label(language)), false));
    }
    // Smart and direct modes do not route through a chosen node.
    const bool nodes_enabled = !snapshot.nodes.empty() && snapshot.mode != ConnectionMode::smart &&
                               snapshot.mode != ConnectionMode::direct;
    const std::string node_title = snapshot.selected_node
                                       ? node_menu_label(*snapshot.selected_node, language)
                                       : std::string(tray_no_selected_node_label(language));

    std::vector<MenuEntry> menu;
    menu.push_back(MenuEntry::item(k_tray_toggle_id,
                                   std::string(tray_toggle_label(snapshot.vpn_on, language)),
                                   snapshot.status != VpnState::connecting && !snapshot.busy));
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::submenu(std::string(connection_mode_label(snapshot.mode, language)), true,
                                      std::move(modes)));
    menu.push_back(MenuEntry::submenu(node_title, nodes_enabled, std::move(nodes)));
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::item(k_tray_open_window_id, std::string(tray_open_window_label(language))));
    menu.push_back(MenuEntry::item(k_tray_quit_id, std::string(tray_quit_label(language))));
    return menu;
}

std::string tray_menu_basis(const TraySnapshot& snapshot) {
    // Each part after its length, so that no two different lists give the same text.
    std::string basis;
    const auto add = [&basis](std::string_view part) {
        basis += std::to_string(part.size());
        basis += ':';
        basis += part;
    };
    add(snapshot.language);
    for (const TrayNodeOption& node : snapshot.nodes) {
        add(node.id);
        add(node_menu_label(node, snapshot.language));
    }
    return basis;
}

std::string tray_icon_file_name(ConnectionMode mode, bool vpn_on) {
    std::string name(to_text(mode));
    name += vpn_on ? ".on.win.png" : ".off.png";
    return name;
}

Result<std::filesystem::path> tray_icon_image(const App& app, ConnectionMode mode, bool vpn_on) {
    const std::string file = tray_icon_file_name(mode, vpn_on);
    std::vector<std::filesystem::path> places;
    if (!app.paths.resource_dir.empty()) {
        places.push_back(app.paths.resource_dir / "tray" / file);
    }
    // The program's own copy: never a path into the source tree, which a moved or installed
    // build does not have.
    if (!app.paths.cache_dir.empty()) {
        if (auto own = own_tray_picture(app.paths.cache_dir / "tray", file)) {
            places.push_back(*own);
        }
    }
    places.push_back(std::filesystem::path("resources") / "tray" / file);
    for (const auto& place : places) {
        // Any entry counts, even one that is no regular file: loading it then fails.
        std::error_code ec;
        if (std::filesystem::status(place, ec).type() == std::filesystem::file_type::not_found || ec) {
            continue;
        }
        std::filesystem::path chosen = std::filesystem::absolute(place, ec);
        if (ec) {
            chosen = place;
        }
        if (app.tray != nullptr) {
            if (auto loaded = app.tray->load_image(chosen); !loaded) {
                return fail(app_error("TRAY_ICON_LOAD_FAILED", "Failed to load tray icon",
                                      json{{"reason", loaded.error()}}));
            }
        }
        return chosen;
    }
    return fail(app_error("TRAY_ICON_NOT_FOUND", "Failed to resolve tray icon", json{{"file", file}}));
}

} // namespace tamri
