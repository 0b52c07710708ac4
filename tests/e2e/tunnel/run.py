#!/usr/bin/python3
"""End-to-end runs of the whole application through a real tunnel (scenarios/, driving it through
driver.py; the network of tests/fixtures/tunnel/net.py).

    run.py SCENARIO --build DIR --artifacts DIR [--singbox FILE] [--cycles N] [--user-display]

SCENARIO is window, faults, display_lost, cycles, try or try-headless. The runs need root (network
namespaces, a TUN interface inside one) and the real sing-box (--singbox or SINGBOX_TEST_BINARY):
without them a run fails when CI=true and is skipped (exit 77) elsewhere. With --user-display the
window opens on the display of DISPLAY (and XAUTHORITY); otherwise on an Xvfb display of its own.
Everything the run makes (namespaces, processes, the display, temporary files) is removed when
it ends.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "fixtures", "tunnel"))

import net  # noqa: E402
import probes  # noqa: E402
from waits import Deadline  # noqa: E402

SKIP = 77
WITH_KEYRING = os.path.join(os.path.dirname(os.path.dirname(HERE)), "fixtures", "with-keyring.sh")
# How long a scenario may take as a whole, in seconds (the cycles scenario: per cycle).
TIMEOUTS = {"window": 300, "faults": 300, "display_lost": 180, "try-headless": 180}
CYCLE_S = 40
# The last words of the runs that scripts/try and scripts/tunnel-cycles start, for a person
# rather than a test: on success, on failure (after the failure itself).
CLOSING = {
    "try": ("The application has quit; the namespaces, processes and folders of the run are removed.",
            "The run ended with an error (above); the namespaces, processes and folders of the run are removed."),
    "try-headless": ("The client signed in, connected, and the target answered through the tunnel; "
                     "it quit and left nothing behind.",
                     "The run stopped before it was done (the reason is above)."),
    "cycles": ("Every cycle connected through the tunnel, and nothing was left behind.",
               "The cycles stopped (the reason is above)."),
}


def cannot_run(message):
    if os.environ.get("CI") == "true":
        print("FAIL: " + message)
        return 1
    print("SKIP: " + message)
    return SKIP


def start_xvfb(artifacts):
    """An Xvfb display of the run's own, in the host's namespace; clients inside the client
    namespace reach it through its socket file."""
    for _ in range(20):
        number = random.randint(100, 9000)
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        log = open(os.path.join(artifacts, "xvfb.log"), "w")
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = Deadline(10)
        while xvfb.poll() is None and not deadline.passed():
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                probe = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=":%d" % number),
                                       capture_output=True, timeout=10)
                if probe.returncode == 0:
                    return xvfb, ":%d" % number
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.kill()
        xvfb.wait(5)
    raise net.SetupError("no Xvfb display could be started")


def outer(args):
    if not net.have_root():
        return cannot_run("the end-to-end runs need root for their network namespaces (run them with sudo)")
    singbox = args.singbox or os.environ.get("SINGBOX_TEST_BINARY", "")
    if not singbox or not os.access(singbox, os.X_OK):
        return cannot_run("the real sing-box is missing (SINGBOX_TEST_BINARY; scripts/setup builds it)")
    missing = net.missing_tools()
    if missing:
        return cannot_run("missing tools: %s (scripts/setup installs them)" % ", ".join(missing))
    app = os.path.join(args.build, "tests", "e2e", "tamri-desktop-real")
    stubs = [os.path.join(args.build, "tests", name) for name in ("account-stub", "download-stub")]
    for path in [app] + stubs:
        if not os.access(path, os.X_OK):
            print("FAIL: %s is not built" % path)
            return 1
    os.makedirs(args.artifacts, exist_ok=True)
    log = os.path.join(args.artifacts, args.scenario + ".log")
    if os.path.exists(log):
        os.remove(log)

    root = tempfile.mkdtemp(prefix="tamri-tunnel-")
    os.chmod(root, 0o755)
    xvfb = None
    names = []
    try:
        with net.Network(root, singbox) as network:
            names = network.names()
            probes.start(network, root)
            env = {}
            if args.user_display:
                if not os.environ.get("DISPLAY"):
                    print("FAIL: --user-display needs DISPLAY")
                    return 1
                env["DISPLAY"] = os.environ["DISPLAY"]
                if os.environ.get("XAUTHORITY"):
                    env["XAUTHORITY"] = os.environ["XAUTHORITY"]
            else:
                xvfb, env["DISPLAY"] = start_xvfb(args.artifacts)
            command = network.in_client(
                ["bash", WITH_KEYRING, "--mode", "unlocked", "--", "env"] + ["%s=%s" % item for item in env.items()] +
                ["/usr/bin/python3", os.path.abspath(__file__), "--inner", args.scenario, "--build", args.build,
                 "--artifacts", args.artifacts, "--singbox", singbox, "--work", root,
                 "--node-log", network.node_log, "--target-log", network.target_log, "--cycles", str(args.cycles)] +
                (["--display-pid", str(xvfb.pid)] if xvfb is not None else []))
            # A session of its own: a Ctrl-C in the terminal reaches only this process, which
            # then quits the application the way a desktop log-out does.
            runner = subprocess.Popen(command, start_new_session=True)
            limit = CYCLE_S * (args.cycles + 2) if args.scenario == "cycles" else TIMEOUTS.get(args.scenario)
            try:
                code = runner.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                print("FAIL %s: the run did not finish in time" % args.scenario)
                os.killpg(runner.pid, signal.SIGKILL)
                runner.wait(10)
                code = 1
            except KeyboardInterrupt:
                print("\nQuitting the application.", flush=True)
                try:
                    with open(os.path.join(root, "app.pid")) as pid_file:
                        os.kill(int(pid_file.read()), signal.SIGTERM)
                except (OSError, ValueError):
                    pass
                try:
                    code = runner.wait(60)
                except subprocess.TimeoutExpired:
                    os.killpg(runner.pid, signal.SIGKILL)
                    code = runner.wait(10)
    except net.SetupError as error:
        print("FAIL %s: %s" % (args.scenario, error))
        code = 1
    finally:
        if xvfb is not None and xvfb.poll() is None:
            xvfb.terminate()
            xvfb.wait(5)
        shutil.rmtree(root, ignore_errors=True)
    left = [name for name in names if name in net.namespace_names()]
    if left:
        print("FAIL: namespaces left behind: %s" % left)
        code = 1
    if args.scenario in CLOSING:
        print(CLOSING[args.scenario][0 if code == 0 else 1])
    print("Logs of this run: %s (the application's output: %s.log)" % (args.artifacts, args.scenario))
    return code


def inner(args):
    import driver
    from harness.common import Failure
    from scenarios import cycles, display_lost, faults, try_runs, window

    scenarios = {
        "window": window.run,
        "display_lost": display_lost.run,
        "faults": faults.run,
        "cycles": cycles.run,
        "try": try_runs.run,
        "try-headless": try_runs.run_headless,
    }
    client = None
    try:
        client = driver.Client(args)

        def node_log():
            try:
                with open(args.node_log, errors="replace") as log:
                    return log.read()
            except FileNotFoundError:
                return ""

        scenarios[args.scenario](client, node_log)
        if args.scenario not in CLOSING:
            print("PASS", args.scenario)
        return 0
    except Failure as failure:
        print("FAIL %s: %s" % (args.scenario, failure), flush=True)
        try:
            from harness.display import screenshot

            screenshot(os.path.join(args.artifacts, args.scenario + "-failure.png"))
        except Exception:
            pass
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if client is not None:
            client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["window", "faults", "display_lost", "cycles", "try", "try-headless"])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--singbox", help="the real sing-box (default: SINGBOX_TEST_BINARY)")
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--user-display", action="store_true", help="open the window on DISPLAY")
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--work")
    parser.add_argument("--node-log")
    parser.add_argument("--target-log")
    parser.add_argument("--display-pid", type=int, help="the run's own X server, which a scenario may end")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.artifacts = os.path.abspath(args.artifacts)
    if args.inner:
        args.app = os.path.join(args.build, "tests", "e2e", "tamri-desktop-real")
        args.account_stub = os.path.join(args.build, "tests", "account-stub")
        args.download_stub = os.path.join(args.build, "tests", "download-stub")
        sys.exit(inner(args))
    sys.exit(outer(args))


if __name__ == "__main__":
    main()
