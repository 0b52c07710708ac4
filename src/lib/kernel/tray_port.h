#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/menu_model.h"
#include "lib/kernel/bridge_state.h"

// The tray icons of the desktop host, seen from code without GTK.
//
// Threads: on the GUI thread every call takes effect before it returns. From any other thread
// `exists`, `on_gui_thread` and `load_image` answer at once, and the other calls are handed to
// the GUI thread in order and report success once handed over: they never wait for it, because
// the exit sequence blocks the GUI thread on a VPN stop that refreshes the tray. An icon whose
// creation was handed over exists from then on.
namespace tamri {

struct TrayIconSpec {
    std::string id;
    std::filesystem::path icon; // a picture file
    std::string tooltip;
    std::vector<MenuEntry> menu;
};

class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual bool exists(const std::string& id) = 0;
    // Whether the desktop shows the icon where the user can reach it; where it does not, a
    // closed window would leave nothing to return to. GUI thread (it may ask the desktop).
    virtual bool is_reachable(const std::string& id) { return exists(id); }
    // Whether the caller runs on the GUI thread; false where there is none.
    virtual bool on_gui_thread() { return false; }
    // Loads a picture with the framework's image loader; the error text is its reason.
    virtual std::expected<void, std::string> load_image(const std::filesystem::path&) { return {}; }
    // Gives the attached menu; the error text is the framework's reason.
    virtual std::expected<TrayMenuHandle, std::string> create(const TrayIconSpec& spec) = 0;
    virtual std::expected<void, std::string> set_icon(const std::string& id,
                                                      const std::filesystem::path& icon) = 0;
    virtual std::expected<void, std::string> set_tooltip(const std::string& id,
                                                         const std::string& tooltip) = 0;
    virtual std::expected<TrayMenuHandle, std::string> set_menu(const std::string& id,
                                                                const std::vector<MenuEntry>& menu) = 0;
    // Brings the attached menu to `menu` in place (texts, enabled states, checks), keeping its
    // items, when both have the same entries (kinds, identifiers, counts); otherwise builds it
    // anew as set_menu does. Gives the menu that is attached afterwards.
    virtual std::expected<TrayMenuHandle, std::string> update_menu(const std::string& id,
                                                                   const std::vector<MenuEntry>& menu) {
        return set_menu(id, menu);
    }
    // Takes the icon out of the registry and makes it invisible; gives whether there was one.
    virtual bool remove_and_hide(const std::string& id) = 0;
};

} // namespace tamri
