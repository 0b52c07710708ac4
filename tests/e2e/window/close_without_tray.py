"""On a desktop that shows no tray (no StatusNotifierWatcher on the bus, no system tray on the
X screen), closing the window, by the page's close control or by the window manager, runs the
exit sequence: the VPN stop, then exit code 0. Nothing is left running with nothing on screen."""

from harness.common import check
from harness.display import click, request_close, wait_visible_main_window


def run(session):
    for way in ("the page's close control", "the window manager's close"):
        app = session.launch()
        window = wait_visible_main_window(app)
        check(window != "ended", "the application ended before showing its window")
        app.wait("bootstrapped")
        lines = len(app.lines)
        if way == "the window manager's close":
            request_close(window)
        else:
            click(window, 377, 18)
        check(app.wait_exit(20) == 0, "after %s the process did not end with code 0" % way)
        check(app.has_line_after(lines, "[app] No tray shows the icon: closing the window quits", 5),
              "no log line of the quit without a tray after %s" % way)
        check(app.has_line_after(lines, "[vpn] operation=stop", 5), "%s quit without the VPN stop" % way)
