"""sing-box killed under a connected client; the client killed while traffic flows: its
sing-box keeps carrying it, and the next client adopts it (its stop, its tray toggle, its
start at start-up), never a second sing-box; every stop leaves the policy rules as they were
before the first start; the account service slow or gone during a refresh while connected."""

import os
import signal
import time

import faults
import leak
import link_faults
import net
import switch_cases
from driver import (CONNECT_S, SETTLE_S, STEP_S, check, choose_mode, connect, disconnect, kill_client,
                    launch_signed_in, leftovers, node_log_count, policy_rules, quit_from_tray, singbox_pids, started,
                    tunnel_works, wait_until)


def carried_by_nodes(network_log):
    """Connections to the target that any node carried."""
    return sum(node_log_count(network_log, node["id"]) for node in net.NODES)


def keeps_carrying(network_log, orphan, seconds):
    """Fetches the target for `seconds` (one fetch every half second) with the client gone: every
    fetch answers and goes through the node."""
    before = carried_by_nodes(network_log)
    fetches = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(tunnel_works(), "a fetch failed %d fetches after the client's crash" % fetches)
        fetches += 1
        time.sleep(0.5)
    check(singbox_pids() == [orphan], "the runtime did not outlive its client: %s" % singbox_pids())
    carried = carried_by_nodes(network_log) - before
    check(carried >= fetches, "the node carried %d of %d fetches after the crash" % (carried, fetches))
    print("after the crash: %d fetches in %d s, all through the node" % (fetches, seconds), flush=True)


def run(client, network_log):
    client.start_tray_watcher()
    rules_before = len(policy_rules())
    client.start_leak_probe()
    app, page = launch_signed_in(client)

    # sing-box killed under the client: the page shows the error at once, no request goes
    # direct while it still says "connected" before the kill or after the status left it (the
    # gap until the client can know is printed apart), nothing is left running.
    since = leak.now_ms()
    connect(page)
    # A quick connect leaves the prober little time before the kill: the span only counts once
    # enough of its requests went through the tunnel.
    wait_until("the prober's requests through the tunnel",
               lambda: client.ledger.span("connected", since)[leak.TUNNELLED] >= 5, STEP_S)
    (pid,) = singbox_pids()
    monitor = faults.KernelMonitor()
    try:
        failures, left = faults.observe("sing-box killed under a connected client", client.ledger, client.statuses,
                                        monitor, since, lambda: os.kill(pid, signal.SIGKILL), settle_s=SETTLE_S)
    finally:
        monitor.close()
    check(not failures, "; ".join(failures))
    check(left["state"] == "error", "sing-box killed: the status left \"connected\" as %s" % left)
    page.wait_state("error", STEP_S)
    check(not tunnel_works(), "the target answers through the node with sing-box gone")
    check(not singbox_pids(), "sing-box runs again by itself: %s" % singbox_pids())
    link_faults.tunnel_lost(client, page, connect, singbox_pids)
    app, page = link_faults.killed_at_connected(client, page, started, kill_client, singbox_pids)
    disconnect(page)
    check(len(policy_rules()) == rules_before, "a stop left %d policy rules where %d were before the start" % (
        len(policy_rules()), rules_before))
    connect(page)
    switch_cases.window_frozen_mode_switch(client, page, choose_mode, connect, tunnel_works, singbox_pids)

    # The client killed while traffic flows: its sing-box keeps carrying it, the next client
    # adopts it as "connected", and its stop ends it and its routing rules.
    (orphan,) = singbox_pids()
    check(tunnel_works(), "the target does not answer before the crash")
    since = leak.now_ms()
    kill_client(app)
    keeps_carrying(network_log, orphan, 30)
    app, page = started(client)
    page.wait_state("connected", STEP_S)
    check(singbox_pids() == [orphan], "the new client changed sing-box before acting: %s" % singbox_pids())
    check(tunnel_works(), "the adopted runtime does not carry the target")
    disconnect(page)
    check(not singbox_pids(), "the orphan's stop left %s" % singbox_pids())
    check(len(policy_rules()) == rules_before, "the adopted runtime's stop left %d policy rules where %d were "
          "before the first start" % (len(policy_rules()), rules_before))
    time.sleep(SETTLE_S)
    client.no_leak("the client killed, started again and stopped", since, tunnelled_at_least=100)

    # The same crash, then the tray's toggle of the new client: it stops the adopted runtime and
    # starts nothing.
    connect(page)
    (orphan,) = singbox_pids()
    since = leak.now_ms()
    kill_client(app)
    app, page = started(client)
    page.wait_state("connected", STEP_S)
    client.tray_click("Disable VPN")
    page.wait_state("disconnected")
    wait_until("the adopted runtime to end", lambda: not singbox_pids(), STEP_S)
    time.sleep(1.0)
    check(not singbox_pids(), "the tray's toggle started a runtime: %s" % singbox_pids())
    check(not tunnel_works(), "the target answers after the toggle")
    time.sleep(SETTLE_S)
    client.no_leak("the client killed, started again and toggled off from the tray", since, tunnelled_at_least=5)

    # Again with "Auto connect" on, and this time the new client's start at start-up adopts
    # the orphan: no second sing-box.
    page.click("the settings button", icon="fa-gear")
    page.click("auto connect on", cls="settings-option", label="Auto connect on")
    page.click("the back button", icon="fa-caret-left")
    connect(page)
    (orphan,) = singbox_pids()
    since = leak.now_ms()
    kill_client(app)
    check(singbox_pids() == [orphan], "the orphan did not outlive its client: %s" % singbox_pids())
    app, page = started(client)
    page.wait_state("connected")
    time.sleep(1.0)
    check(singbox_pids() == [orphan], "a second sing-box runs beside the orphan: %s" % singbox_pids())
    check(tunnel_works(), "the adopted runtime does not carry the target")
    disconnect(page)
    check(not singbox_pids(), "the adopted orphan's stop left %s" % singbox_pids())
    time.sleep(SETTLE_S)
    client.no_leak("the client killed and started again with auto connect", since, tunnelled_at_least=5)

    connect(page)
    (pid,) = singbox_pids()

    # The account service slow, then gone, during a refresh while connected: the VPN stays up.
    def spinning():
        return any("home-refresh-icon--spinning" in c["icon"] for c in page.controls(icon="fa-rotate"))

    def refresh(slow):
        page.click("the refresh button", icon="fa-rotate")
        if slow:
            wait_until("the refresh to be under way", spinning, STEP_S)
        wait_until("the refresh to end", lambda: page.controls(icon="fa-rotate") and not spinning(), CONNECT_S)
        page.wait_state("connected", STEP_S)
        check(singbox_pids() == [pid], "the refresh changed sing-box: %s" % singbox_pids())
        check(tunnel_works(), "the tunnel went down during a failed refresh")

    client.stub.control({"fault": {"action": "*", "kind": "delay", "delayMs": 15000}})
    requests = len(client.stub.requests())
    refresh(slow=True)
    check(len(client.stub.requests()) > requests, "the refresh did not reach the account service")
    client.stub.close()
    refresh(slow=False)
    quit_from_tray(client, app)
    wait_until("nothing left after the quit", lambda: not leftovers(), STEP_S)
