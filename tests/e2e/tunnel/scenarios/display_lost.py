"""The display goes away under a connected client (its X server ends): the client still
stops the VPN before it ends, so neither sing-box nor the TUN link is left behind, and the
target is reached directly again. No request went direct while the page said connected; after
the display is gone no page shows anything, so the probe's count ends there."""

import os
import signal
import time

import leak
from driver import (DIRECT, SETTLE_S, STEP_S, check, connect, fetch, launch_signed_in, leftovers, tun_links,
                    tunnel_works, wait_until)


def run(client, network_log):
    check(client.args.display_pid, "the display scenario needs the run's own display, not --user-display")
    client.start_tray_watcher()
    client.start_leak_probe()
    app, page = launch_signed_in(client)
    since = leak.now_ms()
    connect(page)
    check(tun_links(), "no TUN link while connected")
    check(tunnel_works(), "the target does not answer through the tunnel")
    time.sleep(SETTLE_S)
    client.no_leak("connect before the display went away", since)
    lines = len(app.lines)
    os.kill(client.args.display_pid, signal.SIGTERM)
    code = app.wait_exit(STEP_S)
    check(code == 1, "the client ended with %s after its display went away, not 1" % code)
    check(app.has_line_after(lines, "[vpn] operation=stop", 5),
          "the client ended without its VPN stop when the display went away")
    wait_until("nothing left after the display went away", lambda: not leftovers(), STEP_S)
    check(fetch() == DIRECT, "the target is not reached directly after the client ended")
