"""One launch of the application: its output, logged and read line by line, with the records
its page writes ("E2E {json}" lines), and its process."""

import json
import os
import signal
import subprocess
import threading

from harness.common import Failure, check, wait_until

DOWNLOAD, VPN, MAXIMIZE = "singboxDownload:onStatus", "vpn:onStatus", "window:onMaximizeChange"


# Hides each folder under an empty read-only tmpfs, deepest first (a folder inside another one
# is covered before its parent), then starts the application from the sandbox.
HIDE_SCRIPT = """
app=$1 cwd=$2
shift 2
for folder in "$@"; do
  mount -t tmpfs -o ro,size=4k,mode=000 tamri-hidden "$folder" || exit 125
done
cd "$cwd" && exec "$app"
"""


def hidden_command(app, folders, cwd):
    """The command that runs app with folders out of its reach (as root)."""
    deepest_first = sorted({os.path.realpath(f) for f in folders}, key=lambda f: -f.count("/"))
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", HIDE_SCRIPT,
            "hide", app, cwd] + deepest_first


class AppProcess:
    def __init__(self, command, env, log_path):
        self.records = []  # parsed E2E lines
        self.parts = {}  # a long record's parts by id, until its last part comes
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(log_path, "a", buffering=1)
        self.process = subprocess.Popen(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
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
                    except ValueError:
                        continue
                    if record.get("kind") == "part":
                        record = self._joined(record)
                    if record is not None:
                        self.records.append(record)

    def _joined(self, part):
        """The record whose last part this is, once every part has come (the page cuts long
        records into parts that a pipe keeps whole); None before that, or when a part is lost."""
        parts = self.parts.setdefault(part.get("id"), [])
        parts.append(str(part.get("data", "")))
        if not part.get("last"):
            return None
        del self.parts[part.get("id")]
        try:
            return json.loads("".join(parts))
        except ValueError:
            return None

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
