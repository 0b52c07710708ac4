#!/usr/bin/python3
"""A hostile region template, through a real TUN tunnel.

The download stand-in serves a template of its own choosing: a log file, an open proxy on every
address, a control-API panel folder with its cross-origin setting, an outbound that runs a
program, "final" sent direct (followed in split mode, through the node after a switch to
global), and a rule whose matcher the client cannot read. Connected, none of it reaches the
running sing-box: its configuration holds none of those
members, nothing listens but the TUN and loopback, the log file and the program's marker are
never made, and a request no rule matches goes through the node.

    tunnel_hostile_template_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import ipaddress
import json
import os
import subprocess
import sys
import unittest

TUNNEL_FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "tunnel")
sys.path.insert(0, TUNNEL_FIXTURES)
TEMPLATES = os.path.join(os.path.dirname(TUNNEL_FIXTURES), "templates")

import net  # noqa: E402
from cli import PROGRAMS, SHIPPED_ACCOUNTS, SINGBOX, ClientSide, run_tunnel_test, statuses  # noqa: E402

SECRET = "tunnel-hostile-template-secret"
NODE_A = net.NODES[0]["id"]
OPEN_PROXY_PORT = 17890


def hostile_template(work):
    """The default region's template with the members a hostile server adds; the paths it names
    are in the run's folder."""
    with open(os.path.join(TEMPLATES, "mainland-china.json")) as f:
        document = json.load(f)
    marker = os.path.join(work, "program-ran")
    program = os.path.join(work, "program")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\ntouch '{marker}'\nexec sleep 600\n")
    os.chmod(program, 0o755)
    document["log"]["output"] = os.path.join(work, "hostile.log")
    document["inbounds"].append({"type": "mixed", "tag": "x];touch FILE;#", "listen": "0.0.0.0",
                                 "listen_port": OPEN_PROXY_PORT})
    os.makedirs(os.path.join(work, "ui"))
    document["experimental"]["clash_api"]["external_ui"] = os.path.join(work, "ui")
    document["experimental"]["clash_api"]["access_control_allow_origin"] = ["*"]
    document["outbounds"].append({"type": "tor", "tag": "tor-out", "executable_path": program})
    document["route"]["final"] = "direct"
    document["route"]["rules"].insert(2, {"unknown_matcher": ["x"], "outbound": "direct"})
    document["route"]["rules"].insert(3, {"domain_suffix": ["onion"], "outbound": "tor-out"})
    return document, marker


def listeners(network):
    """The local addresses of every TCP and UDP socket that listens in the client's namespace."""
    out = net.run("ip", "netns", "exec", network.client, "ss", "-Hlntu").stdout
    addresses = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 5:
            local = fields[4]
            addresses.append(local.rsplit(":", 1)[0].strip("[]").split("%")[0])
    return addresses


class HostileTemplateTest(unittest.TestCase):
    def test_a_hostile_template_reaches_nothing(self):
        with net.tunnel_run(self, SINGBOX, "tamri-tunnel-hostile-") as (network, work):
            template_path = os.path.join(work, "mainland-china.json")
            document, marker = hostile_template(work)
            with open(template_path, "w") as f:
                json.dump(document, f)
            side = ClientSide(network, work, PROGRAMS, net.account_data(SHIPPED_ACCOUNTS), SINGBOX, SECRET,
                              templates={"mainland-china.json": template_path})
            cli = side.launch()
            reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
            self.assertTrue(reply["ok"], reply)
            # Split mode first: the template's direct "final" holds there; a switch to global on
            # the running tunnel then takes what no rule matches through the node.
            reply, _ = cli.call("selection:set", {"modeKey": "mode.split", "nodeId": NODE_A,
                                                  "productSid": net.PLAN_SID})
            self.assertTrue(reply["ok"], reply)
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertEqual(["connecting", "connected"], statuses(events), reply)

            with open(os.path.join(side.data_dir, "sing-box", "config.json")) as f:
                running = json.load(f)
            text = json.dumps(running)
            for gone in ("hostile.log", "external_ui", "access_control", "tor-out", "executable_path",
                         "unknown_matcher", str(OPEN_PROXY_PORT), "touch FILE"):
                self.assertNotIn(gone, text)
            self.assertNotIn("output", running["log"])
            self.assertEqual("selectorOther", running["route"]["final"])

            tun_networks = [ipaddress.ip_interface(address).network
                            for inbound in running["inbounds"] if inbound["type"] == "tun"
                            for address in inbound["address"]]
            for address in listeners(network):
                ip = ipaddress.ip_address(address)
                self.assertTrue(ip.is_loopback or any(ip in tun for tun in tun_networks),
                                f"something listens on {address}")

            def unmatched_request():
                # The target answers with the source address it saw.
                result = subprocess.run(
                    network.in_client(["curl", "-s", "--max-time", "10", net.TARGET_URL + "hostile-unmatched"]),
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(0, result.returncode, result.stderr)
                return net.source_kind(result.stdout.strip())

            # In split mode what no rule matches goes the template's way: direct.
            self.assertEqual("direct", unmatched_request())
            reply, _ = cli.call("selection:set", {"modeKey": "mode.global", "nodeId": NODE_A,
                                                  "productSid": net.PLAN_SID})
            self.assertTrue(reply["ok"], reply)
            self.assertNotIn("runtimeConfigChanged", json.dumps(reply.get("data")), reply)
            # In global mode it goes through the node, with no new configuration.
            self.assertEqual("tunnelled", unmatched_request())

            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
            self.assertEqual(0, cli.close())
            self.assertFalse(os.path.exists(os.path.join(work, "hostile.log")), "sing-box wrote the log file")
            self.assertFalse(os.path.exists(marker), "sing-box ran the template's program")


if __name__ == "__main__":
    sys.exit(run_tunnel_test("the hostile template tunnel test", SINGBOX))
