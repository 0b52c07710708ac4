"""Hidden until the page's bootstrap, 400 x 720, the bootstrap events in order, a second
launch hands over and exits 0, the tray shows its two actions and its quit ends the
process with code 0; the desktop's dark preference reaches the page."""

import time

from harness.app import DOWNLOAD, MAXIMIZE, VPN
from harness.common import check, wait_until
from harness.display import close_to, pixel, tamri_windows, wait_visible_main_window, window_geometry, window_origin
from harness.portal import SettingsPortal

PAGE_TEAL = (15, 118, 110)  # the inline start-up style of the test page
TITLE_BAR = (19, 78, 74)  # from the test page's style sheet file


def run(session):
    session.start_tray_watcher()
    SettingsPortal(session.watcher.bus)
    app = session.launch()
    _, loaded = app.wait("loaded")
    check(loaded["hasInternals"], "the page has no __VIEWHOST_INTERNALS__")
    check(loaded["inlineStyle"] == "rgb(15, 118, 110)", "the inline start-up style was not applied: %s" % loaded)
    check(app.reply("app:consumeStartupAutoRefresh")["data"] == {"shouldRefresh": True},
          "the first start-up refresh answer is not true")

    app.wait("before-bootstrap")
    check(tamri_windows(True) == [], "the window is visible before the page's bootstrap")
    check(not app.find("bootstrap-notify"), "the check came too late to prove the window was hidden")

    _, booted = app.wait("bootstrapped")
    check(booted["heard"][:3] == [DOWNLOAD, VPN, MAXIMIZE], "bootstrap events out of order: %s" % booted["heard"])
    check(booted["prefersDark"], "the desktop's dark preference did not reach the page")
    check(app.reply("app:notifyBootstrapComplete") == {"ok": True, "data": {"ok": True}, "error": None},
          "unexpected bootstrap reply")
    _, vpn = app.wait("event", event=VPN)
    check(vpn["payload"]["state"] == "disconnected" and vpn["payload"]["detail"] is None,
          "unexpected VPN status event: %s" % vpn)
    _, maximize = app.wait("event", event=MAXIMIZE)
    check(maximize["payload"] == {"isMaximized": False}, "unexpected maximize event: %s" % maximize)

    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    width, height, state = window_geometry(window)
    check((width, height) == (400, 720), "the window is %dx%d, not 400x720" % (width, height))
    check(state == "IsViewable", "the window is not viewable: " + state)
    for name in ("unknown-command", "unreadable-request", "odd-command", "nul-command", "huge-arguments", "no-token"):
        _, probe = app.wait("probe", name=name)
        check(probe["refused"], "the page's %s call was not refused" % name)
    for name, message in (("odd-command", "command ipc_invoke/../%00\u2603?x#y not allowed"),
                          ("nul-command", "malformed command message"),
                          ("huge-arguments", "command message too large")):
        _, probe = app.wait("probe", name=name)
        check(probe["message"] == message, "the page's %s call was refused with %r" % (name, probe["message"]))
    check(app.has_line("[window] Refused a bridge call without the page script's token"),
          "no log line of the refused call without the token")

    time.sleep(0.5)  # let the page paint
    shot = session.shot("window")
    x, y = window_origin(window)
    check(close_to(pixel(shot, x + 200, y + 600), PAGE_TEAL), "the page background is not on screen")
    check(close_to(pixel(shot, x + 250, y + 6), TITLE_BAR), "the page's style sheet is not applied")

    item = session.tray_item()
    properties = session.watcher.item_properties(item)
    check(properties.get("Id") == "zuf-main-tray", "unexpected tray id %s" % properties.get("Id"))
    labels = [label.replace("_", "") for _, label in session.watcher.menu_entries(item)]
    check(labels == ["Enable VPN", "Smart", "No selected node", "Open window", "Quit App"],
          "unexpected tray menu %s" % labels)

    second = session.launch()
    check(second.wait_exit(20) == 0, "the second launch did not exit 0")
    check(app.alive(), "the first instance ended after the second launch")
    check(len(tamri_windows(False)) == 1, "the second launch made another window")

    session.watcher.click(item, "Quit App")
    check(app.wait_exit(20) == 0, "the tray's quit did not end the process with code 0")
    wait_until("the tray icon to go", lambda: not session.watcher.current_items(), 10)
