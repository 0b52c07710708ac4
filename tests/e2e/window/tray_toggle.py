"""As root, in a network namespace of its own: the tray's toggle starts the application's own
sing-box, whose TUN link is there while the client says "connected", and stops it, TUN and
all; a mode pick switches its selectors, and "Quit App" with sing-box running ends the process
and leaves no sing-box and no TUN."""

import json
import random
import urllib.request

from harness.common import check, wait_until
from harness.download import DownloadStandIn
from harness.tray import sign_in_for_tray, toggle_in_tray
from harness.vpn import client_singbox_env, free_port, singbox_for_client, singbox_processes, tun_links


def run(session):
    stand_in = DownloadStandIn(singbox_for_client())
    try:
        controller = "127.0.0.1:%d" % free_port()
        secret = "%032x" % random.getrandbits(128)
        sign_in_for_tray(session, "en-US")
        session.start_tray_watcher()
        app = session.launch(client_singbox_env(stand_in, controller, secret))
        app.wait("bootstrapped")
        item = session.tray_item()
        # The start-up refresh fetches the missing templates from the stand-in.
        wait_until("the start-up template download",
                   lambda: len([p for p in stand_in.requests if "/templatejsons/" in p]) == 4, 20)

        toggle_in_tray(session, app, item, "Enable VPN", "connected")
        check(singbox_processes(session.root), "no sing-box of the client runs after the tray's start")
        wait_until("selectorMain on auto", lambda: selector_now(controller, secret, "selectorMain") == "auto", 20)
        session.watcher.click_path(item, ["Smart", "Global"])
        wait_until("selectorMain on the chosen node after the mode pick",
                   lambda: selector_now(controller, secret, "selectorMain") == "n1", 20)

        toggle_in_tray(session, app, item, "Disable VPN", "disconnected")
        wait_until("sing-box to end after the tray's stop", lambda: not singbox_processes(session.root), 20)
        check(not tun_links(), "the TUN link outlived the tray's stop: %s" % tun_links())

        toggle_in_tray(session, app, item, "Enable VPN", "connected")
        check(singbox_processes(session.root), "no sing-box of the client runs after the second start")
        session.watcher.click(item, "Quit App")
        check(app.wait_exit(30) == 0, "the tray's quit did not end the process with code 0")
        wait_until("no sing-box left after the quit", lambda: not singbox_processes(session.root), 10)
        check(not tun_links(), "the TUN link outlived the quit: %s" % tun_links())
    finally:
        stand_in.close()


def selector_now(controller, secret, tag):
    request = urllib.request.Request("http://%s/proxies/%s" % (controller, tag),
                                     headers={"Authorization": "Bearer " + secret})
    try:
        with urllib.request.urlopen(request, timeout=2) as reply:
            return json.load(reply).get("now")
    except (OSError, ValueError):
        return None
