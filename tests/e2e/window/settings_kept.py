"""The release page over the real core: a change made on the settings screen is kept however
the window goes with the screen still open, as if Back had been pressed first: by the page's
close control, by the window manager's close, and by the tray's "Quit App". The saved language
reaches the tray."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tunnel"))

from driver import PROBE, Page  # noqa: E402
from harness.common import check, wait_until  # noqa: E402
from harness.display import request_close, tamri_windows  # noqa: E402
from harness.tray import TRAY_LOGIN, sign_in_for_tray  # noqa: E402

QUIT_RU = "Выход"


def stored_settings(session):
    with open(os.path.join(session.env["XDG_DATA_HOME"], "com.tamri.desktop", "secure-store.json")) as store:
        return json.loads(json.load(store)["user.settings"])


def change_settings(page):
    """On the settings screen: ad blocking on, then the language Russian; nothing is left by Back."""
    page.click("the settings button", icon="fa-gear")
    page.click("ad blocking on", tag="button", label="Ad blocking on")
    wait_until("ad blocking to be chosen", lambda: any(
        c["pressed"] == "true" for c in page.controls(tag="button", label="Ad blocking on")), 10)
    page.click("the language Russian", tag="button", lang="ru-RU")
    wait_until("the page in Russian", lambda: (page.view() or {}).get("lang") == "ru-RU", 10)


def run(session):
    sign_in_for_tray(session, "en-US")
    session.start_tray_watcher()
    for way in ("the page's close control", "the window manager's close", "the tray's quit"):
        session.seed_store({
            "auth.login.cache": TRAY_LOGIN,
            "user.settings": {"language": "en-US", "adBlockPrimaryEnabled": False},
            "user.selection": {"modeKey": "mode.smart", "nodeId": "n1", "productSid": 11},
        })
        app = session.launch({"TAMRI_E2E_PAGE_SCRIPT": PROBE})
        page = Page(app)
        page.ring()
        item = session.tray_item()
        change_settings(page)
        check(stored_settings(session).get("language") == "en-US", "the change was saved before the close")
        if way == "the page's close control":
            page.click("the window's close button", cls="window-control-button--close")
        elif way == "the window manager's close":
            request_close(page.window())
        else:
            session.watcher.click(item, "Quit App")
            check(app.wait_exit(30) == 0, "the tray's quit did not end the process with code 0")
        if way != "the tray's quit":
            wait_until("the window to go after %s" % way, lambda: tamri_windows(False) == [], 15)
            check(app.alive(), "%s ended the process, which has a tray" % way)
            labels = lambda: [label.replace("_", "") for _, label in session.watcher.menu_entries(item)]  # noqa: E731
            wait_until("the tray in Russian after %s" % way, lambda: QUIT_RU in labels(), 15)
        saved = stored_settings(session)
        check(saved.get("language") == "ru-RU" and saved.get("adBlockPrimaryEnabled") is True,
              "after %s the settings hold %s" % (way, saved))
        check(not app.has_line("did not ask for its window's close"), "the page did not answer the close request")
        app.kill()
        wait_until("the tray icon to go", lambda: not session.watcher.current_items(), 10)
