"""The probe URLs that the nodes answer, on the node namespace's own loopback.

The region templates' "auto" group tests http://127.0.0.1:9/generate_204. Through a node, that
address is the node's own loopback, where a server answers it; through "direct" it is the
client's loopback, where nothing listens. So "auto" settles on a node, as it would with the
provider's templates, and Smart mode reaches the target.

The "connect" latency test asks sing-box for a delay towards an https URL (a plain-http one would
be replaced with sing-box's own default, outside). It gets LATENCY_URL, served on the node's
loopback with a self-signed certificate that the client's sing-box trusts through SSL_CERT_FILE.

    probes.py ADDRESS PORT [CERT KEY]   answers 204 to every GET and HEAD (TLS with CERT and KEY)
"""

import http.server
import os
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "fixtures", "tunnel"))

import net  # noqa: E402

AUTO_PORT = 9  # the port of the templates' "auto" test URL
LATENCY_PORT = 8443
LATENCY_URL = "https://127.0.0.1:%d/generate_204" % LATENCY_PORT


def certificate(work):
    """The latency probe's certificate, the one file the client's sing-box is told to trust."""
    return os.path.join(work, "latency-probe-cert.pem")


def start(network, work):
    """Both probe servers in the node namespace, ended with the network."""
    cert, key = certificate(work), os.path.join(work, "latency-probe-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=latency probe", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=30)
    os.chmod(cert, 0o644)
    me = os.path.abspath(__file__)
    network.spawn("auto-probe", network.node, ["/usr/bin/python3", me, "127.0.0.1", str(AUTO_PORT)])
    network.spawn("latency-probe", network.node, ["/usr/bin/python3", me, "127.0.0.1", str(LATENCY_PORT), cert, key])
    for port in (AUTO_PORT, LATENCY_PORT):
        net.wait_for("the probe on the node's port %d" % port,
                     lambda port=port: net.listening(network.node, "127.0.0.1", port), 20)


class Answer(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(204)
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


def serve(address, port, cert=None, key=None):
    server = http.server.ThreadingHTTPServer((address, port), Answer)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), *sys.argv[3:5])
