"""One scenario's sandbox inside its private bus: its Xvfb display, its keyring, the stored
state it starts from, the launches of the application in it, and their end."""

import json
import os
import random
import signal
import subprocess
import time

from harness.app import AppProcess, hidden_command
from harness.common import Failure, check, wait_until
from harness.display import screenshot
from harness.status_notifier import TrayWatcher
from harness.vpn import singbox_processes
from waits import Deadline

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
            deadline = Deadline(10)
            while self.xvfb.poll() is None and not deadline.passed():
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
        command = [self.args.app]
        if self.args.hide:
            cwd = os.path.join(self.root, "home")
            os.makedirs(cwd, exist_ok=True)
            command = hidden_command(self.args.app, self.args.hide, cwd)
        app = AppProcess(command, env, os.path.join(self.args.artifacts, self.args.scenario + ".log"))
        self.apps.append(app)
        self.remember(app.process.pid)
        return app

    def remember(self, pid):
        # The outer process ends these process groups when the scenario runs out of time.
        with open(os.path.join(self.root, "pids"), "a") as out:
            out.write("%d\n" % pid)

    def tray_item(self):
        """The application's tray item, once the watcher has seen it register."""
        return self.watcher.wait_item(lambda: any(app.alive() for app in self.apps),
                                      [app.process.pid for app in self.apps if app.alive()])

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
