#include "viewhost/tray_presence.h"

#include <string>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

namespace viewhost {

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr int k_bus_timeout_ms = 500;

// One property of the watcher, or null when it is not there or does not answer in time. No
// watcher is ever started on demand for the question.
GVariant* watcher_property(GDBusConnection* bus, const char* name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, k_watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", k_watcher_name, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        k_bus_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) {
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return value;
}

std::string name_owner(GDBusConnection* bus, const std::string& name) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        k_bus_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) {
        return {};
    }
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    return owner != nullptr ? owner : "";
}

bool watcher_holds_own_item() {
    // The shared session connection: the indicator library registers its item through it too.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return false;
    }
    g_autoptr(GVariant) host = watcher_property(bus, "IsStatusNotifierHostRegistered");
    if (host == nullptr || !g_variant_is_of_type(host, G_VARIANT_TYPE_BOOLEAN) ||
        !g_variant_get_boolean(host)) {
        return false;
    }
    g_autoptr(GVariant) items = watcher_property(bus, "RegisteredStatusNotifierItems");
    if (items == nullptr || !g_variant_is_of_type(items, G_VARIANT_TYPE_STRING_ARRAY)) {
        return false;
    }
    const char* unique_name = g_dbus_connection_get_unique_name(bus);
    const std::string own = unique_name != nullptr ? unique_name : "";
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const char* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) {
        // An item is "BUSNAME/OBJECT/PATH" or a bus name alone; a well-known name counts when
        // this connection owns it.
        const std::string entry = item;
        const std::string name = entry.substr(0, entry.find('/'));
        if (!own.empty() && (name == own || (!name.starts_with(':') && name_owner(bus, name) == own))) {
            return true;
        }
    }
    return false;
}

bool system_tray_selection_owned() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) !=
           None;
}

} // namespace

bool tray_icon_reachable() {
    return watcher_holds_own_item() || system_tray_selection_owned();
}

} // namespace viewhost
