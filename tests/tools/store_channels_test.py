"""The settings and selection channels and the store file, driven through ipc-cli.

Usage: store_channels_test.py PATH-TO-IPC-CLI
"""

import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from ipc_cli import request_line, run_ipc_cli  # noqa: E402
from waits import load_factor  # noqa: E402

IPC_CLI = None

DEFAULT_SETTINGS = {
    "adBlockPrimaryEnabled": False,
    "autoConnect": False,
    "language": "en-US",
    "latencyTestMode": "connect",
    "privacyProtectionEnabled": False,
    "secureDns": "",
    "theme": "system",
    "themeColor": "brand",
    "usageRegion": "mainland-china",
}
DEFAULT_SETTINGS_TEXT = (
    '{"adBlockPrimaryEnabled":false,"autoConnect":false,"language":"en-US","latencyTestMode":"connect",'
    '"privacyProtectionEnabled":false,"secureDns":"","theme":"system","themeColor":"brand",'
    '"usageRegion":"mainland-china"}'
)


def stored(document_text):
    """The document text as it appears inside the store file: a JSON string."""
    return json.dumps(document_text, ensure_ascii=False, separators=(",", ":"))


class StoreChannelsTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tamri-store-")
        self.data_dir = os.path.join(self.top, "data", "com.tamri.desktop")
        self.store = os.path.join(self.data_dir, "secure-store.json")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_cli(self, *requests):
        """Runs ipc-cli on the requests; gives its output objects and its standard error."""
        out, done = run_ipc_cli(IPC_CLI, [request_line(*r) for r in requests],
                                ["--data-dir", self.data_dir, "--log-dir", os.path.join(self.top, "logs")])
        self.assertEqual(0, done.returncode, done.stderr.decode(errors="replace"))
        return out, done.stderr.decode()

    def read_store(self):
        with open(self.store, "rb") as f:
            return f.read().decode()

    def test_first_settings_get_answers_and_stores_the_defaults(self):
        out, _ = self.run_cli(("settings:get",))
        self.assertEqual([{"reply": {"ok": True, "data": DEFAULT_SETTINGS, "error": None}}], out)
        self.assertEqual('{"user.settings":' + stored(DEFAULT_SETTINGS_TEXT) + "}", self.read_store())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.store).st_mode))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(self.data_dir).st_mode))
        self.assertEqual(["secure-store.json", "secure-store.json.lock"],
                         sorted(n for n in os.listdir(self.data_dir) if n != "logs"))

    def test_selection_set_answers_the_merged_selection_and_emits_only_on_change(self):
        out, _ = self.run_cli(
            ("selection:get",),
            ("selection:set", {"nodeId": "  hk-1 ", "productSid": "7", "junk": [1]}),
            ("selection:set", {"nodeId": "hk-1", "modeKey": "mode.unknown"}),
            ("selection:set", ["not", "an", "object"]),
            ("selection:set", {"modeKey": "mode.global", "nodeId": None}),
        )
        initial = {"modeKey": "mode.smart", "nodeId": None, "productSid": None}
        first = {"modeKey": "mode.smart", "nodeId": "hk-1", "productSid": 7}
        last = {"modeKey": "mode.global", "nodeId": None, "productSid": 7}
        self.assertEqual({"reply": {"ok": True, "data": initial, "error": None}}, out[0])
        # The event of a change comes before the reply of its request.
        self.assertEqual("selection:onChange", out[1]["event"])
        self.assertEqual(first, out[1]["payload"]["selection"])
        self.assertIsInstance(out[1]["payload"]["ts"], int)
        self.assertEqual(["selection", "ts"], sorted(out[1]["payload"]))
        self.assertEqual({"reply": {"ok": True, "data": first, "error": None}}, out[2])
        self.assertEqual({"reply": {"ok": True, "data": first, "error": None}}, out[3], "no event for a no-op")
        self.assertEqual({"reply": {"ok": True, "data": first, "error": None}}, out[4], "no event for a non-object")
        self.assertEqual("selection:onChange", out[5]["event"])
        self.assertEqual(last, out[5]["payload"]["selection"])
        self.assertEqual({"reply": {"ok": True, "data": last, "error": None}}, out[6])
        self.assertEqual(7, len(out))
        self.assertEqual(
            '{"user.selection":' + stored('{"modeKey":"mode.global","nodeId":null,"productSid":7}') + "}",
            self.read_store(),
        )

    def test_settings_set_merges_and_logs_the_missing_tray(self):
        out, err = self.run_cli(("settings:set", {"theme": "dark", "usageRegion": "Iran", "secureDns": 5}))
        expected = dict(DEFAULT_SETTINGS, theme="dark")
        self.assertEqual([{"reply": {"ok": True, "data": expected, "error": None}}], out)
        self.assertIn(
            '[tray] Failed to refresh after settings change: AppError { code: "TRAY_NOT_INITIALIZED", '
            'message: "Tray icon is not initialized", details: None }',
            err,
        )

    def test_damaged_store_is_moved_aside_and_the_next_call_is_served(self):
        os.makedirs(self.data_dir, mode=0o700)
        with open(self.store, "wb") as f:
            f.write(b'{"user.settings":"{\\"theme\\":')
        out, err = self.run_cli(("settings:get",), ("selection:set", {"modeKey": "mode.direct"}))
        self.assertEqual({"reply": {"ok": True, "data": DEFAULT_SETTINGS, "error": None}}, out[0])
        self.assertTrue(out[-1]["reply"]["ok"])
        aside = [n for n in os.listdir(self.data_dir) if n.startswith("secure-store.corrupt-")]
        self.assertEqual(1, len(aside), os.listdir(self.data_dir))
        self.assertRegex(aside[0], r"^secure-store\.corrupt-\d+\.json$")
        with open(os.path.join(self.data_dir, aside[0]), "rb") as f:
            self.assertEqual(b'{"user.settings":"{\\"theme\\":', f.read())
        self.assertIn("is damaged; moved it aside as " + aside[0], err)
        self.assertEqual(
            '{"user.selection":' + stored('{"modeKey":"mode.direct","nodeId":null,"productSid":null}')
            + ',"user.settings":' + stored(DEFAULT_SETTINGS_TEXT) + "}",
            self.read_store(),
        )

    def test_writer_killed_mid_write_never_leaves_a_torn_store(self):
        # A large node id makes every write long enough for a kill to land inside one.
        big = "n" * 200_000
        rounds = 5
        reads = 0
        rng = random.Random(7)
        for round_number in range(rounds):
            writer = subprocess.Popen(
                [IPC_CLI, "--data-dir", self.data_dir, "--log-dir", os.path.join(self.top, "logs")],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )

            def feed():
                try:
                    for i in range(3000):
                        payload = {"nodeId": big + str(i), "productSid": i}
                        writer.stdin.write((request_line("selection:set", payload) + "\n").encode())
                        writer.stdin.flush()
                except (BrokenPipeError, ValueError, OSError):
                    pass

            feeder = threading.Thread(target=feed, daemon=True)
            feeder.start()
            try:
                deadline = time.monotonic() + rng.uniform(0.3, 0.8)
                while time.monotonic() < deadline:
                    reads += self.check_store_parses()
            finally:
                writer.send_signal(signal.SIGKILL)
                writer.wait(timeout=10 * load_factor())
                feeder.join(timeout=10 * load_factor())
                writer.stdin.close()
            self.assertFalse(feeder.is_alive())
            reads += self.check_store_parses()
        self.assertGreater(reads, rounds)
        out, _ = self.run_cli(("selection:get",))
        self.assertTrue(out[0]["reply"]["ok"], out)
        self.assertTrue(out[0]["reply"]["data"]["nodeId"].startswith(big))
        self.assertFalse([n for n in os.listdir(self.data_dir) if "corrupt" in n])

    def test_processes_writing_at_once_lose_no_update(self):
        # One process writes the selection and one the settings, each reading its document back
        # after every write, while two more only read. A write that another process's update
        # overwrote with what it read before shows as an old value in the next read.
        rounds = 300
        cli = [IPC_CLI, "--data-dir", self.data_dir, "--log-dir", os.path.join(self.top, "logs")]
        selection = [r for i in range(rounds) for r in (("selection:set", {"productSid": i}), ("selection:get",))]
        settings = [r for i in range(rounds) for r in (("settings:set", {"secureDns": f"dns-{i}"}), ("settings:get",))]
        reads = [("selection:get",), ("settings:get",)] * rounds
        scripts = [selection, settings, reads, reads]
        processes = [subprocess.Popen(cli, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for _ in scripts]
        outputs = [None] * len(scripts)

        def run(index):
            text = "".join(request_line(*r) + "\n" for r in scripts[index]).encode()
            outputs[index] = processes[index].communicate(text, timeout=150 * load_factor())

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(scripts))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=160 * load_factor())
        replies = []
        for process, (stdout, stderr) in zip(processes, outputs):
            self.assertEqual(0, process.returncode, stderr.decode(errors="replace")[-2000:])
            replies.append([json.loads(line)["reply"] for line in stdout.decode().splitlines() if '"reply"' in line])
            self.assertEqual(2 * rounds, len(replies[-1]))
            self.assertEqual([], [r for r in replies[-1] if not r["ok"]][:3])
        self.assertEqual([], [n for n in os.listdir(self.data_dir) if "corrupt" in n])
        lost_selection = [i for i in range(rounds) if replies[0][2 * i + 1]["data"]["productSid"] != i]
        lost_settings = [i for i in range(rounds) if replies[1][2 * i + 1]["data"]["secureDns"] != f"dns-{i}"]
        self.assertEqual(([], []), (lost_selection[:5], lost_settings[:5]))

    def test_processes_each_writing_its_own_field_keep_every_last_write(self):
        # Two fields of each record, each written by a process of its own: a process that saves
        # the record it loaded before another process's save puts that field back as it was.
        rounds = 150
        colours = ["brand"] + ["color%d" % n for n in range(1, 8)]
        writers = [
            ("settings:set", lambda i: {"secureDns": "w0-%d" % i}),
            ("settings:set", lambda i: {"themeColor": colours[i % len(colours)]}),
            ("selection:set", lambda i: {"nodeId": "w2-%d" % i}),
            ("selection:set", lambda i: {"productSid": i}),
        ]
        cli = [IPC_CLI, "--data-dir", self.data_dir, "--log-dir", os.path.join(self.top, "logs")]
        processes = [subprocess.Popen(cli, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for _ in writers]
        outputs = [None] * len(writers)

        def run(index):
            channel, payload = writers[index]
            text = "".join(request_line(channel, payload(i)) + "\n" for i in range(rounds)).encode()
            outputs[index] = processes[index].communicate(text, timeout=150 * load_factor())

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(writers))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=160 * load_factor())
        for process, (stdout, stderr) in zip(processes, outputs):
            self.assertEqual(0, process.returncode, stderr.decode(errors="replace")[-2000:])
            replies = [json.loads(line)["reply"] for line in stdout.decode().splitlines() if '"reply"' in line]
            self.assertEqual(rounds, len(replies))
            self.assertEqual([], [r for r in replies if not r["ok"]][:3])
        out, _ = self.run_cli(("settings:get",), ("selection:get",))
        settings, selection = out[0]["reply"]["data"], out[1]["reply"]["data"]
        last = rounds - 1
        self.assertEqual(
            ("w0-%d" % last, colours[last % len(colours)], "w2-%d" % last, last),
            (settings["secureDns"], settings["themeColor"], selection["nodeId"], selection["productSid"]),
        )

    def check_store_parses(self):
        """Reads the store once; every value must be the JSON text of a document."""
        try:
            with open(self.store, "rb") as f:
                text = f.read().decode()
        except FileNotFoundError:
            return 0
        outer = json.loads(text)
        self.assertIsInstance(outer, dict)
        for key, value in outer.items():
            self.assertIsInstance(json.loads(value), dict, key)
        return 1


if __name__ == "__main__":
    IPC_CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
