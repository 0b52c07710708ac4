#!/usr/bin/python3
"""Real-window tests of the desktop application, driven and observed from outside.

Each scenario (a module of window/) runs in its own sandbox: XDG folders in a temporary
directory, a private session bus with an empty service folder (nothing is started on demand),
and its own Xvfb display; those that start the client's own sing-box and its TUN run, all of it,
in a network namespace of their own (TUN_SCENARIOS). The application is the test build with the
test page embedded; the page writes what it sees to its console as "E2E {json}" lines, which the
test build copies to standard output. Windows are seen through X (xdotool, xwininfo,
screenshots) and the tray through a StatusNotifierWatcher that the scenario runs on the test bus
(harness/).

    window_test.py SCENARIO --app PATH --artifacts DIR [--screenshots DIR]
                   [--hide DIR ...] [--desktop-entry FILE]

--hide runs the application in a mount namespace of its own in which each DIR is an empty
folder (the source and build trees for an installed program), from a working directory in the
sandbox.
"""

import argparse
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "tunnel"))

import net  # noqa: E402
from harness.common import Failure, Skip  # noqa: E402
from harness.session import BUS_CONFIG, Session  # noqa: E402
from harness.vpn import singbox_for_client  # noqa: E402
from window import (close_to_tray, close_without_tray, exit_stops_vpn, foreign_origin, installed,  # noqa: E402
                    one_client_per_folder, screens, settings_kept, startup, tray, tray_large,
                    tray_toggle, window_controls)

SCENARIOS = {
    "startup": startup.run,
    "close_to_tray": close_to_tray.run,
    "close_without_tray": close_without_tray.run,
    "one_client_per_folder": one_client_per_folder.run,
    "foreign_origin": foreign_origin.run,
    "window_controls": window_controls.run,
    "screens": screens.run,
    "settings_kept": settings_kept.run,
    "tray": tray.run,
    "tray_large": tray_large.run,
    "tray_toggle": tray_toggle.run,
    "exit_stops_vpn": exit_stops_vpn.run,
    "installed": installed.run,
}

# How long a scenario may take as a whole, in seconds.
SCENARIO_TIMEOUTS = {"screens": 300, "tray_toggle": 200, "exit_stops_vpn": 240, "settings_kept": 160,
                     "tray_large": 200}
# The scenarios in which the client starts its own sing-box. Its TUN inbound routes everything,
# so each runs, display, bus, keyring, stand-ins and all, in a network namespace of its own that
# the run makes and deletes: nothing reaches or changes the host's network.
TUN_SCENARIOS = {"tray_toggle", "exit_stops_vpn"}


# ---------------------------------------------------------------------------------------------
# outer() makes the sandbox, its bus and (for TUN_SCENARIOS) its network namespace, and starts
# this script again inside them with --inner, which runs the scenario.


def print_log_tail(log, lines=40):
    """The application's own lines before a failure (the page's console lines left out): CI
    keeps only what the test prints, not the artifacts."""
    try:
        with open(log, errors="replace") as text:
            own = [line.rstrip("\n")[:400] for line in text if "CONSOLE " not in line]
    except OSError:
        return
    print("last lines of the application output:")
    for line in own[-lines:]:
        print("  " + line)


def inner(args):
    session = Session(args, os.environ["TAMRI_E2E_ROOT"])
    failed = True
    try:
        session.start_display()
        SCENARIOS[args.scenario](session)
        failed = False
        print("PASS", args.scenario)
        return 0
    except Skip as skip:
        failed = False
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
            if failed:
                print_log_tail(log)
            print("application output:", log)


def outer(args):
    os.makedirs(args.artifacts, exist_ok=True)
    log = os.path.join(args.artifacts, args.scenario + ".log")
    if os.path.exists(log):
        os.remove(log)
    namespace = None
    if args.scenario in TUN_SCENARIOS:
        try:
            singbox_for_client()
        except Skip as skip:
            print("SKIP %s: %s" % (args.scenario, skip))
            return 77
        except Failure as failure:
            print("FAIL %s: %s" % (args.scenario, failure))
            return 1
        namespace = "tamri-e2e-" + secrets.token_hex(4)
    root = tempfile.mkdtemp(prefix="tamri-e2e-")
    try:
        if namespace is not None:
            net.add_namespace(namespace)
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
        for folder in args.hide:
            command += ["--hide", folder]
        if args.desktop_entry:
            command += ["--desktop-entry", args.desktop_entry]
        if namespace is not None:
            command = ["ip", "netns", "exec", namespace] + command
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
        if namespace is not None:
            net.delete_namespace(namespace)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--screenshots", help="where the screens scenario writes its pictures")
    parser.add_argument("--tray-model", help="the tray model tool, for the tray scenarios")
    parser.add_argument("--hide", action="append", default=[], help="a folder the application may not see")
    parser.add_argument("--desktop-entry", help="the installed desktop entry, for the installed scenario")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    sys.exit(inner(args) if args.inner else outer(args))


if __name__ == "__main__":
    main()
