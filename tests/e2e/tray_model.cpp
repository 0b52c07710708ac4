// Prints what the tray should show for the current user's stored state, as the core models
// it, so that the window test can compare it with the menu the desktop exports:
//   {"icon": file name, "tooltip": text, "menu": [{"kind","id","label","enabled","checked",
//    "children"}]}
// It reads the store and the Secret Service of its environment and writes nothing.
#include <cstdio>

#include "account/secret_store.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "lib/kernel/app.h"
#include "tray/tray_labels.h"
#include "tray/tray_menu.h"
#include "tray/tray_snapshot.h"

namespace {

using tamri::json;
using tamri::MenuEntry;

const char* kind_name(MenuEntry::Kind kind) {
    switch (kind) {
    case MenuEntry::Kind::item:
        return "item";
    case MenuEntry::Kind::check_item:
        return "check";
    case MenuEntry::Kind::submenu:
        return "submenu";
    case MenuEntry::Kind::separator:
        return "separator";
    }
    return "item";
}

json to_json(const std::vector<MenuEntry>& entries) {
    json out = json::array();
    for (const MenuEntry& e : entries) {
        out.push_back({{"kind", kind_name(e.kind)},
                       {"id", e.id},
                       {"label", e.label},
                       {"enabled", e.enabled},
                       {"checked", e.checked},
                       {"children", to_json(e.children)}});
    }
    return out;
}

} // namespace

int main() {
    tamri::http_global_init();
    tamri::BridgeState state;
    tamri::SecretServicePasswordStore passwords;
    tamri::App app{state, tamri::BuildSettings{}, tamri::default_app_paths()};
    app.passwords = &passwords;
    const tamri::TraySnapshot snapshot = tamri::capture_tray_snapshot(app, state);
    const json model{{"icon", tamri::tray_icon_file_name(snapshot.mode, snapshot.vpn_on)},
                     {"tooltip", tamri::tray_tooltip(snapshot.mode, snapshot.vpn_on, snapshot.language)},
                     {"menu", to_json(tamri::build_tray_menu(snapshot))}};
    std::puts(tamri::dump_compact(model).c_str());
    return 0;
}
