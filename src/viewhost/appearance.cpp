/*
 * Mirrors the desktop's colour-scheme setting into GTK's prefer-dark-theme flag through the
 * settings portal on the session bus. follow_desktop_color_scheme subscribes to the portal's
 * change signal before starting an asynchronous read of the same key, so a change made during the
 * read is not missed. Both on_read and on_setting_changed pass their value to apply, which unwraps
 * nested variants and sets the flag from it.
 */
#include "viewhost/appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace viewhost {

namespace {

constexpr const char* k_portal = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_namespace = "org.freedesktop.appearance";
constexpr const char* k_key = "color-scheme";

// The portal's value: 0 no preference, 1 prefer dark, 2 prefer light; possibly boxed in
// variants.
void apply(GVariant* value) {
    if (value == nullptr) {
        return;
    }
    // Recursion peels each variant layer until a uint32 or some other type is left; other types
    // are ignored.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) inner = g_variant_get_variant(value);
        apply(inner);
        return;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        // Only 1 sets the flag; 0 and 2 both clear it, so "no preference" shows the light theme.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     g_variant_get_uint32(value) == 1, nullptr);
    }
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) {
        return; // no portal: the theme stays as GTK has it
    }
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply(value);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The signal reports every portal setting, so only the appearance colour-scheme key is
    // applied.
    if (g_strcmp0(name_space, k_namespace) == 0 && g_strcmp0(key, k_key) == 0) {
        apply(value);
    }
}

} // namespace

void follow_desktop_color_scheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        return;
    }
    g_dbus_connection_signal_subscribe(bus, k_portal, k_settings_interface, "SettingChanged", k_portal_path,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                       nullptr);
    // A failed or timed-out call, after 2000 ms, reaches on_read with a null reply.
    g_dbus_connection_call(bus, k_portal, k_portal_path, k_settings_interface, "Read",
                           g_variant_new("(ss)", k_namespace, k_key), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
    // The connection is the process's shared one and stays for the signal subscription.
}

} // namespace viewhost
