#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "common/error.h"
#include "common/menu_model.h"

// Tray icons with native menus: a StatusNotifier item through libayatana-appindicator3 (or
// the older libappindicator3), loaded at run time so that the program also starts where
// neither is installed, with a GtkMenu built from a MenuEntry list. GUI thread only, except
// `exists`, which any thread may call.
namespace viewhost {

struct TrayIconOptions {
    std::string id;
    std::filesystem::path icon; // a picture file
    std::string tooltip;
    std::vector<tamri::MenuEntry> menu;
};

// A built GtkMenu, kept alive by whoever holds the handle.
using MenuHandle = std::shared_ptr<void>;

class TrayRegistry {
public:
    using MenuListener = std::function<void(const std::string& item_id)>;

    TrayRegistry();
    TrayRegistry(const TrayRegistry&) = delete;
    TrayRegistry& operator=(const TrayRegistry&) = delete;
    ~TrayRegistry();

    // Every activated item with an identifier is reported here.
    void set_menu_listener(MenuListener listener) { m_listener = std::move(listener); }

    // Creates and shows a tray icon; gives its menu. The error text is the reason.
    std::expected<MenuHandle, std::string> create(const TrayIconOptions& options);
    bool exists(const std::string& id) const;
    std::expected<void, std::string> set_icon(const std::string& id, const std::filesystem::path& icon);
    std::expected<void, std::string> set_tooltip(const std::string& id, const std::string& tooltip);
    // Rebuilds the icon's menu as `menu`: the icon keeps its one menu, whose old items give way
    // to the new ones. A long menu is changed a slice at a time on the main loop's idle turns
    // (see menu_complete). Gives the menu.
    std::expected<MenuHandle, std::string> set_menu(const std::string& id,
                                                    const std::vector<tamri::MenuEntry>& menu);
    // Brings the attached menu to `menu` in place when both have the same entries (kinds,
    // identifiers, counts): only the texts, enabled states and checks that differ from the
    // widgets are set (items not built yet are built from `menu`), and no click is reported for
    // them. Otherwise as set_menu. Gives the menu.
    std::expected<MenuHandle, std::string> update_menu(const std::string& id,
                                                       const std::vector<tamri::MenuEntry>& menu);
    // Takes the icon out of the registry and hides it; gives whether there was one.
    bool remove_and_hide(const std::string& id);

    // Builds a whole GtkMenu at once (exposed for tests of the menu shape).
    std::expected<MenuHandle, std::string> build_menu(const std::vector<tamri::MenuEntry>& entries);

    // A menu item's widget with the entry it was built from (its kind and identifier), and
    // those of its submenu.
    struct BuiltItem {
        tamri::MenuEntry::Kind kind = tamri::MenuEntry::Kind::item;
        std::string id;
        GtkWidget* widget = nullptr; // owned by the menu
        std::vector<BuiltItem> children;
    };

    // Whether the icon's menu holds all its items and none of an earlier build: a long menu is
    // built and torn down on the main loop's idle turns.
    bool menu_complete(const std::string& id) const;

    struct LiveMenu;

private:
    // Builds all of the menu, or (`whole` false) its first few items.
    std::expected<std::unique_ptr<LiveMenu>, std::string> build(const std::vector<tamri::MenuEntry>& entries,
                                                                bool whole);

    struct Icon;
    std::map<std::string, std::unique_ptr<Icon>> m_icons;
    mutable std::mutex m_ids_mutex;
    std::set<std::string> m_ids;
    MenuListener m_listener;
};

} // namespace viewhost
