"""Failures, skips and waits of the real-window tests, the command-line tools they call and a
loopback HTTP server for their stand-ins."""

import http.server
import os
import subprocess
import sys

# The source tree (this file is tests/e2e/harness/common.py).
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures"))
from checks import check  # noqa: E402,F401  (the scenarios take it from here)
from waits import Failure, wait_until  # noqa: E402,F401  (the scenarios take both from here)


class Skip(Exception):
    """The scenario cannot run here; CTest counts exit code 77 as skipped."""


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


class LoopbackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
