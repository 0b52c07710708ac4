"""The avatar channel driven through the headless bridge driver against a stand-in service."""
import base64
import hashlib
import http.server
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from ipc_cli import run_ipc_cli  # noqa: E402

IPC_CLI = sys.argv.pop(1)
PICTURE = b"\x89PNG\r\n\x1a\n" + b"picture"


class AvatarService(http.server.ThreadingHTTPServer):
    """Answers GET /avatar/HASH with a PNG and records each request target."""

    def __init__(self):
        self.targets = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                self.targets.append(handler.path)
                handler.send_response(200)
                handler.send_header("Content-Type", "image/png")
                handler.send_header("Content-Length", str(len(PICTURE)))
                handler.end_headers()
                handler.wfile.write(PICTURE)

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


def run_cli(requests, *options):
    out, proc = run_ipc_cli(IPC_CLI, [json.dumps({"request": r}) for r in requests], options)
    return [line["reply"] for line in out], proc


class IpcCliAvatarTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.service = AvatarService()
        threading.Thread(target=self.service.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/avatar/" % self.service.server_address[1]
        self.opts = ["--data-dir", os.path.join(self.tmp.name, "data"),
                     "--cache-dir", os.path.join(self.tmp.name, "cache"), "--avatar-base-url", base]

    def tearDown(self):
        self.service.shutdown()
        self.service.server_close()
        self.tmp.cleanup()

    def test_picture_is_fetched_once_and_then_read_from_the_cache_by_a_new_process(self):
        digest = hashlib.md5(b"user@example.com").hexdigest()
        url = "http://127.0.0.1:%d/avatar/%s?s=200" % (self.service.server_address[1], digest)
        expected = {"ok": True, "error": None,
                    "data": {"dataUrl": "data:image/png;base64," + base64.b64encode(PICTURE).decode(), "url": url}}
        channel = "app:getAvatar"
        first, proc = run_cli([{"channel": channel, "payload": {"email": " User@Example.com ", "size": 200}},
                               {"channel": channel, "payload": {"email": 7}}], *self.opts)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(first[0], expected)
        self.assertEqual(first[1]["error"], {"code": "VALIDATION_ERROR", "message": "email must be a string or null"})

        second, proc = run_cli([{"channel": channel, "payload": {"email": "user@example.com"}}], *self.opts)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(second[0], expected)
        self.assertEqual(self.service.targets, ["/avatar/%s?s=200" % digest])
        cached = os.path.join(self.tmp.name, "cache", "avatars", digest + "_200.img")
        with open(cached, "rb") as f:
            self.assertEqual(f.read(), PICTURE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
