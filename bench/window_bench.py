#!/usr/bin/python3
"""Window benchmark: start-up time and memory of tamri-desktop against a bare WebKitGTK window
showing the same page (the floor of this stack), the phases of both start-ups, what stays alive
once the window was closed to the tray against the same bare window closed the same way (also
after a sign-in, with the release page over the account service's stand-in), the time from the
press of the sign-in button to the home screen drawn with a plan of 10,000 nodes (the stand-in's
compression off) against the same page over the browser tests' scripted core in the bare window,
with where the client's time goes (the core's "auth:login" task from its phase trace), and the
time of a bridge round trip in the real window. Prints figures and ratios; it asserts nothing about them,
but fails when a figure cannot be taken: a window that is not shown, a client that is gone after
its close to the tray, a figure of 0.

Runs in the same kind of sandbox as the window tests (Xvfb, a private session bus with a
StatusNotifier watcher, so that a close leaves the client in the tray, XDG folders of its own).
Client and floor are measured in pairs: the start-up as each pair's ratio (each started with
nothing else of the benchmark running), the memory while shown and once closed with both alive
at the same moment (the machine's other programs change
how much of the shared libraries either one is charged from pair to pair); the medians of the
pairs' ratios are the figures.

    window_bench.py --app tamri-desktop --page PAGE_DIR --bare bare-webkit-window --tray-icon PICTURE
                    [--test-app tamri-desktop-e2e --test-page TEST_PAGE_DIR]
                    [--real-app tamri-desktop-real --account-stub account-stub] [--runs N] [--smoke]

The closed-to-tray floor keeps a tray icon with a menu of the client's shape, as the client does;
the start-up floor has none.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
# The sandbox, X helpers and the process wrapper of the real-window tests.
from harness.common import descendants, run_tool  # noqa: E402
from harness.display import click, window_geometry  # noqa: E402
from harness.session import BUS_CONFIG, Session  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
SHIPPED_ACCOUNTS = os.path.join(FIXTURES, "account_stub", "accounts.json")
# The shipped stand-in account that the signed-in figure signs in with.
ACCOUNT = ("alice@example.test", "alice-password")


class NoFigure(Exception):
    """A figure that cannot be taken: the run fails."""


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
    result = run_tool("xdotool", "search", "--onlyvisible", "--name", title)
    return [w for w in result.stdout.split() if window_geometry(w)[0] >= 100]


# The start-up phases both programs mark, in the order they happen; a program leaves out the
# ones it does not have (the bare window has no bridge, the client no load-finished wait).
# "main entered" shows what loading the program's libraries costs before any of its code runs.
PHASES = [("main", "main entered"), ("gtk-init", "GTK init"), ("registered", "single instance registered"),
          ("web-view-created", "web context and view created"), ("setup-done", "start-up hooks done"),
          ("first-byte", "page first byte served"), ("first-bridge-call", "first bridge call"),
          ("load-finished", "page loaded"), ("bootstrap-complete", "bootstrap complete"),
          ("shown", "window mapped")]


def read_marks(path, start):
    """{mark name: seconds after the process was started} from the program's standard error."""
    marks = {}
    try:
        with open(path, errors="replace") as text:
            for line in text:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "startup-mark":
                    marks.setdefault(parts[1], float(parts[2]) - start)
    except OSError:
        pass
    return marks


def read_page_records(path):
    """The page's "E2E {json}" console lines (the test build has WebKit print them)."""
    records = []
    decoder = json.JSONDecoder()
    try:
        with open(path, errors="replace") as text:
            for line in text:
                at = line.find("E2E {")
                if at >= 0:
                    try:
                        records.append(decoder.raw_decode(line[at + 4:])[0])
                    except ValueError:
                        pass
    except OSError:
        pass
    return records


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return None


def measure(command, title, env, folder, close=None, timeout=30, round_trips=False, keep=False):
    """One start: the time to the window shown (seen through X) and the phase marks. With `keep`,
    the process stays shown for the caller to measure beside another one and to end
    (result["process"]); with `close`, it then closes the window to the tray and stays too.
    Without either, it is measured while shown and ended."""
    # Standard error carries the start-up marks and the page's console lines.
    err_path = os.path.join(folder, "err-%d.log" % len(os.listdir(folder)))
    with open(err_path, "w") as err:
        start = time.monotonic()
        process = subprocess.Popen(command, env=dict(env, TAMRI_STARTUP_MARKS="1"), stdout=subprocess.DEVNULL,
                                   stderr=err, start_new_session=True)
    try:
        shown = None
        while time.monotonic() - start < timeout and process.poll() is None:
            windows = visible(title)
            if windows:
                shown = time.monotonic() - start
                break
            time.sleep(0.01)
        if shown is None:
            print("  %s: no window within %d s (exit status %s)" % (os.path.basename(command[0]), timeout,
                                                                    process.poll()))
            end(process)
            return None
        result = {"shown": shown, "marks": read_marks(err_path, start)}
        if round_trips:
            done = wait_for(lambda: [r for r in read_page_records(err_path) if r.get("kind") == "round-trips"], 30)
            result["round_trips"] = done[0]["ms"] if done else None
        time.sleep(1.5)  # let the page settle
        if keep:
            result["process"] = process
            return result
        if close is None:
            result["memory"] = memory_of(process.pid)
            end(process)
            return result
        close(process, windows[0])
        deadline = time.monotonic() + 10
        while visible(title) and time.monotonic() < deadline:
            time.sleep(0.05)
        result["process"] = process
        return result
    except BaseException:
        end(process)
        raise


def end(process):
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.wait(5)


def close_by_button(process, window):
    click(window, 377, 18)  # the page's close button: closes to the tray


def close_by_signal(process, window):
    os.kill(process.pid, signal.SIGUSR1)  # the floor program's close to the tray


def mb(kb):
    return "%.0f MB" % (kb / 1024.0)


def breakdown(memory):
    return ", ".join("%s %s" % (name, mb(size)) for name, size in sorted(memory.items())) or "nothing"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def median_of(runs, key):
    return statistics.median(key(run) for run in runs)


def median_run(runs, key):
    """The run whose figure is the (lower) median, for a breakdown that matches the median."""
    ordered = sorted(runs, key=key)
    return ordered[(len(ordered) - 1) // 2]


def total(memory):
    return sum(memory.values())


def closed_pair(run, floor, what):
    """Both closed to the tray and alive, measured at the same moment: {"closed": kB by name} of each."""
    time.sleep(3.0)  # give WebKit time to end what it ends
    for started, name in ((run, what), (floor, "the bare window")):
        if started["process"].poll() is not None:
            raise NoFigure("%s is gone after its close to the tray (exit status %s)"
                           % (name, started["process"].poll()))
    run["closed"], floor["closed"] = memory_of(run["process"].pid), memory_of(floor["process"].pid)
    if not total(run["closed"]) or not total(floor["closed"]):
        raise NoFigure("no memory figure after the close to the tray for %s" % what)


def bench(label, app, page, bare, tray_icon, runs, env, extra_env, folder, round_trips=False):
    """Prints the figures of one program against the floor; raises NoFigure when one is missing."""
    app_env = dict(env, **extra_env)
    # Start-up, each side alone: a program started while another WebKit window is shown sets its
    # display up in a fraction of the time (about 60 ms less here, for either side), so the
    # second of a pair would be favoured. The first of a pair alternates.
    app_starts, bare_starts = [], []
    for index in range(runs):
        for side in ("app", "bare") if index % 2 == 0 else ("bare", "app"):
            if side == "app":
                started = measure([app], "^Tamri$", app_env, folder, timeout=15, keep=True)
            else:
                started = measure([bare, page], "^Tamri bare$", env, folder, keep=True)
            if started is None:
                raise NoFigure("%s: the %s window was not shown" % (label, "client's" if side == "app" else "bare"))
            end(started["process"])
            (app_starts if side == "app" else bare_starts).append(started)
    app_runs, bare_runs = [], []
    # Memory while shown, in pairs: both are measured shown at the same moment (the first of a
    # pair alternates).
    for index in range(runs):
        pair = {}
        order = ("app", "bare") if index % 2 == 0 else ("bare", "app")
        try:
            for side in order:
                if side == "app":
                    pair[side] = measure([app], "^Tamri$", app_env, folder, timeout=15, round_trips=round_trips,
                                         keep=True)
                    if pair[side] is None:
                        raise NoFigure("%s: the window was not shown within 15 s" % label)
                else:
                    pair[side] = measure([bare, page], "^Tamri bare$", env, folder, keep=True)
                    if pair[side] is None:
                        raise NoFigure("%s: the bare window was not shown" % label)
            for side in order:
                pair[side]["memory"] = memory_of(pair[side]["process"].pid)
                if not total(pair[side]["memory"]):
                    raise NoFigure("%s: no memory figure while shown" % label)
        finally:
            for started in pair.values():
                if started:
                    end(started["process"])
        app_runs.append(pair["app"])
        bare_runs.append(pair["bare"])
    # Closed to the tray: both programs, each closed, measured at the same moment.
    for index in range(runs):
        run = floor = None
        try:
            run = measure([app], "^Tamri$", app_env, folder, close=close_by_button, timeout=15)
            floor = measure([bare, page, tray_icon], "^Tamri bare$", env, folder, close=close_by_signal) if run else None
            if not (run and floor):
                raise NoFigure("%s: a window was not shown for the closed-to-tray figure" % label)
            closed_pair(run, floor, label)
        finally:
            for started in (run, floor):
                if started:
                    end(started["process"])
        app_runs[index]["closed"] = run["closed"]
        bare_runs[index]["closed"] = floor["closed"]

    ratios = lambda key: statistics.median(key(run) / key(bare) for run, bare in zip(app_runs, bare_runs))  # noqa: E731
    total_of = lambda key: (lambda run: total(run[key]))  # noqa: E731
    print("%s (median of %d pairs)" % (label, runs))
    start_ratio = statistics.median(run["shown"] / bare["shown"] for run, bare in zip(app_starts, bare_starts))
    print("  process start to window shown, each alone: %.2f s, bare WebKitGTK window %.2f s, ratio %.2f (median of the pairs' ratios)"
          % (median_of(app_starts, lambda run: run["shown"]), median_of(bare_starts, lambda run: run["shown"]),
             start_ratio))
    print("  phases (s after process start, median): client / bare")
    for mark, name in PHASES:
        app_at = [run["marks"][mark] for run in app_starts if mark in run["marks"]]
        bare_at = [run["marks"][mark] for run in bare_starts if mark in run["marks"]]
        if app_at or bare_at:
            print("    %-30s %6s / %6s" % (name, "%.3f" % statistics.median(app_at) if app_at else "-",
                                          "%.3f" % statistics.median(bare_at) if bare_at else "-"))
    print("  memory while shown (PSS, UI and WebKit processes): %s, bare %s, ratio %.2f (median of the pairs' ratios)"
          % (mb(median_of(app_runs, total_of("memory"))), mb(median_of(bare_runs, total_of("memory"))),
             ratios(total_of("memory"))))
    print("    %s" % breakdown(median_run(app_runs, total_of("memory"))["memory"]))
    print("    bare: %s" % breakdown(median_run(bare_runs, total_of("memory"))["memory"]))
    print_closed("after closing the window to the tray", app_runs, bare_runs)
    if round_trips:
        samples = [ms for run in app_runs for ms in (run.get("round_trips") or [])]
        if not samples:
            raise NoFigure("%s: the page reported no bridge round trips" % label)
        print("  bridge round trip (settings:get, page call to reply, %d calls): p50 %.2f ms, p99 %.2f ms"
              % (len(samples), percentile(samples, 0.5), percentile(samples, 0.99)))


def print_closed(title, app_runs, bare_runs):
    total_of = lambda run: total(run["closed"])  # noqa: E731
    ratio = statistics.median(total_of(run) / total_of(bare) for run, bare in zip(app_runs, bare_runs))
    print("  %s: %s, bare %s, ratio %.2f (median of the pairs' ratios); still alive: %s"
          % (title, mb(median_of(app_runs, total_of)), mb(median_of(bare_runs, total_of)), ratio,
             breakdown(median_run(app_runs, total_of)["closed"])))
    print("    closed-to-tray floor (the bare window closed to a tray icon), still alive: %s"
          % breakdown(median_run(bare_runs, total_of)["closed"]))


def sign_in_by_hand(view):
    """Types the stand-in account into the sign-in screen and presses its button, as a person would."""
    view.wait("the sign-in screen", 30, tag="input", type="email")
    view.type_into("the e-mail field", ACCOUNT[0], tag="input", type="email")
    view.type_into("the password field", ACCOUNT[1], cls="login-input--password")
    view.click("the sign-in button", cls="login-submit")


def bench_signed_in(real_app, account_stub, page, bare, tray_icon, runs, session, folder):
    """The closed-to-tray figure after a sign-in: the release page over the real core signs in to
    the account service's stand-in (loopback only) through its sign-in screen, then closes to the
    tray, beside the bare window closed the same way."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "tunnel"))
    sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
    from driver import PROBE, Page  # noqa: E402
    from harness.app import AppProcess  # noqa: E402
    from stub_client import Stub  # noqa: E402

    stub = Stub(account_stub, SHIPPED_ACCOUNTS)
    env = dict(session.env, TAMRI_E2E_ACCOUNT_ENDPOINT=stub.endpoint, TAMRI_E2E_CA_FILE=stub.ca_file,
               TAMRI_E2E_PAGE_SCRIPT=PROBE)
    store = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop")
    app_runs, bare_runs = [], []
    try:
        for _ in range(runs):
            shutil.rmtree(store, ignore_errors=True)  # each run signs in afresh
            app = AppProcess([real_app], env, os.path.join(folder, "signed-in-%d.log" % len(app_runs)))
            floor = None
            try:
                view = Page(app)
                sign_in_by_hand(view)
                view.ring(30)
                time.sleep(1.5)  # let the home screen settle
                view.click("the window's close button", cls="window-control-button--close")
                deadline = time.monotonic() + 10
                while visible("^Tamri$") and time.monotonic() < deadline:
                    time.sleep(0.05)
                if visible("^Tamri$"):
                    raise NoFigure("the signed-in window did not close")
                floor = measure([bare, page, tray_icon], "^Tamri bare$", session.env, folder, close=close_by_signal)
                if floor is None:
                    raise NoFigure("the bare window was not shown for the signed-in figure")
                run = {"process": app.process}
                closed_pair(run, floor, "the signed-in client")
                app_runs.append(run)
                bare_runs.append(floor)
            finally:
                app.kill()
                if floor:
                    end(floor["process"])
    finally:
        stub.close()
    print("tamri-desktop-real, signed in to the account service's stand-in (median of %d pairs)" % runs)
    print_closed("after the sign-in, closing the window to the tray", app_runs, bare_runs)


def plan_of_nodes(count):
    """The stand-in's data document with the signing-in account's first plan grown to `count`
    nodes, copies of its own under names of their own."""
    with open(SHIPPED_ACCOUNTS) as shipped:
        data = json.load(shipped)
    account = next(a for a in data["accounts"] if a["email"] == ACCOUNT[0])
    plan = account["login"]["package"][0]
    nodes = plan["node"]
    plan["node"] = [dict(nodes[index % len(nodes)], id="n%d" % index, name="Node %d" % index)
                    for index in range(count)]
    return data


def signin_figure(record):
    """{"pressed", "drawn"} in seconds since the epoch, from the page's timer record."""
    if not record or record.get("drawnAt") is None or record.get("pressedAt") is None:
        raise NoFigure("the page did not time its sign-in")
    return {"pressed": record["pressedAt"] / 1000.0, "drawn": record["drawnAt"] / 1000.0}


def core_login_task(lines, epoch_offset):
    """The core's "auth:login" task (its start and its reply, in seconds since the epoch) from
    its phase trace, which is on the monotonic clock."""
    at = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 4 and parts[0] == "phase" and parts[3] == "auth:login":
            at.setdefault(parts[1], float(parts[2]) + epoch_offset)
    if "bridge-call" not in at or "bridge-reply" not in at:
        raise NoFigure("the core traced no auth:login task")
    return at["bridge-call"], at["bridge-reply"]


def signin_client_run(real_app, env, store, log_path):
    """One sign-in of the real client, by hand, timed by the page from the press to the home drawn."""
    from driver import Page  # noqa: E402
    from harness.app import AppProcess  # noqa: E402
    from harness.common import wait_until  # noqa: E402

    shutil.rmtree(store, ignore_errors=True)
    epoch_offset = time.time() - time.monotonic()
    app = AppProcess([real_app], env, log_path)
    try:
        sign_in_by_hand(Page(app))

        def timed():
            with app.lock:
                return next((r for r in app.records if r.get("kind") == "signin"), None) or (
                    not app.alive() and "ended")
        record = wait_until("the home screen drawn after the sign-in", timed, 60)
        if record == "ended":
            raise NoFigure("the client ended during its sign-in")
        figure = signin_figure(record)
        with app.lock:
            figure["core"] = core_login_task(app.lines, epoch_offset)
        return figure
    finally:
        app.kill()


def signin_floor_run(bare, site, env, folder):
    """One sign-in of the same page over the scripted core in the bare window."""
    from harness.common import wait_until  # noqa: E402

    err_path = os.path.join(folder, "signin-floor-%d.log" % len(os.listdir(folder)))
    with open(err_path, "w") as err:
        # The page's mark is written only with the start-up marks on.
        process = subprocess.Popen([bare, site], env=dict(env, TAMRI_STARTUP_MARKS="1"), stdout=subprocess.DEVNULL,
                                   stderr=err,
                                   start_new_session=True)
    try:
        def marked():
            for mark in read_marks(err_path, 0):
                name = mark[len("page-"):] if mark.startswith("page-") else ""
                if name.startswith("error-"):
                    return "the page failed: " + name
                if name.startswith("signin-"):
                    pressed, drawn = name[len("signin-"):].split("-")
                    return {"pressedAt": float(pressed), "drawnAt": float(drawn)}
            return process.poll() is not None and "the bare window ended (exit status %s)" % process.poll()
        try:
            found = wait_until("the bare window's home screen after the sign-in", marked, 60)
        except AssertionError as failure:
            found = str(failure)
        if isinstance(found, str):
            with open(err_path, errors="replace") as text:
                raise NoFigure("sign-in floor: %s; its output ends: %s" % (found, text.read()[-1500:]))
        return signin_figure(found)
    finally:
        end(process)


def bench_signin_to_home(real_app, account_stub, page, bare, runs, nodes, session, folder):
    """From the press of the sign-in button to the home screen drawn, with a plan of `nodes`
    nodes: the release page over the real core, signing in to the account service's stand-in
    with its compression off, beside the same page over the browser tests' scripted core in the
    bare window (the floor), each started alone, in pairs."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "tunnel"))
    sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
    from driver import PROBE  # noqa: E402
    from stub_client import Stub  # noqa: E402

    here = os.path.dirname(os.path.abspath(__file__))
    data_path = os.path.join(folder, "accounts-%d.json" % nodes)
    with open(data_path, "w") as out:
        json.dump(plan_of_nodes(nodes), out)
    script = os.path.join(folder, "signin-page-script.js")
    with open(script, "w") as out:
        for part in (PROBE, os.path.join(here, "signin_timer.js")):
            with open(part) as text:
                out.write(text.read() + "\n")
    site = os.path.join(folder, "signin-site")
    written = subprocess.run(["node", os.path.join(here, "signin_site.mjs"), "--page", page, "--nodes", str(nodes),
                              site], capture_output=True, text=True)
    if written.returncode != 0:
        raise NoFigure("the sign-in floor's page was not written: %s" % written.stderr.strip())

    stub = Stub(account_stub, data_path, "--no-compression")
    env = dict(session.env, TAMRI_E2E_ACCOUNT_ENDPOINT=stub.endpoint, TAMRI_E2E_CA_FILE=stub.ca_file,
               TAMRI_E2E_PAGE_SCRIPT=script, TAMRI_PHASE_TRACE="1")
    store = os.path.join(env["XDG_DATA_HOME"], "com.tamri.desktop")
    client_runs, floor_runs = [], []
    try:
        for index in range(runs):
            for side in ("client", "floor") if index % 2 == 0 else ("floor", "client"):
                if side == "client":
                    client_runs.append(signin_client_run(
                        real_app, env, store, os.path.join(folder, "signin-client-%d.log" % index)))
                else:
                    floor_runs.append(signin_floor_run(bare, site, session.env, folder))
    finally:
        stub.close()

    took = lambda run: run["drawn"] - run["pressed"]  # noqa: E731
    for run in client_runs + floor_runs:
        if took(run) <= 0:
            raise NoFigure("a sign-in took no time (%.3f s)" % took(run))
    ms = lambda values: "%.0f ms" % (statistics.median(values) * 1000)  # noqa: E731
    print("sign-in to the home screen drawn, %d nodes (median of %d pairs)" % (nodes, runs))
    print("  tamri-desktop-real over the account service's stand-in (uncompressed): %s; the scripted core in the bare "
          "window: %s; ratio %.2f (median of the pairs' ratios)"
          % (ms([took(run) for run in client_runs]), ms([took(run) for run in floor_runs]),
             statistics.median(took(run) / took(floor) for run, floor in zip(client_runs, floor_runs))))
    print("  where the client's time goes: press to the core's auth:login task %s, the task (request, checks, store, "
          "tray) %s, its reply to the home drawn %s"
          % (ms([run["core"][0] - run["pressed"] for run in client_runs]),
             ms([run["core"][1] - run["core"][0] for run in client_runs]),
             ms([run["drawn"] - run["core"][1] for run in client_runs])))


# The plan of the sign-in figure; the smoke run signs in to a smaller one, to stay short.
SIGNIN_NODES, SMOKE_SIGNIN_NODES = 10000, 1000
# Bridge round trips the test page times in each run.
ROUND_TRIPS = 200


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--tray-icon", required=True)
    parser.add_argument("--test-app")
    parser.add_argument("--test-page")
    parser.add_argument("--real-app", help="the release page over the real core with the test seams")
    parser.add_argument("--account-stub", help="the account service's stand-in, for the signed-in figure")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--smoke", action="store_true",
                        help="one run of each, for the test command: fails unless every figure was found")
    args = parser.parse_args()
    if args.smoke:
        args.runs = 1

    root = tempfile.mkdtemp(prefix="tamri-bench-")
    if not os.environ.get("TAMRI_BENCH_INNER"):
        for name in ("data", "cache", "config", "runtime", "services"):
            os.makedirs(os.path.join(root, name))
        os.chmod(os.path.join(root, "runtime"), 0o700)
        config = os.path.join(root, "bus.conf")
        with open(config, "w") as out:
            out.write(BUS_CONFIG.format(services=os.path.join(root, "services")))
        env = dict(os.environ, TAMRI_BENCH_INNER="1", XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_RUNTIME_DIR=os.path.join(root, "runtime"), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        try:
            code = subprocess.run(["dbus-run-session", "--config-file=" + config, "--", sys.executable]
                                  + sys.argv, env=env).returncode
        finally:
            shutil.rmtree(root, ignore_errors=True)
        sys.exit(code)

    session = Session(argparse.Namespace(app=args.app, artifacts=root, scenario="bench"), root)
    try:
        session.start_display()
        # A panel to close to: without one a close quits, and nothing would be left to measure.
        session.start_tray_watcher()
        logs = os.path.join(root, "logs")
        os.makedirs(logs)
        bench("tamri-desktop", args.app, args.page, args.bare, args.tray_icon, args.runs, session.env, {}, logs)
        if args.test_app:
            # The test page also times bridge round trips once it has reported its start-up.
            bench("tamri-desktop with the test page", args.test_app, args.test_page, args.bare, args.tray_icon,
                  args.runs, session.env, {"TAMRI_E2E_START_QUERY": "bootstrapDelay=0&roundTrips=%d" % ROUND_TRIPS},
                  logs, round_trips=True)
        if args.real_app and args.account_stub:
            session.start_keyring()  # where the sign-in keeps the password
            bench_signed_in(args.real_app, args.account_stub, args.page, args.bare, args.tray_icon, args.runs,
                            session, logs)
            bench_signin_to_home(args.real_app, args.account_stub, args.page, args.bare, args.runs,
                                 SMOKE_SIGNIN_NODES if args.smoke else SIGNIN_NODES, session, logs)
    except (NoFigure, AssertionError) as failure:
        # AssertionError: the harness's own failures (a control never shown, a sign-in that hung).
        print("no figure: %s" % failure)
        sys.exit(1)
    finally:
        session.close()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(0)

if __name__ == "__main__":
    main()
