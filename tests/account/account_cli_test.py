#!/usr/bin/env python3
"""The product catalogue and every failure of the account-service client, driven through
ipc-cli against the account-service stand-in (account-stub) over HTTPS on 127.0.0.1.

usage: account_cli_test.py IPC_CLI ACCOUNT_STUB DATA_FILE
"""
import json
import os
import socket
import subprocess
import sys
import tempfile

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
sys.path.insert(0, os.path.join(FIXTURES, "account_stub"))
sys.path.insert(0, FIXTURES)
import stub_client  # noqa: E402
from checks import Checks  # noqa: E402
from ipc_cli import IpcCli  # noqa: E402

IPC_CLI, ACCOUNT_STUB, DATA_FILE = sys.argv[1:4]
failures = Checks()
check = failures.check


class Stub(stub_client.Stub):
    def __init__(self, *extra):
        super().__init__(ACCOUNT_STUB, DATA_FILE, *extra)

    def fault(self, **spec):
        self.control({"clearFaults": True})
        self.control({"fault": {"action": "getproducts", **spec}})


class Cli(IpcCli):
    """ipc-cli on a data folder of its own."""

    def __init__(self, *options):
        self.data_dir = tempfile.TemporaryDirectory(prefix="account-cli-")
        super().__init__([IPC_CLI, "--data-dir", self.data_dir.name, *options], stderr=subprocess.DEVNULL)

    def close(self):
        if super().close(20) != 0:
            failures.append("ipc-cli exited non-zero")
        self.data_dir.cleanup()


def expect_error(name, reply, code, message, details=None, detail_keys=None):
    """details: the exact details; detail_keys: the keys when some values come from libcurl."""
    error = reply.get("error") or {}
    check(name, reply.get("ok") is False and reply.get("data") is None, f"not a failure: {reply}")
    check(name, error.get("code") == code, f"code {error.get('code')!r}, wanted {code!r}")
    check(name, error.get("message") == message, f"message {error.get('message')!r}, wanted {message!r}")
    if detail_keys is not None:
        got = error.get("details")
        check(name, isinstance(got, dict) and sorted(got) == sorted(detail_keys), f"details {got!r}")
        if isinstance(got, dict) and "reason" in got:
            check(name, isinstance(got["reason"], str) and got["reason"], f"empty reason in {got!r}")
        return error.get("details") or {}
    if details is None:
        check(name, "details" not in error, f"unexpected details {error.get('details')!r}")
    else:
        check(name, error.get("details") == details, f"details {error.get('details')!r}, wanted {details!r}")
    return error.get("details") or {}


def free_closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    with open(DATA_FILE, encoding="utf-8") as f:
        data = json.load(f)
    stub = Stub()
    untrusted = Stub("--untrusted")
    cli = Cli("--account-endpoint", stub.endpoint, "--ca-file", stub.ca_file)
    try:
        # The catalogue, without credentials, as the stand-in saw the request.
        reply = cli.reply_to("product:list")
        check("catalogue", reply == {"ok": True, "data": {"products": data["products"], "totalresults": 3},
                                     "error": None}, f"{reply}")
        sent = stub.control({"requests": True})["requests"]
        check("catalogue request", len(sent) == 1 and sent[0]["violations"] == [], f"{sent}")
        names = {name.lower() for name, _ in sent[0]["headers"]} if sent else set()
        check("catalogue headers", "x-user-email" not in names and "x-user-password" not in names
              and "content-type" not in names, f"{names}")

        # Reply failures, one fault at a time.
        stub.fault(kind="status", status=500)
        expect_error("HTTP 500", cli.reply_to("product:list"), "API_HTTP_ERROR",
                     "API responded with an HTTP error", {"status": 500})
        stub.control({"clearRequests": True})
        stub.fault(kind="redirect")
        expect_error("redirect", cli.reply_to("product:list"), "API_HTTP_ERROR",
                     "API responded with an HTTP error", {"status": 302})
        followed = [r for r in stub.control({"requests": True})["requests"] if r["path"] == "/elsewhere"]
        check("redirect not followed", not followed, f"{followed}")
        for name, body in [("not JSON", "<html>busy</html>"), ("empty body", "")]:
            stub.fault(kind="body", body=body)
            expect_error(name, cli.reply_to("product:list"), "API_INVALID_RESPONSE",
                         "Failed to parse API JSON response", detail_keys=["reason"])
        stub.fault(kind="huge")
        expect_error("huge reply", cli.reply_to("product:list"), "API_INVALID_RESPONSE",
                     "Failed to parse API JSON response", detail_keys=["reason"])
        stub.fault(kind="body", body="[1]")
        expect_error("non-object", cli.reply_to("product:list"), "API_INVALID_RESPONSE",
                     "API returned non-object JSON")
        for name, body in [("result Success", '{"result":"Success"}'), ("result true", '{"result":true}'),
                           ("result missing", '{"products":[]}')]:
            stub.fault(kind="body", body=body)
            expect_error(name, cli.reply_to("product:list"), "API_INVALID_RESPONSE",
                         "API result field is invalid", {"action": "getproducts"})

        # Each message of the service, mapped to its code, the message and the reply kept.
        for message, code in [
            ("Email or Password Invalid!", "AUTH_INVALID_CREDENTIALS"),
            ("Email address already exists", "AUTH_EMAIL_ALREADY_EXISTS"),
            ("Invalid email format", "AUTH_INVALID_EMAIL"),
            ("Missing required fields", "AUTH_MISSING_REQUIRED_FIELDS"),
            ("Client ID not found", "AUTH_CLIENT_NOT_FOUND"),
            ("Failed to create auto auth token", "AUTH_AUTOAUTH_CREATE_FAILED"),
            ("Invalid action", "AUTH_INVALID_ACTION"),
            ("Something else went wrong", "AUTH_API_ERROR"),
        ]:
            stub.fault(kind="service_error", message=message)
            expect_error(message, cli.reply_to("product:list"), code, message,
                         {"action": "getproducts", "apiResponse": {"result": "error", "message": message}})
        stub.fault(kind="service_error")
        expect_error("no message", cli.reply_to("product:list"), "AUTH_API_ERROR", "Unknown API error",
                     {"action": "getproducts", "apiResponse": {"result": "error"}})

        # The catalogue's real 10 s limit, with a stand-in that answers later than that.
        stub.fault(kind="delay", delayMs=10_500)
        expect_error("time-out", cli.reply_to("product:list"), "API_REQUEST_TIMEOUT",
                     "Remote API request timed out", {"action": "getproducts", "endpoint": stub.endpoint})
        stub.control({"clearFaults": True})
        reply = cli.reply_to("product:list")
        check("after the faults", reply.get("ok") is True, f"{reply}")
    finally:
        cli.close()

    # Transport failures: nothing listening, a certificate the client does not trust, an
    # endpoint that is not https, and none at all (the build's default).
    closed = f"https://127.0.0.1:{free_closed_port()}/?from=desktop"
    plain = stub.endpoint.replace("https://", "http://")
    stub.control({"clearRequests": True})
    for name, options, endpoint in [
        ("refused connection", ["--account-endpoint", closed, "--ca-file", stub.ca_file], closed),
        ("bad certificate", ["--account-endpoint", untrusted.endpoint, "--ca-file", stub.ca_file],
         untrusted.endpoint),
        ("not https", ["--account-endpoint", plain, "--ca-file", stub.ca_file], plain),
        ("not configured", [], ""),
    ]:
        other = Cli(*options)
        try:
            details = expect_error(name, other.reply_to("product:list"), "API_NETWORK_ERROR",
                                   "Failed to reach remote API", detail_keys=["action", "endpoint", "reason"])
            check(name, details.get("action") == "getproducts" and details.get("endpoint") == endpoint,
                  f"{details}")
        finally:
            other.close()
    for name, server in [("not https", stub), ("bad certificate", untrusted)]:
        seen = server.control({"requests": True})["requests"]
        check(f"{name}: no request reached the stand-in", seen == [], f"{seen}")
    stub.close()
    untrusted.close()

    if failures:
        print("\n".join(failures))
        return 1
    print("account_cli: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
