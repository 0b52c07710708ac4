#!/usr/bin/python3
"""Real-window tests of the desktop application, driven and observed from outside.

Each scenario runs in its own sandbox: XDG folders in a temporary directory, a private session
bus with an empty service folder (nothing is started on demand), and its own Xvfb display. The
application is the test build with the test page embedded; the page writes what it sees to its
console as "E2E {json}" lines, which the test build copies to standard output. Windows are seen
through X (xdotool, xwininfo, screenshots) and the tray through a StatusNotifierWatcher that
this script runs on the test bus.

    window_test.py SCENARIO --app PATH --artifacts DIR [--screenshots DIR]
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import urllib.request

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

TITLE = "^Tamri$"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE_TEAL = (15, 118, 110)  # the inline start-up style of the test page
TITLE_BAR = (19, 78, 74)  # from the test page's style sheet file
DOWNLOAD, VPN, MAXIMIZE = "singboxDownload:onStatus", "vpn:onStatus", "window:onMaximizeChange"


class Failure(Exception):
    pass


class Skip(Exception):
    """The scenario cannot run here; CTest counts exit code 77 as skipped."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def descendants(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            pass
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        pending.extend(children.get(current, []))
    return found


def run_tool(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20)


# ---------------------------------------------------------------------------------------------
# X display


def tamri_windows(visible_only):
    """The application's top-level windows named Tamri (GTK's small helper windows, which carry
    the application name too, are left out)."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", TITLE]
    result = run_tool(*args)
    windows = []
    for window_id in result.stdout.split():
        width, height, _ = window_geometry(window_id)
        if width >= 100 and height >= 100:
            windows.append(window_id)
    return windows


def window_geometry(window_id):
    out = run_tool("xwininfo", "-id", window_id).stdout
    values = {}
    for line in out.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            values[key.strip()] = value.strip()
    return int(values.get("Width", "0")), int(values.get("Height", "0")), values.get("Map State", "")


def window_origin(window_id):
    out = run_tool("xwininfo", "-id", window_id).stdout
    x = y = 0
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Absolute upper-left X:"):
            x = int(line.split(":")[1])
        elif line.startswith("Absolute upper-left Y:"):
            y = int(line.split(":")[1])
    return x, y


def screenshot(path):
    result = run_tool("/usr/bin/import", "-window", "root", path)
    check(result.returncode == 0, "screenshot failed: " + result.stderr)


def pixel(path, x, y):
    out = run_tool("/usr/bin/convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:").stdout.strip()
    inner = out[out.index("(") + 1 : out.index(")")]
    return tuple(int(float(v.rstrip("%")) * (2.55 if v.endswith("%") else 1)) for v in inner.split(",")[:3])


def close_to(colour, expected, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def click(window_id, x, y):
    run_tool("xdotool", "mousemove", "--window", window_id, str(x), str(y), "click", "1")


# ---------------------------------------------------------------------------------------------
# The tray: a StatusNotifierWatcher on the test bus


class TrayWatcher:
    XML = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>"""

    def __init__(self):
        from gi.repository import Gio, GLib

        self.Gio, self.GLib = Gio, GLib
        self.items = []  # (bus name, object path)
        self.lock = threading.Lock()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self._method, self._property, None)
        self.owned = threading.Event()
        Gio.bus_own_name_on_connection(
            self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            lambda *_: self.owned.set(), None)
        self.bus.signal_subscribe(
            "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            None, Gio.DBusSignalFlags.NONE, self._owner_changed)
        self.loop = GLib.MainLoop()
        threading.Thread(target=self.loop.run, daemon=True).start()
        check(self.owned.wait(10), "the watcher did not get its bus name")

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                if item not in self.items:
                    self.items.append(item)
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        GLib = self.GLib
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [bus + path for bus, path in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _owner_changed(self, connection, sender, path, interface, signal_name, parameters):
        name, _, new_owner = parameters.unpack()
        if not new_owner:
            with self.lock:
                self.items = [item for item in self.items if item[0] != name]

    def current_items(self):
        with self.lock:
            return list(self.items)

    def _call(self, bus, path, interface, method, args, reply_type):
        GLib = self.GLib
        result = self.bus.call_sync(
            bus, path, interface, method, args, GLib.VariantType(reply_type) if reply_type else None,
            self.Gio.DBusCallFlags.NONE, 5000, None)
        return result.unpack() if result is not None else None

    def item_properties(self, item):
        return self._call(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                          self.GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]

    def menu_entries(self, item):
        """[(id, label)] of the item's top-level menu entries."""
        menu = self.item_properties(item)["Menu"]
        _, layout = self._call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            entry_id, props, _ = child
            if props.get("type") != "separator":
                entries.append((entry_id, props.get("label", "")))
        return entries

    def menu_layout(self, item):
        """The whole menu as (dbusmenu id, entry) pairs, each entry in the core model's form:
        {"kind", "label", "enabled", "checked", "children"}."""
        menu = self.item_properties(item)["Menu"]
        _, layout = self._call(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                               self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

        def convert(node):
            entry_id, props, children = node
            if props.get("type") == "separator":
                return entry_id, {"kind": "separator"}
            if props.get("children-display") == "submenu":
                kind = "submenu"
            elif props.get("toggle-type") == "checkmark":
                kind = "check"
            else:
                kind = "item"
            entry = {"kind": kind, "label": props.get("label", "").replace("_", ""),
                     "enabled": bool(props.get("enabled", True)), "children": [convert(c) for c in children]}
            if kind == "check":
                entry["checked"] = props.get("toggle-state") == 1
            return entry_id, entry

        return [convert(child) for child in layout[2] if child[1].get("visible", True)]

    @staticmethod
    def plain(layout):
        """The entries of a menu_layout without their dbusmenu ids."""
        out = []
        for _, entry in layout:
            entry = dict(entry)
            if "children" in entry:
                entry["children"] = TrayWatcher.plain(entry["children"])
            out.append(entry)
        return out

    def click_path(self, item, labels):
        """Clicks the entry reached through the submenus labelled labels[:-1]."""
        def resolve():
            entries = self.menu_layout(item)
            for depth, label in enumerate(labels):
                matches = [(entry_id, entry) for entry_id, entry in entries if entry.get("label") == label]
                check(matches, "no tray menu entry %s" % labels[: depth + 1])
                entry_id, entry = matches[0]
                entries = entry.get("children", [])
            return entry_id
        self._click_entry(item, resolve)

    def click(self, item, label):
        def resolve():
            matches = [entry_id for entry_id, text in self.menu_entries(item) if text.replace("_", "") == label]
            check(matches, "no tray menu entry " + label)
            return matches[0]
        self._click_entry(item, resolve)

    def _click_entry(self, item, resolve):
        """The tray rebuilds its whole menu after every change it shows, which gives the entries
        new ids: a click that raced a rebuild is tried again on the new layout (a few times)."""
        GLib = self.GLib
        for attempt in range(5):
            entry_id = resolve()
            menu = self.item_properties(item)["Menu"]
            try:
                self._call(item[0], menu, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)), None)
                return
            except GLib.GError as error:
                if "does not refer to a menu item" not in str(error) or attempt == 4:
                    raise
                time.sleep(0.1)


class SettingsPortal:
    """The desktop settings portal, as far as the colour scheme goes: it answers "prefer dark"."""

    XML = """<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="v" direction="out"/></method>
    </interface></node>"""

    def __init__(self, bus):
        from gi.repository import Gio, GLib

        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        bus.register_object("/org/freedesktop/portal/desktop", info, self._method, None, None)
        owned = threading.Event()
        Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.set(), None)
        self.GLib = GLib
        check(owned.wait(10), "the settings portal did not get its bus name")

    def _method(self, connection, sender, path, interface, method, parameters, invocation):
        name_space, key = parameters.unpack()
        if (name_space, key) == ("org.freedesktop.appearance", "color-scheme"):
            GLib = self.GLib
            invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", 1)),)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")


# ---------------------------------------------------------------------------------------------
# The application process


class AppProcess:
    def __init__(self, path, env, log_path):
        self.records = []  # parsed E2E lines
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(log_path, "a", buffering=1)
        self.process = subprocess.Popen(
            [path], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        decoder = json.JSONDecoder()
        for line in self.process.stdout:
            self.log.write(line)
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                at = line.find("E2E {")
                if at >= 0:
                    try:
                        record, _ = decoder.raw_decode(line[at + 4 :])
                        self.records.append(record)
                    except ValueError:
                        pass

    def find(self, kind, start=0, **fields):
        with self.lock:
            for index in range(start, len(self.records)):
                record = self.records[index]
                if record.get("kind") == kind and all(record.get(k) == v for k, v in fields.items()):
                    return index, record
        return None

    def wait(self, kind, timeout=20, start=0, **fields):
        found = wait_until("page record " + kind + " " + json.dumps(fields),
                           lambda: self.find(kind, start, **fields) or (self.process.poll() is not None and "ended"),
                           timeout)
        check(found != "ended", "the application ended while waiting for " + kind)
        return found

    def reply(self, channel, start=0):
        return self.wait("reply", start=start, channel=channel)[1]["reply"]

    def next_of(self, kinds, start):
        """The first record at or after start whose kind is one of kinds, with its index."""
        with self.lock:
            for index in range(start, len(self.records)):
                if self.records[index].get("kind") in kinds:
                    return index, self.records[index]
        return None

    def find_status(self, start, state):
        """The first "vpn:onStatus" event at or after start with this state."""
        with self.lock:
            for index in range(start, len(self.records)):
                record = self.records[index]
                if record.get("kind") == "event" and record.get("event") == VPN and \
                        (record.get("payload") or {}).get("state") == state:
                    return index, record
        return None

    def has_line(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def has_line_after(self, start, text, timeout):
        """Whether a line from index start on holds text; the output of a process that has just
        ended may still be on its way to the reader."""
        def seen():
            with self.lock:
                return any(text in line for line in self.lines[start:])

        try:
            return wait_until(repr(text), seen, timeout)
        except Failure:
            return False

    def count(self, kind, **fields):
        with self.lock:
            return sum(1 for r in self.records
                       if r.get("kind") == kind and all(r.get(k) == v for k, v in fields.items()))

    def alive(self):
        return self.process.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the application did not end within %d s" % timeout)

    def kill(self):
        if self.alive():
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(5)


class Session:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.env = dict(os.environ)
        self.apps = []
        self.watcher = None
        self.xvfb = None

    def start_display(self):
        # A random high display number rather than the lowest free one: a display that another
        # test has just ended can still be closing when the lowest number is handed out again.
        for _ in range(20):
            number = random.randint(100, 9000)
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            xvfb_log = open(os.path.join(self.args.artifacts, self.args.scenario + ".xvfb.log"), "w")
            self.xvfb = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                stdout=xvfb_log, stderr=subprocess.STDOUT, start_new_session=True)
            self.remember(self.xvfb.pid)
            display = ":%d" % number
            deadline = time.monotonic() + 10
            while self.xvfb.poll() is None and time.monotonic() < deadline:
                probe = subprocess.run(["xdotool", "getmouselocation"], env=dict(self.env, DISPLAY=display),
                                       capture_output=True, timeout=10)
                if probe.returncode == 0:
                    self.env["DISPLAY"] = display
                    os.environ["DISPLAY"] = display
                    return
                time.sleep(0.05)
            if self.xvfb.poll() is None:
                self.xvfb.kill()
                self.xvfb.wait(5)
        raise Failure("no Xvfb display could be started")

    def start_tray_watcher(self):
        self.watcher = TrayWatcher()

    def start_keyring(self):
        """A Secret Service with an unlocked login keyring whose files live in the sandbox."""
        home = os.path.join(self.root, "home")
        os.makedirs(home, exist_ok=True)
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=dict(self.env, HOME=home), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.remember(self.keyring.pid)
        self.keyring.stdin.write(b"test")  # an empty password would not create the keyring
        self.keyring.stdin.close()
        from gi.repository import Gio, GLib

        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def unlocked():
            try:
                locked = bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                                       "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", ("org.freedesktop.Secret.Collection", "Locked")),
                                       GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 2000, None)
                return not locked.unpack()[0]
            except GLib.Error:
                return False

        wait_until("the keyring to be unlocked", unlocked, 10)

    def store_password(self, password):
        """Stores the account password where the application looks for it."""
        import gi

        gi.require_version("Secret", "1")
        from gi.repository import Secret

        schema = Secret.Schema.new("com.tamri.desktop.Credential", Secret.SchemaFlags.NONE,
                                   {"application": Secret.SchemaAttributeType.STRING,
                                    "key": Secret.SchemaAttributeType.STRING})
        check(Secret.password_store_sync(schema, {"application": "com.tamri.desktop", "key": "auth.login.password"},
                                         Secret.COLLECTION_DEFAULT, "Tamri", password, None),
              "the password could not be stored")

    def seed_store(self, documents):
        """Writes "secure-store.json" of the application: each value is stored as its JSON text."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "com.tamri.desktop")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, "secure-store.json")
        with open(path, "w") as out:
            json.dump({key: json.dumps(value) for key, value in documents.items()}, out)
        os.chmod(path, 0o600)

    def tray_model(self):
        """What the core says the tray shows for the stored state (tests/e2e/tray_model.cpp)."""
        result = subprocess.run([self.args.tray_model], env=self.env, capture_output=True, text=True, timeout=20)
        check(result.returncode == 0, "the tray model tool failed: " + result.stderr)
        return json.loads(result.stdout)

    def launch(self, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        app = AppProcess(self.args.app, env, os.path.join(self.args.artifacts, self.args.scenario + ".log"))
        self.apps.append(app)
        self.remember(app.process.pid)
        return app

    def remember(self, pid):
        # The outer process ends these process groups when the scenario runs out of time.
        with open(os.path.join(self.root, "pids"), "a") as out:
            out.write("%d\n" % pid)

    def tray_item(self, timeout=15):
        return wait_until("the tray icon to register", lambda: (self.watcher.current_items() or [None])[0], timeout)

    def shot(self, name):
        path = os.path.join(self.args.artifacts, "%s-%s.png" % (self.args.scenario, name))
        screenshot(path)
        return path

    def close(self):
        for app in self.apps:
            app.kill()
        # A client that failed to stop its sing-box (the fault some scenarios look for) must
        # not leave it running after the test.
        for pid in singbox_processes(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if getattr(self, "keyring", None) is not None and self.keyring.poll() is None:
            self.keyring.terminate()
            self.keyring.wait(5)
        if self.xvfb is not None and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait(5)


def wait_visible_main_window(app, timeout=15):
    return wait_until("a visible window Tamri",
                      lambda: (tamri_windows(True) or [None])[0] or (not app.alive() and "ended"), timeout)


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_startup(session):
    """Hidden until the page's bootstrap, 400 x 720, the bootstrap events in order, a second
    launch hands over and exits 0, the tray shows its two actions and its quit ends the
    process with code 0; the desktop's dark preference reaches the page."""
    session.start_tray_watcher()
    SettingsPortal(session.watcher.bus)
    app = session.launch()
    _, loaded = app.wait("loaded")
    check(loaded["hasInternals"], "the page has no __VIEWHOST_INTERNALS__")
    check(loaded["inlineStyle"] == "rgb(15, 118, 110)", "the inline start-up style was not applied: %s" % loaded)
    check(app.reply("app:consumeStartupAutoRefresh")["data"] == {"shouldRefresh": True},
          "the first start-up refresh answer is not true")

    app.wait("before-bootstrap")
    check(tamri_windows(True) == [], "the window is visible before the page's bootstrap")
    check(not app.find("bootstrap-notify"), "the check came too late to prove the window was hidden")

    _, booted = app.wait("bootstrapped")
    check(booted["heard"][:3] == [DOWNLOAD, VPN, MAXIMIZE], "bootstrap events out of order: %s" % booted["heard"])
    check(booted["prefersDark"], "the desktop's dark preference did not reach the page")
    check(app.reply("app:notifyBootstrapComplete") == {"ok": True, "data": {"ok": True}, "error": None},
          "unexpected bootstrap reply")
    _, vpn = app.wait("event", event=VPN)
    check(vpn["payload"]["state"] == "disconnected" and vpn["payload"]["detail"] is None,
          "unexpected VPN status event: %s" % vpn)
    _, maximize = app.wait("event", event=MAXIMIZE)
    check(maximize["payload"] == {"isMaximized": False}, "unexpected maximize event: %s" % maximize)

    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    width, height, state = window_geometry(window)
    check((width, height) == (400, 720), "the window is %dx%d, not 400x720" % (width, height))
    check(state == "IsViewable", "the window is not viewable: " + state)
    for name in ("unknown-command", "unreadable-request", "odd-command", "nul-command", "huge-arguments", "no-token"):
        _, probe = app.wait("probe", name=name)
        check(probe["refused"], "the page's %s call was not refused" % name)
    for name, message in (("odd-command", "command ipc_invoke/../%00\u2603?x#y not allowed"),
                          ("nul-command", "malformed command message"),
                          ("huge-arguments", "command message too large")):
        _, probe = app.wait("probe", name=name)
        check(probe["message"] == message, "the page's %s call was refused with %r" % (name, probe["message"]))
    check(app.has_line("[window] Refused a bridge call without the page script's token"),
          "no log line of the refused call without the token")

    time.sleep(0.5)  # let the page paint
    shot = session.shot("window")
    x, y = window_origin(window)
    check(close_to(pixel(shot, x + 200, y + 600), PAGE_TEAL), "the page background is not on screen")
    check(close_to(pixel(shot, x + 250, y + 6), TITLE_BAR), "the page's style sheet is not applied")

    item = session.tray_item()
    properties = session.watcher.item_properties(item)
    check(properties.get("Id") == "zuf-main-tray", "unexpected tray id %s" % properties.get("Id"))
    labels = [label.replace("_", "") for _, label in session.watcher.menu_entries(item)]
    check(labels == ["Enable VPN", "Smart", "No selected node", "Open window", "Quit App"],
          "unexpected tray menu %s" % labels)

    second = session.launch()
    check(second.wait_exit(20) == 0, "the second launch did not exit 0")
    check(app.alive(), "the first instance ended after the second launch")
    check(len(tamri_windows(False)) == 1, "the second launch made another window")

    session.watcher.click(item, "Quit App")
    check(app.wait_exit(20) == 0, "the tray's quit did not end the process with code 0")
    wait_until("the tray icon to go", lambda: not session.watcher.current_items(), 10)


def webkit_processes(app):
    """The WebKit helper processes (web, network) below the application's process."""
    found = []
    for pid in descendants(app.process.pid)[1:]:
        try:
            with open("/proc/%d/comm" % pid) as comm:
                if comm.read().startswith("WebKit"):
                    found.append(pid)
        except OSError:
            pass
    return found


def scenario_close_to_tray(session):
    """window:close destroys the window, its page and its WebKit processes and keeps the process
    and the tray; two quick reveals from the tray create one window, which stays hidden until its
    page's bootstrap and still reads the page's storage (the remembered address written just
    before the close); a second launch re-creates a closed window; SIGTERM quits with code 0."""
    session.start_tray_watcher()
    app = session.launch()
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    item = session.tray_item()

    check(webkit_processes(app), "no WebKit process runs while the window is shown")
    click(window, 377, 18)  # the page's close button; its page is gone before it hears the reply
    wait_until("the window to be destroyed", lambda: tamri_windows(False) == [], 10)
    time.sleep(1.0)
    check(app.alive(), "closing the window ended the process")
    check(session.watcher.current_items() == [item], "the tray icon went with the window")
    wait_until("WebKit's processes to end with the window", lambda: not webkit_processes(app), 10)

    # Two reveals in quick succession: one window. (A reveal that comes after the new window
    # exists shows it at once, so only the count is certain here.)
    loads = app.count("loaded")
    session.watcher.click(item, "Open window")
    session.watcher.click(item, "Open window")
    start, loaded = app.wait("loaded", visits=2)
    check(loaded["rememberedEmail"] == "visit-1@example.com",
          "the re-created window lost the page's storage: %s" % loaded["rememberedEmail"])
    check(app.reply("app:consumeStartupAutoRefresh", start=start)["data"] == {"shouldRefresh": False},
          "the start-up refresh answered true twice in one process")
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing the re-created window")
    app.wait("bootstrapped", start=start)
    time.sleep(1.0)
    check(len(tamri_windows(False)) == 1, "two reveals created %d windows" % len(tamri_windows(False)))
    check(app.count("loaded") == loads + 1, "the page loaded %d times" % (app.count("loaded") - loads))

    # A second launch while the window is closed builds it again, hidden until its bootstrap.
    click(window, 377, 18)
    wait_until("the window to be destroyed again", lambda: tamri_windows(False) == [], 10)
    second = session.launch()
    check(second.wait_exit(20) == 0, "the second launch did not exit 0")
    start, _ = app.wait("loaded", visits=3)
    app.wait("before-bootstrap", start=start)
    check(tamri_windows(True) == [], "the re-created window is visible before its page's bootstrap")
    check(not app.find("bootstrap-notify", start), "the check came too late to prove the window was hidden")
    check(wait_visible_main_window(app) != "ended", "the second launch did not bring the window back")
    app.wait("bootstrapped", start=start)

    os.kill(app.process.pid, signal.SIGTERM)
    check(app.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")


def drag(window_id, x, y, dx, dy):
    """Presses at (x, y) of the window, moves by (dx, dy) in two steps and releases."""
    run_tool("xdotool", "mousemove", "--window", window_id, str(x), str(y), "mousedown", "1")
    time.sleep(0.3)
    run_tool("xdotool", "mousemove_relative", "--", str(dx // 2), str(dy // 2))
    time.sleep(0.2)
    run_tool("xdotool", "mousemove_relative", "--", str(dx - dx // 2), str(dy - dy // 2))
    time.sleep(0.3)
    run_tool("xdotool", "mouseup", "1")
    time.sleep(0.5)


def scenario_window_controls(session):
    """The page's title bar moves the undecorated window, its border resizes it down to the
    minimum of 400 x 720 and no further, and its buttons reach the window channels."""
    app = session.launch()
    window = wait_visible_main_window(app)
    check(window != "ended", "the application ended before showing its window")
    app.wait("bootstrapped")

    x, y = window_origin(window)
    drag(window, 200, 18, 60, 80)
    check(window_origin(window) == (x + 60, y + 80), "dragging the title bar did not move the window")

    drag(window, 398, 718, 60, 70)
    check(window_geometry(window)[:2] == (460, 790), "the border did not resize the window: %s"
          % (window_geometry(window)[:2],))
    drag(window, 458, 788, -160, -160)
    check(window_geometry(window)[:2] == (400, 720), "the window shrank below its minimum: %s"
          % (window_geometry(window)[:2],))

    moved = window_origin(window)
    events = app.count("event", event=MAXIMIZE)
    click(window, 331, 18)  # maximize: a control inside the drag region
    check(app.reply("window:toggleMaximize")["ok"], "window:toggleMaximize failed")
    wait_until("the maximize event", lambda: app.count("event", event=MAXIMIZE) > events, 10)
    click(window, 285, 18)  # minimize
    check(app.reply("window:minimize") == {"ok": True, "data": {"ok": True}, "error": None}, "window:minimize failed")
    check(window_origin(window) == moved, "a click on a control moved the window")


class ForeignServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


def scenario_one_client_per_folder(session):
    """A client started on another session bus, where the single-instance hand-over cannot see
    the running one, but on the same data folder, exits 1 with a line on standard error naming
    the folder, before it shows a window; the running client goes on, and once it has quit a
    client starts on the folder again."""
    app = session.launch()
    check(wait_visible_main_window(app) != "ended", "the application ended before showing its window")
    folder = os.path.join(session.env["XDG_DATA_HOME"], "com.tamri.desktop")
    env = dict(session.env)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    second = subprocess.Popen(
        ["dbus-run-session", "--config-file=" + os.path.join(session.root, "bus.conf"), "--", session.args.app],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
        start_new_session=True)
    session.remember(second.pid)
    try:
        _, stderr = second.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(second.pid, signal.SIGKILL)
        second.wait(5)
        raise Failure("the client on the second bus did not end")
    check(second.returncode == 1, "the client on the second bus ended with %s: %s" % (second.returncode, stderr))
    check("another client is already running on the data folder " + folder in stderr,
          "the second client's message does not name the folder: " + stderr)
    check(len(tamri_windows(False)) == 1, "the second client made a window")
    check(app.alive(), "the running client ended when the second one started")

    os.kill(app.process.pid, signal.SIGTERM)
    check(app.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")
    again = session.launch()
    check(wait_visible_main_window(again) != "ended", "no client could start on the folder once it was free")
    os.kill(again.process.pid, signal.SIGTERM)
    check(again.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")


def scenario_foreign_origin(session):
    """A page of another origin gets neither the page object nor the bridge, navigation to a
    non-allowed origin is refused, and a picture from outside the policy is blocked."""
    here = os.path.dirname(os.path.abspath(__file__))
    requests = []
    reports = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            if self.path.startswith("/report?"):
                query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
                reports.append(json.loads(query["result"][0]))
                body, kind = b"ok", "text/plain"
            elif self.path == "/foreign.html":
                with open(os.path.join(here, "foreign", "foreign.html"), "rb") as page:
                    body, kind = page.read(), "text/html"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ForeignServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        app = session.launch({
            "TAMRI_E2E_EXTRA_ORIGIN": origin,
            "TAMRI_E2E_START_QUERY": "foreign=" + urllib.parse.quote(origin, safe="") + "&bootstrapDelay=100",
        })
        app.wait("bootstrapped")
        _, violation = app.wait("csp-violation")
        check(violation["directive"].startswith("img-src"), "unexpected policy violation %s" % violation)
        _, still = app.wait("still-here")
        check(still["href"].startswith("tamri://localhost/"), "the view left the application: %s" % still)
        wait_until("the log line of the refused navigation",
                   lambda: app.has_line("[window] Refused navigation to " + origin.replace("127.0.0.1", "127.0.0.2")), 10)
        report = wait_until("the foreign page's report", lambda: reports[0] if reports else None, 20)
        check(report["internals"] == "undefined", "the foreign page got the page object: %s" % report)
        check(report.get("post") != "answered", "the foreign page reached the bridge: %s" % report)
        wait_until("the log line of the refused bridge call",
                   lambda: app.has_line("[window] Refused a bridge call from a page outside the application"), 10)
        check("/picture.png" not in requests, "the blocked picture was requested")
        check("/elsewhere.html" not in requests, "the refused navigation reached a server")
        time.sleep(0.5)
        check(tamri_windows(False) != [], "the foreign page's window:close went through")
        check(app.alive(), "the application ended")
    finally:
        server.shutdown()


# The screens the page's tour shows, in order (renderer/e2e/desktop/tour.ts).
TOUR_SCREENS = [
    "login", "login-error", "home", "home-notice", "home-connected", "nodes", "nodes-tested",
    "nodes-search", "products", "store", "settings", "settings-bottom", "user-center",
    "sign-out-dialog", "download-dialog",
]


def crop(shot, window_id, path):
    x, y = window_origin(window_id)
    width, height, _ = window_geometry(window_id)
    result = run_tool("/usr/bin/convert", shot, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", path)
    check(result.returncode == 0, "cropping %s failed: %s" % (path, result.stderr))
    colours = int(run_tool("/usr/bin/convert", path, "-format", "%k", "info:").stdout.strip() or "0")
    check(colours > 40, "%s shows next to nothing (%d colours)" % (path, colours))


def scenario_screens(session):
    """The real page, over a scripted core, walks through every screen in the real window; each
    screen is photographed in both themes, and once more in Russian (whose texts are the longest),
    into the screenshots folder, and none may show a text of the dictionary cut. The page reports
    a screen once it is drawn and waits until the pointer reaches the title-bar spot it named,
    which the test does only after the picture is taken."""
    folder = session.args.screenshots
    check(folder, "the screens scenario needs --screenshots")
    os.makedirs(folder, exist_ok=True)
    for theme, language in (("dark", "en-US"), ("light", "en-US"), ("dark", "ru-RU")):
        app = session.launch({"TAMRI_E2E_START_QUERY": "theme=%s&lang=%s" % (theme, language)})
        suffix = theme if language == "en-US" else "%s-%s" % (theme, language)
        window = wait_visible_main_window(app)
        check(window != "ended", "the application ended before showing its window")
        # The pointer rests on the empty title bar, away from anything that reacts to it.
        run_tool("xdotool", "mousemove", "--window", window, "200", "18")
        seen = []
        start = 0
        while True:
            found = wait_until("the page's next screen (%s, after %s)" % (suffix, seen[-1:] or "start"),
                               lambda: app.next_of(("screen", "tour-done", "tour-failed"), start)
                               or (not app.alive() and "ended"), 60)
            check(found != "ended", "the application ended during the tour")
            index, record = found
            start = index + 1
            if record["kind"] == "tour-failed":
                raise Failure("the tour stopped after %s: %s" % (seen, record.get("message")))
            if record["kind"] == "tour-done":
                check(record.get("unexpected") == [], "the page called unscripted channels: %s" % record)
                break
            name = record["name"]
            check(record.get("cut") == [], "texts shown cut on %s (%s): %s" % (name, suffix, record.get("cut")))
            shot = session.shot("%s-%s" % (name, suffix))
            crop(shot, window, os.path.join(folder, "%s-%s.png" % (name, suffix)))
            os.remove(shot)
            seen.append(name)
            x, y = record["pointer"]
            run_tool("xdotool", "mousemove", "--window", window, str(x), str(y))
        check(seen == TOUR_SCREENS, "the tour showed %s" % seen)
        os.kill(app.process.pid, signal.SIGTERM)
        check(app.wait_exit(20) == 0, "SIGTERM did not end the process with code 0")
        wait_until("the window to go", lambda: tamri_windows(False) == [], 10)

# A signed-in account with one plan of two nodes, for the tray scenarios. The plan's uuid is the
# nodes' credential; they point at a closed loopback port.
TRAY_LOGIN = {
    "user": {"email": "alice@example.test"},
    "packages": [{"sid": 11, "name": "Plan", "uuid": "5b0c7e1a-3f2d-4c8b-9a6e-0000000000aa", "node": [
        {"id": "n1", "name": "Берлин", "country": "de", "type": "socks", "address": "127.0.0.1", "client_port": 9},
        {"id": "n2", "name": "Tokyo", "country": "JP", "type": "socks", "address": "127.0.0.1", "client_port": 9},
    ]}],
}


def sign_in_for_tray(session, language):
    """A signed-in account (password in the keyring, login cache) in smart mode on node n1."""
    session.start_keyring()
    session.store_password("alice-password")
    session.seed_store({
        "auth.login.cache": TRAY_LOGIN,
        "user.settings": {"language": language},
        "user.selection": {"modeKey": "mode.smart", "nodeId": "n1", "productSid": 11},
    })


def model_form(entries):
    """The core model's menu in the form menu_layout gives."""
    out = []
    for entry in entries:
        if entry["kind"] == "separator":
            out.append({"kind": "separator"})
            continue
        converted = {"kind": entry["kind"], "label": entry["label"].replace("_", ""), "enabled": entry["enabled"],
                     "children": model_form(entry["children"])}
        if entry["kind"] == "check":
            converted["checked"] = entry["checked"]
        out.append(converted)
    return out


def wait_for_menu(session, item, expected, what):
    return wait_until(what, lambda: session.watcher.plain(session.watcher.menu_layout(item)) == expected
                      or None, 10)


def pick_in_tray(session, app, item, path, selection):
    """Clicks a pick in the tray; the page hears the new selection and reads the same back."""
    start = len(app.records)
    session.watcher.click_path(item, path)
    _, event = app.wait("event", start=start, event="selection:onChange")
    check(event["payload"]["selection"] == selection, "unexpected selection event %s" % event)
    check(app.reply("selection:get", start=start)["data"] == selection, "the stored selection is not %s" % selection)


def scenario_tray(session):
    """A signed-in state in Russian: the tray registers, its exported menu is the core's model
    item for item, and mode and node picks in the menu are stored, announced to the page and
    redrawn."""
    sign_in_for_tray(session, "ru-RU")
    model = session.tray_model()
    check(model["icon"] == "mode.smart.off.png" and model["tooltip"] == "Tamri · Умный · VPN выключен",
          "unexpected model %s" % model)
    expected = model_form(model["menu"])
    # The model's own texts, as a check on the comparison itself.
    check([e.get("label") for e in expected] ==
          ["Включить VPN", None, "Умный", "\U0001F1E9\U0001F1EA Берлин", None, "Открыть окно", "Выход"],
          "unexpected model menu %s" % expected)

    session.start_tray_watcher()
    app = session.launch()
    app.wait("bootstrapped")
    item = session.tray_item()
    properties = session.watcher.item_properties(item)
    check(properties.get("Id") == "zuf-main-tray", "unexpected tray id %s" % properties.get("Id"))
    # The picture is the client's own copy, written from the program into the user's cache: a
    # build moved away from its source tree still has it.
    icon = properties.get("IconName", "")
    own = os.path.join(session.env["XDG_CACHE_HOME"], "com.tamri.desktop", "tray", "mode.smart.off.png")
    check(icon == own, "the tray's picture is %r, not the client's own copy" % icon)
    with open(icon, "rb") as shown, open(os.path.join(SOURCE_DIR, "resources", "tray", "mode.smart.off.png"), "rb") as shipped:
        check(shown.read() == shipped.read(), "the tray's picture differs from the shipped one")
    wait_for_menu(session, item, expected, "the exported menu to equal the model")

    # A mode pick: stored, announced, and the menu redrawn with the node list enabled.
    pick_in_tray(session, app, item, ["Умный", "Глобальный"],
                 {"modeKey": "mode.global", "nodeId": "n1", "productSid": 11})
    expected = model_form(session.tray_model()["menu"])
    check(expected[2]["label"] == "Глобальный" and expected[3]["enabled"], "unexpected model after the pick")
    wait_for_menu(session, item, expected, "the menu redrawn after the mode pick")

    # A node pick.
    pick_in_tray(session, app, item, ["\U0001F1E9\U0001F1EA Берлин", "\U0001F1EF\U0001F1F5 Tokyo"],
                 {"modeKey": "mode.global", "nodeId": "n2", "productSid": 11})
    wait_for_menu(session, item, model_form(session.tray_model()["menu"]), "the menu redrawn after the node pick")

    # Picking the chosen node again stores it, but announces nothing.
    start = len(app.records)
    session.watcher.click_path(item, ["\U0001F1EF\U0001F1F5 Tokyo", "\U0001F1EF\U0001F1F5 Tokyo"])
    time.sleep(1.0)
    check(not app.find("event", start, event="selection:onChange"), "an unchanged pick was announced")

    session.watcher.click(item, "Выход")
    check(app.wait_exit(20) == 0, "the tray's quit did not end the process with code 0")
    wait_until("the tray icon to go", lambda: not session.watcher.current_items(), 10)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def source_constant(name):
    """A text constant of src/singbox/runtime_layout.h, so the stand-in follows the build."""
    path = os.path.join(SOURCE_DIR, "src", "singbox", "runtime_layout.h")
    with open(path) as header:
        for line in header:
            if " " + name + " = " in line:
                return line.split('"')[1]
    raise Failure("no constant %s in %s" % (name, path))


class DownloadStandIn:
    """The download server on loopback: the region templates of tests/fixtures/templates with a
    mixed inbound on a free loopback port as their only inbound (so sing-box runs on the host
    without a TUN), and the real sing-box executable."""

    def __init__(self, binary, mixed_port):
        here = os.path.dirname(os.path.abspath(__file__))
        templates = os.path.join(here, "..", "fixtures", "templates")
        version = source_constant("k_resource_version")
        files = {}
        for name in os.listdir(templates):
            with open(os.path.join(templates, name)) as source:
                template = json.load(source)
            template["inbounds"] = [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                                     "listen_port": mixed_port}]
            files["/%s/templatejsons/%s" % (version, name)] = json.dumps(template).encode()
        with open(binary, "rb") as executable:
            files["/%s/binaries/linux-x64/sing-box" % version] = executable.read()
        self.sha256 = hashlib.sha256(files["/%s/binaries/linux-x64/sing-box" % version]).hexdigest()
        self.requests = []

        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                stand_in.requests.append(self.path)
                body = files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ForeignServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.prefix = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()


def singbox_processes(root):
    """Pids of running executables that live under the sandbox (the client's own sing-box)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry).startswith(os.path.realpath(root) + os.sep):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def selector_now(controller, secret, tag):
    request = urllib.request.Request("http://%s/proxies/%s" % (controller, tag),
                                     headers={"Authorization": "Bearer " + secret})
    try:
        with urllib.request.urlopen(request, timeout=2) as reply:
            return json.load(reply).get("now")
    except (OSError, ValueError):
        return None


def toggle_in_tray(session, app, item, label, state):
    """Clicks the toggle once it is enabled and waits for the VPN status it leads to."""
    wait_until("the toggle %s to be enabled" % label,
               lambda: any(e.get("label") == label and e.get("enabled")
                           for e in session.watcher.plain(session.watcher.menu_layout(item))), 20)
    start = len(app.records)
    lines = len(app.lines)
    session.watcher.click(item, label)

    def outcome():
        with app.lock:
            if any("VIEWHOST_COMMAND_STUB" in line for line in app.lines[lines:]):
                return "stand-in"
        return app.find_status(start, state)

    found = wait_until("the VPN status %s after %s" % (state, label), outcome, 90)
    if found == "stand-in":
        raise Skip("the VPN runtime operation is still a stand-in (VIEWHOST_COMMAND_STUB)")


def singbox_for_client():
    """The real sing-box for scenarios in which the client runs its own (as root, without a TUN):
    a failure in CI when it cannot run, a skip elsewhere."""
    binary = os.environ.get("SINGBOX_TEST_BINARY", "")
    problem = None
    if os.geteuid() != 0:
        problem = "needs root (the capability grant of the client's own start)"
    elif not binary or not os.access(binary, os.X_OK):
        problem = "SINGBOX_TEST_BINARY is not set to a sing-box executable"
    if problem:
        if os.environ.get("CI") == "true":
            raise Failure(problem)
        raise Skip(problem)
    return binary


def client_singbox_env(stand_in, controller, secret):
    return {
        "TAMRI_E2E_DOWNLOAD_PREFIX": stand_in.prefix,
        "TAMRI_E2E_SINGBOX_SHA256": stand_in.sha256,
        "SINGBOX_CLASH_API_EXTERNAL_CONTROLLER": controller,
        "SINGBOX_CLASH_API_SECRET": secret,
        # The stand-in's templates have no TUN inbound: sing-box runs on the host.
        "TAMRI_E2E_WITHOUT_TUN": "1",
    }


def scenario_tray_toggle(session):
    """As root, without a TUN: the tray's toggle starts the application's own sing-box and stops
    it, a mode pick switches its selectors, and "Quit App" with sing-box running ends the process
    and leaves no sing-box."""
    stand_in = DownloadStandIn(singbox_for_client(), free_port())
    try:
        controller = "127.0.0.1:%d" % free_port()
        secret = "%032x" % random.getrandbits(128)
        sign_in_for_tray(session, "en-US")
        session.start_tray_watcher()
        app = session.launch(client_singbox_env(stand_in, controller, secret))
        app.wait("bootstrapped")
        item = session.tray_item()
        # The start-up refresh fetches the missing templates from the stand-in.
        wait_until("the start-up template download",
                   lambda: len([p for p in stand_in.requests if "/templatejsons/" in p]) == 4, 20)

        toggle_in_tray(session, app, item, "Enable VPN", "connected")
        check(singbox_processes(session.root), "no sing-box of the client runs after the tray's start")
        wait_until("selectorMain on auto", lambda: selector_now(controller, secret, "selectorMain") == "auto", 20)
        session.watcher.click_path(item, ["Smart", "Global"])
        wait_until("selectorMain on the chosen node after the mode pick",
                   lambda: selector_now(controller, secret, "selectorMain") == "n1", 20)

        toggle_in_tray(session, app, item, "Disable VPN", "disconnected")
        wait_until("sing-box to end after the tray's stop", lambda: not singbox_processes(session.root), 20)

        toggle_in_tray(session, app, item, "Enable VPN", "connected")
        check(singbox_processes(session.root), "no sing-box of the client runs after the second start")
        session.watcher.click(item, "Quit App")
        check(app.wait_exit(30) == 0, "the tray's quit did not end the process with code 0")
        wait_until("no sing-box left after the quit", lambda: not singbox_processes(session.root), 10)
    finally:
        stand_in.close()


def scenario_exit_stops_vpn(session):
    """As root, without a TUN: every way the process is ended from outside while the client's
    sing-box runs stops the VPN first. SIGINT, SIGTERM and SIGHUP quit with code 0; the display
    going away (Xvfb ended under the client) ends it with code 1, after the stop. No sing-box of
    the client is left after any of them."""
    stand_in = DownloadStandIn(singbox_for_client(), free_port())
    try:
        env = client_singbox_env(stand_in, "127.0.0.1:%d" % free_port(), "%032x" % random.getrandbits(128))
        sign_in_for_tray(session, "en-US")
        session.start_tray_watcher()
        # The display goes last: nothing can be shown after it.
        for way, code in (("SIGINT", 0), ("SIGTERM", 0), ("SIGHUP", 0), ("display lost", 1)):
            app = session.launch(env)
            app.wait("bootstrapped")
            item = session.tray_item()
            toggle_in_tray(session, app, item, "Enable VPN", "connected")
            check(singbox_processes(session.root), "no sing-box of the client runs before the %s" % way)
            # The start has returned once the toggle is offered again: the quit's stop is then
            # not refused for an operation in progress (that path ends sing-box differently).
            wait_until("the start to return", lambda: any(
                e.get("label") == "Disable VPN" and e.get("enabled")
                for e in session.watcher.plain(session.watcher.menu_layout(item))), 20)
            lines = len(app.lines)
            if way == "display lost":
                session.xvfb.terminate()
            else:
                os.kill(app.process.pid, getattr(signal, way))
            ended = app.wait_exit(30)
            check(ended == code, "after the %s the process ended with %s, not %d" % (way, ended, code))
            check(app.has_line_after(lines, "[vpn] operation=stop", 5), "the %s ended the client without its VPN stop" % way)
            wait_until("no sing-box left after the %s" % way, lambda: not singbox_processes(session.root), 10)
            # The next launch must not find this one's tray item.
            wait_until("the tray icon to go after the %s" % way, lambda: not session.watcher.current_items(), 10)
    finally:
        stand_in.close()


SCENARIOS = {
    "startup": scenario_startup,
    "close_to_tray": scenario_close_to_tray,
    "one_client_per_folder": scenario_one_client_per_folder,
    "foreign_origin": scenario_foreign_origin,
    "window_controls": scenario_window_controls,
    "screens": scenario_screens,
    "tray": scenario_tray,
    "tray_toggle": scenario_tray_toggle,
    "exit_stops_vpn": scenario_exit_stops_vpn,
}

# How long a scenario may take as a whole, in seconds.
SCENARIO_TIMEOUTS = {"screens": 300, "tray_toggle": 200, "exit_stops_vpn": 240}


# ---------------------------------------------------------------------------------------------


def inner(args):
    session = Session(args, os.environ["TAMRI_E2E_ROOT"])
    try:
        session.start_display()
        SCENARIOS[args.scenario](session)
        print("PASS", args.scenario)
        return 0
    except Skip as skip:
        print("SKIP %s: %s" % (args.scenario, skip))
        return 77
    except Failure as failure:
        print("FAIL %s: %s" % (args.scenario, failure))
        try:
            session.shot("failure")
        except Exception:
            pass
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        session.close()
        log = os.path.join(args.artifacts, args.scenario + ".log")
        if os.path.exists(log):
            print("application output:", log)


def outer(args):
    os.makedirs(args.artifacts, exist_ok=True)
    log = os.path.join(args.artifacts, args.scenario + ".log")
    if os.path.exists(log):
        os.remove(log)
    root = tempfile.mkdtemp(prefix="tamri-e2e-")
    try:
        for name in ("data", "cache", "config", "runtime", "services"):
            os.makedirs(os.path.join(root, name))
        os.chmod(os.path.join(root, "runtime"), 0o700)
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(services=os.path.join(root, "services")))
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update({
            "TAMRI_E2E_ROOT": root,
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "GTK_A11Y": "none",
        })
        command = ["dbus-run-session", "--config-file=" + config, "--", sys.executable, os.path.abspath(__file__),
                   "--inner", args.scenario, "--app", args.app, "--artifacts", args.artifacts]
        if args.screenshots:
            command += ["--screenshots", args.screenshots]
        if args.tray_model:
            command += ["--tray-model", args.tray_model]
        runner = subprocess.Popen(command, env=env, start_new_session=True)
        try:
            return runner.wait(timeout=SCENARIO_TIMEOUTS.get(args.scenario, 100))
        except subprocess.TimeoutExpired:
            print("FAIL %s: the scenario did not finish in time" % args.scenario)
            pids = [runner.pid]
            if os.path.exists(os.path.join(root, "pids")):
                with open(os.path.join(root, "pids")) as listed:
                    pids += [int(line) for line in listed if line.strip()]
            for pid in pids:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            runner.wait(5)
            return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--screenshots", help="where the screens scenario writes its pictures")
    parser.add_argument("--tray-model", help="the tray model tool, for the tray scenarios")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    sys.exit(inner(args) if args.inner else outer(args))


if __name__ == "__main__":
    main()
