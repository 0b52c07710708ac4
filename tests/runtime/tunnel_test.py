#!/usr/bin/python3
"""The VPN switched on and off end to end, through a real TUN tunnel.

Two network namespaces made and deleted here: the client namespace runs the account-service
stand-in, the download stand-in and ipc-cli under a private keyring; the node namespace runs a
sing-box Shadowsocks server on the veth address and an HTTP target on a documentation-range
address that only the node namespace has. An answer from the target proves the bytes went
through the tunnel and the node. Nothing is sent from the host namespace into either.

    tunnel_test.py IPC_CLI ACCOUNT_STUB DOWNLOAD_STUB WITH_KEYRING

Needs root and SINGBOX_TEST_BINARY: elsewhere it skips (exit 77); with CI=true it fails.
"""
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

IPC_CLI, ACCOUNT_STUB, DOWNLOAD_STUB, WITH_KEYRING = sys.argv[1:5]
SINGBOX = os.environ.get("SINGBOX_TEST_BINARY", "")
IN_CI = os.environ.get("CI") == "true"

CLIENT_NS = f"tamri-client-{os.getpid()}"
NODE_NS = f"tamri-node-{os.getpid()}"
NODE_ADDRESS = "10.0.0.2"
TARGET = "198.51.100.1"
PLAN_UUID = "5b0c7e1a-3f2d-4c8b-9a6e-00000000beef"
SECRET = "tunnel-test-secret"
EMAIL = "tunnel@example.test"
PASSWORD = "tunnel-password"


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=60)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


class Namespaces:
    """The two namespaces joined by a veth pair; deleted (with everything in them) at the end."""

    def __init__(self):
        self.processes = []

    def create(self):
        for ns in (CLIENT_NS, NODE_NS):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", CLIENT_NS, "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-n", "netns", NODE_NS)
        run("ip", "-n", CLIENT_NS, "addr", "add", "10.0.0.1/24", "dev", "veth-c")
        run("ip", "-n", NODE_NS, "addr", "add", f"{NODE_ADDRESS}/24", "dev", "veth-n")
        run("ip", "-n", CLIENT_NS, "link", "set", "veth-c", "up")
        run("ip", "-n", NODE_NS, "link", "set", "veth-n", "up")
        run("ip", "-n", NODE_NS, "addr", "add", f"{TARGET}/32", "dev", "lo")

    def start(self, ns, *args, **kwargs):
        process = subprocess.Popen(in_ns(ns, *args), **kwargs)
        self.processes.append(process)
        return process

    def pids(self, ns):
        result = run("ip", "netns", "pids", ns, check=False)
        return [int(p) for p in result.stdout.split()]

    def singbox_pids(self, ns):
        found = []
        for pid in self.pids(ns):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "sing-box":
                        found.append(pid)
            except OSError:
                pass
        return found

    def destroy(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for stream in (process.stdin, process.stdout):
                if stream is not None:
                    stream.close()
        for ns in (CLIENT_NS, NODE_NS):
            # Everything in these namespaces was started by this test.
            for pid in self.pids(ns):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            run("ip", "netns", "del", ns, check=False)


class Cli:
    """ipc-cli driven line by line; every output line is kept in order."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def call(self, channel, payload=None, timeout=120):
        """The reply envelope, and the events written before it."""
        request = {"channel": channel}
        if payload is not None:
            request["payload"] = payload
        self.process.stdin.write(json.dumps({"request": request}) + "\n")
        self.process.stdin.flush()
        events = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise AssertionError(f"ipc-cli ended while waiting for the reply to {channel}")
            if "event" in line:
                events.append(line)
                self.events.append(line)
            elif "reply" in line:
                return line["reply"], events
            else:
                raise AssertionError(f"unexpected line {line}")

    def close(self):
        self.process.stdin.close()
        return self.process.wait(60)


def statuses(events):
    out = []
    for event in events:
        if event["event"] == "vpn:onStatus":
            detail = event["payload"]["detail"]
            out.append(event["payload"]["state"] + (f"|{detail}" if detail else ""))
    return out


def fetch_target(timeout=5):
    """Asks the target from inside the client namespace; the text, or None without an answer."""
    result = subprocess.run(
        in_ns(CLIENT_NS, "curl", "-s", "--max-time", str(timeout), f"http://{TARGET}:8080/hello.txt"),
        capture_output=True, text=True, timeout=timeout + 30)
    return result.stdout if result.returncode == 0 else None


def free_port(ns):
    return int(run(*in_ns(ns, "/usr/bin/python3", "-c",
                          "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
                   ).stdout)


class TunnelTest(unittest.TestCase):
    def test_the_vpn_through_a_real_tunnel(self):
        work = tempfile.mkdtemp(prefix="tamri-tunnel-")
        spaces = Namespaces()
        try:
            spaces.create()
            self.road(spaces, work)
        finally:
            spaces.destroy()
            shutil.rmtree(work, ignore_errors=True)
        for ns in (CLIENT_NS, NODE_NS):
            self.assertNotIn(ns, run("ip", "netns", "list").stdout)

    def road(self, spaces, work):
        # The node: a sing-box Shadowsocks server and the HTTP target only it can reach.
        server_config = os.path.join(work, "node.json")
        with open(server_config, "w") as f:
            json.dump({"log": {"level": "warn"},
                       "inbounds": [{"type": "shadowsocks", "listen": NODE_ADDRESS, "listen_port": 8388,
                                     "method": "aes-128-gcm", "password": PLAN_UUID}],
                       "outbounds": [{"type": "direct"}]}, f)
        spaces.start(NODE_NS, SINGBOX, "run", "-c", server_config, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        site = os.path.join(work, "site")
        os.makedirs(site)
        with open(os.path.join(site, "hello.txt"), "w") as f:
            f.write("through the node\n")
        spaces.start(NODE_NS, "/usr/bin/python3", "-m", "http.server", "8080", "--bind", TARGET, "--directory", site,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # The client side: the account service with a plan holding that node, the downloads.
        accounts = os.path.join(work, "accounts.json")
        with open(accounts, "w") as f:
            json.dump({"accounts": [{"email": EMAIL, "password": PASSWORD, "clientId": 301, "login": {
                "email": EMAIL, "name": "Tunnel",
                "package": [{"sid": 31, "pid": 1, "uuid": PLAN_UUID, "package_name": "Tunnel plan",
                             "node": [{"id": "n-tunnel", "name": "Tunnel node", "country": "BR",
                                       "type": "shadowsocks", "address": NODE_ADDRESS, "client_port": 8388,
                                       "encryption": "aes-128-gcm"}]}]}}],
                "products": [], "totalresults": 0}, f)
        account = spaces.start(CLIENT_NS, ACCOUNT_STUB, "--port", "0", "--data", accounts, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        account_ready = json.loads(account.stdout.readline())
        downloads = spaces.start(CLIENT_NS, DOWNLOAD_STUB, "--binary", SINGBOX, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        download_ready = json.loads(downloads.stdout.readline())
        with open(SINGBOX, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()

        controller = f"127.0.0.1:{free_port(CLIENT_NS)}"
        data_dir = os.path.join(work, "data")

        def launch_cli():
            return Cli(spaces.start(
                CLIENT_NS, "env", f"SINGBOX_CLASH_API_EXTERNAL_CONTROLLER={controller}",
                f"SINGBOX_CLASH_API_SECRET={SECRET}", "bash", WITH_KEYRING, "--mode", "unlocked", "--",
                IPC_CLI, "--data-dir", data_dir, "--cache-dir", os.path.join(work, "cache"),
                "--log-dir", os.path.join(work, "logs"), "--account-endpoint", account_ready["endpoint"],
                "--ca-file", account_ready["caFile"], "--download-prefix", download_ready["prefix"],
                "--singbox-sha256", f"linux-x64={digest}",
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))

        def policy_rule_count():
            return sum(len(run("ip", "-n", CLIENT_NS, family, "rule").stdout.splitlines()) for family in ("-4", "-6"))

        cli = launch_cli()

        # No login cache yet: refused, and the status never moves.
        reply, events = cli.call("vpn:toggle", {"profileId": "n-tunnel"})
        self.assertFalse(reply["ok"])
        self.assertEqual("AUTH_REAUTH_REQUIRED", reply["error"]["code"])
        self.assertEqual([], statuses(events))

        reply, _ = cli.call("auth:login", {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(reply["ok"], reply)
        reply, _ = cli.call("selection:set", {"modeKey": "mode.global", "nodeId": "n-tunnel", "productSid": 31})
        self.assertTrue(reply["ok"], reply)
        self.assertIsNone(fetch_target(2), "the target answered before the tunnel was up")

        # On: "connecting", then "connected", and the target answers through the node.
        rules_before = policy_rule_count()
        reply, events = cli.call("vpn:toggle", {"profileId": "n-tunnel"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("connected", reply["data"]["state"])
        self.assertEqual(["connecting", "connected"], statuses(events))
        self.assertEqual(1, len(spaces.singbox_pids(CLIENT_NS)))
        answer = None
        for _ in range(10):
            answer = fetch_target()
            if answer is not None:
                break
            time.sleep(0.5)
        self.assertEqual("through the node\n", answer)
        reply, _ = cli.call("vpn:getTraffic")
        self.assertTrue(reply["ok"], reply)
        self.assertEqual({"downloadTotalBytes", "ts", "uploadTotalBytes"}, set(reply["data"]))
        # The bytes of the request that went through the tunnel are counted.
        self.assertGreater(reply["data"]["downloadTotalBytes"], 0)
        self.assertGreater(reply["data"]["uploadTotalBytes"], 0)

        # ipc-cli killed while the tunnel carries traffic: sing-box keeps carrying it, and the
        # next ipc-cli adopts it: "connected" on its first look, and its toggle stops it below.
        (cli_pid,) = [pid for pid in spaces.pids(CLIENT_NS) if open(f"/proc/{pid}/comm").read().strip() == "ipc-cli"]
        os.kill(cli_pid, signal.SIGKILL)
        for _ in range(20):
            self.assertEqual("through the node\n", fetch_target(), "a fetch failed after ipc-cli's crash")
            time.sleep(0.5)
        self.assertEqual(1, len(spaces.singbox_pids(CLIENT_NS)))
        cli = launch_cli()
        reply, _ = cli.call("vpn:getStatus")
        self.assertEqual("connected", reply["data"]["state"])
        self.assertEqual("through the node\n", fetch_target())
        reply, _ = cli.call("auth:login", {"email": EMAIL, "password": PASSWORD})
        self.assertTrue(reply["ok"], reply)

        # Off: the target no longer answers, no sing-box and no TUN link are left, and sing-box,
        # asked to end, took its policy rules with it.
        reply, events = cli.call("vpn:toggle", {"profileId": "n-tunnel"})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual("disconnected", reply["data"]["state"])
        self.assertEqual(["connected|Disconnecting...", "disconnected"], statuses(events))
        self.assertEqual([], spaces.singbox_pids(CLIENT_NS))
        self.assertNotIn("tun", run("ip", "-n", CLIENT_NS, "-o", "link").stdout)
        self.assertIsNone(fetch_target(2))
        self.assertEqual(rules_before, policy_rule_count())

        # A sing-box that the test started itself answers the control API: it is not this
        # client's runtime, so it is never adopted, signalled or shown as "connected"; a stop
        # does not claim it stopped.
        foreign_config = os.path.join(work, "foreign.json")
        with open(foreign_config, "w") as f:
            json.dump({"log": {"level": "warn"},
                       "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": free_port(CLIENT_NS)}],
                       "outbounds": [{"type": "direct"}],
                       "experimental": {"clash_api": {"external_controller": controller, "secret": SECRET}}}, f)
        foreign = spaces.start(CLIENT_NS, SINGBOX, "run", "-c", foreign_config, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while run(*in_ns(CLIENT_NS, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1",
                         "-H", f"Authorization: Bearer {SECRET}", f"http://{controller}/version"),
                  check=False).stdout != "200" and time.monotonic() < deadline:
            time.sleep(0.1)
        reply, _ = cli.call("vpn:getStatus")
        self.assertEqual("disconnected", reply["data"]["state"])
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
        reply, events = cli.call("vpn:toggle", {"profileId": "n-tunnel"})
        self.assertFalse(reply["ok"])
        self.assertEqual("SINGBOX_BINARY_DOWNLOAD_FAILED", reply["error"]["code"], reply)
        # The clean-up stop finds nothing running before the start is shown failed.
        self.assertEqual(["connecting", "disconnected", "error|Failed to download sing-box binary"], statuses(events))
        self.assertEqual([], spaces.singbox_pids(CLIENT_NS))

        self.assertEqual(0, cli.close())
        self.assertEqual([], spaces.singbox_pids(CLIENT_NS))


def main():
    if os.geteuid() != 0 or not SINGBOX or not os.access(SINGBOX, os.X_OK):
        reason = "not root" if os.geteuid() != 0 else "no sing-box (SINGBOX_TEST_BINARY)"
        if IN_CI:
            print(f"the tunnel test must run in CI: {reason}", file=sys.stderr)
            return 1
        print(f"skipped: {reason}; the tunnel between two namespaces needs root and the real sing-box")
        return 77
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
