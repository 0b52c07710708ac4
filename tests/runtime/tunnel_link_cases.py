"""The tunnel's own faults in the ipc-cli rig session (tunnel_test.py): the TUN link, its routes
and rules taken away by another program, sing-box signalled by another process, the client
killed at each stage of a start, and a same-user listener on the control port. Each function
takes the running TunnelTest (its network, ledger and helpers) and the ipc-cli it drives, and
gives back the ipc-cli that is current when it ends.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures", "tunnel"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))

import faults  # noqa: E402
import leak  # noqa: E402
import net  # noqa: E402
from waits import Deadline, wait_until  # noqa: E402

NODE_A = net.NODES[0]["id"]
SETTLE_S = 1.5
# The client's own TUN link name and route table.
TUN_NAME = "tamri0"
TABLE = 2380
UPLINK = "veth-internet"
BYPASSED = "Traffic to 4.5.6.7 goes through %s, outside sing-box TUN interface %s" % (UPLINK, TUN_NAME)
STEP_S = 30


def ip(test, *args, check=True):
    return subprocess.run(["ip", "-n", test.network.client] + list(args), check=check, capture_output=True,
                          text=True, timeout=30)


def tun_name(test):
    names = [line.split(":")[1].strip() for line in ip(test, "-o", "link", "show", "type", "tun").stdout.splitlines()]
    test.assertEqual(1, len(names), "TUN links: %s" % names)
    return names[0]


def singbox_pids(test):
    return net.pids_named(test.network.client, "sing-box")


def states(events):
    return [e["payload"]["state"] + ("|" + e["payload"]["detail"] if e["payload"]["detail"] else "")
            for e in events if e["event"] == "vpn:onStatus"]


def connect(test, cli):
    """Connected, by a press unless it is already; a press after an error starts afresh."""
    reply, _ = cli.call("vpn:getStatus")
    if reply["data"]["state"] != "connected":
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        test.assertTrue(reply["ok"], reply)
        test.assertEqual(["connecting", "connected"], states(events))
    test.wait_answer(net.NODE_ADDRESS + "\n", "the target does not answer through the node after a connect")


def delete_rules_into_tunnel(test):
    """Every IPv4 rule that leads into the tunnel's table, one delete a rule."""
    for _ in range(20):
        prefs = [line.split(":")[0] for line in ip(test, "-4", "rule").stdout.splitlines()
                 if "lookup %d" % TABLE in line]
        if not prefs:
            return
        # The client may end sing-box after any of these deletes, and sing-box then removes the
        # rest itself: a rule gone between the listing and its delete is no failure.
        ip(test, "-4", "rule", "del", "pref", prefs[0], "table", str(TABLE), check=False)
    test.fail("the rules into the tunnel's table do not go")


def tunnel_faults(test, cli):
    """The tunnel taken away, or routed around, while connected: the status leaves "connected"
    as "error" (never through the disconnecting status) with what happened, does not come back,
    the client ends sing-box itself, and a press starts afresh."""
    monitor = faults.KernelMonitor(test.network.client)
    lost = "sing-box TUN interface %s was lost" % TUN_NAME
    gaps = []
    halves = ("0.0.0.0/1", "128.0.0.0/1")
    try:
        cases = (
            ("the TUN link deleted", lambda name: ip(test, "link", "del", name), lost, None),
            ("the TUN link set down", lambda name: ip(test, "link", "set", name, "down"), lost, None),
            # Its link goes a moment before its exit is reported: the exit says what happened.
            ("sing-box SIGKILLed by another process", lambda _: os.kill(singbox_pids(test)[0], signal.SIGKILL),
             "sing-box exited with code=None", None),
            ("sing-box SIGTERMed by another process", lambda _: os.kill(singbox_pids(test)[0], signal.SIGTERM),
             None, None),
            ("sing-box SIGINTed by another process", lambda _: os.kill(singbox_pids(test)[0], signal.SIGINT),
             None, None),
            ("sing-box SIGHUPed by another process", lambda _: os.kill(singbox_pids(test)[0], signal.SIGHUP),
             None, None),
            ("the tunnel's default route removed", lambda _: ip(test, "route", "del", "default", "table", str(TABLE)),
             None, None),
            # Every rule into its table gone, traffic takes the main table's default.
            ("the IPv4 policy rules into the tunnel removed", lambda _: delete_rules_into_tunnel(test), BYPASSED,
             None),
            # What another VPN adds: routes that win over the tunnel's without touching it.
            ("0.0.0.0/1 and 128.0.0.0/1 through the uplink",
             lambda _: [ip(test, "route", "add", half, "via", net.CLIENT_GATEWAY) for half in halves], BYPASSED,
             lambda: [ip(test, "route", "del", half) for half in halves]),
            ("a rule before the tunnel's into the main table",
             lambda _: ip(test, "rule", "add", "pref", "100", "lookup", "main"), BYPASSED,
             lambda: ip(test, "rule", "del", "pref", "100")),
            # Rules keyed on what a packet carries: all TCP, and the port the prober asks.
            ("a rule before the tunnel's for TCP into the main table",
             lambda _: ip(test, "rule", "add", "pref", "100", "ipproto", "tcp", "lookup", "main"), BYPASSED,
             lambda: ip(test, "rule", "del", "pref", "100")),
            ("a rule before the tunnel's for port %d into the main table" % net.TARGET_PORT,
             lambda _: ip(test, "rule", "add", "pref", "100", "dport", str(net.TARGET_PORT), "lookup", "main"),
             BYPASSED, lambda: ip(test, "rule", "del", "pref", "100")),
        )
        for what, fault, detail, undo in cases:
            connect(test, cli)
            name = tun_name(test)
            test.assertEqual(TUN_NAME, name)
            since = leak.now_ms()
            time.sleep(SETTLE_S)
            failures, left = faults.observe(what, test.ledger, test.ledger.statuses, monitor, since,
                                            lambda: fault(name), gaps=gaps)
            test.assertEqual([], failures)
            test.assertEqual("error", left["state"], what)
            if detail:
                test.assertEqual(detail, left["detail"], what)
            wait_until("sing-box to be ended after " + what, lambda: not singbox_pids(test), STEP_S)
            shown = [leak.status_name(s) for s in test.ledger.statuses() if s["ts"] >= since]
            test.assertNotIn("disconnecting", shown, what)
            reply, _ = cli.call("vpn:getStatus")
            test.assertEqual("error", reply["data"]["state"], what)
            if undo:
                # Still there, the same routing fails the next start before "connected".
                reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
                test.assertFalse(reply["ok"], what)
                test.assertEqual(detail, reply["error"]["message"], what)
                test.assertNotIn("connected", states(events), what)
                test.assertEqual([], singbox_pids(test), what)
                undo()
    finally:
        monitor.close()
    # A figure, not an assertion: the time from the kernel's change to the status.
    print("the status left \"connected\" a median %.1f ms after the kernel's change (%s)"
          % (statistics.median(gaps), ", ".join("%.0f" % g for g in gaps)), flush=True)
    connect(test, cli)
    return cli


def recorded_tun(test):
    with open(os.path.join(test.data_dir, "sing-box", "runtime-process.json")) as record:
        return json.load(record).get("tunName")


def foreign_tun_during_start(test, cli):
    """Another program's TUN link that comes up while sing-box starts is not taken for the
    tunnel's: the record names sing-box's own, and the other link's end is no loss."""
    reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
    test.assertEqual("disconnected", reply["data"]["state"], reply)

    def bring_up():
        deadline = Deadline(STEP_S)
        while not singbox_pids(test) and not deadline.passed():
            time.sleep(0.002)
        ip(test, "tuntap", "add", "dev", "zz0", "mode", "tun")
        ip(test, "link", "set", "zz0", "up")

    other = threading.Thread(target=bring_up)
    other.start()
    since = leak.now_ms()
    reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
    other.join()
    test.assertTrue(reply["ok"], reply)
    test.assertEqual(["connecting", "connected"], states(events))
    test.assertEqual(TUN_NAME, recorded_tun(test))
    ip(test, "link", "del", "zz0")
    time.sleep(SETTLE_S)
    reply, _ = cli.call("vpn:getStatus")
    test.assertEqual("connected", reply["data"]["state"])
    test.wait_answer(net.NODE_ADDRESS + "\n", "the target does not answer through the node beside another TUN")
    test.assert_no_leak("another TUN link during the start", since, tunnelled_at_least=5)


def second_client(test, cli, launch_cli, folder, control_port):
    """A second client on a data folder and control port of its own, while the first is
    connected: its start fails as another VPN's and touches nothing of the first's tunnel."""
    since = leak.now_ms()
    rules = ip(test, "rule").stdout
    second = launch_cli(folder, "127.0.0.1:%d" % control_port)
    reply, _ = second.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
    test.assertTrue(reply["ok"], reply)
    reply, events = second.call("vpn:start", {"profileId": NODE_A})
    test.assertFalse(reply["ok"], reply)
    test.assertEqual(("VPN_TUNNEL_IN_USE", "Another VPN is running: the link %s exists" % TUN_NAME),
                     (reply["error"]["code"], reply["error"]["message"]))
    test.assertNotIn("connected", states(events))
    test.assertEqual(0, second.close())
    test.assertEqual(1, len(singbox_pids(test)))
    test.assertEqual(rules, ip(test, "rule").stdout)
    reply, _ = cli.call("vpn:getStatus")
    test.assertEqual("connected", reply["data"]["state"])
    test.wait_answer(net.NODE_ADDRESS + "\n", "the first client's tunnel does not carry the target")
    time.sleep(SETTLE_S)
    test.assert_no_leak("a second client's start beside a connected one", since, tunnelled_at_least=5)


def damaged_adoption(test, cli, launch_cli):
    """The client killed while connected, then the tunnel's routing damaged while no client
    watches: the next client never shows it "connected"; its first status is "error" with what
    it found, and it ends that sing-box."""
    def delete_rules():
        for line in ip(test, "rule").stdout.splitlines():
            pref = line.split(":")[0]
            if "lookup %d" % TABLE in line:
                ip(test, "rule", "del", "pref", pref)

    for what, damage in (("the tunnel's table flushed", lambda: ip(test, "route", "flush", "table", str(TABLE))),
                         ("the rules into the tunnel's table deleted", delete_rules)):
        connect(test, cli)
        _kill(test, cli)
        damage()
        cli = launch_cli()
        reply, events = cli.call("vpn:getStatus")
        # Until the next client answers, the killed one's last word ("connected") stands in the
        # ledger though no client watches: requests are filed from its answer on.
        since = leak.now_ms()
        test.assertEqual("error", reply["data"]["state"], what)
        test.assertIn(TUN_NAME, reply["data"]["detail"], what)
        test.assertNotIn("connected", states(events), what)
        wait_until("sing-box to be ended after " + what, lambda: not singbox_pids(test), STEP_S)
        time.sleep(SETTLE_S)
        test.assert_no_leak("an adoption after " + what, since, tunnelled_at_least=0)
        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        test.assertTrue(reply["ok"], reply)
    connect(test, cli)
    return cli


def _send(cli, channel, payload):
    cli.process.stdin.write(json.dumps({"request": {"channel": channel, "payload": payload}}) + "\n")
    cli.process.stdin.flush()


def _kill(test, cli):
    (pid,) = [p for p in subprocess.run(["ip", "netns", "pids", test.network.client], capture_output=True,
                                        text=True).stdout.split() if _comm(p) == "ipc-cli"]
    os.kill(int(pid), signal.SIGKILL)
    cli.process.wait(30)


def _comm(pid):
    try:
        with open("/proc/%s/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return ""


def clients_killed_mid_start(test, cli, launch_cli):
    """The client SIGKILLed while "connecting" (sing-box just spawned), while it reads the
    selectors back (the control API answers), and at "connected": sing-box outlives it, and the
    next client never shows "connected" for it before a read-back; its toggle stops it, or its
    start adopts it with the read-back. No request goes direct under "connected" meanwhile."""
    reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
    test.assertEqual("disconnected", reply["data"]["state"], reply)
    since = leak.now_ms()

    def cli_statuses():
        return [leak.status_name(s) for s in cli.statuses() if s["ts"] >= since]

    def recorded():
        """The runtime record as the start wrote it so far: {} before the spawn."""
        try:
            with open(os.path.join(test.data_dir, "sing-box", "runtime-process.json")) as record:
                return json.load(record)
        except (OSError, ValueError):
            return {}

    # sing-box spawned and recorded, its TUN link not yet (the next client's first status sync
    # ends it before it answers); its TUN link recorded, so its selectors are being read back;
    # "connected".
    moments = (
        ("connecting", lambda: "connecting" in cli_statuses() and "pid" in recorded() and "tunIndex" not in recorded(),
         "ended"),
        ("the read-back", lambda: "tunIndex" in recorded() and "connected" not in cli_statuses(), "start"),
        ("connected", lambda: "connected" in cli_statuses(), "toggle"),
    )
    for moment, reached, then in moments:
        since = leak.now_ms()
        _send(cli, "vpn:toggle", {"profileId": NODE_A})
        # The read-back takes some tens of milliseconds: looked for often.
        wait_until("the start to reach " + moment, reached, STEP_S, poll_s=0.002)
        shown = cli_statuses()
        _kill(test, cli)
        orphans = singbox_pids(test)
        print("client killed at %s, its statuses %s" % (moment, shown), flush=True)
        test.assertEqual(1, len(orphans), "sing-box did not outlive the client killed at " + moment)
        time.sleep(SETTLE_S)
        cli = launch_cli()
        reply, events = cli.call("vpn:getStatus")
        test.assertTrue(reply["ok"], reply)
        print("client killed at %s: the next client's first status is %s" % (moment, reply["data"]["state"]),
              flush=True)
        if then == "ended":
            test.assertEqual("disconnected", reply["data"]["state"], moment)
            test.assertEqual([], singbox_pids(test), "the status sync answered before it ended sing-box")
        # Requests go on under whatever the next client shows; a request sent in the last
        # second before its stop may still be on its way (a SYN that sing-box has not answered
        # yet is sent again after the stop, directly): that second belongs to the stop.
        time.sleep(SETTLE_S)
        pressed = leak.now_ms()
        test.assert_no_leak("the client killed at %s, until the next client's %s" % (moment, then), since,
                            until=pressed - 1000, tunnelled_at_least=0)
        if then == "ended":
            pass
        elif then == "toggle":
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            test.assertTrue(reply["ok"], reply)
            test.assertEqual("disconnected", reply["data"]["state"], moment)
            test.assertEqual([], singbox_pids(test), "the toggle left sing-box running after " + moment)
        else:
            reply, events = cli.call("vpn:start", {"profileId": NODE_A})
            test.assertTrue(reply["ok"], reply)
            test.assertEqual("connected", reply["data"]["state"], moment)
            test.assertEqual(orphans, singbox_pids(test), "the start did not adopt the runtime left at " + moment)
            test.wait_answer(net.NODE_ADDRESS + "\n", "the adopted runtime does not carry the target")
        time.sleep(SETTLE_S)
        test.assert_no_leak("the client killed at %s, the next client's %s" % (moment, then), pressed,
                            tunnelled_at_least=0)
        if then == "start":
            reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
            test.assertEqual("disconnected", reply["data"]["state"], reply)
        # Each ipc-cli has a keyring of its own: the next start needs the password again.
        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        test.assertTrue(reply["ok"], reply)
    return cli


def same_user_listeners(test, cli, launch_cli, listener_script):
    """A listener of the client's own user on the control port: while no record exists, and
    during a stop right after the record of a dead sing-box was removed. It is sent nothing (no
    secret); the stop fails with "VPN_STOP_FAILED", the start names the port."""
    port = test.controller.split(":")[1]

    def listener():
        process = test.network.popen(test.network.client, ["/usr/bin/python3", "-u", "-c", listener_script, port],
                                     stdout=subprocess.PIPE, text=True)
        test.assertEqual("listening\n", process.stdout.readline())
        return process

    def received(process):
        process.kill()
        process.wait()
        text = process.stdout.read()
        process.stdout.close()
        return text

    taken = "Another program holds the sing-box control port %s" % test.controller
    stranger = listener()
    for channel, code in (("vpn:stop", "VPN_STOP_FAILED"), ("vpn:start", "VPN_START_FAILED")):
        reply, events = cli.call(channel, {"profileId": NODE_A})
        test.assertFalse(reply["ok"], reply)
        test.assertEqual(code, reply["error"]["code"], channel)
        if channel == "vpn:start":
            test.assertEqual(taken, reply["error"]["message"])
        test.assertNotIn("connected", states(events))
    reply, _ = cli.call("vpn:getStatus")
    test.assertNotEqual("connected", reply["data"]["state"])
    test.assertEqual("", received(stranger), "a same-user listener without a record was sent a request")

    # A record that names a dead sing-box: the client that wrote it and its sing-box both killed.
    connect(test, cli)
    _kill(test, cli)
    for pid in singbox_pids(test):
        os.kill(pid, signal.SIGKILL)
    wait_until("sing-box to end", lambda: not singbox_pids(test), STEP_S)
    stranger = listener()
    cli = launch_cli()
    reply, events = cli.call("vpn:stop")
    test.assertFalse(reply["ok"], reply)
    test.assertEqual("VPN_STOP_FAILED", reply["error"]["code"])
    test.assertNotIn("connected", states(events))
    test.assertEqual("", received(stranger), "a same-user listener was sent a request during the stop")
    reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
    test.assertTrue(reply["ok"], reply)
    return cli


def _lan_target(test):
    """A web server on the LAN (the uplink's gateway, in the internet's namespace) and a TCP
    request to it from the client: true when it answers."""
    port = test.free_port()
    test.network.spawn("lan-target", test.network.internet,
                       ["/usr/bin/python3", net.TARGET_SCRIPT, net.CLIENT_GATEWAY, str(port),
                        os.path.join(test.network.root, "lan-requests.log"),
                        os.path.join(test.network.root, "target-blob")])
    net.wait_for("the LAN's server", lambda: net.listening(test.network.internet, net.CLIENT_GATEWAY, port), 20)

    def answers():
        result = subprocess.run(test.network.in_client(["curl", "-s", "--max-time", "5",
                                                        "http://%s:%d/lan" % (net.CLIENT_GATEWAY, port)]),
                                capture_output=True, text=True, timeout=35)
        return result.returncode == 0 and result.stdout == net.CLIENT_ADDRESS + "\n"
    return answers


# wg-quick's full tunnel, on a TUN link where the kernel has no WireGuard, and its teardown: the
# loop deletes "table main suppress_prefixlength 0" while any such rule is shown, and the
# kernel's delete ignores "not" and "dport", so it takes sing-box's exception rules first.
WG_TABLE = "51820"


def _wg_quick_up(test):
    ip(test, "tuntap", "add", "dev", "wg0", "mode", "tun")
    ip(test, "link", "set", "wg0", "up")
    for family, default in (("-4", "0.0.0.0/0"), ("-6", "::/0")):
        ip(test, family, "route", "add", default, "dev", "wg0", "table", WG_TABLE)
        ip(test, family, "rule", "add", "not", "fwmark", WG_TABLE, "table", WG_TABLE)
        ip(test, family, "rule", "add", "table", "main", "suppress_prefixlength", "0")


def _wg_quick_down(test):
    for family in ("-4", "-6"):
        for shown, delete in (("lookup " + WG_TABLE, ["table", WG_TABLE]),
                              ("from all lookup main suppress_prefixlength 0",
                               ["table", "main", "suppress_prefixlength", "0"])):
            for _ in range(20):
                if shown not in ip(test, family, "rule", "show").stdout:
                    break
                ip(test, family, "rule", "delete", *delete)
    ip(test, "link", "delete", "dev", "wg0")


def routing_kept(test, cli):
    """What other programs do to the routing that leaves the tunnel carrying all traffic: the
    status stays "connected" with the same sing-box, and nothing goes direct. Another VPN's
    teardown that takes sing-box's exception rules for the LAN (the LAN then goes through
    sing-box, and still answers), and a LAN in public address space that holds a probe
    address, there before the start and added while connected."""
    lan_answers = _lan_target(test)
    exception = "lookup main suppress_prefixlength 0"

    def kept(what, since, connected_since=None):
        time.sleep(SETTLE_S)
        reply, _ = cli.call("vpn:getStatus")
        test.assertEqual("connected", reply["data"]["state"], what)
        shown = [leak.status_name(s) for s in test.ledger.statuses() if s["ts"] > (connected_since or since)]
        test.assertEqual([], [s for s in shown if s != "connected"], what)
        test.wait_answer(net.NODE_ADDRESS + "\n", "the target does not answer through the node after " + what)
        test.assert_no_leak(what, since, tunnelled_at_least=5)

    # wg-quick up before the connect: its rules come after sing-box's, which win.
    reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
    test.assertEqual("disconnected", reply["data"]["state"], reply)
    _wg_quick_up(test)
    connect(test, cli)
    (pid,) = singbox_pids(test)
    since = leak.now_ms()
    time.sleep(SETTLE_S)
    _wg_quick_down(test)
    for family in ("-4", "-6"):
        test.assertNotIn("not from all dport 53 " + exception, ip(test, family, "rule").stdout,
                         "the teardown left sing-box's %s exception rule" % family)
    kept("wg-quick's teardown took the exception rules", since)
    test.assertEqual([pid], singbox_pids(test))
    test.assertTrue(lan_answers(), "the LAN does not answer a TCP request without the exception rules")

    # The LAN in public space: added while connected, then there at the next start.
    lan = "130.140.150.1/24"
    since = leak.now_ms()
    ip(test, "addr", "add", lan, "dev", UPLINK)
    try:
        kept("a LAN of %s added while connected" % lan, since)
        test.assertEqual([pid], singbox_pids(test))
        reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
        test.assertEqual("disconnected", reply["data"]["state"], reply)
        since = leak.now_ms()
        connect(test, cli)
        kept("a start beside a LAN of %s" % lan, since, connected_since=leak.now_ms())
        test.assertTrue(lan_answers(), "the LAN does not answer a TCP request through the tunnel")
    finally:
        ip(test, "addr", "del", lan, "dev", UPLINK)
