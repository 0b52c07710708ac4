#pragma once

#include <string>
#include <vector>

// A native menu described as plain data, so that code without GTK can build the tray's menu
// and the desktop host can turn it into widgets.
namespace tamri {

struct MenuEntry {
    enum class Kind { item, check_item, submenu, separator };

    Kind kind = Kind::item;
    std::string id; // reported by the menu event; empty for entries that raise none
    std::string label;
    bool enabled = true;
    bool checked = false;            // check items only
    std::vector<MenuEntry> children; // submenus only

    static MenuEntry item(std::string id, std::string label, bool enabled = true) {
        return MenuEntry{Kind::item, std::move(id), std::move(label), enabled, false, {}};
    }
    static MenuEntry check_item(std::string id, std::string label, bool enabled, bool checked) {
        return MenuEntry{Kind::check_item, std::move(id), std::move(label), enabled, checked, {}};
    }
    static MenuEntry submenu(std::string label, bool enabled, std::vector<MenuEntry> children) {
        return MenuEntry{Kind::submenu, {}, std::move(label), enabled, false, std::move(children)};
    }
    static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true, false, {}}; }
};

} // namespace tamri
