// The tray as far as start-up and exit need it: one icon with the two fixed actions. The
// tray's full menu (VPN toggle, modes, nodes, labels in three languages) replaces this.
#include <system_error>

#include "lib/main_window.h"
#include "lib/shell.h"
#include "lib/tray_port.h"
#include "lib/vpn_services.h"

namespace tamri {

namespace {

constexpr const char* k_idle_icon = "mode.smart.off.png";

// The first existing entry of: the resource directory's "tray" folder, the source tree's
// "resources/tray" (development builds), and "resources/tray" under the working directory.
Result<std::filesystem::path> resolve_tray_icon(const App& app, const std::string& file) {
    std::vector<std::filesystem::path> places;
    if (!app.paths.resource_dir.empty()) {
        places.push_back(app.paths.resource_dir / "tray" / file);
    }
    places.push_back(std::filesystem::path(TAMRI_CORE_SOURCE_DIR) / ".." / "resources" / "tray" / file);
    places.push_back(std::filesystem::path("resources") / "tray" / file);
    for (const auto& place : places) {
        std::error_code ec;
        if (std::filesystem::symlink_status(place, ec).type() != std::filesystem::file_type::not_found &&
            !ec) {
            return std::filesystem::absolute(place, ec);
        }
    }
    return fail(app_error("TRAY_ICON_NOT_FOUND", "Failed to resolve tray icon", json{{"file", file}}));
}

} // namespace

VoidResult initialize_tray(App& app) {
    if (app.tray == nullptr) {
        return fail(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                              json{{"reason", "this process has no tray"}}));
    }
    if (app.tray->exists(k_main_tray_id)) {
        return refresh_tray(app);
    }
    auto icon = resolve_tray_icon(app, k_idle_icon);
    if (!icon) {
        return fail(icon.error());
    }
    TrayIconSpec spec{
        k_main_tray_id,
        *icon,
        "Tamri",
        {MenuEntry::item("tray:open-window", "Open window"), MenuEntry::item("tray:quit", "Quit App")}};
    auto menu = app.tray->create(spec);
    if (!menu) {
        return fail(app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                              json{{"reason", menu.error()}}));
    }
    auto guard = app.state.tray_menu.lock();
    if (!guard.poisoned()) {
        *guard = *menu;
    }
    return {};
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
    if (item_id == "tray:open-window") {
        reveal_main_window(app);
    } else if (item_id == "tray:quit") {
        quit_application(app);
    }
}

} // namespace tamri
