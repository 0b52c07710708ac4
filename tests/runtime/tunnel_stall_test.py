#!/usr/bin/python3
"""What the client says while sing-box stalls, and starts that fit the machine, through a real TUN
tunnel with the leak probe.

- A switch from Global to Direct while sing-box is stopped (SIGSTOP) for longer than a request's
  own limit: the request is held open until sing-box takes it, and the reply, sing-box's
  selectors and the record of the served choice (config-choices.json) all say Direct.
- sing-box stopped for longer than the monitor's bound: "error" with "sing-box does not answer",
  by event and by "vpn:getStatus", with sing-box left running (its rules keep the traffic in:
  nothing goes direct); once it runs again, "connected" after its selectors are read back, and
  traffic goes through the node.
- A machine loaded with busy loops several times its cores for longer than the bound: no false
  alarm, the status stays "connected".
- A start that sing-box refuses carries sing-box's own reason, in its reply and in the log.
- IPv6 switched off in the client's namespace: the start works on a template with IPv6 addresses
  and on one without.

    tunnel_stall_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import glob
import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TUNNEL_FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures", "tunnel")
sys.path.insert(0, TUNNEL_FIXTURES)
sys.path.insert(0, HERE)

import leak  # noqa: E402
import net  # noqa: E402
import switch_cases  # noqa: E402
from cli import (PROGRAMS, SHIPPED_ACCOUNTS, SINGBOX, ClientSide, fetch_target, run_tunnel_test,  # noqa: E402
                 statuses, target_answer)
from tunnel_truth_cases import DEFAULT_REGION, InstalledTemplate  # noqa: E402
from waits import Deadline  # noqa: E402

SECRET = "tunnel-stall-secret"
NODE_A = net.NODES[0]["id"]
THROUGH_NODE = net.NODE_ADDRESS + "\n"
GLOBAL = {"selectorMain": NODE_A, "selectorOther": NODE_A}
DIRECT = {"selectorMain": "direct", "selectorOther": "direct"}
# Longer than a request's own limit (2.5 s), shorter than the monitor's bound.
STALL_S = 5.0
# Longer than the monitor's bound (10 s) and its question's period together.
FREEZE_S = 18.0
UNANSWERED = "error|sing-box does not answer"
SETTLE_S = 1.5
# Busy loops per core, and how long they run: beyond the monitor's bound and two questions more.
LOAD_PER_CORE = 4
LOAD_S = 16


def singbox_pids(network):
    return net.pids_named(network.client, "sing-box")


def with_refused_inbound(document):
    # A loopback inbound passes the template's allow-list; its port is one sing-box cannot decode.
    document.setdefault("inbounds", []).append(
        {"type": "mixed", "tag": "refused", "listen": "127.0.0.1", "listen_port": 99999})


def without_ipv6_addresses(document):
    for inbound in document.get("inbounds", []):
        if inbound.get("type") == "tun" and isinstance(inbound.get("address"), list):
            inbound["address"] = [a for a in inbound["address"] if ":" not in a]


class StallTest(unittest.TestCase):
    def test_stalls_refusals_and_ipv6_off(self):
        with net.tunnel_run(self, SINGBOX, "tamri-tunnel-stall-") as (network, work):
            self.network = network
            prober = leak.Prober(network.client)
            try:
                side = ClientSide(network, work, PROGRAMS, net.account_data(SHIPPED_ACCOUNTS), SINGBOX, SECRET)
                self.controller = side.controller
                self.data_dir = side.data_dir
                self.log_dir = os.path.join(work, "logs")
                cli = side.launch()
                self.ledger = leak.Ledger(prober, network.target, lambda: [s for c in side.clis for s in c.statuses()])
                self.call_ok(cli, "auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
                self.call_ok(cli, "selection:set", {"modeKey": "mode.global", "nodeId": NODE_A,
                                                    "productSid": net.PLAN_SID})
                self.connect(cli)
                with self.subTest("a stall during a switch"):
                    self.stall_during_switch(cli)
                with self.subTest("a loaded machine"):
                    self.loaded_machine(cli)
                with self.subTest("a frozen sing-box"):
                    self.frozen_singbox(cli)
                with self.subTest("a start that sing-box refuses"):
                    self.refused_start(cli)
                # Last: addresses of a link whose IPv6 went off do not come back with it.
                with self.subTest("IPv6 switched off"):
                    self.ipv6_off(cli)
                self.assertEqual(0, cli.close())
            finally:
                prober.close()

    # Helpers.

    def call_ok(self, cli, channel, payload=None):
        reply, events = cli.call(channel, payload)
        self.assertTrue(reply["ok"], reply)
        return reply, events

    def connect(self, cli):
        reply, events = self.call_ok(cli, "vpn:toggle", {"profileId": NODE_A})
        self.assertEqual(["connecting", "connected"], statuses(events))

    def disconnect(self, cli):
        reply, _ = self.call_ok(cli, "vpn:toggle", {"profileId": NODE_A})
        self.assertEqual("disconnected", reply["data"]["state"], reply)

    def control(self, path):
        result = subprocess.run(self.network.in_client(
            ["curl", "-s", "--max-time", "3", "-H", f"Authorization: Bearer {SECRET}",
             f"http://{self.controller}{path}"]), capture_output=True, text=True, timeout=60)
        return result.stdout

    def selectors(self):
        proxies = json.loads(self.control("/proxies"))["proxies"]
        return {tag: proxies[tag]["now"] for tag in ("selectorMain", "selectorOther")}

    def fetch_target(self, timeout=5):
        return fetch_target(self.network, timeout)

    def wait_answer(self, expected, what, limit=10):
        self.assertEqual(expected, target_answer(self.network, expected, limit), what)

    def assert_no_leak(self, what, since, until=None, tunnelled_at_least=1):
        failure = self.ledger.check(what, since, until, tunnelled_at_least=tunnelled_at_least)
        self.assertIsNone(failure, failure)

    def recorded_mode(self):
        return switch_cases.running_choices(self.data_dir)["mode"]

    def logged(self):
        text = ""
        for path in glob.glob(os.path.join(self.log_dir, "*")):
            with open(path, errors="replace") as log:
                text += log.read()
        return text

    def wait_status(self, cli, text, limit):
        """Waits for the status event `text` ("state|detail") and gives its time (ms)."""
        deadline = Deadline(limit)
        while not deadline.passed():
            for status in cli.statuses():
                if switch_cases.status_texts([status]) == [text]:
                    return status["ts"]
            time.sleep(0.1)
        self.fail(f"no status {text} within {limit} s: {switch_cases.status_texts(cli.statuses())}")

    # Cases.

    def stall_during_switch(self, cli):
        """Global to Direct while sing-box is stopped beyond a request's own limit: the request
        is kept open, and once sing-box runs again the reply, the selectors and the record all
        say what sing-box serves. Nothing goes direct under "connected" while Global runs."""
        self.assertEqual(GLOBAL, self.selectors())
        since = leak.now_ms()
        time.sleep(SETTLE_S)
        (pid,) = singbox_pids(self.network)
        frozen = switch_cases.Freeze(pid, STALL_S)
        reply, events = cli.call("selection:set", {"modeKey": "mode.direct"})
        answered_ms = leak.now_ms()
        frozen.end()
        self.assertTrue(reply["ok"], reply)
        print(f"switch to direct in a stall of {STALL_S:.0f} s: answered {answered_ms - frozen.at_ms:.0f} ms after "
              "the stall began", flush=True)
        self.assertNotIn("runtimeConfigChanged", reply["data"], "the switch said not applied")
        self.assertEqual([], statuses(events))
        self.assertEqual(DIRECT, self.selectors())
        self.assertEqual("mode.direct", self.recorded_mode())
        self.assert_no_leak("global mode up to the stall", since, frozen.at_ms, tunnelled_at_least=5)
        # Back to Global, without a stall: through the node again, nothing direct.
        self.call_ok(cli, "selection:set", {"modeKey": "mode.global"})
        since = leak.now_ms()
        self.assertEqual(GLOBAL, self.selectors())
        self.assertEqual("mode.global", self.recorded_mode())
        self.wait_answer(THROUGH_NODE, "the target does not answer through the node after the stall")
        time.sleep(SETTLE_S)
        self.assert_no_leak("global mode after the stalled switch", since, tunnelled_at_least=5)

    def loaded_machine(self, cli):
        """Busy loops, several per core, for longer than the monitor's bound: sing-box answers
        late but answers, and the status stays "connected"."""
        before = len(cli.statuses())
        since = leak.now_ms()
        loops = LOAD_PER_CORE * os.cpu_count()
        load = self.network.popen(self.network.client, [
            "/bin/sh", "-c", f"for i in $(seq {loops}); do timeout {LOAD_S} sh -c 'while :; do :; done' & done; wait"])
        try:
            load.wait(LOAD_S + 30)
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
        print(f"a loaded machine: {loops} busy loops for {LOAD_S} s", flush=True)
        self.assertEqual([], switch_cases.status_texts(cli.statuses()[before:]), "a false alarm under load")
        reply, _ = self.call_ok(cli, "vpn:getStatus")
        self.assertEqual("connected", reply["data"]["state"])
        self.assert_no_leak("a loaded machine", since, tunnelled_at_least=1)

    def frozen_singbox(self, cli):
        """sing-box stopped beyond the monitor's bound: "error" with "sing-box does not answer",
        by event and by "vpn:getStatus", sing-box left running and nothing direct; then
        "connected" again once it runs and its selectors are read back."""
        since = leak.now_ms()
        (pid,) = singbox_pids(self.network)
        frozen = switch_cases.Freeze(pid, FREEZE_S)
        seen_ms = self.wait_status(cli, UNANSWERED, FREEZE_S)
        print(f"a frozen sing-box: \"error\" {seen_ms - frozen.at_ms:.0f} ms after the freeze", flush=True)
        reply, _ = self.call_ok(cli, "vpn:getStatus")
        self.assertEqual(("error", "sing-box does not answer"), (reply["data"]["state"], reply["data"]["detail"]))
        self.assertEqual([pid], singbox_pids(self.network), "sing-box was ended")
        frozen.end()
        thawed_ms = leak.now_ms()
        connected_ms = self.wait_status_after(cli, "connected", thawed_ms, 15)
        print(f"a frozen sing-box: \"connected\" {connected_ms - thawed_ms:.0f} ms after it runs again", flush=True)
        reply, _ = self.call_ok(cli, "vpn:getStatus")
        self.assertEqual("connected", reply["data"]["state"])
        span = self.ledger.span("a frozen sing-box", since, thawed_ms)
        print(span.summary(), flush=True)
        self.assertEqual(0, span[leak.DIRECT] + span[leak.DIRECT_WHILE_CONNECTED], span.summary())
        self.assertEqual(GLOBAL, self.selectors())
        self.wait_answer(THROUGH_NODE, "the target does not answer through the node after the freeze")
        time.sleep(SETTLE_S)
        self.assert_no_leak("a frozen sing-box and after", since, tunnelled_at_least=5)

    def wait_status_after(self, cli, state, after_ms, limit):
        deadline = Deadline(limit)
        while not deadline.passed():
            later = [s for s in cli.statuses() if s["ts"] >= after_ms and s["state"] == state]
            if later:
                return later[0]["ts"]
            time.sleep(0.1)
        self.fail(f"no status {state} within {limit} s: {switch_cases.status_texts(cli.statuses())}")

    def refused_start(self, cli):
        """A configuration that sing-box refuses: the start fails with sing-box's own reason in
        its details and in the log, with no credential of the node in it."""
        self.disconnect(cli)
        since = leak.now_ms()
        with InstalledTemplate(self.data_dir, DEFAULT_REGION, with_refused_inbound):
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertFalse(reply["ok"], reply)
        self.assertEqual("VPN_START_FAILED", reply["error"]["code"], reply)
        reason = reply["error"]["details"].get("reason", "")
        self.assertTrue(reason.startswith(("FATAL ", "ERROR ")), reply)
        self.assertIn("99999", reason)
        for credential in (net.PLAN_UUID, net.ACCOUNT_PASSWORD, SECRET):
            self.assertNotIn(credential, json.dumps(reply))
        self.assertNotIn("connected", statuses(events))
        self.assertEqual([], singbox_pids(self.network))
        self.assertIn("[vpn] Start failed: ", self.logged())
        self.assertIn(json.dumps(reason)[1:-1], self.logged())
        self.assert_no_leak("a refused start", since, tunnelled_at_least=0)
        self.connect(cli)

    def ipv6_off(self, cli):
        """IPv6 switched off in the client's namespace, as a common tip against IPv6 leaks has
        it: the start works on the template with IPv6 addresses and on one without, and traffic
        goes through the node."""
        self.disconnect(cli)
        net.run("ip", "netns", "exec", self.network.client, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                "net.ipv6.conf.default.disable_ipv6=1")
        for what, change in (("with IPv6 addresses", lambda document: None),
                             ("without IPv6 addresses", without_ipv6_addresses)):
            since = leak.now_ms()
            with InstalledTemplate(self.data_dir, DEFAULT_REGION, change):
                reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertTrue(reply["ok"], f"{what}: {reply}")
            self.assertEqual(["connecting", "connected"], statuses(events), what)
            self.wait_answer(THROUGH_NODE, f"the target does not answer through the node {what}")
            time.sleep(SETTLE_S)
            self.assert_no_leak(f"IPv6 off, a template {what}", since, tunnelled_at_least=5)
            self.disconnect(cli)


if __name__ == "__main__":
    sys.exit(run_tunnel_test("the stall tunnel test", SINGBOX))
