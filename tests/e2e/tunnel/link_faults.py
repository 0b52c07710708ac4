"""The tunnel's own faults in the window run's fault scenario (scenarios/faults.py): the TUN link
deleted and sing-box SIGTERMed by another process under a connected window, and the client killed
right at "connected". What a person sees after a lost tunnel: the idle ring and the tray's
"Enable VPN"; a press connects afresh. The leak probe and the kernel's own moment of each fault
(tests/fixtures/tunnel/faults.py) give the gap, printed, never asserted in time.
"""

import os
import signal
import time

import faults
import leak
import net
from harness.common import check, run_tool, wait_until

SETTLE_S = 1.5
STEP_S = 30


def tunnel_lost(client, page, connect, singbox_pids):
    """Each fault under a connected window: "error" at once, the idle ring and "Enable VPN", the
    client ends sing-box itself, nothing direct under "connected" before it, no "connected"
    while the tunnel is gone; the next press connects again."""
    monitor = faults.KernelMonitor()
    halves = ("0.0.0.0/1", "128.0.0.0/1")
    try:
        for what, fault, undo in (
                ("the TUN link deleted (window)", lambda: run_tool("ip", "link", "del", tun_name()), None),
                ("sing-box SIGTERMed by another process (window)",
                 lambda: os.kill(singbox_pids()[0], signal.SIGTERM), None),
                # What another VPN adds: both halves of IPv4 through the uplink.
                ("0.0.0.0/1 and 128.0.0.0/1 through the uplink (window)",
                 lambda: [run_tool("ip", "route", "add", half, "via", net.CLIENT_GATEWAY) for half in halves],
                 lambda: [run_tool("ip", "route", "del", half) for half in halves])):
            connect(page)
            since = leak.now_ms()
            time.sleep(SETTLE_S)
            failures, left = faults.observe(what, client.ledger, client.statuses, monitor, since, fault)
            check(not failures, "; ".join(failures))
            check(left["state"] == "error", "%s: the status left \"connected\" as %s" % (what, left))
            ring = page.wait_state("error", STEP_S)
            check("home-status-ring--connected" not in ring["cls"].split(), "%s: the ring still says connected" % what)
            wait_until("the tray to offer Enable VPN after " + what, lambda: "Enable VPN" in client.tray_labels(),
                       STEP_S)
            wait_until("sing-box to be ended after " + what, lambda: not singbox_pids(), STEP_S)
            if undo:
                check("veth-internet" in left["detail"], "%s: the detail names no device: %s" % (what, left))
                undo()
    finally:
        monitor.close()
    connect(page)


def tun_name():
    out = run_tool("ip", "-o", "link", "show", "type", "tun").stdout
    names = [line.split(":")[1].strip() for line in out.splitlines() if ":" in line]
    check(len(names) == 1, "TUN links: %s" % names)
    return names[0]


def killed_at_connected(client, page, started, kill_client, singbox_pids):
    """The client, connected, killed: its sing-box outlives it, and the next client shows
    "connected" only after its read-back (never a direct request under it)."""
    since = leak.now_ms()
    page.wait_state("connected", STEP_S)
    (orphan,) = singbox_pids()
    kill_client(page.app)
    app, page = started(client)
    page.wait_state("connected", STEP_S)
    check(singbox_pids() == [orphan], "the next client did not adopt the runtime: %s" % singbox_pids())
    time.sleep(SETTLE_S)
    client.no_leak("the client killed at connected, and the next one", since, tunnelled_at_least=5)
    return app, page
