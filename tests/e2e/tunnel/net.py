"""The network the end-to-end runs use, made for each run and removed after it.

Two network namespaces joined by a veth pair: the client's (10.0.0.1/24), where the
application, its stand-in servers, its private session bus and keyring run, and the node's
(10.0.0.2/24), where a sing-box server offers the plan's two nodes and an HTTP target listens on
198.51.100.1 (a documentation address on the node's loopback). The client namespace has no
route to the target: an answer from it proves the bytes went through the tunnel and the node.
Neither namespace has a route to anywhere else. Nothing here sends a packet from the host's own
namespace, and nothing changes the host's links or routes: the veth pair is created inside the
namespaces.
"""

import json
import os
import secrets
import shutil
import signal
import subprocess
import time

CLIENT_ADDRESS = "10.0.0.1"
NODE_ADDRESS = "10.0.0.2"
TARGET_ADDRESS = "198.51.100.1"
TARGET_PORT = 8080
TARGET_URL = "http://%s:%d/" % (TARGET_ADDRESS, TARGET_PORT)
TARGET_GREETING = b"tamri tunnel target\n"
BLOB_BYTES = 2 * 1024 * 1024

# The plan's credential: the node's Shadowsocks password, as the renderer takes it.
PLAN_UUID = "6f1c2a9e-4b7d-4e1a-9c3f-7d2e5b8a0c11"
NODES = [
    {"id": "tunnel-a", "name": "Tunnel A", "country": "JP", "port": 8388},
    {"id": "tunnel-b", "name": "Tunnel B", "country": "DE", "port": 8389},
]
METHOD = "aes-128-gcm"
ACCOUNT_EMAIL = "tunnel@example.test"
ACCOUNT_PASSWORD = "tunnel-password"
ACCOUNT_NAME = "Tunnel Tester"


class SetupError(Exception):
    pass


def run(*args, check=True, timeout=20):
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise SetupError("%s failed: %s" % (" ".join(args), result.stderr.strip()))
    return result


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise SetupError("timed out waiting for " + what)
        time.sleep(0.05)


def namespace_names():
    return [line.split()[0] for line in run("ip", "netns", "list").stdout.splitlines() if line.strip()]


def node_server_config(log_path):
    """The node's sing-box: one Shadowsocks inbound per node, each tagged with the node's id so
    that its log shows which node carried a connection."""
    return {
        "log": {"level": "info", "output": log_path, "timestamp": False},
        "inbounds": [
            {"type": "shadowsocks", "tag": node["id"], "listen": NODE_ADDRESS, "listen_port": node["port"],
             "method": METHOD, "password": PLAN_UUID}
            for node in NODES
        ],
        "outbounds": [{"type": "direct", "tag": "direct"}],
    }


def account_data(shipped_path):
    """The account-service stand-in's data document: one account whose plan holds the two nodes,
    built on the shipped account's login reply so that every screen has its values."""
    with open(shipped_path) as shipped:
        data = json.load(shipped)
    login = json.loads(json.dumps(data["accounts"][0]["login"]))
    plan = dict(login["package"][0])
    plan.update({"sid": 41, "uuid": PLAN_UUID, "package_name": "Tunnel", "service_remark_name": "Tunnel plan"})
    plan["node"] = [
        {"id": node["id"], "name": node["name"], "country": node["country"], "type": "shadowsocks",
         "address": NODE_ADDRESS, "client_port": node["port"], "encryption": METHOD, "traffic_rate": "1"}
        for node in NODES
    ]
    # The service counts traffic in GB, and the transfer in bytes: 37.5 GB of 50 left.
    plan.update({"remaining_traffic": "37.5", "all_traffic": "50", "percentage": 0.75,
                 "transfer_enable": 50 << 30, "upload": 1 << 30, "download": (23 << 29)})
    login["package"] = [plan]
    login["email"] = ACCOUNT_EMAIL
    login["name"] = ACCOUNT_NAME
    # No billing notice over the home screen.
    login.setdefault("client_detail", {}).setdefault("stats", {})["numdueinvoices"] = "0"
    account = {"email": ACCOUNT_EMAIL, "password": ACCOUNT_PASSWORD, "clientId": 401, "login": login}
    return {"accounts": [account], "products": data.get("products", []), "totalresults": data.get("totalresults", 0)}


def listening(namespace, address, port):
    out = run("ip", "netns", "exec", namespace, "ss", "-Hltn", check=False).stdout
    return any(("%s:%d" % (address, port)) in line for line in out.split("\n"))


class Network:
    """The two namespaces, the node's sing-box server and the target. Use as a context manager;
    leaving it ends every process inside the namespaces and deletes them."""

    def __init__(self, root, singbox):
        self.root = root
        self.singbox = singbox
        tag = secrets.token_hex(3)
        self.client = "tamri-client-" + tag
        self.node = "tamri-node-" + tag
        self.node_log = os.path.join(root, "node-singbox.log")
        self.processes = []
        self.made = []

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()
        return False

    def up(self):
        for namespace in (self.client, self.node):
            run("ip", "netns", "add", namespace)
            self.made.append(namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", self.client, "link", "add", "veth-node", "type", "veth", "peer", "name", "veth-client",
            "netns", self.node)
        run("ip", "-n", self.client, "addr", "add", CLIENT_ADDRESS + "/24", "dev", "veth-node")
        run("ip", "-n", self.client, "link", "set", "veth-node", "up")
        run("ip", "-n", self.node, "addr", "add", NODE_ADDRESS + "/24", "dev", "veth-client")
        run("ip", "-n", self.node, "link", "set", "veth-client", "up")
        run("ip", "-n", self.node, "addr", "add", TARGET_ADDRESS + "/32", "dev", "lo")

        site = os.path.join(self.root, "target")
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "index.html"), "wb") as out:
            out.write(TARGET_GREETING)
        with open(os.path.join(site, "blob"), "wb") as out:
            out.write(os.urandom(BLOB_BYTES))
        self.spawn("target", self.node, ["/usr/bin/python3", "-m", "http.server", str(TARGET_PORT), "--bind",
                                         TARGET_ADDRESS, "--directory", site])

        config = os.path.join(self.root, "node-singbox.json")
        with open(config, "w") as out:
            json.dump(node_server_config(self.node_log), out)
        self.spawn("node-singbox", self.node, [self.singbox, "run", "-c", config])
        for node in NODES:
            wait_for("the node's sing-box on port %d" % node["port"],
                     lambda port=node["port"]: listening(self.node, NODE_ADDRESS, port), 20)
        wait_for("the target", lambda: listening(self.node, TARGET_ADDRESS, TARGET_PORT), 20)

    def spawn(self, name, namespace, command):
        log = open(os.path.join(self.root, name + ".log"), "ab")
        process = subprocess.Popen(["ip", "netns", "exec", namespace] + command, stdout=log,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(process)
        return process

    def down(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(10)
        for namespace in self.made:
            # Whatever still runs inside a namespace this run made was started by this run.
            for pid in run("ip", "netns", "pids", namespace, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            wait_for("the processes of %s to end" % namespace,
                     lambda ns=namespace: not run("ip", "netns", "pids", ns, check=False).stdout.split(), 10)
            run("ip", "netns", "del", namespace, check=False)
        self.made = []

    def in_client(self, command):
        return ["ip", "netns", "exec", self.client] + command


def have_root():
    return os.geteuid() == 0


def missing_tools():
    return [tool for tool in ("ip", "ss", "Xvfb", "xdotool", "xwininfo", "dbus-run-session", "gnome-keyring-daemon")
            if shutil.which(tool) is None]
