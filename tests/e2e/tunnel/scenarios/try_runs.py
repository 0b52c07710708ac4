"""The runs of scripts/try: the application in the tunnel rig for a person on their own
display, and the same rig walked through without one (--headless)."""

import os
import re
import time

import leak
import net
from driver import (DIRECT, SETTLE_S, STEP_S, THROUGH_NODE, choose_global_mode, connect, fetch, leftovers,
                    quit_from_tray, sign_in, wait_until)


def run(client, network_log):
    """The set-up for a person on their own display: the window waits to be used and quit."""
    print("\nThe client runs in its own network namespace against stand-ins of the provider.\n"
          "Sign in with  %s  /  %s, switch the VPN on and watch the traffic.\n"
          "The target %s answers with the source address it saw: %s through the tunnel, %s direct\n"
          "(scripts/try fetches it every few seconds).\n"
          "Quit with \"Quit App\" in the tray (on a desktop without a tray, close the window),\n"
          "or Ctrl-C here.\n"
          % (net.ACCOUNT_EMAIL, net.ACCOUNT_PASSWORD, net.TARGET_URL, net.NODE_ADDRESS, net.CLIENT_ADDRESS),
          flush=True)
    client.env.pop("TAMRI_E2E_PAGE_SCRIPT", None)
    app, _ = client.launch()
    # For the Ctrl-C in the terminal, which run.py turns into a quit.
    with open(os.path.join(client.args.work, "app.pid"), "w") as out:
        out.write(str(app.process.pid))
    was = None
    ways = {THROUGH_NODE: "through the tunnel", DIRECT: "direct", None: "unreachable"}
    while app.alive():
        now = ways.get(fetch(), "an unexpected answer")
        if now != was:
            print("the target is reached:", now, flush=True)
            was = now
        time.sleep(3)


LATENCY_FIGURE = re.compile(r"\b\d+ ms\b")


def latency_figures(page):
    """The node list's latency test ("connect" mode, through the running VPN): the figures of
    the nodes, once every node shows one."""
    page.click("the node card", cls="home-node-card")
    page.click("the latency test button", icon="fa-gauge-high")

    def measured():
        rows = [control["text"] for control in page.controls(cls="node-row")]
        figures = [LATENCY_FIGURE.search(row) for row in rows]
        return [figure.group(0) for figure in figures] if len(rows) == len(net.NODES) and all(figures) else None

    figures = wait_until("a latency figure for every node", measured, STEP_S)
    page.click("the back button", icon="fa-caret-left")
    page.ring()
    return figures


def run_headless(client, network_log):
    """scripts/try --headless: sign in, connect in the mode a new user finds chosen (Smart) with no
    request direct while the page says connected, fetch the target through a node, then in Global
    mode measure the nodes' latency, quit."""
    client.start_tray_watcher()
    client.start_leak_probe()
    app, page = client.launch()
    sign_in(page)
    since = leak.now_ms()
    connect(page)
    time.sleep(SETTLE_S)
    # "auto" starts on its first member, "direct", until its first test: that must be over
    # before the page says connected.
    client.no_leak("connect in Smart mode", since)
    # The target saw the node's address: Smart mode's "auto" group settled on a node.
    print("Connected in Smart mode; the target answered through the tunnel (it saw the node's address %s)."
          % fetch().decode().strip(), flush=True)
    # Smart mode picks the node itself and shows no node card: the node list is Global mode's.
    choose_global_mode(page)
    page.wait_state("connected", STEP_S)
    print("Latency of the nodes, measured through the tunnel:", ", ".join(latency_figures(page)), flush=True)
    quit_from_tray(client, app)
    wait_until("nothing left after the quit", lambda: not leftovers(), STEP_S)
