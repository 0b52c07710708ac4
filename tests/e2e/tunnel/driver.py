"""The client side of an end-to-end run, inside the client namespace on its private bus and
keyring: the account-service and download stand-ins on the namespace's loopback, the application
(the release page over the real core), and a person's hands on it: clicks and typing into the
window, the tray's menu, fetches of the target from inside the namespace. The leak probe
(tests/fixtures/tunnel/leak.py), once a scenario starts it, sends to the target until the run
ends, and files each request under the status the page last received. The tunnel runs
(scenarios/) and scripts/try drive the application through it.

Where the page's controls are comes from the test build's page probe (page_probe.js), which writes
"E2E {"kind": "view", ...}" lines with every visible control, its classes, label and centre.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "fixtures")
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
sys.path.insert(0, os.path.join(FIXTURES, "tunnel"))

import leak  # noqa: E402
import net  # noqa: E402
import probes  # noqa: E402
from harness.app import VPN, AppProcess  # noqa: E402
from harness.common import Failure, check, run_tool, wait_until  # noqa: E402
from harness.display import crop, screenshot, tamri_windows, wait_visible_main_window, window_origin  # noqa: E402
from harness.status_notifier import TrayWatcher  # noqa: E402
from stub_client import Stub  # noqa: E402
from waits import read_line  # noqa: E402

PROBE = os.path.join(HERE, "page_probe.js")
SHIPPED_ACCOUNTS = os.path.join(FIXTURES, "account_stub", "accounts.json")
LANGUAGES = ("en-US", "zh-CN", "ru-RU")
# Generous bounds: a first connect downloads and checks sing-box, a stop may wait for its end.
CONNECT_S = 90
STEP_S = 30
# How long a leak case lets the prober run under the status it ends in.
SETTLE_S = 1.5
THROUGH_NODE = (net.NODE_ADDRESS + "\n").encode()
DIRECT = (net.CLIENT_ADDRESS + "\n").encode()

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def fetch(path="", timeout=10):
    """The target's answer from inside the client namespace (the source address it saw, or the
    blob), or None when it cannot be reached."""
    try:
        with _NO_PROXY.open(net.TARGET_URL + path, timeout=timeout) as reply:
            return reply.read()
    except OSError:
        return None


def tunnel_works():
    """The target is reached through the node (not directly, nor not at all)."""
    return fetch() == THROUGH_NODE


def singbox_pids():
    """sing-box processes in this network namespace (the node's server runs in another)."""
    mine = os.readlink("/proc/self/ns/net")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as comm:
                if comm.read().strip() != "sing-box":
                    continue
            if os.readlink("/proc/%s/ns/net" % entry) == mine:
                pids.append(int(entry))
        except OSError:
            pass
    return sorted(pids)


def tun_links():
    out = run_tool("ip", "-o", "link", "show", "type", "tun").stdout
    return [line.split(":")[1].strip() for line in out.splitlines() if ":" in line]


def policy_rules():
    """The routing policy rules in this namespace: sing-box's stay after it is killed, until
    the next start replaces them."""
    return [line for family in ("-4", "-6") for line in run_tool("ip", family, "rule").stdout.splitlines()]


def leftovers():
    """What a client that has ended must not leave behind in its namespace."""
    found = []
    if singbox_pids():
        found.append("sing-box %s" % singbox_pids())
    if tun_links():
        found.append("TUN links %s" % tun_links())
    return found


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as binary:
        for block in iter(lambda: binary.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def click_at(window, x, y):
    """A click as a person's at (x, y) of the window: the pointer moves onto the spot, is seen to
    be there, and only then is the button pressed."""
    left, top = window_origin(window)
    for dx in (-6, 0):
        run_tool("xdotool", "mousemove", str(left + x + dx), str(top + y + dx))
        time.sleep(0.05)
    where = run_tool("xdotool", "getmouselocation").stdout.split()
    check(where[:2] == ["x:%d" % (left + x), "y:%d" % (top + y)], "the pointer is not where it was sent: %s" % where)
    run_tool("xdotool", "click", "1")


class Page:
    """The application's window and what its page shows, through the probe's lines."""

    def __init__(self, app):
        self.app = app

    def view(self):
        with self.app.lock:
            for record in reversed(self.app.records):
                if record.get("kind") == "view":
                    return record
        return None

    @staticmethod
    def matches(control, want):
        for key, value in want.items():
            if key == "cls":
                if value not in control["cls"].split():
                    return False
            elif key in ("text", "label", "icon"):
                if value not in control[key]:
                    return False
            elif control.get(key) != value:
                return False
        return True

    def controls(self, **want):
        view = self.view()
        if view is None:
            return []
        # The innermost first: a region holds the controls inside it.
        return sorted((c for c in view["controls"] if self.matches(c, want)), key=lambda c: c["bottom"] - c["top"])

    def wait(self, what, timeout=STEP_S, **want):
        found = wait_until(what, lambda: self.controls(**want) or (not self.app.alive() and "ended"), timeout)
        check(found != "ended", "the application ended while waiting for " + what)
        return found[0]

    def window(self):
        window = wait_visible_main_window(self.app)
        check(window != "ended", "the application ended before showing its window")
        return window

    def settled(self, what, timeout=STEP_S, **want):
        """The control once it stays in place: a page that has just started still lays itself out."""
        def still():
            first = self.wait(what, timeout, **want)
            time.sleep(0.3)
            now = self.wait(what, timeout, **want)
            return now if (now["x"], now["y"], now["top"]) == (first["x"], first["y"], first["top"]) else None
        return wait_until(what + " to stay in place", still, timeout)

    def click(self, what, timeout=STEP_S, **want):
        window = self.window()
        for _ in range(20):
            control = self.settled(what, timeout, **want)
            height = self.view()["height"]
            # In sight: below the window's title bar (36 px), or in it.
            if (control["top"] >= 36 or control["bottom"] <= 36) and control["bottom"] <= height:
                click_at(window, control["x"], control["y"])
                return control
            # Out of sight: the wheel over the middle of the window brings it in.
            button = "5" if control["bottom"] > height else "4"
            run_tool("xdotool", "mousemove", "--window", window, "200", "400", "click", button)
            time.sleep(0.3)
        raise Failure("could not scroll to " + what)

    def type_into(self, what, text, **want):
        """Types into a field as a person would, again when keys were lost on the way."""
        for _ in range(3):
            self.click(what, **want)
            run_tool("xdotool", "windowfocus", self.window())
            run_tool("xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace")
            run_tool("xdotool", "type", "--delay", "40", text)
            try:
                wait_until(what + " to hold the text", lambda: any(
                    c["valueLength"] == len(text) for c in self.controls(**want)), 5)
                return
            except Failure:
                pass
        raise Failure("typing into %s kept losing keys" % what)

    # The home screen's state.
    def ring(self, timeout=STEP_S):
        return self.wait("the connect button", timeout, cls="home-status-ring")

    def wait_state(self, state, timeout=CONNECT_S):
        """Waits until the connect button shows `state` ("connected", "disconnected", "error")."""
        def shown():
            rings = self.controls(cls="home-status-ring")
            if not rings:
                return None
            ring = rings[0]
            connected = "home-status-ring--connected" in ring["cls"].split()
            if state == "connected":
                return ring if connected and not ring["disabled"] else None
            if connected or ring["disabled"]:
                return None
            english = {"disconnected": "Disconnected", "error": "Error"}[state]
            return ring if self.view()["lang"] != "en-US" or ring["label"].endswith(english) else None
        found = wait_until("the home screen to show " + state, lambda: shown() or (not self.app.alive() and "ended"),
                           timeout)
        check(found != "ended", "the application ended while waiting for " + state)
        return found

    def traffic(self):
        """The two totals as shown (upload, download), left to right."""
        totals = sorted(self.controls(cls="home-runtime-total"), key=lambda c: c["x"])
        return tuple(total["text"] for total in totals) if len(totals) == 2 else None


class Client:
    """The stand-ins and the application launches of one run."""

    def __init__(self, args):
        self.args = args
        self.apps = []
        self.watcher = None
        self.prober = None
        data = os.path.join(args.work, "accounts.json")
        with open(data, "w") as out:
            json.dump(net.account_data(SHIPPED_ACCOUNTS), out)
        self.stub = Stub(args.account_stub, data)
        self.downloads = subprocess.Popen([args.download_stub, "--binary", args.singbox], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
        prefix = read_line(self.downloads.stdout, "download-stub")["prefix"]
        self.env = dict(os.environ)
        self.env.update({
            "TAMRI_E2E_ACCOUNT_ENDPOINT": self.stub.endpoint,
            "TAMRI_E2E_CA_FILE": self.stub.ca_file,
            "TAMRI_E2E_DOWNLOAD_PREFIX": prefix,
            "TAMRI_E2E_SINGBOX_SHA256": sha256_of(args.singbox),
            "TAMRI_E2E_PAGE_SCRIPT": PROBE,
            # The "connect" latency test's URL, answered through the nodes; its certificate is
            # the only one the client's sing-box trusts.
            "TAMRI_E2E_LATENCY_PROBE_URL": probes.LATENCY_URL,
            "SSL_CERT_FILE": probes.certificate(args.work),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(name, None)

    def start_leak_probe(self):
        """The prober, sending from now until the run ends. Its requests reach sing-box, which
        logs each of them to its output."""
        self.prober = leak.Prober()
        self.ledger = leak.Ledger(self.prober, net.TargetLog(self.args.target_log), self.statuses)

    def statuses(self):
        """The "vpn:onStatus" payloads that the pages of every launch received."""
        found = []
        for app in self.apps:
            with app.lock:
                found.extend(r["payload"] for r in app.records if r.get("kind") == "event" and r.get("event") == VPN)
        return found

    def no_leak(self, what, since, tunnelled_at_least=10):
        """Fails when a request sent since `since` (ms) went direct while the client said
        "connected", or when too few went through the tunnel for the span to count."""
        failure = self.ledger.check(what, since, tunnelled_at_least=tunnelled_at_least)
        check(failure is None, failure)

    def start_tray_watcher(self):
        self.watcher = TrayWatcher()

    def tray_item(self):
        """The application's tray item, once the watcher has seen it register."""
        return self.watcher.wait_item(lambda: any(app.alive() for app in self.apps))

    def tray_labels(self):
        return [label.replace("_", "") for _, label in self.watcher.menu_entries(self.tray_item())]

    def tray_click(self, label):
        # The toggle shows its new label as soon as the status changes, but stays disabled (a
        # click on it is dropped) until the operation that changed it has ended.
        wait_until("the tray item " + label + " enabled", lambda: any(
            entry.get("label") == label and entry.get("enabled")
            for _, entry in self.watcher.menu_layout(self.tray_item())), STEP_S)
        self.watcher.click(self.tray_item(), label)

    def launch(self):
        app = AppProcess(self.args.app, self.env, os.path.join(self.args.artifacts, self.args.scenario + ".log"))
        self.apps.append(app)
        return app, Page(app)

    def shot(self, name, window):
        path = os.path.join(self.args.artifacts, "%s-%s.png" % (self.args.scenario, name))
        whole = path + ".whole.png"
        screenshot(whole)
        crop(whole, window, path)
        os.remove(whole)
        return path

    def close(self):
        for app in self.apps:
            # A quit first, which stops the VPN and writes the log out; a kill when it hangs.
            if app.alive():
                os.kill(app.process.pid, signal.SIGTERM)
                try:
                    app.process.wait(STEP_S)
                except subprocess.TimeoutExpired:
                    pass
            app.kill()
        # The application's own log files, kept beside its output.
        logs = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "com.tamri.desktop", "logs")
        if os.path.isdir(logs):
            kept = os.path.join(self.args.artifacts, self.args.scenario + "-logs")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(logs, kept)
        self.stub.close()
        self.downloads.stdin.close()
        self.downloads.wait(10)
        if self.prober is not None:
            self.prober.close()


# ---------------------------------------------------------------------------------------------
# Steps a person takes


def sign_in(page):
    page.wait("the sign-in screen", CONNECT_S, tag="input", type="email")
    page.type_into("the e-mail field", net.ACCOUNT_EMAIL, tag="input", type="email")
    page.type_into("the password field", net.ACCOUNT_PASSWORD, cls="login-input--password")
    page.click("the sign-in button", cls="login-submit")
    page.ring(CONNECT_S)


# The home screen's modes, left to right.
MODES = ("direct", "split", "smart", "global")


def choose_mode(page, mode):
    page.settled("the modes", cls="home-mode-item")
    modes = sorted(page.controls(cls="home-mode-item"), key=lambda c: c["x"])
    check(len(modes) == 4, "the home screen shows %d modes" % len(modes))
    at = MODES.index(mode)
    if modes[at]["pressed"] != "true":
        click_at(page.window(), modes[at]["x"], modes[at]["y"])
    wait_until(mode + " mode to be chosen",
               lambda: [m["pressed"] for m in sorted(page.controls(cls="home-mode-item"), key=lambda c: c["x"])]
               [at:at + 1] == ["true"], STEP_S)


def choose_global_mode(page):
    choose_mode(page, "global")


def launch_signed_in(client):
    """A first launch, signed in through its page, with global mode chosen."""
    app, page = client.launch()
    sign_in(page)
    choose_global_mode(page)
    return app, page


def press_ring(page, ring):
    """Clicks the connect button once and sees the page react (busy, or another state); a click
    that a window just shown did not take yet is given again."""
    before = ring["cls"]
    for _ in range(3):
        ring = page.settled("the connect button", cls="home-status-ring")
        click_at(page.window(), ring["x"], ring["y"])
        try:
            wait_until("the connect button to react", lambda: any(
                r["disabled"] or r["cls"] != before for r in page.controls(cls="home-status-ring")), 5)
            return
        except Failure:
            pass
    raise Failure("the connect button does not react to clicks")


def connect_click(page):
    ring = wait_until("the connect button ready to connect", lambda: next(
        (r for r in page.controls(cls="home-status-ring")
         if "home-status-ring--connected" not in r["cls"].split() and not r["disabled"]), None), STEP_S)
    press_ring(page, ring)


def connect(page):
    connect_click(page)
    page.wait_state("connected")
    wait_until("the target through the tunnel", tunnel_works, STEP_S)


def disconnect(page):
    press_ring(page, page.wait_state("connected", STEP_S))
    page.wait_state("disconnected")
    wait_until("sing-box to end", lambda: not singbox_pids(), STEP_S)
    check(not tunnel_works(), "the target answers through the node with the VPN off")


def node_log_count(network_log, node_id):
    """Connections to the target that the node's inbound `node_id` carried."""
    target = "%s:%d" % (net.TARGET_ADDRESS, net.TARGET_PORT)
    return sum(1 for line in network_log().splitlines() if "[%s]" % node_id in line and target in line)


def traffic_moves(page):
    """Fetches the target through the tunnel until the page's download total has changed twice."""
    seen = [wait_until("the traffic figures", page.traffic, STEP_S)]
    for _ in range(40):
        check(fetch("blob") is not None, "a fetch through the tunnel failed")
        time.sleep(0.3)
        now = page.traffic()
        if now is not None and now != seen[-1]:
            seen.append(now)
            if len(seen) == 3:
                check(now[1] != "0 B", "the download total stayed at nothing: %s" % (seen,))
                return seen
    raise Failure("the traffic figures did not move: %s" % (seen,))


def pick_node(page, name):
    page.click("the node card", cls="home-node-card")
    page.click("the node " + name, cls="node-row", text=name)
    page.ring()
    wait_until("the home screen to show " + name,
               lambda: any(name in c["text"] for c in page.controls(cls="home-node-card")), STEP_S)


def choose_language(page, language):
    page.click("the settings button", icon="fa-gear")
    page.click("the language " + language, tag="button", lang=language)
    wait_until("the page in " + language, lambda: (page.view() or {}).get("lang") == language, STEP_S)
    page.click("the back button", icon="fa-caret-left")
    page.ring()


def close_window(page):
    page.click("the window's close button", cls="window-control-button--close")
    wait_until("the window to be destroyed", lambda: tamri_windows(False) == [], STEP_S)


def quit_from_tray(client, app):
    client.tray_click("Quit App")
    check(app.wait_exit(STEP_S) == 0, "the tray's quit did not end the process with code 0")


# ---------------------------------------------------------------------------------------------
# What the tray says, new launches and crashes


def tray_node_label(node):
    """A node's entry in the tray's menu: its country's flag, then its name."""
    flag = "".join(chr(0x1F1E6 + ord(letter) - ord("A")) for letter in node["country"])
    return flag + " " + node["name"]


def tray_node_menu(client):
    """The tray's node submenu: its label (the node it names) and its entries with their checks."""
    labels = {tray_node_label(node) for node in net.NODES}
    for entry in client.watcher.plain(client.watcher.menu_layout(client.tray_item())):
        if entry["kind"] == "submenu" and entry["label"] in labels:
            return entry["label"], [(child["label"], child.get("checked")) for child in entry["children"]]
    return None


def tray_connected(client):
    return wait_until("the tray to say the VPN is on", lambda: "Disable VPN" in client.tray_labels(), STEP_S)


def started(client):
    """A new launch of a client that has signed in before: the home screen."""
    app, page = client.launch()
    page.ring(CONNECT_S)
    return app, page


def kill_client(app):
    """A crash of the client alone: its sing-box child is left running."""
    os.kill(app.process.pid, signal.SIGKILL)
    app.process.wait(10)
    # Its web processes end with it.
    wait_until("the killed client's windows to go", lambda: tamri_windows(False) == [], STEP_S)
