#pragma once

// Follows the desktop's light or dark preference (the settings portal's
// "org.freedesktop.appearance" "color-scheme") with GTK's dark-theme setting, which web views
// report to their pages as "(prefers-color-scheme: dark)". Without a portal nothing changes.
// GUI thread; call once after GTK is initialised.
namespace viewhost {

void follow_desktop_color_scheme();

} // namespace viewhost
