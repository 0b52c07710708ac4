#!/usr/bin/python3
"""Connections that stay open across a mode switch, through a real TUN tunnel.

sing-box keeps an open connection on the way it was given when it opened. A TCP connection and a
UDP socket opened in Direct mode, or in Split mode to an address of the region's own list (both
go direct by design), must not go on leaving directly once a switch to Global has been answered:
after the reply each of them is either ended (its program opens it again, on the new way) or goes
through the node, a new connection goes through the node, and the status stays "connected".

    tunnel_open_connections_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import json
import os
import subprocess
import sys
import unittest

TUNNEL_FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "tunnel")
sys.path.insert(0, TUNNEL_FIXTURES)

import net  # noqa: E402
from cli import PROGRAMS, SHIPPED_ACCOUNTS, SINGBOX, ClientSide, run_tunnel_test, statuses  # noqa: E402

ECHO = os.path.join(TUNNEL_FIXTURES, "echo.py")
SECRET = "tunnel-open-connections-secret"
NODE_A = net.NODES[0]["id"]
ECHO_PORT = 7000
# An address of the default region's own list (the mainland-china template's geoip-cn), which
# Split mode sends direct; it lives on the internet's loopback beside the target.
REGION_ADDRESS = "1.0.1.1"
UDP_TRIES = 3


class Flows:
    """echo.py's flows side in the client's namespace: a TCP connection and a UDP socket to
    `address`, open from its start."""

    def __init__(self, network, address):
        self.process = network.popen(network.client, ["/usr/bin/python3", ECHO, "--flows", address,
                                                      str(ECHO_PORT)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the flows ended")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


class OpenConnectionsTest(unittest.TestCase):
    def test_open_connections_follow_a_switch_to_global(self):
        with net.tunnel_run(self, SINGBOX, "tamri-tunnel-open-") as (network, work):
            self.network = network
            net.run("ip", "-n", network.internet, "addr", "add", REGION_ADDRESS + "/32", "dev", "lo")
            echo = network.popen(network.internet, ["/usr/bin/python3", ECHO, "--serve", str(ECHO_PORT),
                                                    net.TARGET_ADDRESS, REGION_ADDRESS],
                                 stdout=subprocess.PIPE, text=True)
            self.assertEqual("ready", echo.stdout.readline().strip())
            side = ClientSide(network, work, PROGRAMS, net.account_data(SHIPPED_ACCOUNTS), SINGBOX, SECRET)
            cli = side.launch()
            reply, _ = cli.call("auth:login", {"email": net.ACCOUNT_EMAIL, "password": net.ACCOUNT_PASSWORD})
            self.assertTrue(reply["ok"], reply)
            reply, _ = cli.call("selection:set", {"modeKey": "mode.direct", "nodeId": NODE_A,
                                                  "productSid": net.PLAN_SID})
            self.assertTrue(reply["ok"], reply)
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertEqual(["connecting", "connected"], statuses(events))
            for before, address in (("mode.direct", net.TARGET_ADDRESS), ("mode.split", REGION_ADDRESS)):
                with self.subTest(f"{before} to global, open to {address}"):
                    self.switch_case(cli, before, address)
            reply, events = cli.call("vpn:toggle", {"profileId": NODE_A})
            self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
            self.assertEqual(0, cli.close())

    def switch_case(self, cli, before, address):
        self.set_mode(cli, before)
        flows = Flows(self.network, address)
        try:
            direct = {"tcp": net.CLIENT_ADDRESS, "udp": net.CLIENT_ADDRESS}
            self.assertEqual(direct, flows.ask(), f"the flows do not go direct in {before}")
            self.set_mode(cli, "mode.global")
            seen = flows.ask()
            # An ended TCP connection stays ended; the datagrams of the same socket take the new way.
            self.assertIn(seen["tcp"], ("closed", net.NODE_ADDRESS), f"a TCP connection opened in {before}")
            udp = [seen["udp"]]
            while udp[-1] != net.NODE_ADDRESS and len(udp) < UDP_TRIES:
                udp.append(flows.ask()["udp"])
            self.assertNotIn(net.CLIENT_ADDRESS, udp, f"a UDP socket opened in {before} still goes direct")
            self.assertEqual(net.NODE_ADDRESS, udp[-1], f"a UDP socket opened in {before}: {udp}")
        finally:
            flows.close()
        fresh = Flows(self.network, address)
        try:
            self.assertEqual({"tcp": net.NODE_ADDRESS, "udp": net.NODE_ADDRESS}, fresh.ask(),
                             "new connections in global mode")
        finally:
            fresh.close()

    def set_mode(self, cli, mode):
        reply, events = cli.call("selection:set", {"modeKey": mode})
        self.assertTrue(reply["ok"], reply)
        self.assertNotIn("runtimeConfigChanged", reply["data"], mode)
        self.assertEqual([], statuses(events), mode)


if __name__ == "__main__":
    sys.exit(run_tunnel_test("the open connections tunnel test", SINGBOX))
