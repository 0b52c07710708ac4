#!/usr/bin/python3
"""Names (DNS) through a real TUN tunnel, with the leak probe counting names and requests.

The network of the tunnel runs (tests/fixtures/tunnel/net.py) with a DNS server of the test's
own in its internet (dns_rig.py): the client namespace's resolver is that server, and the
region templates are served with their DNS servers moved to its addresses. The name prober
(dns_probe.py) resolves fresh names every few milliseconds five ways, the request prober
(leak.py) sends to the target, and both file what they sent under the client's status.

In Global mode no name and no request goes direct while the client says "connected", in every
region. In Smart and Split mode, in the regions whose templates send their own sites' names to
a local server, none of the proxied and final names goes direct (the local ones do, by design).
The same holds across a node switch and a switch from Direct to Global while connected, and no
name goes direct under "connected" during a disconnect. Names in Direct mode are not asserted.
sing-box's own look-ups of a node's name go direct by design and are counted apart.

    tunnel_dns_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import json
import os
import subprocess
import sys
import time
import unittest

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "tunnel"))

import dns_probe  # noqa: E402
import dns_rig  # noqa: E402
import leak  # noqa: E402
import net  # noqa: E402
from cli import ClientSide, run_tunnel_test, statuses  # noqa: E402
from waits import Deadline  # noqa: E402

# ipc-cli, account-stub, download-stub, with-keyring.sh
PROGRAMS = tuple(sys.argv[1:5])
SINGBOX = os.environ.get("SINGBOX_TEST_BINARY", "")
SHIPPED_ACCOUNTS = os.path.join(FIXTURES, "account_stub", "accounts.json")
SECRET = "tunnel-dns-secret"
NODE_A, NODE_B = (node["id"] for node in net.NODES)
# Node B is named by a host name, so that sing-box looks it up itself: that look-up cannot use
# the tunnel and is counted apart.
NODE_B_HOST = "node-b.tunnel.test"
# The regions whose templates send names of their own sites to a server without a detour.
LOCAL_RULE_REGIONS = ("mainland-china", "russia")
REGIONS = ("mainland-china", "russia", "iran", "other")
# Names of each category that a span waits for before it is filed.
NAMES_PER_CATEGORY = 60
REQUESTS_AT_LEAST = 10
SPAN_LIMIT_S = 30


def account_data():
    data = net.account_data(SHIPPED_ACCOUNTS)
    nodes = data["accounts"][0]["login"]["package"][0]["node"]
    nodes[1]["address"] = NODE_B_HOST
    return data


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=60)


class DnsTunnelTest(unittest.TestCase):
    def test_names_follow_the_mode(self):
        with net.tunnel_run(self, SINGBOX, "tamri-tunnel-dns-") as (network, work):
            with dns_rig.DnsRig(network, work, hosts={NODE_B_HOST: net.NODE_ADDRESS}) as rig:
                self.network = network
                prober = leak.Prober(network.client)
                try:
                    self.road(network, rig, prober, work)
                finally:
                    prober.close()
            self.assertFalse(os.path.exists(rig.resolv_dir), "the client namespace's resolver file was left")

    # -----------------------------------------------------------------------------------------

    def selectors(self):
        result = run(*self.network.in_client(["curl", "-s", "--max-time", "3", "-H", f"Authorization: Bearer {SECRET}",
                                              f"http://{self.controller}/proxies"]), check=False)
        proxies = json.loads(result.stdout)["proxies"]
        return {tag: proxies[tag]["now"] for tag in ("selectorMain", "selectorOther")}

    def wait_names(self, since, categories):
        """Until the prober has sent and finished enough names of each category since `since`
        (bounded; the check then says what was missing)."""
        deadline = Deadline(SPAN_LIMIT_S)
        while not deadline.passed():
            sent = self.names.prober.sent_until(leak.now_ms())
            counts = {c: sum(1 for e in sent if e["sent"] >= since and e["category"] == c) for c in categories}
            if min(counts.values()) >= NAMES_PER_CATEGORY:
                return
            time.sleep(0.1)

    def check_span(self, what, since, categories=None, requests=True):
        """Waits for the names of the span, then checks names and (unless told not to) the
        requests of the span as subtests, so that one case's leak does not hide the others."""
        every = sorted(self.names.prober.categories)
        self.wait_names(since, categories or every)
        until = leak.now_ms()
        with self.subTest(what + ": names"):
            failure = self.names.check(what + ": names", since, until, categories=categories,
                                       tunnelled_at_least=NAMES_PER_CATEGORY)
            self.assertIsNone(failure, failure)
        if requests:
            with self.subTest(what + ": requests"):
                failure = self.requests.check(what + ": requests", since, until, tunnelled_at_least=REQUESTS_AT_LEAST)
                self.assertIsNone(failure, failure)

    def set_mode(self, cli, mode):
        """A mode switch while connected; gives the moment after its reply (ms)."""
        reply, events = cli.call("selection:set", {"modeKey": mode})
        self.assertTrue(reply["ok"], reply)
        self.assertNotIn("runtimeConfigChanged", reply["data"], mode)
        self.assertEqual([], statuses(events))
        return leak.now_ms()

    def connect(self, cli, region):
        reply, _ = cli.call("settings:set", {"usageRegion": region})
        self.assertTrue(reply["ok"], reply)
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(["connecting", "connected"], statuses(events), region)
        return leak.now_ms()

    def disconnect(self, cli, region):
        """Off: no name goes direct under "connected" on the way, and the resolver answers again
        after "disconnected"."""
        since = leak.now_ms()
        reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
        stopped = leak.now_ms()
        self.wait_names(stopped, sorted(self.names.prober.categories))
        with self.subTest(f"{region}: disconnect"):
            failure = self.names.check(f"{region}: disconnect: names", since, tunnelled_at_least=0)
            self.assertIsNone(failure, failure)
            after = self.names.span(f"{region}: after the disconnect", stopped)
            answered = [e for e, status, way, _ in after.filed
                        if way == leak.DIRECT and leak.status_name(status) == "disconnected" and e.get("answer")]
            self.assertGreater(len(answered), NAMES_PER_CATEGORY, f"the resolver does not answer after the stop "
                                                                  f"({after.summary()})")

    # -----------------------------------------------------------------------------------------

    def road(self, network, rig, prober, work):
        # sing-box trusts the rig's DNS over TLS and HTTPS through the test CA.
        side = ClientSide(network, work, PROGRAMS, account_data(),
                          SINGBOX, SECRET, templates=rig.templates, env=[f"SSL_CERT_FILE={rig.ca}"])
        self.controller = side.controller
        cli = side.launch()
        self.requests = leak.Ledger(prober, network.target, cli.statuses)
        reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
        self.assertTrue(reply["ok"], reply)
        reply, _ = cli.call("selection:set", {"modeKey": "mode.global", "nodeId": NODE_A, "productSid": net.PLAN_SID})
        self.assertTrue(reply["ok"], reply)

        for region in REGIONS:
            name_prober = dns_probe.NameProber(network.client, region)
            self.names = dns_probe.NameLedger(name_prober, rig, cli.statuses, own_names=[NODE_B_HOST])
            try:
                since = self.connect(cli, region)
                self.assertEqual({"selectorMain": NODE_A, "selectorOther": NODE_A}, self.selectors())
                self.check_span(f"{region}: global", since)
                if region == REGIONS[0]:
                    self.switches(cli, region)
                if region in LOCAL_RULE_REGIONS:
                    for mode in ("mode.smart", "mode.split"):
                        since = self.set_mode(cli, mode)
                        self.check_span(f"{region}: {mode}", since, categories=("final", "proxied"))
                    self.set_mode(cli, "mode.global")
                self.disconnect(cli, region)
            finally:
                name_prober.close()
        self.assertEqual(0, cli.close())

    def switches(self, cli, region):
        """Connected in global mode on node A: node B, then Direct and Global again."""
        since = leak.now_ms()
        reply, events = cli.call("selection:set", {"nodeId": NODE_B})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors())
        self.check_span(f"{region}: node switch in global mode", since)
        span = self.names.span(f"{region}: node switch", since)
        self.assertGreater(sum(n for (name, _), n in span.own.items() if name == NODE_B_HOST), 0,
                           "sing-box never looked the node's name up at the rig")
        self.set_mode(cli, "mode.direct")
        self.assertEqual({"selectorMain": "direct", "selectorOther": "direct"}, self.selectors())
        # Direct sends everything direct by design: only let the prober run in it.
        self.wait_names(leak.now_ms(), sorted(self.names.prober.categories))
        since = self.set_mode(cli, "mode.global")
        self.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, self.selectors())
        self.check_span(f"{region}: direct to global while connected", since)
        reply, _ = cli.call("selection:set", {"nodeId": NODE_A})
        self.assertTrue(reply["ok"], reply)


if __name__ == "__main__":
    sys.exit(run_tunnel_test("the DNS tunnel test", SINGBOX))
