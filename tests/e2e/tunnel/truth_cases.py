"""Window cases of the tunnel runs (scenarios/window.py) where the window and the tray must say
what runs: a sign-out while connected keeps the tunnel up, so the tray (read through its menu on
the bus) and the page after a new sign-in say "connected", and a toggle from either stops it.
"""

import time

import driver as c
import leak
from harness.common import Failure, check, wait_until


def click_until(page, what, shown, **want):
    """Clicks a control until `shown` (the control's effect) appears: a click on a window that a
    toggle's redraw has just taken over may be lost."""
    for _ in range(3):
        page.click(what, **want)
        try:
            return page.wait(shown, 5, **SHOWN[shown])
        except Failure:
            pass
    raise Failure("%s does not react to clicks" % what)


SHOWN = {
    "the sign-out button": {"cls": "app-topbar-action", "icon": "fa-right-from-bracket"},
    "the sign-out confirmation": {"cls": "confirm-dialog-button--confirm"},
    "the sign-in screen": {"tag": "input", "type": "email"},
}


def sign_out(page):
    click_until(page, "the user-centre button", "the sign-out button", cls="app-topbar-action",
                icon="fa-solid fa-user")
    click_until(page, "the sign-out button", "the sign-out confirmation", **SHOWN["the sign-out button"])
    page.click("the sign-out confirmation", cls="confirm-dialog-button--confirm")
    page.wait("the sign-in screen", c.STEP_S, tag="input", type="email")


def tray_says_connected(client):
    """The tray's menu while the tunnel runs offers the toggle that stops it, and only that."""
    labels = wait_until("the tray to say the VPN is on", lambda: (lambda now: now if "Disable VPN" in now else None)(
        client.tray_labels()), c.STEP_S)
    check("Enable VPN" not in labels, "the tray offers to switch on a VPN that runs: %s" % labels)


def sign_out_while_connected(client, page):
    """Twice connected, signed out and signed in again: the tunnel stays up under "connected",
    the first time the page's ring stops it after the new sign-in, the second time the tray's
    toggle stops it while signed out. Ends with the VPN off, signed in."""
    since = leak.now_ms()
    c.connect(page)
    sign_out(page)
    tray_says_connected(client)
    check(c.tunnel_works(), "the target is not reached through the node after the sign-out")
    c.sign_in(page)
    page.wait_state("connected", c.STEP_S)
    time.sleep(c.SETTLE_S)
    c.disconnect(page)
    client.no_leak("a sign-out while connected, then the page's toggle", since)

    since = leak.now_ms()
    c.connect(page)
    sign_out(page)
    tray_says_connected(client)
    client.tray_click("Disable VPN")
    wait_until("sing-box to end after the tray's toggle", lambda: not c.singbox_pids(), c.STEP_S)
    wait_until("the tray to say the VPN is off", lambda: "Enable VPN" in client.tray_labels(), c.STEP_S)
    c.sign_in(page)
    page.wait_state("disconnected", c.STEP_S)
    client.no_leak("a sign-out while connected, then the tray's toggle", since)
