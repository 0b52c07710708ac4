#pragma once

// Whether the desktop shows this process's tray icon where the user can reach it. Stock desktops
// without a StatusNotifier host or an XEmbed system tray show nothing, and a window closed "to
// the tray" there would leave the application running with no way back to it. GUI thread only.
namespace viewhost {

// True when the session bus's StatusNotifierWatcher has a host and holds an item of this
// process's bus connection, or when the X screen's system tray selection has an owner. Each bus
// question waits at most half a second.
bool tray_icon_reachable();

} // namespace viewhost
