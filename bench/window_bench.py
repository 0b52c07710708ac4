#!/usr/bin/python3
"""Window benchmark: start-up time and memory of tamri-desktop against a bare WebKitGTK window
showing the same page (the floor of this stack), and what stays alive once the window was
closed to the tray. Prints figures and ratios; it asserts nothing.

Runs in the same kind of sandbox as the window tests (Xvfb, a private session bus, XDG folders
of its own).

    window_bench.py --app tamri-desktop --page PAGE_DIR --bare bare-webkit-window
                    [--test-app tamri-desktop-e2e --test-page TEST_PAGE_DIR] [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import window_test  # noqa: E402  (the sandbox, X helpers and the process wrapper)


def descendants(pid):
    """The process and every process below it, with their command names."""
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


def memory_of(pid):
    """{command name: proportional set size in kB} over the process tree."""
    sizes = {}
    for member in descendants(pid):
        try:
            with open("/proc/%d/comm" % member) as comm:
                name = comm.read().strip()
            with open("/proc/%d/smaps_rollup" % member) as rollup:
                pss = next(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        if name in ("dbus-run-session", "dbus-daemon"):
            continue
        sizes[name] = sizes.get(name, 0) + pss
    return sizes


def visible(title):
    result = window_test.run_tool("xdotool", "search", "--onlyvisible", "--name", title)
    return [w for w in result.stdout.split() if window_test.window_geometry(w)[0] >= 100]


def measure(command, title, env, close_to_tray=False, timeout=30):
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        shown = None
        while time.monotonic() - start < timeout and process.poll() is None:
            windows = visible(title)
            if windows:
                shown = time.monotonic() - start
                break
            time.sleep(0.01)
        if shown is None:
            return None
        time.sleep(1.5)  # let the page settle
        result = {"shown": shown, "memory": memory_of(process.pid)}
        if close_to_tray:
            window_test.click(windows[0], 377, 18)
            deadline = time.monotonic() + 10
            while visible(title) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(3.0)  # give WebKit time to end what it ends
            result["closed"] = memory_of(process.pid)
        return result
    finally:
        try:
            os.killpg(process.pid, 9)
        except ProcessLookupError:
            pass
        process.wait(5)


def mb(kb):
    return "%.0f MB" % (kb / 1024.0)


def breakdown(memory):
    return ", ".join("%s %s" % (name, mb(size)) for name, size in sorted(memory.items()))


def bench(label, app, page, bare, runs, env, extra_env):
    app_env = dict(env, **extra_env)
    app_runs, bare_runs = [], []
    for _ in range(runs):
        run = measure([app], "^Tamri$", app_env, timeout=15)
        if run is None:
            print("%s: the window was not shown within 15 s (the page did not report its start-up)" % label)
            return
        app_runs.append(run)
        bare_runs.append(measure([bare, page], "^Tamri bare$", env))
    closed = measure([app], "^Tamri$", app_env, close_to_tray=True)
    shown = statistics.median(run["shown"] for run in app_runs)
    bare_shown = statistics.median(run["shown"] for run in bare_runs)
    total = statistics.median(sum(run["memory"].values()) for run in app_runs)
    bare_total = statistics.median(sum(run["memory"].values()) for run in bare_runs)
    print("%s (median of %d runs)" % (label, runs))
    print("  process start to window shown: %.2f s, bare WebKitGTK window %.2f s, ratio %.2f"
          % (shown, bare_shown, shown / bare_shown))
    print("  memory (PSS, UI and WebKit processes): %s, bare %s, ratio %.2f" % (mb(total), mb(bare_total),
                                                                                  total / bare_total))
    print("    %s" % breakdown(app_runs[-1]["memory"]))
    print("    bare: %s" % breakdown(bare_runs[-1]["memory"]))
    if closed and "closed" in closed:
        print("  after closing the window to the tray: %s; still alive: %s"
              % (mb(sum(closed["closed"].values())), breakdown(closed["closed"])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--test-app")
    parser.add_argument("--test-page")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tamri-bench-")
    if not os.environ.get("TAMRI_BENCH_INNER"):
        for name in ("data", "cache", "config", "runtime", "services"):
            os.makedirs(os.path.join(root, name))
        os.chmod(os.path.join(root, "runtime"), 0o700)
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as out:
            out.write(window_test.BUS_CONFIG.format(services=os.path.join(root, "services")))
        env = dict(os.environ, TAMRI_BENCH_INNER="1", XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_RUNTIME_DIR=os.path.join(root, "runtime"), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        sys.exit(subprocess.run(["dbus-run-session", "--config-file=" + config, "--", sys.executable]
                                + sys.argv, env=env).returncode)

    session = window_test.Session(argparse.Namespace(app=args.app, artifacts=root, scenario="bench"), root)
    try:
        session.start_display()
        bench("tamri-desktop", args.app, args.page, args.bare, args.runs, session.env, {})
        if args.test_app:
            bench("tamri-desktop with the test page", args.test_app, args.test_page, args.bare, args.runs,
                  session.env, {"TAMRI_E2E_START_QUERY": "bootstrapDelay=0"})
    finally:
        session.close()


if __name__ == "__main__":
    main()
