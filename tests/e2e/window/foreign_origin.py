"""A page of another origin gets neither the page object nor the bridge, navigation to a
non-allowed origin is refused, and a picture from outside the policy is blocked."""

import http.server
import json
import os
import threading
import time
import urllib.parse

from harness.common import SOURCE_DIR, LoopbackServer, check, wait_until
from harness.display import tamri_windows


def run(session):
    requests = []
    reports = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            if self.path.startswith("/report?"):
                query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
                reports.append(json.loads(query["result"][0]))
                body, kind = b"ok", "text/plain"
            elif self.path == "/foreign.html":
                with open(os.path.join(SOURCE_DIR, "tests", "e2e", "foreign", "foreign.html"), "rb") as page:
                    body, kind = page.read(), "text/html"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = LoopbackServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        app = session.launch({
            "TAMRI_E2E_EXTRA_ORIGIN": origin,
            "TAMRI_E2E_START_QUERY": "foreign=" + urllib.parse.quote(origin, safe="") + "&bootstrapDelay=100",
        })
        app.wait("bootstrapped")
        _, violation = app.wait("csp-violation")
        check(violation["directive"].startswith("img-src"), "unexpected policy violation %s" % violation)
        _, still = app.wait("still-here")
        check(still["href"].startswith("tamri://localhost/"), "the view left the application: %s" % still)
        wait_until("the log line of the refused navigation",
                   lambda: app.has_line("[window] Refused navigation to " + origin.replace("127.0.0.1", "127.0.0.2")), 10)
        report = wait_until("the foreign page's report", lambda: reports[0] if reports else None, 20)
        check(report["internals"] == "undefined", "the foreign page got the page object: %s" % report)
        check(report.get("post") != "answered", "the foreign page reached the bridge: %s" % report)
        wait_until("the log line of the refused bridge call",
                   lambda: app.has_line("[window] Refused a bridge call from a page outside the application"), 10)
        check("/picture.png" not in requests, "the blocked picture was requested")
        check("/elsewhere.html" not in requests, "the refused navigation reached a server")
        time.sleep(0.5)
        check(tamri_windows(False) != [], "the foreign page's window:close went through")
        check(app.alive(), "the application ended")
    finally:
        server.shutdown()
