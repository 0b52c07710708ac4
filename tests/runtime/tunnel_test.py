#!/usr/bin/python3
"""The VPN switched on and off end to end through a real TUN tunnel, with the leak probe.

The network of the tunnel runs (tests/fixtures/tunnel/net.py): the client's, the node's and the
internet's namespaces, made and deleted here. The client namespace runs the account-service
stand-in, the download stand-in and ipc-cli under a private keyring; the node's sing-box server
offers the plan's two nodes; the target on the internet answers with the source address it saw.
The leak probe (leak.py) sends to the target all the time and files every request under the
client's status at that moment: connect, node and mode changes and the disconnect each send no
request direct while the client says "connected". Nothing is sent from the host namespace into
any of them.

    tunnel_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "tunnel"))

import leak  # noqa: E402
from cli import ClientSide, fetch_target, free_port, run_tunnel_test, statuses, target_answer  # noqa: E402
import net  # noqa: E402
import switch_cases  # noqa: E402
import tunnel_truth_cases  # noqa: E402
import tunnel_link_cases  # noqa: E402
from waits import Deadline  # noqa: E402

IPC_CLI, ACCOUNT_STUB, DOWNLOAD_STUB, WITH_KEYRING = sys.argv[1:5]
SINGBOX = os.environ.get("SINGBOX_TEST_BINARY", "")
SHIPPED_ACCOUNTS = os.path.join(FIXTURES, "account_stub", "accounts.json")
SECRET = "tunnel-test-secret"
NODE_A, NODE_B = (node["id"] for node in net.NODES)
THROUGH_NODE = net.NODE_ADDRESS + "\n"
DIRECT = net.CLIENT_ADDRESS + "\n"
# How long each case lets the prober run under the status it ends in.
SETTLE_S = 1.5
# A program of another user on the control port that answers every request with 200 and
# prints each request line it was sent.
STRANGER = """
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_any(self):
        print("request", self.requestline, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    do_GET = do_PUT = do_POST = do_any
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Answer)
print("listening", flush=True)
server.serve_forever()
"""


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=60)


pids_named = net.pids_named


def singbox_pids(ns):
    return pids_named(ns, "sing-box")


# A node of a type the renderer does not build, whose id comes before the two usable ones.
UNSUPPORTED_NODE = "tunnel-0"
# A plan without nodes, and one whose node the running sing-box does not hold.
EMPTY_PLAN_SID, OTHER_PLAN_SID = 42, 43


def tunnel_account_data():
    """The rig's account, with the plans and the node that the running configuration must not
    follow: a plan without nodes, another plan, and an unsupported node first in id order."""
    data = net.account_data(SHIPPED_ACCOUNTS)
    login = data["accounts"][0]["login"]
    plan = login["package"][0]
    plan["node"].insert(0, {"id": UNSUPPORTED_NODE, "name": "Unsupported", "country": "US", "type": "wireguard",
                            "address": net.NODE_ADDRESS, "client_port": 51820})
    empty = dict(plan, sid=EMPTY_PLAN_SID, node=[])
    other = dict(plan, sid=OTHER_PLAN_SID, node=[dict(plan["node"][1], id="tunnel-c", name="Tunnel C")])
    login["package"] = [plan, empty, other]
    return data


def login_reply_without_nodes():
    """The login reply of the rig's account after the service emptied the running plan."""
    login = json.loads(json.dumps(tunnel_account_data()["accounts"][0]["login"]))
    login["package"][0]["node"] = []
    login["result"] = "success"
    return json.dumps(login)


class TunnelTest(unittest.TestCase):
    def test_the_vpn_through_a_real_tunnel(self):
        with net.tunnel_run(self, SINGBOX, "tamri-tunnel-") as (network, work):
            prober = leak.Prober(network.client)
            try:
                self.road(network, prober, work)
            finally:
                prober.close()

    def fetch_target(self, timeout=5):
        return fetch_target(self.network, timeout)

    def free_port(self):
        return free_port(self.network)

    def wait_answer(self, expected, what, limit=10):
        self.assertEqual(expected, target_answer(self.network, expected, limit), what)

    def control(self, path, method="GET"):
        """sing-box's control API, asked from inside the client namespace."""
        result = run(*self.network.in_client(["curl", "-s", "--max-time", "3", "-X", method, "-H",
                                              f"Authorization: Bearer {SECRET}", f"http://{self.controller}{path}"]),
                     check=False)
        return result.stdout

    def selectors(self):
        proxies = json.loads(self.control("/proxies"))["proxies"]
        return {tag: proxies[tag]["now"] for tag in ("selectorMain", "selectorOther")}

    def node_carried(self, node_id):
        with open(self.network.node_log, errors="replace") as log:
            target = f"{net.TARGET_ADDRESS}:{net.TARGET_PORT}"
            return sum(1 for line in log if f"[{node_id}]" in line and target in line)

    def assert_no_leak(self, what, since, **kwargs):
        failure = self.ledger.check(what, since, **kwargs)
        self.assertIsNone(failure, failure)

    def account_control(self, account, line):
        account.stdin.write(json.dumps(line) + "\n")
        account.stdin.flush()
        return json.loads(account.stdout.readline())

    def unservable_choices(self, cli, account):
        """Choices the running sing-box cannot serve, while connected in global mode on node B:
        each is stored, answered with the configuration-changed notice, and the traffic stays
        on node B."""
        for what, patch in (("a plan without nodes", {"productSid": EMPTY_PLAN_SID, "nodeId": None}),
                            ("another plan with nodes", {"productSid": OTHER_PLAN_SID, "nodeId": "tunnel-c"})):
            since = leak.now_ms()
            reply, events = cli.call("selection:set", patch)
            self.assertTrue(reply["ok"], reply)
            self.assertIs(True, reply["data"].get("runtimeConfigChanged"), what)
            self.assertEqual([], statuses(events))
            self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors(), what)
            # The mode changes on the running plan's node, never to "direct".
            reply, _ = cli.call("selection:set", {"modeKey": "mode.split"})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors(), what)
            reply, _ = cli.call("selection:set", {"modeKey": "mode.global"})
            self.wait_answer(THROUGH_NODE, f"the target does not answer through the node after {what}")
            time.sleep(SETTLE_S)
            self.assert_no_leak(f"selection:set of {what} while connected", since, tunnelled_at_least=10)
        reply, _ = cli.call("selection:set", {"productSid": net.PLAN_SID, "nodeId": NODE_B})
        self.assertTrue(reply["ok"], reply)
        self.assertNotIn("runtimeConfigChanged", reply["data"])

        # The session refresh leaves the running plan without nodes; a settings change after it
        # switches the blocking selectors only.
        since = leak.now_ms()
        self.account_control(account, {"fault": {"action": "login", "kind": "body",
                                                  "body": login_reply_without_nodes()}})
        reply, _ = cli.call("auth:refreshSession", {"checkRuntimeConfigChange": True})
        self.assertTrue(reply["ok"], reply)
        self.assertIs(True, reply["data"]["runtimeConfigChanged"])
        reply, _ = cli.call("settings:set", {"privacyProtectionEnabled": True})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors())
        self.assertEqual("block", json.loads(self.control("/proxies"))["proxies"]["selectorPrivacy"]["now"])
        self.wait_answer(THROUGH_NODE, "the target does not answer through the node after the refresh")
        time.sleep(SETTLE_S)
        self.assert_no_leak("session refresh without nodes, then settings:set", since, tunnelled_at_least=10)
        self.account_control(account, {"clearFaults": True})
        reply, _ = cli.call("auth:refreshSession")
        self.assertTrue(reply["ok"], reply)
        reply, _ = cli.call("settings:set", {"privacyProtectionEnabled": False})
        self.assertTrue(reply["ok"], reply)

    def starts_on_their_rendered_choices(self, cli):
        """Starts in global mode, each after a session that switched to direct while connected
        (sing-box keeps that choice in its cache file): none sends a request direct under
        "connected". The first has no node stored, and the plan's smallest id is a node the
        renderer does not build: the start takes the smallest usable one and stores it."""
        reply, _ = cli.call("vpn:toggle", {"profileId": NODE_B})
        self.assertEqual("disconnected", reply["data"]["state"], reply)
        reply, _ = cli.call("selection:set", {"nodeId": None})
        self.assertTrue(reply["ok"], reply)
        since = leak.now_ms()
        reply, events = cli.call("vpn:toggle", {"profileId": "default"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("connected", reply["data"]["state"])
        announced = [e["payload"]["selection"] for e in events if e["event"] == "selection:onChange"]
        self.assertEqual([NODE_A], [selection["nodeId"] for selection in announced])
        self.assertEqual({"selectorMain": NODE_A, "selectorOther": NODE_A}, self.selectors())
        self.wait_answer(THROUGH_NODE, "the target does not answer through the default node")
        time.sleep(SETTLE_S)
        self.assert_no_leak("a start whose smallest node is unsupported", since, tunnelled_at_least=10)

        for round_number in range(8):
            reply, _ = cli.call("selection:set", {"modeKey": "mode.direct"})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual({"selectorMain": "direct", "selectorOther": "direct"}, self.selectors())
            reply, _ = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertEqual("disconnected", reply["data"]["state"], reply)
            reply, _ = cli.call("selection:set", {"modeKey": "mode.global"})
            self.assertTrue(reply["ok"], reply)
            since = leak.now_ms()
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(["connecting", "connected"], statuses(events))
            self.assertEqual({"selectorMain": NODE_A, "selectorOther": NODE_A}, self.selectors())
            time.sleep(SETTLE_S)
            self.assert_no_leak(f"start {round_number + 1} after a session in direct mode", since,
                                tunnelled_at_least=5)

    def road(self, network, prober, work):
        self.network = network
        # The client side: the account service with the plan of the two nodes, the downloads.
        side = ClientSide(network, work, (IPC_CLI, ACCOUNT_STUB, DOWNLOAD_STUB, WITH_KEYRING), tunnel_account_data(),
                          SINGBOX, SECRET)
        account, downloads = side.account, side.downloads
        self.controller = side.controller
        data_dir = side.data_dir
        self.data_dir = data_dir
        clis = side.clis
        launch_cli = side.launch

        def policy_rule_count():
            return sum(len(run("ip", "-n", network.client, family, "rule").stdout.splitlines())
                       for family in ("-4", "-6"))

        cli = launch_cli()
        # The status events of every ipc-cli that ran, in the order they were sent.
        self.ledger = leak.Ledger(prober, network.target, lambda: [s for c in clis for s in c.statuses()])

        # No login cache yet: refused, and the status never moves.
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertFalse(reply["ok"])
        self.assertEqual("AUTH_REAUTH_REQUIRED", reply["error"]["code"])
        self.assertEqual([], statuses(events))

        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        self.assertTrue(reply["ok"], reply)
        reply, _ = cli.call("selection:set", {"modeKey": "mode.global", "nodeId": NODE_A, "productSid": net.PLAN_SID})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(DIRECT, self.fetch_target(2), "the target is not reachable directly before the tunnel")

        # Connect in global mode: "connecting", then "connected", and from then on every request
        # goes through the node.
        rules_before = policy_rule_count()
        since = leak.now_ms()
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("connected", reply["data"]["state"])
        self.assertEqual(["connecting", "connected"], statuses(events))
        self.assertEqual(1, len(singbox_pids(network.client)))
        self.wait_answer(THROUGH_NODE, "the target does not answer through the node")
        self.assertGreater(self.node_carried(NODE_A), 0)
        reply, _ = cli.call("vpn:getTraffic")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual({"downloadTotalBytes", "ts", "uploadTotalBytes"}, set(reply["data"]))
        # The bytes of the requests that went through the tunnel are counted.
        self.assertGreater(reply["data"]["downloadTotalBytes"], 0)
        self.assertGreater(reply["data"]["uploadTotalBytes"], 0)
        time.sleep(SETTLE_S)
        self.assert_no_leak("connect in global mode", since, tunnelled_at_least=10)

        # Another node by "selection:set": sing-box's main selector follows, the other node
        # carries the next requests, none goes direct on the way.
        since = leak.now_ms()
        before = self.node_carried(NODE_B)
        reply, events = cli.call("selection:set", {"nodeId": NODE_B})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual([], statuses(events))
        self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors())
        deadline = Deadline(10)
        while self.node_carried(NODE_B) <= before and not deadline.passed():
            time.sleep(0.1)
        self.assertGreater(self.node_carried(NODE_B), before, "the node Tunnel B carried none of the requests")
        time.sleep(SETTLE_S)
        self.assert_no_leak("node switch by selection:set", since, tunnelled_at_least=10)

        # Global, split, global: in split mode only the region's own lists go direct, and the
        # target is on none of them.
        since = leak.now_ms()
        for mode, other in (("mode.split", "direct"), ("mode.global", NODE_B)):
            reply, events = cli.call("selection:set", {"modeKey": mode})
            self.assertTrue(reply["ok"], reply)
            self.assertEqual([], statuses(events))
            self.assertEqual({"selectorMain": NODE_B, "selectorOther": other}, self.selectors(), mode)
            self.wait_answer(THROUGH_NODE, f"the target does not answer through the node in {mode}")
            time.sleep(SETTLE_S)
        self.assert_no_leak("mode changes global, split, global", since, tunnelled_at_least=20)

        self.unservable_choices(cli, account)
        tunnel_truth_cases.what_runs(self, cli, data_dir, os.path.join(work, "logs"))
        self.starts_on_their_rendered_choices(cli)
        switch_cases.frozen_mode_switch(self, cli, NODE_A, NODE_A)
        switch_cases.frozen_node_switch(self, cli, NODE_A, NODE_B, NODE_A)
        cli = switch_cases.served_choice_crash(self, cli, launch_cli, data_dir, NODE_B, NODE_B, EMPTY_PLAN_SID,
                                               net.PLAN_SID)
        # Each ipc-cli has a keyring of its own: the new one signs in before it connects afresh.
        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        self.assertTrue(reply["ok"], reply)
        cli = tunnel_link_cases.tunnel_faults(self, cli)
        tunnel_link_cases.routing_kept(self, cli)
        tunnel_link_cases.foreign_tun_during_start(self, cli)
        tunnel_link_cases.second_client(self, cli, launch_cli, os.path.join(work, "second"), self.free_port())
        cli = tunnel_link_cases.damaged_adoption(self, cli, launch_cli)
        cli = tunnel_link_cases.clients_killed_mid_start(self, cli, launch_cli)
        cli = tunnel_link_cases.same_user_listeners(self, cli, launch_cli, STRANGER)
        tunnel_link_cases.connect(self, cli)

        # ipc-cli killed while the prober's requests flow: sing-box keeps carrying them, and the
        # next ipc-cli adopts it ("connected" at its first look); its toggle stops it below.
        since = leak.now_ms()
        (cli_pid,) = pids_named(network.client, "ipc-cli")
        os.kill(cli_pid, signal.SIGKILL)
        cli.process.wait(30)
        time.sleep(10)
        self.assertEqual(1, len(singbox_pids(network.client)), "sing-box did not outlive ipc-cli")
        cli = launch_cli()
        reply, _ = cli.call("vpn:getStatus")
        self.assertEqual("connected", reply["data"]["state"])
        self.wait_answer(THROUGH_NODE, "the adopted runtime does not carry the target")
        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        self.assertTrue(reply["ok"], reply)
        time.sleep(SETTLE_S)
        self.assert_no_leak("ipc-cli killed and started again", since, tunnelled_at_least=100)

        # Off: the requests go direct again only after "disconnected"; no sing-box and no TUN
        # link are left, and sing-box, asked to end, took its policy rules with it.
        since = leak.now_ms()
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_B})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("disconnected", reply["data"]["state"])
        self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
        self.assertEqual([], singbox_pids(network.client))
        self.assertNotIn("tun", run("ip", "-n", network.client, "-o", "link").stdout)
        self.assertEqual(DIRECT, self.fetch_target(2))
        time.sleep(SETTLE_S)
        self.assert_no_leak("disconnect", since, tunnelled_at_least=0)
        # The probe sees direct requests when there are any: those after "disconnected".
        self.assertGreater(self.ledger.span("after the disconnect", since).under("disconnected", leak.DIRECT), 10)
        self.assertEqual(rules_before, policy_rule_count())

        # Another user's program on the control port while the VPN is off, answering every
        # request: it is sent nothing (no secret), a start or toggle fails naming the port, the
        # status stays "disconnected" and every request meanwhile goes direct under it. Once it
        # is gone, the VPN connects through the node again.
        since = leak.now_ms()
        stranger = network.popen(network.client, [
            "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-u", "-c",
            STRANGER, self.controller.split(":")[1]], stdout=subprocess.PIPE, text=True)
        self.assertEqual("listening\n", stranger.stdout.readline())
        taken = f"Another program holds the sing-box control port {self.controller}"
        for channel in ("vpn:start", "vpn:toggle"):
            reply, events = cli.call(channel, {"profileId": NODE_A})
            self.assertFalse(reply["ok"], reply)
            self.assertEqual(("VPN_START_FAILED", taken), (reply["error"]["code"], reply["error"]["message"]))
            self.assertEqual([], statuses(events))
        reply, _ = cli.call("vpn:getStatus")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("disconnected", reply["data"]["state"])
        # The port is not free: the stop does not claim that nothing runs.
        reply, events = cli.call("vpn:stop")
        self.assertEqual("VPN_STOP_FAILED", reply["error"]["code"], reply)
        self.assertEqual([], statuses(events))
        self.assertEqual([], singbox_pids(network.client))
        time.sleep(SETTLE_S)
        stranger.kill()
        stranger.wait()
        self.assertEqual("", stranger.stdout.read(), "the program on the control port was sent a request")
        stranger.stdout.close()
        self.assert_no_leak("a stranger on the control port", since, tunnelled_at_least=0)
        since = leak.now_ms()
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(["connecting", "connected"], statuses(events))
        self.wait_answer(THROUGH_NODE, "the target does not answer through the node after the stranger left")
        time.sleep(SETTLE_S)
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
        self.assertEqual([], singbox_pids(network.client))
        self.assert_no_leak("connect and disconnect after the stranger left", since, tunnelled_at_least=1)

        # A sing-box that the test started itself answers the control API: it is not this
        # client's runtime, so it is never adopted, signalled or shown as "connected"; a stop
        # does not claim it stopped.
        foreign_config = os.path.join(work, "foreign.json")
        with open(foreign_config, "w") as f:
            json.dump({"log": {"level": "warn"},
                       "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": self.free_port()}],
                       "outbounds": [{"type": "direct"}],
                       "experimental": {"clash_api": {"external_controller": self.controller, "secret": SECRET}}}, f)
        foreign = network.popen(network.client, [SINGBOX, "run", "-c", foreign_config], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = Deadline(15)
        while not self.control("/version").startswith("{") and not deadline.passed():
            time.sleep(0.1)
        reply, _ = cli.call("vpn:getStatus")
        self.assertEqual("disconnected", reply["data"]["state"])
        reply, events = cli.call("vpn:start", {"profileId": NODE_A})
        self.assertFalse(reply["ok"], reply)
        self.assertEqual(("VPN_START_FAILED", taken), (reply["error"]["code"], reply["error"]["message"]))
        self.assertEqual([], statuses(events))
        reply, events = cli.call("vpn:stop")
        self.assertFalse(reply["ok"])
        self.assertEqual("VPN_STOP_FAILED", reply["error"]["code"])
        self.assertNotIn("connected", statuses(events))
        self.assertIsNone(foreign.poll(), "the stop signalled a runtime that another program started")
        foreign.kill()
        foreign.wait()
        reply, _ = cli.call("vpn:getStatus")
        self.assertEqual("disconnected", reply["data"]["state"])

        # A start whose preparation fails: no executable and no download server.
        downloads.kill()
        downloads.wait()
        for root, _, files in os.walk(os.path.join(data_dir, "sing-box")):
            if "sing-box" in files and os.path.basename(root) == "linux-x64":
                os.remove(os.path.join(root, "sing-box"))
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertFalse(reply["ok"])
        self.assertEqual("SINGBOX_BINARY_DOWNLOAD_FAILED", reply["error"]["code"], reply)
        # The clean-up stop finds nothing running before the start is shown failed.
        self.assertEqual(["connecting", "disconnected", "error|Failed to download sing-box binary"], statuses(events))
        self.assertEqual([], singbox_pids(network.client))

        self.assertEqual(0, cli.close())
        self.assertEqual([], singbox_pids(network.client))


if __name__ == "__main__":
    sys.exit(run_tunnel_test("the tunnel test", SINGBOX))
