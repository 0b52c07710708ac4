"""Cases of the tunnel rig (tunnel_test.py) where what the client says must be what runs: smart
mode without a node, smart mode on every fixture template, IPv6 beside the tunnel, a template
without a TUN inbound, and a sign-out while connected. Each is driven through ipc-cli and watched
by the leak probe: no request goes direct while the client says "connected".

`case` is the running TunnelTest (its network, ledger and helpers); `cli` the ipc-cli it drives.
Every case starts and ends connected in global mode on node B of the plan with the nodes, on the
default region's template.
"""

import glob
import json
import os
import subprocess
import time

import leak
import net
from waits import Deadline

REGIONS = ("mainland-china", "russia", "iran", "other")
DEFAULT_REGION = "mainland-china"
NODE_A, NODE_B = (node["id"] for node in net.NODES)
THROUGH_NODE = net.NODE_ADDRESS + "\n"
THROUGH_NODE6 = net.NODE_ADDRESS6 + "\n"
DIRECT6 = net.CLIENT_ADDRESS6 + "\n"
SETTLE_S = 1.5
UNUSABLE = "SINGBOX_SELECTED_NODE_UNUSABLE"


def statuses(events):
    return [event["payload"]["state"] for event in events if event["event"] == "vpn:onStatus"]


def call_ok(case, cli, channel, payload=None):
    reply, events = cli.call(channel, payload)
    case.assertTrue(reply["ok"], reply)
    return reply, events


def stop(case, cli):
    reply, events = call_ok(case, cli, "vpn:toggle", {"profileId": NODE_B})
    case.assertEqual("disconnected", reply["data"]["state"], reply)


def start(case, cli):
    reply, events = call_ok(case, cli, "vpn:toggle", {"profileId": NODE_B})
    case.assertEqual(["connecting", "connected"], statuses(events))
    return reply


def failed_start(case, cli, code, message):
    """A start that fails with `code` and `message`, never saying "connected", and leaves no
    sing-box running."""
    reply, events = cli.call("vpn:toggle", {"profileId": NODE_B})
    case.assertFalse(reply["ok"], reply)
    case.assertEqual((code, message), (reply["error"]["code"], reply["error"]["message"]))
    case.assertNotIn("connected", statuses(events))
    case.assertEqual("error", statuses(events)[-1])
    case.assertEqual([], pids_named(case, "sing-box"))


def pids_named(case, name):
    return net.pids_named(case.network.client, name)


class InstalledTemplate:
    """A region's installed template replaced by a variant while the block runs."""

    def __init__(self, data_dir, region, change):
        self.paths = glob.glob(os.path.join(data_dir, "sing-box", "*", "templatejsons", region + ".json"))
        self.change = change
        self.texts = {}

    def __enter__(self):
        assert self.paths, "no installed template to replace"
        for path in self.paths:
            with open(path) as f:
                self.texts[path] = f.read()
            document = json.loads(self.texts[path])
            self.change(document)
            with open(path, "w") as f:
                json.dump(document, f)
        return self

    def __exit__(self, *exc):
        for path, text in self.texts.items():
            with open(path, "w") as f:
                f.write(text)
        return False


def without_auto(document):
    document["outbounds"] = [o for o in document["outbounds"] if o.get("tag") != "auto"]
    # The groups that listed it would name an outbound that no longer exists.
    for outbound in document["outbounds"]:
        if isinstance(outbound.get("outbounds"), list):
            outbound["outbounds"] = [tag for tag in outbound["outbounds"] if tag != "auto"] or ["direct"]
        if outbound.get("default") == "auto":
            outbound["default"] = outbound["outbounds"][0]


def without_tun(document):
    document["inbounds"] = [inbound for inbound in document.get("inbounds", []) if inbound.get("type") != "tun"]


def tun_without_routes(document):
    for inbound in document.get("inbounds", []):
        if inbound.get("type") == "tun":
            inbound["auto_route"] = False


def fetch6(case, timeout=5):
    result = subprocess.run(case.network.in_client(["curl", "-s", "-g", "--max-time", str(timeout),
                                                    net.TARGET_URL6 + "hello"]),
                            capture_output=True, text=True, timeout=timeout + 30)
    return result.stdout if result.returncode == 0 else None


def smart_needs_a_node(case, cli, data_dir):
    """Smart mode where its selector would serve "direct": a start in it fails, on a template
    without "auto" and on a plan without nodes, and a switch to it on a running configuration
    without a node is not served. (A template without "auto" runs in no mode: sing-box refuses
    the selectors that name it.)"""
    stop(case, cli)
    since = leak.now_ms()
    call_ok(case, cli, "selection:set", {"modeKey": "mode.smart"})
    with InstalledTemplate(data_dir, DEFAULT_REGION, without_auto):
        failed_start(case, cli, UNUSABLE, 'The selected node cannot be used: the region template has no "auto" group')
    call_ok(case, cli, "selection:set", {"productSid": net.SPARE_PLAN_SID, "nodeId": None})
    failed_start(case, cli, UNUSABLE, "The selected node cannot be used: no node of the plan can be used")
    time.sleep(SETTLE_S)
    case.assert_no_leak("smart starts without a node", since, tunnelled_at_least=0)

    # Direct mode needs no node; a switch to smart on that running configuration is not served,
    # and its selectors stay as they are. (Direct mode sends everything direct by design: this
    # span is not a leak case.)
    call_ok(case, cli, "selection:set", {"modeKey": "mode.direct"})
    start(case, cli)
    reply, _ = call_ok(case, cli, "selection:set", {"modeKey": "mode.smart"})
    case.assertIs(True, reply["data"].get("runtimeConfigChanged"), reply)
    case.assertEqual({"selectorMain": "direct", "selectorOther": "direct"}, case.selectors())
    stop(case, cli)
    call_ok(case, cli, "selection:set", {"modeKey": "mode.global", "productSid": net.PLAN_SID, "nodeId": NODE_B})
    start(case, cli)


def each_region(case, cli, mode, body):
    """`body(region)` connected in `mode` on every fixture template in turn."""
    stop(case, cli)
    call_ok(case, cli, "selection:set", {"modeKey": mode, "productSid": net.PLAN_SID, "nodeId": NODE_B})
    for region in REGIONS:
        call_ok(case, cli, "settings:set", {"usageRegion": region})
        since = leak.now_ms()
        start(case, cli)
        body(region, since)
        stop(case, cli)
    call_ok(case, cli, "settings:set", {"usageRegion": DEFAULT_REGION})
    call_ok(case, cli, "selection:set", {"modeKey": "mode.global"})
    start(case, cli)


def smart_on_every_template(case, cli):
    """A smart connect with the plan's nodes on every fixture template: what the "auto" group
    serves at "connected", before its first test can have ended (the fixture groups list
    "direct" first, and test a URL that never answers), and that no request goes direct."""
    def connected(region, since):
        proxies = json.loads(case.control("/proxies"))["proxies"]
        served = {"selectorMain": proxies["selectorMain"]["now"], "auto": proxies["auto"]["now"]}
        print("smart on %s: at connected the selectors serve %s, auto holds %s"
              % (region, served, proxies["auto"]["all"]), flush=True)
        case.assertEqual("auto", served["selectorMain"], region)
        case.assertNotIn("direct", proxies["auto"]["all"], region)
        case.wait_answer(THROUGH_NODE, "the target does not answer through the node in smart mode on " + region)
        time.sleep(SETTLE_S)
        case.assert_no_leak("a smart connect on the %s template" % region, since, tunnelled_at_least=10)
    each_region(case, cli, "mode.smart", connected)


def ipv6_on_every_template(case, cli):
    """An IPv6 target that the client reaches directly and through the node: in global mode on
    every fixture template (the iran one has an IPv4-only TUN address and no strict route), no
    IPv6 request goes direct under "connected"."""
    prober = leak.Prober(case.network.client, address=net.TARGET_ADDRESS6)
    ledger = leak.Ledger(prober, case.network.target6, case.ledger.statuses)
    try:
        stop(case, cli)
        case.assertEqual(DIRECT6, fetch6(case), "the IPv6 target is not reachable directly with the VPN off")
        start(case, cli)

        def connected(region, since):
            deadline = Deadline(10)
            while fetch6(case) != THROUGH_NODE6 and not deadline.passed():
                time.sleep(0.2)
            case.assertEqual(THROUGH_NODE6, fetch6(case), "the IPv6 target is not reached through the node on "
                             + region)
            time.sleep(SETTLE_S)
            failure = ledger.check("IPv6 in global mode on the %s template" % region, since, tunnelled_at_least=10)
            case.assertIsNone(failure, failure)
        each_region(case, cli, "mode.global", connected)
    finally:
        prober.close()


def no_tun_inbound(case, cli, data_dir, log_dir):
    """A template without a TUN inbound: the start fails with its error, logged, and nothing says
    "connected"."""
    stop(case, cli)
    since = leak.now_ms()
    with InstalledTemplate(data_dir, DEFAULT_REGION, without_tun):
        failed_start(case, cli, "SINGBOX_TEMPLATE_INVALID", "Template has no TUN inbound")
    # A TUN inbound that takes no routes: sing-box would run its interface while every
    # connection keeps the machine's own routes.
    with InstalledTemplate(data_dir, DEFAULT_REGION, tun_without_routes):
        failed_start(case, cli, "SINGBOX_TEMPLATE_INVALID", "Template TUN inbound routes no traffic")
    time.sleep(SETTLE_S)
    case.assert_no_leak("a template without a TUN inbound", since, tunnelled_at_least=0)
    logged = ""
    for path in glob.glob(os.path.join(log_dir, "*")):
        with open(path, errors="replace") as log:
            logged += log.read()
    case.assertIn('[vpn] Start failed: AppError { code: "SINGBOX_TEMPLATE_INVALID", message: "Template has no TUN '
                  'inbound", details: None }', logged)
    start(case, cli)


def sign_out_keeps_the_tunnel(case, cli):
    """A sign-out while connected leaves the tunnel up and the status "connected", and a mode
    switch still moves its selectors; the next sign-in hears it with a new stamp; a toggle while
    signed out stops the tunnel."""
    since = leak.now_ms()
    call_ok(case, cli, "selection:set", {"modeKey": "mode.split"})
    case.assertEqual({"selectorMain": NODE_B, "selectorOther": "direct"}, case.selectors())
    reply, events = call_ok(case, cli, "auth:logout")
    case.assertEqual([], statuses(events))
    reply, _ = call_ok(case, cli, "vpn:getStatus")
    case.assertEqual("connected", reply["data"]["state"])
    case.wait_answer(THROUGH_NODE, "the target does not answer through the node after the sign-out")
    reply, events = call_ok(case, cli, "selection:set", {"modeKey": "mode.global"})
    case.assertNotIn("runtimeConfigChanged", reply["data"])
    case.assertEqual([], statuses(events))
    case.assertEqual({"selectorMain": NODE_B, "selectorOther": NODE_B}, case.selectors(),
                     "the selectors did not follow a mode switch after the sign-out")
    last = max(status["ts"] for status in cli.statuses())
    reply, events = call_ok(case, cli, "auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
    heard = [event["payload"] for event in events if event["event"] == "vpn:onStatus"]
    case.assertEqual(["connected"], [status["state"] for status in heard])
    case.assertGreater(heard[0]["ts"], last)
    time.sleep(SETTLE_S)
    case.assert_no_leak("a sign-out and sign-in while connected", since, tunnelled_at_least=10)

    call_ok(case, cli, "auth:logout")
    reply, events = call_ok(case, cli, "vpn:toggle", {"profileId": NODE_B})
    case.assertEqual("disconnected", reply["data"]["state"])
    case.assertEqual([], pids_named(case, "sing-box"))
    call_ok(case, cli, "auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
    start(case, cli)


def what_runs(case, cli, data_dir, log_dir):
    """Every case of this module, in turn."""
    smart_needs_a_node(case, cli, data_dir)
    smart_on_every_template(case, cli)
    ipv6_on_every_template(case, cli)
    no_tun_inbound(case, cli, data_dir, log_dir)
    sign_out_keeps_the_tunnel(case, cli)
