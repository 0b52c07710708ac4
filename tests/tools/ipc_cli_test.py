"""Drives the headless bridge driver the way reviewers and integration tests do."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from ipc_cli import request_line as req, run_ipc_cli  # noqa: E402
from waits import load_factor, wait_until  # noqa: E402

IPC_CLI = sys.argv.pop(1)


def run_cli(lines, *options, env=None, timeout=60):
    """Feeds the lines (bytes or str) and gives the parsed output lines and the completed process."""
    return run_ipc_cli(IPC_CLI, lines, options, env=env, limit_s=timeout)


class IpcCliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.tmp.name, "data")
        self.opts = ["--data-dir", self.data, "--cache-dir", os.path.join(self.tmp.name, "cache")]

    def tearDown(self):
        self.tmp.cleanup()

    def test_replies_rejections_and_order(self):
        deep = '{"request":' + "[" * 50000 + "]" * 50000 + "}"
        lines = [
            req("singboxDownload:getStatus"),
            "",
            "   ",
            deep,
            req("app:consumeStartupAutoRefresh"),
            req("app:consumeStartupAutoRefresh", array=True),
            "not json",
            json.dumps({"request": {"payload": {}}}),
            json.dumps({"request": ["a", 1, 2]}),
            json.dumps({"request": "settings:get"}),
            req("no:such", {"x": [1, 2]}),
            req("vpn:start", {"profileId": 5}),
            b'{"request":{"channel":"odd\xff","payload":"\xfe"}}',
        ]
        out, proc = run_cli(lines, *self.opts)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(out[0], {"reply": {"ok": True, "data": {"isDownloading": False}, "error": None}})
        self.assertIn("rejected", out[1])
        self.assertEqual(out[2]["reply"]["data"], {"shouldRefresh": True})
        self.assertEqual(out[3]["reply"]["data"], {"shouldRefresh": False})
        for i in (4, 5, 6, 7):
            self.assertIn("rejected", out[i], out[i])
        self.assertEqual(
            out[8]["reply"],
            {"ok": False, "data": None, "error": {
                "code": "VIEWHOST_COMMAND_STUB", "message": "This ViewHost command is not implemented yet",
                "details": {"channel": "no:such", "payload": {"x": [1, 2]}}}})
        self.assertEqual(out[9]["reply"]["error"], {"code": "VALIDATION_ERROR", "message": "profileId is required"})
        self.assertEqual(out[10]["reply"]["error"]["details"], {"channel": "odd\ufffd", "payload": "\ufffd"})
        self.assertEqual(len(out), 11)

    def test_envelope_text_is_written_as_the_page_receives_it(self):
        _, proc = run_cli([req("vpn:getStatus")], *self.opts)
        self.assertEqual(
            proc.stdout.decode(),
            '{"reply":{"ok":true,"data":{"connectedAtMs":null,"detail":null,"state":"disconnected"},"error":null}}\n')

    def test_opens_external_links_through_the_opener_on_path(self):
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.makedirs(bin_dir)
        record = os.path.join(self.tmp.name, "opened")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%s" "$1" > "' + record + '.part" && mv "' + record + '.part" "' + record + '"\n')
        os.chmod(opener, stat.S_IRWXU)
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
        out, proc = run_cli([req("app:openExternal", {"url": " HTTP://Example.test/x y "}),
                             req("app:openExternal", {"url": "javascript:alert(1)"})], *self.opts, env=env)
        self.assertEqual(out[0]["reply"], {"ok": True, "data": {"ok": True}, "error": None})
        self.assertEqual(out[1]["reply"]["error"]["message"], "Only HTTP(S) URLs are allowed")
        wait_until("the opener's record", lambda: os.path.exists(record), 10, poll_s=0.02)
        with open(record) as f:
            self.assertEqual(f.read(), "http://example.test/x%20y")

    def test_bad_options_and_unusable_data_directory(self):
        for options in (["--no-such-option"], ["--data-dir"], ["--singbox-sha256", "nokey"],
                        ["--data-dir", "/proc/version/sub"]):
            proc = subprocess.run([IPC_CLI, *options], input=b"", capture_output=True, timeout=30 * load_factor())
            self.assertNotEqual(proc.returncode, 0, options)
            self.assertEqual(len(proc.stderr.decode().strip().splitlines()), 1, proc.stderr)
            self.assertEqual(proc.stdout, b"")

    def test_help_prints_the_usage_and_touches_nothing(self):
        with tempfile.TemporaryDirectory() as top:
            data = os.path.join(top, "data")
            for options in (["--help"], ["-h"], ["--data-dir", data, "--help"]):
                proc = subprocess.run([IPC_CLI, *options], input=b"", capture_output=True, timeout=30 * load_factor())
                self.assertEqual(proc.returncode, 0, options)
                self.assertEqual(proc.stderr, b"", options)
                self.assertTrue(proc.stdout.startswith(b"usage: ipc-cli [options]\n"), proc.stdout)
                self.assertIn(b"--account-endpoint URL", proc.stdout)
            self.assertFalse(os.path.exists(data))

    def test_log_file_is_private_and_given_folders_keep_their_mode(self):
        def mode(path):
            return stat.S_IMODE(os.stat(path).st_mode)

        # Folders the client creates are private; the log file is 0600 whatever the umask.
        old_umask = os.umask(0o022)
        try:
            _, proc = run_cli([req("vpn:getStatus")], "--data-dir", os.path.join(self.data, "a", "b"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            for folder in ("data", "data/a", "data/a/b", "data/a/b/logs"):
                self.assertEqual(0o700, mode(os.path.join(self.tmp.name, folder)), folder)
            self.assertEqual(0o600, mode(os.path.join(self.data, "a", "b", "logs", "tamri-desktop.log")))

            # Folders that exist are the user's: shared ones (a log folder such as /tmp) keep
            # their mode, and a log file left readable by others is tightened.
            shared = os.path.join(self.tmp.name, "shared")
            os.makedirs(os.path.join(shared, "logs"))
            os.chmod(shared, 0o1777)
            os.chmod(os.path.join(shared, "logs"), 0o755)
            with open(os.path.join(shared, "tamri-desktop.log"), "w"):
                pass
            os.chmod(os.path.join(shared, "tamri-desktop.log"), 0o644)
            for options in (["--data-dir", shared], ["--data-dir", self.data, "--log-dir", shared]):
                _, proc = run_cli([req("vpn:getStatus")], *options)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(0o1777, mode(shared), options)
                self.assertEqual(0o755, mode(os.path.join(shared, "logs")), options)
            self.assertEqual(0o600, mode(os.path.join(shared, "tamri-desktop.log")))
        finally:
            os.umask(old_umask)


if __name__ == "__main__":
    unittest.main(verbosity=2)
