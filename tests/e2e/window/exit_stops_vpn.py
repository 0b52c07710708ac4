"""As root, in a network namespace of its own: every way the process is ended from outside
while the client's sing-box runs its TUN stops the VPN first. SIGINT, SIGTERM and SIGHUP quit with code 0, and so does
closing the window once no panel shows the tray (the watcher says no host is registered); the
display going away (Xvfb ended under the client) ends it with code 1, after the stop. No
sing-box of the client and no TUN link is left after any of them."""

import os
import random
import signal

from harness.common import check, wait_until
from harness.display import request_close, wait_visible_main_window
from harness.download import DownloadStandIn
from harness.tray import sign_in_for_tray, toggle_in_tray
from harness.vpn import client_singbox_env, free_port, singbox_for_client, singbox_processes, tun_links


def run(session):
    stand_in = DownloadStandIn(singbox_for_client())
    try:
        env = client_singbox_env(stand_in, "127.0.0.1:%d" % free_port(), "%032x" % random.getrandbits(128))
        sign_in_for_tray(session, "en-US")
        session.start_tray_watcher()
        # The display goes last: nothing can be shown after it.
        ways = (("SIGINT", 0), ("SIGTERM", 0), ("SIGHUP", 0), ("window closed without a tray", 0), ("display lost", 1))
        for way, code in ways:
            app = session.launch(env)
            app.wait("bootstrapped")
            item = session.tray_item()
            toggle_in_tray(session, app, item, "Enable VPN", "connected")
            check(singbox_processes(session.root), "no sing-box of the client runs before the %s" % way)
            # The start has returned once the toggle is offered again: the quit's stop is then
            # not refused for an operation in progress (that path ends sing-box differently).
            wait_until("the start to return", lambda: any(
                e.get("label") == "Disable VPN" and e.get("enabled")
                for e in session.watcher.plain(session.watcher.menu_layout(item))), 20)
            lines = len(app.lines)
            if way == "display lost":
                session.xvfb.terminate()
            elif way == "window closed without a tray":
                session.watcher.host_registered = False
                request_close(wait_visible_main_window(app))
            else:
                os.kill(app.process.pid, getattr(signal, way))
            ended = app.wait_exit(30)
            check(ended == code, "after the %s the process ended with %s, not %d" % (way, ended, code))
            check(app.has_line_after(lines, "[vpn] operation=stop", 5), "the %s ended the client without its VPN stop" % way)
            wait_until("no sing-box left after the %s" % way, lambda: not singbox_processes(session.root), 10)
            check(not tun_links(), "the TUN link outlived the %s: %s" % (way, tun_links()))
            # The next launch must not find this one's tray item.
            wait_until("the tray icon to go after the %s" % way, lambda: not session.watcher.current_items(), 10)
            session.watcher.host_registered = True
    finally:
        stand_in.close()
