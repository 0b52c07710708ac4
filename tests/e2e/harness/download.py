"""The download server's stand-in for the scenarios in which the client fetches and starts its
own sing-box."""

import hashlib
import http.server
import json
import os
import threading

from harness.common import SOURCE_DIR, Failure, LoopbackServer, check


def source_constant(name):
    """A text constant of src/singbox/runtime_layout.h, so the stand-in follows the build."""
    path = os.path.join(SOURCE_DIR, "src", "singbox", "runtime_layout.h")
    with open(path) as header:
        for line in header:
            if " " + name + " = " in line:
                return line.split('"')[1]
    raise Failure("no constant %s in %s" % (name, path))


class DownloadStandIn:
    """The download server on loopback: the region templates of tests/fixtures/templates with
    their TUN inbound (auto_route) as the only inbound, and the real sing-box executable. The
    scenarios that use it run in a network namespace of their own (window_test.py's
    TUN_SCENARIOS), where that TUN routes nothing but the namespace's own traffic."""

    def __init__(self, binary):
        templates = os.path.join(SOURCE_DIR, "tests", "fixtures", "templates")
        version = source_constant("k_resource_version")
        files = {}
        for name in os.listdir(templates):
            with open(os.path.join(templates, name)) as source:
                template = json.load(source)
            template["inbounds"] = [inbound for inbound in template["inbounds"] if inbound["type"] == "tun"]
            check(template["inbounds"], "the template %s has no TUN inbound" % name)
            files["/%s/templatejsons/%s" % (version, name)] = json.dumps(template).encode()
        with open(binary, "rb") as executable:
            files["/%s/binaries/linux-x64/sing-box" % version] = executable.read()
        self.sha256 = hashlib.sha256(files["/%s/binaries/linux-x64/sing-box" % version]).hexdigest()
        self.requests = []

        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                stand_in.requests.append(self.path)
                body = files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = LoopbackServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.prefix = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
