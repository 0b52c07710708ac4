"""Start, connect, then quit or kill, again and again; at the end no sing-box or TUN link."""

from driver import (STEP_S, check, connect, disconnect, kill_client, launch_signed_in, leftovers, policy_rules,
                    quit_from_tray, singbox_pids, started, tunnel_works, wait_until)


def run(client, network_log):
    count = client.args.cycles
    client.start_tray_watcher()
    app, page = launch_signed_in(client)
    quit_from_tray(client, app)
    found = []
    rules = None
    for cycle in range(count):
        app, page = started(client)
        ring = page.settled("the connect button", cls="home-status-ring")
        if "home-status-ring--connected" in ring["cls"].split():
            # The sing-box of the client killed before, adopted through its runtime record;
            # stopped here so that each cycle starts afresh.
            pids = singbox_pids()
            check(len(pids) == 1, "cycle %d: not one sing-box after a restart: %s" % (cycle, pids))
            disconnect(page)
        connect(page)
        check(len(singbox_pids()) == 1, "cycle %d: not one sing-box: %s" % (cycle, singbox_pids()))
        check(tunnel_works(), "cycle %d: the target does not answer" % cycle)
        if cycle % 2 == 0:
            kill_client(app)
        else:
            quit_from_tray(client, app)
            left = leftovers()
            if left:
                found.append("cycle %d: %s" % (cycle, ", ".join(left)))
            if rules is None:
                rules = len(policy_rules())
            elif len(policy_rules()) != rules:
                found.append("cycle %d: %d policy rules where the first quit left %d" % (
                    cycle, len(policy_rules()), rules))
        print("cycle %d of %d done" % (cycle + 1, count), flush=True)
    # A last start ends what the last kill left.
    app, page = started(client)
    if "home-status-ring--connected" in page.ring()["cls"].split():
        disconnect(page)
    quit_from_tray(client, app)
    wait_until("nothing left at the end", lambda: not leftovers(), STEP_S)
    print("cycles run: %d; quits that left something behind: %d" % (count, len(found)))
    for line in found:
        print("  " + line)
    check(not found, "%d quits left something behind" % len(found))
