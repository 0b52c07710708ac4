"""window:close, and the window manager's close once the page has answered it, destroy the
window, its page and its WebKit processes and keep the process and the tray; two quick reveals from the tray create one window, which stays hidden until its
page's bootstrap and still reads the page's storage (the remembered address written just
before the close); a second launch re-creates a closed window; signed out, the tray's "Enable
VPN" re-creates it and its page is told to ask for a sign-in; SIGTERM quits with code 0."""

import os
import signal
import time

from harness.common import check, descendants, wait_until
from harness.display import click, request_close, tamri_windows, wait_visible_main_window


def webkit_processes(app):
    """The WebKit helper processes (web, network) below the application's process."""
    found = []
    for pid in descendants(app.process.pid)[1:]:
        try:
            with open("/proc/%d/comm" % pid) as comm:
                if comm.read().startswith("WebKit"):
                    found.append(pid)
        except OSError:
            pass
    return found


def run(session):
    session.start_keyring()  # the signed-out start reads the store and finds no sign-in
    session.start_tray_watcher()
    app = session.launch()
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    item = session.tray_item()

    check(webkit_processes(app), "no WebKit process runs while the window is shown")
    click(window, 377, 18)  # the page's close button; its page is gone before it hears the reply
    wait_until("the window to be destroyed", lambda: tamri_windows(False) == [], 10)
    time.sleep(1.0)
    check(app.alive(), "closing the window ended the process")
    check(session.watcher.current_items() == [item], "the tray icon went with the window")
    wait_until("WebKit's processes to end with the window", lambda: not webkit_processes(app), 10)

    # Two reveals in quick succession: one window. (A reveal that comes after the new window
    # exists shows it at once, so only the count is certain here.)
    loads = app.count("loaded")
    session.watcher.click(item, "Open window")
    session.watcher.click(item, "Open window")
    start, loaded = app.wait("loaded", visits=2)
    check(loaded["rememberedEmail"] == "visit-1@example.com",
          "the re-created window lost the page's storage: %s" % loaded["rememberedEmail"])
    check(app.reply("app:consumeStartupAutoRefresh", start=start)["data"] == {"shouldRefresh": False},
          "the start-up refresh answered true twice in one process")
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing the re-created window")
    app.wait("bootstrapped", start=start)
    time.sleep(1.0)
    check(len(tamri_windows(False)) == 1, "two reveals created %d windows" % len(tamri_windows(False)))
    check(app.count("loaded") == loads + 1, "the page loaded %d times" % (app.count("loaded") - loads))

    # The window manager's close goes to the tray as well, once the page has asked for it; a
    # second launch while the window is closed builds it again, hidden until its bootstrap.
    request_close(window)
    wait_until("the window to be destroyed again", lambda: tamri_windows(False) == [], 10)
    check(app.find("close-answered", start), "the page did not close its window itself")
    check(not app.has_line("did not ask for its window's close"), "the close waited for its time limit")
    check(app.alive(), "the window manager's close ended the process")
    second = session.launch()
    check(second.wait_exit(20) == 0, "the second launch did not exit 0")
    start, _ = app.wait("loaded", visits=3)
    app.wait("before-bootstrap", start=start)
    check(tamri_windows(True) == [], "the re-created window is visible before its page's bootstrap")
    check(not app.find("bootstrap-notify", start), "the check came too late to prove the window was hidden")
    check(wait_visible_main_window(app) != "ended", "the second launch did not bring the window back")
    app.wait("bootstrapped", start=start)

    # Signed out, the tray's "Enable VPN" builds the window again, and its page hears why.
    request_close(wait_visible_main_window(app))
    wait_until("the window to be destroyed a third time", lambda: tamri_windows(False) == [], 10)
    session.watcher.click(item, "Enable VPN")
    start, _ = app.wait("loaded", visits=4)
    check(app.reply("app:consumeStartupAutoRefresh", start=start)["data"] ==
          {"shouldRefresh": False, "signInToConnect": True},
          "the window the tray's start opened was not told to ask for a sign-in")
    check(wait_visible_main_window(app) != "ended", "the tray's start did not show the window")
    app.wait("bootstrapped", start=start)

    os.kill(app.process.pid, signal.SIGTERM)
    check(app.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")
