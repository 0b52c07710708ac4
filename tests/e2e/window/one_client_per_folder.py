"""A client started on another session bus, where the single-instance hand-over cannot see
the running one, but on the same data folder, writes a line on standard error naming the
folder and shows a message box saying so (English in an English locale) before it shows a
window; once the box is closed it exits 1. The running client goes on, and once it has quit a
client starts on the folder again."""

import os
import signal
import subprocess

from harness.common import Failure, check, run_tool, wait_until
from harness.display import request_close, tamri_windows, wait_visible_main_window

NOTICE_TITLE = "^Tamri is already running$"


def notice_window(second):
    found = run_tool("xdotool", "search", "--onlyvisible", "--name", NOTICE_TITLE).stdout.split()
    return (found or [None])[0] or (second.poll() is not None and "ended")


def run(session):
    app = session.launch()
    check(wait_visible_main_window(app) != "ended", "the application ended before showing its window")
    folder = os.path.join(session.env["XDG_DATA_HOME"], "com.tamri.desktop")
    env = dict(session.env)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(name, None)
    env["LANG"] = "en_US.UTF-8"
    second = subprocess.Popen(
        ["dbus-run-session", "--config-file=" + os.path.join(session.root, "bus.conf"), "--", session.args.app],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
        start_new_session=True)
    session.remember(second.pid)
    try:
        notice = wait_until("the second client's message box", lambda: notice_window(second), 30)
        if notice == "ended":
            raise Failure("the second client ended without a message box: " + second.communicate()[1])
        check(second.poll() is None, "the second client did not wait for its message box to be closed")
        request_close(notice)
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
